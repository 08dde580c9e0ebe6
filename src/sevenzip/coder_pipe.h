// A bounded pipe between two coders of a folder, each on its own thread.
//
// The producer copies its output into a few fixed blocks; the consumer reads
// whole blocks in place through IByteSource, so a stream is never held whole.
// Either side can close early: a consumer that has all it needs closes its
// end and the producer's next Put reports it; a failure anywhere aborts
// every pipe of the folder so that no thread waits forever.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "sevenzip/codecs/byte_source.h"

namespace unpack7z {

class CoderPipe {
 public:
  enum class PutResult { Ok, ReaderClosed, Aborted };

  // Four blocks let both sides work while a block changes hands; an eighth of
  // a MiB each keeps a folder of BCJ2 (three pipes) within 1.5 MiB.
  static constexpr size_t kBlockSize = 128 * 1024;
  static constexpr size_t kBlockCount = 4;

  // Returns null when the blocks cannot be allocated.
  static std::unique_ptr<CoderPipe> Create();

  // Producer side.
  PutResult Put(const uint8_t* data, size_t size);
  void CloseWriter();  // flushes the partial block; the reader then sees the end

  // Consumer side: the next block in place, valid until the next call.
  // Returns false when the pipe was aborted; an empty range at the end.
  bool Next(const uint8_t** begin, const uint8_t** end);
  void CloseReader();  // the producer's next Put answers ReaderClosed

  // Wakes both sides for good; used when any coder of the folder fails.
  void Abort();

 private:
  CoderPipe() = default;
  bool SubmitCurrent(std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<uint8_t[]>> blocks_;
  std::vector<size_t> freeBlocks_;
  struct Filled {
    size_t block;
    size_t size;
  };
  std::deque<Filled> filled_;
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

}  // namespace unpack7z
