#include "extract/extraction_driver.h"

#include <windows.h>

#include <cstring>

#include "api/extraction_context.h"
#include "api/extraction_status.h"
#include "folder/folder_decoder.h"
#include "extract/file_sequence_out_stream.h"
#include "extract/host_calls.h"
#include "extract/progress_bridge.h"
#include "fs/destination_file.h"
#include "fs/destination_path.h"

namespace unpack7z {
namespace {

bool CreateEmptyFile(const ArchiveItem& item, const char* destinationDirectory) {
  CDestinationFile file;
  return CreateItemFile(file, item.Name.c_str(), destinationDirectory) && file.Close();
}

// The item the output stream would move to after the items of `folder`.
int32_t NextItemAfterFolder(const ArchiveDatabase& db, int32_t item, int32_t folder) {
  const int32_t count = static_cast<int32_t>(db.Items.size());
  while (item < count && db.ItemFolder[item] == folder) ++item;
  return CFileSequenceOutStream::NextItemWithData(db.Items, item);
}

}  // namespace

int32_t RunExtraction(ExtractionRequest& request) {
  const CExtractionContext& context = *request.Context;
  const ArchiveDatabase& db = context.Database;
  const char* destination = request.DestinationDirectory;

  // An empty or unterminated destination would put files at the root of a
  // drive, or read past the record.
  if (destination[0] == '\0' ||
      std::memchr(destination, '\0', sizeof(request.DestinationDirectory)) == nullptr)
    return ExtractionFailed;

  const int32_t itemCount = static_cast<int32_t>(db.Items.size());
  bool itemFailed = false;

  // Anti-items (an update archive's "deleted" marks) are passed over: the
  // destination is the host's, and deleting from it is the host's choice.
  for (const ArchiveItem& item : db.Items)
    if (item.IsDirectory && !item.IsAnti && !CreateItemDirectory(item.Name.c_str(), destination))
      itemFailed = true;

  uint64_t totalSize = 0;
  int32_t firstDataItem = -1;
  for (int32_t i = 0; i < itemCount; ++i) {
    const ArchiveItem& item = db.Items[i];
    if (item.IsDirectory || item.IsAnti) continue;
    if (!CFileSequenceOutStream::CreatesItem(db, i) && !CreateEmptyFile(item, destination))
      itemFailed = true;
    if (db.ItemFolder[i] >= 0) {
      totalSize += item.Size;
      if (firstDataItem < 0) firstDataItem = i;
    }
  }
  if (firstDataItem < 0) return itemFailed ? ExtractionFailed : Success;

  RefPtr<CProgressBridge> bridge(new CProgressBridge(request.Callback));
  if (request.Callback) HostSetTotalSize(request.Callback, totalSize);
  RefPtr<CFileSequenceOutStream> output(
      new CFileSequenceOutStream(request.Callback, request.DiskSpaceHandler));

  // One decoder for every folder: its threads serve the whole run, and are
  // joined when it goes out of scope, before the output stream is released.
  CFolderDecoder decoder(true);
  HRESULT lastResult = S_OK;
  int32_t currentItem = firstDataItem;
  while (currentItem < itemCount) {
    const int32_t folder = db.ItemFolder[currentItem];
    if (folder < 0 || static_cast<size_t>(folder) >= db.Folders.size() ||
        static_cast<size_t>(folder) >= db.FolderFirstItem.size()) {
      lastResult = E_FAIL;
      break;
    }
    const uint32_t firstPack = db.FolderFirstPackStream[folder];
    const uint64_t start = db.DataStartPosition + db.PackStreamStart[firstPack];
    output->BeginFolder(destination, static_cast<int32_t>(db.FolderFirstItem[folder]), &db.Items);
    lastResult = decoder.DecodeFolder(context.ArchiveStream.get(), start, &db.PackSizes[firstPack],
                                      db.Folders[folder], output.get(), bridge.get(),
                                      context.PasswordProvider.get());
    if (lastResult != S_OK) break;
    int32_t next = output->CurrentItem;
    if (next < itemCount && db.ItemFolder[next] == folder) {
      // The folder ended before its items did. Only a folder without bytes,
      // whose items were all created empty, may leave the stream there.
      if (db.Folders[folder].UnpackSize() != 0) {
        lastResult = E_FAIL;
        break;
      }
      next = NextItemAfterFolder(db, next, folder);
    }
    if (next <= currentItem) {  // never decode a folder twice
      lastResult = E_FAIL;
      break;
    }
    currentItem = next;
  }

  const int32_t status = StatusFromFolderResult(lastResult);
  if (status == Success && itemFailed) return ExtractionFailed;
  return status;
}

}  // namespace unpack7z
