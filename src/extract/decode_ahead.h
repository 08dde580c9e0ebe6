// Decoding ahead: while the caller writes one folder's files, threads of
// their own decode the folders that come next into memory, so that writing
// and decoding share the cores on archives of many small folders.
//
// The ahead side never calls the host. It records what the folder decoder
// hands its output stream and progress sink (every Write with its bytes,
// every progress report, in order) together with the folder's result; when
// the folder's turn comes the driver replays the record through the real
// output stream and progress sink, on the threads a direct decode uses, so
// that the host sees the very calls a direct decode would have made. A
// folder not made to be decoded ahead (DecodesAhead), or whose decode ran
// out of memory on the ahead side, is left to the driver, which decodes it
// directly in its turn; so is every folder when the buffer cannot be had.
//
// Everything the ahead side holds is declared to the extraction's memory
// budget first: the buffer at Start, and each folder's coder memory
// (FolderMemoryUse) before its decode. A folder the budget has no room for
// is left to the driver. A decode ahead that runs out of memory all the
// same says so (OutOfMemory); the driver then ends the decoding ahead,
// which gives back all its memory, before it decodes that folder itself.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "archive/archive_database.h"
#include "common/memory_budget.h"
#include "common/status.h"
#include "common/stream_interfaces.h"
#include "folder/coder_pipe.h"
#include "folder/folder_decoder.h"

namespace unpack7z {

// The most unpacked bytes held in memory ahead of the folder being written:
// one buffer, allocated once, that holds the folders decoded (or being
// decoded) ahead and the one being replayed. Small, because peak memory on
// archives of small folders (where decoding ahead pays most) must stay at
// 7-Zip's: a third of a MiB keeps dozens of small folders in flight, which
// is all two cores need.
inline constexpr size_t kDecodeAheadBytes = 320 * 1024;
// Only a folder of one coder whose output fits one pipe block is decoded
// ahead: its decoder runs on the thread that decodes ahead, with neither
// threads nor pipes of its own, and hands its output over in the same
// pieces as on the decoder's threads. Nor is a folder that only copies its
// bytes: its copy into memory costs the writing side more than the read it
// saves (measured on the bench's Copy archive). Other folders are decoded
// directly.
inline constexpr size_t kDecodeAheadFolderBytes = CoderPipe::kBlockSize;
bool DecodesAhead(const Folder& folder);
// At most this many threads decode ahead (one a CPU, fewer on fewer CPUs):
// the writing keeps up with that many.
inline constexpr unsigned kDecodeAheadThreads = 2;

// Room for buffers taken and given back in the same order, in one block:
// each is contiguous, placed after the newest or, when that leaves too
// little, at the start.
class FifoArena {
 public:
  // False when the block cannot be allocated.
  bool Allocate(size_t capacity);
  // Room for `size` bytes now.
  bool Fits(size_t size) const;
  // The room for `size` bytes (Fits first); given back by ReleaseOldest.
  uint8_t* Take(size_t size);
  void ReleaseOldest();
  bool Empty() const { return live_.empty(); }

 private:
  struct Piece {
    size_t Offset;
    size_t Size;
  };
  size_t Place(size_t size) const;  // SIZE_MAX when it does not fit

  std::unique_ptr<uint8_t[]> memory_;
  size_t capacity_ = 0;
  std::deque<Piece> live_;
};

// A seekable view of a stream shared by several readers: each view keeps its
// own position, and a read seeks the shared stream there and reads it under
// the one lock all views hold. The folder decoders seek before every read.
class SharedArchiveView final : public ISeekableInStream {
 public:
  // `archive` and `lock` are borrowed and must outlive the view.
  SharedArchiveView(ISeekableInStream* archive, std::mutex* lock) : archive_(archive), lock_(lock) {}
  SharedArchiveView(const SharedArchiveView&) = delete;
  SharedArchiveView& operator=(const SharedArchiveView&) = delete;

  HRESULT QueryInterface(const GUID& iid, void** out) override;  // E_NOINTERFACE
  ULONG AddRef() override;
  ULONG Release() override;  // a member object: never frees itself
  HRESULT Read(void* data, uint32_t size, uint32_t* processed) override;
  // kSeekSet and kSeekCur move the view alone; kSeekEnd asks the stream.
  HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) override;

 private:
  ISeekableInStream* archive_;
  std::mutex* lock_;
  uint64_t position_ = 0;
  uint32_t refCount_ = 0;
};

// What the folder decoder did with one folder's output, in order.
struct RecordedCall {
  enum class Kind : uint8_t { Write, Progress };
  Kind Call = Kind::Write;
  bool HasInSize = false;
  uint32_t WriteSize = 0;  // Write: the bytes, which follow the previous Write's
  uint64_t InSize = 0;     // Progress: the arguments
  uint64_t OutSize = 0;
};

// One folder decoded ahead: its unpacked bytes, the calls that carried them,
// and the result of its decode.
struct DecodedFolder {
  int32_t Folder = -1;
  // Decode it directly in its turn: nothing below is filled in.
  bool Direct = true;
  // Direct because memory ran short on the ahead side.
  bool OutOfMemory = false;
  bool HoldsRoom = false;     // Bytes is room in the arena, given back at Return
  uint8_t* Bytes = nullptr;   // room for Capacity bytes
  size_t Capacity = 0;        // the folder's unpack size
  size_t Size = 0;            // bytes the decoder wrote
  std::vector<RecordedCall> Calls;
  Result Outcome;
};

// Makes the recorded calls of `decoded` from `first` up to `last` on
// `output` and `progress` (may be null) as the folder decoder would have
// made them, stopping at the first that fails. Returns Ok, or the failed
// call's result as the decoder reports a failure of its output or progress
// sink. The folder's result is then its Outcome when every call succeeded.
Result ReplayRecordedCalls(const DecodedFolder& decoded, size_t first, size_t last,
                           ISequentialOutStream* output, IProgressSink* progress);

// The item a run moves to after the folder of `item`, `folder`, when the
// folder's items all got their bytes: the next item with data past the
// folder's items.
int32_t NextItemAfterFolder(const ArchiveDatabase& database, int32_t item, int32_t folder);

// The folders of `database` in the order a run with no failure decodes them:
// from the item `firstDataItem`, each folder, then the folder of the next
// item with data after its items. Stops at an item whose folder is out of
// range (the run fails there).
std::vector<int32_t> PlannedFolderOrder(const ArchiveDatabase& database, int32_t firstDataItem);

class DecodeAhead {
 public:
  // Decodes the folders of `order` (from PlannedFolderOrder) from `archive`
  // on `threads` threads, with at most `bound` unpacked bytes in memory,
  // and that buffer and the coders' memory declared to `budget` (null: no
  // limit).
  // Each thread reads through a SharedArchiveView of its own under
  // `archiveLock`, which every other reader of `archive` must hold too.
  // Everything passed is borrowed and must outlive the object. Nothing runs
  // before Start.
  DecodeAhead(const ArchiveDatabase& database, std::vector<int32_t> order,
              ISeekableInStream* archive, std::mutex* archiveLock, IPasswordSource* password,
              size_t bound, unsigned threads, MemoryBudget* budget = nullptr);
  ~DecodeAhead();  // Stop
  DecodeAhead(const DecodeAhead&) = delete;
  DecodeAhead& operator=(const DecodeAhead&) = delete;

  // Allocates the buffer and starts the threads. False when the budget or
  // the system refuses the buffer, or not one thread can be had; every Take
  // then answers "direct".
  bool Start();

  // The caller's next folder, which is `folder`: as decoded ahead, or with
  // Direct set when the caller must decode it itself (also for a folder
  // other than the one planned next, after which nothing more is decoded
  // ahead). Waits for the ahead decode of the folder to end. Give it back
  // with Return once it has been replayed.
  std::unique_ptr<DecodedFolder> Take(int32_t folder);
  // Frees a taken folder's buffer for the folders behind it.
  void Return(std::unique_ptr<DecodedFolder> decoded);

  // Stops the ahead decode within one write of a decoder and joins every
  // thread it started, the decoders' included. Idempotent.
  void Stop();

 private:
  struct Slot {
    std::unique_ptr<DecodedFolder> Decoded;
    bool Done = false;
  };

  void Run();
  void DecodeOne(CFolderDecoder& decoder, ISeekableInStream* archive, DecodedFolder& decoded);

  const ArchiveDatabase& database_;
  const std::vector<int32_t> order_;
  ISeekableInStream* archive_;
  std::mutex* archiveLock_;
  IPasswordSource* password_;
  const size_t bound_;
  const unsigned threadCount_;
  MemoryBudget* const budget_;
  BudgetClaim arenaClaim_;

  std::mutex mutex_;
  std::condition_variable changed_;
  // The folders of order_ from taken_ on that a thread has taken up, in
  // order; each is Done once decoded or passed over.
  std::deque<Slot> slots_;
  size_t taken_ = 0;     // entries of order_ the caller has taken
  size_t assigned_ = 0;  // entries of order_ taken up by a thread
  FifoArena arena_;
  unsigned running_ = 0;   // threads not yet ended
  bool stopping_ = false;
  bool disabled_ = false;  // the caller left the plan, or no thread started
  std::atomic<bool> stopRequested_{false};
  std::vector<std::thread> threads_;
};

}  // namespace unpack7z
