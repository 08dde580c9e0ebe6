// The folder decoder: decodes 7z folders one at a time, running every coder
// of a folder on a thread of its own, connected by bounded in-memory pipes,
// and the writing of a large folder's output on one more. Coders whose
// streams between them fit one pipe block take turns on one thread
// instead. The threads are made when a folder first needs them and serve
// every later folder; they are joined when the decoder is destroyed.
#pragma once

#include <cstdint>
#include <memory>

#include "common/memory_budget.h"
#include "folder/folder.h"
#include "common/stream_interfaces.h"

namespace unpack7z {

// Work that makes a folder's output calls without its coders: the replay of
// a folder decoded earlier into memory.
class IOutputWork {
 public:
  // Runs on a thread of the decoder; progress reports go to `progress`,
  // which hands them to the thread waiting in RunOutputWork. Must not throw.
  virtual Result Run(IProgressSink* progress) = 0;

 protected:
  ~IOutputWork() = default;
};

class CFolderDecoder {
 public:
  // With `multiThreaded` false, a folder that one thread decodes (one
  // coder, or coders taking turns) is decoded on the calling thread, output
  // included, with no writer beside it: for output that goes to memory (an
  // encoded header, a folder decoded ahead), measurements and fuzzing.
  explicit CFolderDecoder(bool multiThreaded);
  ~CFolderDecoder();  // joins every thread the decoder started
  CFolderDecoder(const CFolderDecoder&) = delete;
  CFolderDecoder& operator=(const CFolderDecoder&) = delete;

  // Decodes `folder`, whose packed streams lie back to back from
  // `startPosition` in `archive` with the sizes at packSizes[0..n). Each read
  // of `archive` is a Seek from the beginning and a Read, made under one
  // lock. The unpacked bytes go, in order and exactly once, to `output`'s
  // Write, on one of the decoder's threads (the caller's only as said at the
  // constructor); the progress of that thread reaches `progress` (may be
  // null) on the calling thread while the writing thread waits. When the
  // call returns, no thread of the decoder is running any part of the folder.
  //
  // Returns Ok when the whole folder was decoded. Otherwise the first
  // failure: a failure of `archive`, `output` or `progress` as
  // ResultFromHresult reads it (E_ABORT is Cancelled); Unsupported for a
  // method or properties the decoder does not read; Truncated when a packed
  // stream ends early; Damaged for damaged data or a malformed folder;
  // OutOfMemory when a buffer or a thread cannot be had. `archive`,
  // `output` and `progress` are borrowed and are not touched after the call
  // returns.
  Result DecodeFolder(ISeekableInStream* archive, uint64_t startPosition,
                       const uint64_t* packSizes, const Folder& folder,
                       ISequentialOutStream* output, IProgressSink* progress,
                       IPasswordSource* password);

  // Runs `work` on the thread that writes a small folder's output, with its
  // progress reports reaching `progress` (may be null) on the calling thread
  // while the working thread waits, as in DecodeFolder: the output stream's
  // and the progress sink's calls arrive on the same threads as a folder's
  // decode makes them. Returns what `work` returns; OutOfMemory when no
  // thread can be had.
  Result RunOutputWork(IOutputWork& work, IProgressSink* progress);

  // The budget that the coders' work beside their serial decode (blocks
  // decoded ahead on helper threads) is declared to, for the folders decoded
  // from now on; null (the default): no limit but the stages' own. Borrowed.
  void SetMemoryBudget(MemoryBudget* budget) { budget_ = budget; }

 private:
  struct Machinery;
  bool multiThreaded_;
  MemoryBudget* budget_ = nullptr;
  std::unique_ptr<Machinery> machinery_;
};

}  // namespace unpack7z
