// A bounded pipe between two coders of a folder, each on its own thread.
//
// The producer copies its output into a few fixed blocks; the consumer reads
// whole blocks in place through IByteSource, so a stream is never held whole.
// Either side can close early: a consumer that has all it needs closes its
// end and the producer's next Put reports it; a failure anywhere aborts
// every pipe of the folder so that no thread waits forever.
//
// Everything a pipe needs is allocated by Create: passing blocks along never
// allocates, so it cannot fail for want of memory on a coder's thread. A
// pipe serves folder after folder, Reset in between.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/byte_source.h"
#include "common/status.h"
#include "folder/coder_stage.h"
#include "folder/spin_wait.h"

namespace unpack7z {

class CoderPipe {
 public:
  // Four blocks let both sides work while a block changes hands; an eighth of
  // a MiB each keeps a folder of BCJ2 (three pipes and the output's) within
  // 2 MiB.
  static constexpr size_t kBlockSize = 128 * 1024;
  static constexpr size_t kBlockCount = 4;

  // Returns null when the blocks cannot be allocated.
  static std::unique_ptr<CoderPipe> Create();

  // Empties the pipe for another folder. Neither side may be using it.
  void Reset();

  // Producer side. Ok; OutputClosed when the reader has closed its end;
  // OutputFailed when the pipe was aborted.
  Status Put(const uint8_t* data, size_t size);
  void CloseWriter();  // flushes the partial block; the reader then sees the end

  // Consumer side: the next block in place, valid until the next call.
  // Returns false when the pipe was aborted; an empty range at the end.
  bool Next(const uint8_t** begin, const uint8_t** end);
  void CloseReader();  // the producer's next Put answers OutputClosed

  // Wakes both sides for good; used when any coder of the folder fails. A
  // pipe whose writer has closed keeps its blocks for the reader: the
  // stream it carries is whole.
  void Abort();

 private:
  CoderPipe() = default;
  void SubmitCurrent();
  void Changed();                                       // under the lock
  void WakeUnlocked(std::unique_lock<std::mutex>& lock);  // unlocks, then wakes
  template <typename Ready>
  void WaitUntil(std::unique_lock<std::mutex>& lock, SpinAdvisor& spin, Ready ready);

  struct Filled {
    size_t Block;
    size_t Size;
  };

  std::mutex mutex_;
  std::condition_variable changed_;
  // Bumped at every change, so a waiter can spin on it before it blocks.
  std::atomic<uint32_t> version_{0};
  size_t sleepers_ = 0;                      // sides waiting on changed_
  bool wakePending_ = false;                 // a change the sleepers have yet to hear
  SpinAdvisor::Clock::time_point changedAt_;  // the last change a sleeper saw
  SpinAdvisor writerSpin_;                   // each side's own
  SpinAdvisor readerSpin_;
  std::unique_ptr<uint8_t[]> blocks_[kBlockCount];
  size_t free_[kBlockCount] = {};
  size_t freeCount_ = 0;
  Filled filled_[kBlockCount] = {};  // a ring, oldest at filledHead_
  size_t filledHead_ = 0;
  size_t filledCount_ = 0;
  // Producer's block being filled (owned by the producer while set).
  size_t writeBlock_ = SIZE_MAX;
  size_t writeFill_ = 0;
  // Consumer's block being read (returned to the free list at the next call).
  size_t readBlock_ = SIZE_MAX;
  bool writerClosed_ = false;
  bool readerClosed_ = false;
  bool aborted_ = false;
};

// IByteSource over the consumer side of a pipe.
class CoderPipeSource final : public IByteSource {
 public:
  explicit CoderPipeSource(CoderPipe& pipe) : pipe_(pipe) {}
  bool Fill(const uint8_t** begin, const uint8_t** end) override {
    return pipe_.Next(begin, end);
  }

 private:
  CoderPipe& pipe_;
};

// A stream between two coders that run one after the other on one thread:
// the producer's whole output, held for the consumer. For streams that fit
// one pipe block, which a pipe would hand over only once complete anyway.
class HeldStream final : public IStageSink, public IByteSource {
 public:
  static constexpr size_t kCapacity = CoderPipe::kBlockSize;

  // Returns null when the buffer cannot be allocated.
  static std::unique_ptr<HeldStream> Create();

  // Empties the stream for another folder.
  void Reset() {
    size_ = 0;
    handedOut_ = false;
  }

  // Producer side: takes at most kCapacity bytes in all; more is a fault
  // of the folder (its declared sizes) and answers Damaged.
  Status Put(const uint8_t* data, size_t size, const uint64_t*) override;

  // Consumer side: everything held, then the end.
  bool Fill(const uint8_t** begin, const uint8_t** end) override;

 private:
  HeldStream() = default;
  std::unique_ptr<uint8_t[]> bytes_;
  size_t size_ = 0;
  bool handedOut_ = false;
};

}  // namespace unpack7z
