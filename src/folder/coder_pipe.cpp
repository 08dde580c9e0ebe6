/*
 * Circulates a fixed set of block indices between a producer and a consumer thread: from the free
 * list to the producer, into a ring of filled blocks, to the consumer, and back to the free list.
 * One mutex guards the indices, counts and flags, while the bytes are copied and read outside it.
 * A partly filled block stays invisible to the consumer until it fills up or the writer closes.
 */
#include "folder/coder_pipe.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "folder/doorbell.h"

namespace unpack7z {

std::unique_ptr<CoderPipe> CoderPipe::Create() {
  std::unique_ptr<CoderPipe> pipe(new (std::nothrow) CoderPipe);
  if (!pipe) return nullptr;
  for (auto& block : pipe->blocks_) {
    block.reset(new (std::nothrow) uint8_t[kBlockSize]);
    if (!block) return nullptr;
  }
  pipe->Reset();
  return pipe;
}

void CoderPipe::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < kBlockCount; ++i) free_[i] = i;
  freeCount_ = kBlockCount;
  filledHead_ = filledCount_ = 0;
  writeBlock_ = readBlock_ = SIZE_MAX;
  writeFill_ = 0;
  writerClosed_ = readerClosed_ = aborted_ = false;
}

void CoderPipe::Changed() {
  version_.fetch_add(1, std::memory_order_release);
  changed_.notify_all();
}

// The other side is usually about to act: watch the version for a moment
// with the lock released before sleeping on the condition.
template <typename Ready>
void CoderPipe::WaitUntil(std::unique_lock<std::mutex>& lock, Ready ready) {
  if (ready()) return;
  // Relaxed is enough: the version is only bumped under the mutex held here, so a change after the
  // unlock differs from `seen`.
  const uint32_t seen = version_.load(std::memory_order_relaxed);
  lock.unlock();
  SpinUntil([&] { return version_.load(std::memory_order_acquire) != seen; });
  lock.lock();
  changed_.wait(lock, ready);
}

void CoderPipe::SubmitCurrent() {
  if (writeBlock_ == SIZE_MAX || writeFill_ == 0) return;
  // With head 3 and two blocks filled, the next goes to slot (3 + 2) % 4 = 1. The ring cannot
  // overflow, having a slot for every block.
  filled_[(filledHead_ + filledCount_) % kBlockCount] = {writeBlock_, writeFill_};
  ++filledCount_;
  writeBlock_ = SIZE_MAX;
  writeFill_ = 0;
  Changed();
}

Status CoderPipe::Put(const uint8_t* data, size_t size) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (size > 0) {
    if (aborted_) return Status::OutputFailed;
    if (readerClosed_) return Status::OutputClosed;
    if (writeBlock_ == SIZE_MAX) {
      WaitUntil(lock, [&] { return aborted_ || readerClosed_ || freeCount_ != 0; });
      // Back to the top, which picks the status; an abort wins over a closed reader.
      if (aborted_ || readerClosed_) continue;
      writeBlock_ = free_[--freeCount_];
      writeFill_ = 0;
    }
    // With 131000 bytes in the block and 200 to store, 72 fit; the block is submitted and the
    // other 128 go into another.
    const size_t n = std::min(size, kBlockSize - writeFill_);
    // The block belongs to the producer until submitted, so copy unlocked.
    uint8_t* target = blocks_[writeBlock_].get() + writeFill_;
    lock.unlock();
    std::memcpy(target, data, n);
    lock.lock();
    writeFill_ += n;
    data += n;
    size -= n;
    if (writeFill_ == kBlockSize) SubmitCurrent();
  }
  return aborted_ ? Status::OutputFailed : Status::Ok;
}

void CoderPipe::CloseWriter() {
  std::lock_guard<std::mutex> lock(mutex_);
  SubmitCurrent();
  writerClosed_ = true;
  Changed();
}

bool CoderPipe::Next(const uint8_t** begin, const uint8_t** end) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (readBlock_ != SIZE_MAX) {
    free_[freeCount_++] = readBlock_;
    readBlock_ = SIZE_MAX;
    Changed();
  }
  WaitUntil(lock, [&] { return aborted_ || filledCount_ != 0 || writerClosed_; });
  if (aborted_) return false;
  // Reached only once the ring is empty, so blocks queued before the writer closed are delivered
  // before the end shows.
  if (filledCount_ == 0) {
    *begin = *end = nullptr;
    return true;
  }
  const Filled next = filled_[filledHead_];
  filledHead_ = (filledHead_ + 1) % kBlockCount;
  --filledCount_;
  readBlock_ = next.Block;
  *begin = blocks_[next.Block].get();
  *end = *begin + next.Size;
  return true;
}

void CoderPipe::CloseReader() {
  std::lock_guard<std::mutex> lock(mutex_);
  readerClosed_ = true;
  Changed();
}

void CoderPipe::Abort() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (writerClosed_) return;
  aborted_ = true;
  Changed();
}

}  // namespace unpack7z
