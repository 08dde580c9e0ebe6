#include "extract/extraction_driver.h"

#include <windows.h>

#include <cstring>

#include "folder/folder_decoder.h"
#include "extract/file_sequence_out_stream.h"
#include "extract/host_calls.h"
#include "extract/progress_bridge.h"
#include "fs/destination_file.h"
#include "fs/destination_path.h"

namespace unpack7z {
namespace {

Result CreateEmptyFile(const ArchiveItem& item, const char* destinationDirectory) {
  CDestinationFile file;
  if (Result created = CreateItemFile(file, item.Name.c_str(), destinationDirectory); !created.Ok())
    return created;
  return file.Close() ? Result() : Result::System(GetLastError());
}

// The item the output stream would move to after the items of `folder`.
int32_t NextItemAfterFolder(const ArchiveDatabase& db, int32_t item, int32_t folder) {
  const int32_t count = static_cast<int32_t>(db.Items.size());
  while (item < count && db.ItemFolder[item] == folder) ++item;
  return CFileSequenceOutStream::NextItemWithData(db.Items, item);
}

}  // namespace

Result RunExtraction(const ExtractionRequest& request, const ArchiveDatabase& db,
                     ISeekableInStream* archive, IPasswordSource* password) {
  const char* destination = request.DestinationDirectory;

  // An empty or unterminated destination would put files at the root of a
  // drive, or read past the record.
  if (destination[0] == '\0' ||
      std::memchr(destination, '\0', sizeof(request.DestinationDirectory)) == nullptr)
    return Status::NameRefused;

  const int32_t itemCount = static_cast<int32_t>(db.Items.size());
  // The first directory or empty file that could not be made: the run goes
  // on, and fails with it at the end if nothing else failed.
  Result itemFailure;
  const auto noteItem = [&itemFailure](Result result) {
    if (itemFailure.Ok()) itemFailure = result;
  };

  for (const ArchiveItem& item : db.Items)
    if (item.IsDirectory) noteItem(CreateItemDirectory(item.Name.c_str(), destination));

  int32_t firstDataItem = -1;
  for (int32_t i = 0; i < itemCount; ++i) {
    const ArchiveItem& item = db.Items[i];
    if (item.IsDirectory) continue;
    if (!CFileSequenceOutStream::CreatesItem(db, i)) noteItem(CreateEmptyFile(item, destination));
    if (db.ItemFolder[i] >= 0 && firstDataItem < 0) firstDataItem = i;
  }
  if (firstDataItem < 0) return itemFailure;

  RefPtr<CProgressBridge> bridge(new CProgressBridge(request.Callback));
  // Items outside every folder have no data, so the files' total is what
  // the folders hold.
  if (request.Callback) HostSetTotalSize(request.Callback, TotalFilesSize(db));
  RefPtr<CFileSequenceOutStream> output(
      new CFileSequenceOutStream(request.Callback, request.DiskSpaceHandler));

  // One decoder for every folder: its threads serve the whole run, and are
  // joined when it goes out of scope, before the output stream is released.
  CFolderDecoder decoder(true);
  Result lastResult;
  int32_t currentItem = firstDataItem;
  while (currentItem < itemCount) {
    const int32_t folder = db.ItemFolder[currentItem];
    if (folder < 0 || static_cast<size_t>(folder) >= db.Folders.size() ||
        static_cast<size_t>(folder) >= db.FolderFirstItem.size()) {
      lastResult = Status::Damaged;
      break;
    }
    const uint32_t firstPack = db.FolderFirstPackStream[folder];
    const uint64_t start = db.DataStartPosition + db.PackStreamStart[firstPack];
    output->BeginFolder(destination, static_cast<int32_t>(db.FolderFirstItem[folder]), &db.Items);
    lastResult = decoder.DecodeFolder(archive, start, &db.PackSizes[firstPack], db.Folders[folder],
                                      output.get(), bridge.get(), password);
    if (!lastResult.Ok()) {
      // The output stream knows more than the HRESULT that carried its
      // failure (E_ABORT for a cancel and a refusal alike).
      if (!output->LastFailure.Ok()) lastResult = output->LastFailure;
      break;
    }
    int32_t next = output->CurrentItem;
    if (next < itemCount && db.ItemFolder[next] == folder) {
      // The folder ended before its items did. Only a folder without bytes,
      // whose items were all created empty, may leave the stream there.
      if (db.Folders[folder].UnpackSize() != 0) {
        lastResult = Status::Damaged;
        break;
      }
      next = NextItemAfterFolder(db, next, folder);
    }
    if (next <= currentItem) {  // never decode a folder twice
      lastResult = Status::Damaged;
      break;
    }
    currentItem = next;
  }
  return lastResult.Ok() ? itemFailure : lastResult;
}

}  // namespace unpack7z
