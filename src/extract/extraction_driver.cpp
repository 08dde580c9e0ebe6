#include "extract/extraction_driver.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "common/memory_budget.h"
#include "folder/coder_methods.h"
#include "folder/folder_decoder.h"
#include "extract/decode_ahead.h"
#include "extract/file_sequence_out_stream.h"
#include "extract/host_calls.h"
#include "extract/progress_bridge.h"
#include "fs/destination_file.h"
#include "fs/destination_path.h"
#include "platform/processors.h"

namespace unpack7z {
namespace {

Result CreateEmptyFile(const ArchiveItem& item, const char* destinationDirectory) {
  CDestinationFile file;
  if (Result created = CreateItemFile(file, item.Name.c_str(), destinationDirectory); !created.Ok())
    return created;
  return file.Close() ? Result() : Result::System(GetLastError());
}

// The decoding ahead of a run on more than one CPU whose folders after the
// first include one that is decoded ahead; null otherwise, and when its
// buffer or threads cannot be had: the run then decodes every folder in its
// turn, with no thread beside the decoder's.
std::unique_ptr<DecodeAhead> StartDecodeAhead(const ArchiveDatabase& db, int32_t firstDataItem,
                                              ISeekableInStream* archive, std::mutex* archiveLock,
                                              IPasswordSource* password, MemoryBudget* budget) {
  const unsigned processors = ProcessorsAvailable();
  if (processors <= 1) return nullptr;
  try {
    std::vector<int32_t> order = PlannedFolderOrder(db, firstDataItem);
    bool anyFits = false;
    for (size_t k = 1; k < order.size() && !anyFits; ++k)
      anyFits = DecodesAhead(db.Folders[order[k]]);
    if (!anyFits) return nullptr;
    auto ahead =
        std::make_unique<DecodeAhead>(db, std::move(order), archive, archiveLock, password,
                                      kDecodeAheadBytes, std::min(processors, kDecodeAheadThreads),
                                      budget);
    if (!ahead->Start()) return nullptr;
    return ahead;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// A folder decoded ahead, replayed through the run's output stream up to
// its last progress report, which the caller makes itself, as a decode does.
class FolderReplay final : public IOutputWork {
 public:
  FolderReplay(const DecodedFolder& decoded, size_t end, ISequentialOutStream* output)
      : decoded_(decoded), end_(end), output_(output) {}
  Result Run(IProgressSink* progress) override {
    return ReplayRecordedCalls(decoded_, 0, end_, output_, progress);
  }

 private:
  const DecodedFolder& decoded_;
  size_t end_;
  ISequentialOutStream* output_;
};

// The writes go out on the decoder's thread, where a direct decode makes
// them (and with them the polls and the disk-space questions); the progress
// reports come back to the calling thread.
Result ReplayFolder(const DecodedFolder& decoded, CFolderDecoder& decoder,
                    ISequentialOutStream* output, IProgressSink* progress) {
  const size_t count = decoded.Calls.size();
  const bool endsWithReport =
      count != 0 && decoded.Calls[count - 1].Call == RecordedCall::Kind::Progress;
  const size_t onThread = endsWithReport ? count - 1 : count;
  if (onThread != 0) {
    FolderReplay replay(decoded, onThread, output);
    if (Result result = decoder.RunOutputWork(replay, progress); !result.Ok()) return result;
  }
  if (Result result = ReplayRecordedCalls(decoded, onThread, count, output, progress);
      !result.Ok())
    return result;
  return decoded.Outcome;
}

// The serial path's floor in the run's budget: the most any one folder's
// decode takes, kept free of everything done beside it.
uint64_t LargestFolderMemory(const ArchiveDatabase& db) {
  uint64_t largest = 0;
  for (const Folder& folder : db.Folders) largest = std::max(largest, FolderMemoryUse(folder));
  return largest;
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

  // Anti-items (an update archive's "deleted" marks) are passed over: the
  // destination is the host's, and deleting from it is the host's choice.
  for (const ArchiveItem& item : db.Items)
    if (item.IsDirectory && !item.IsAnti)
      noteItem(CreateItemDirectory(item.Name.c_str(), destination));

  int32_t firstDataItem = -1;
  for (int32_t i = 0; i < itemCount; ++i) {
    const ArchiveItem& item = db.Items[i];
    if (item.IsDirectory || item.IsAnti) continue;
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
  // Beside it, the folders that come next may be decoded ahead into memory;
  // both then read the archive through views of it under one lock. The
  // decode ahead is stopped and joined first, whenever the run ends.
  // Everything they hold beside the serial decode of the folder in turn is
  // declared to one budget, which keeps that decode's need free.
  MemoryBudget budget(kExtractionMemoryBudget, LargestFolderMemory(db));
  std::mutex archiveLock;
  SharedArchiveView directView(archive, &archiveLock);
  CFolderDecoder decoder(true);
  decoder.SetMemoryBudget(&budget);
  std::unique_ptr<DecodeAhead> ahead =
      StartDecodeAhead(db, firstDataItem, archive, &archiveLock, password, &budget);
  ISeekableInStream* const directSource = ahead ? &directView : archive;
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
    std::unique_ptr<DecodedFolder> decoded = ahead ? ahead->Take(folder) : nullptr;
    if (decoded && decoded->OutOfMemory) {
      // Memory ran short beside the serial path: the rest of the run goes
      // without help, once the decoding ahead has given back all it holds.
      ahead->Return(std::move(decoded));
      ahead.reset();
    }
    if (decoded && !decoded->Direct) {
      lastResult = ReplayFolder(*decoded, decoder, output.get(), bridge.get());
    } else {
      const int32_t startItem = output->CurrentItem;
      lastResult = decoder.DecodeFolder(directSource, start, &db.PackSizes[firstPack],
                                        db.Folders[folder], output.get(), bridge.get(), password);
      // Short of memory before the folder's first file was made, perhaps
      // for what the decoding ahead holds: once that is given back, the
      // folder is decoded as on one CPU.
      if (lastResult.Code == Status::OutOfMemory && ahead && output->CurrentItem == startItem &&
          output->CurrentFile() == nullptr) {
        ahead->Return(std::move(decoded));
        ahead.reset();
        output->BeginFolder(destination, static_cast<int32_t>(db.FolderFirstItem[folder]),
                            &db.Items);
        lastResult = decoder.DecodeFolder(directSource, start, &db.PackSizes[firstPack],
                                          db.Folders[folder], output.get(), bridge.get(),
                                          password);
      }
    }
    if (ahead) ahead->Return(std::move(decoded));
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
  if (ahead) ahead->Stop();
  return lastResult.Ok() ? itemFailure : lastResult;
}

}  // namespace unpack7z
