/*
 * Passes bytes from one producer thread to one consumer thread through a fixed set of blocks. Put
 * fills a block and queues it, Next lends it to the reader, and the following Next returns it to
 * the free list. Each block is thus free, being written, queued or being read. One mutex guards
 * this state, and changed_ wakes both sides. A full pipe blocks Put and an empty one blocks Next,
 * until the other side moves, closes or aborts.
 */
#include "sevenzip/coder_pipe.h"

#include <cstring>
#include <new>

namespace unpack7z {

std::unique_ptr<CoderPipe> CoderPipe::Create() {
  std::unique_ptr<CoderPipe> pipe(new (std::nothrow) CoderPipe);
  if (!pipe) return nullptr;
  for (size_t i = 0; i < kBlockCount; ++i) {
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[kBlockSize]);
    if (!block) return nullptr;
    pipe->blocks_.push_back(std::move(block));
    pipe->freeBlocks_.push_back(i);
  }
  return pipe;
}

// The unused lock parameter shows that the caller must hold mutex_. An empty block is kept, not
// queued.
bool CoderPipe::SubmitCurrent(std::unique_lock<std::mutex>&) {
  if (writeBlock_ == SIZE_MAX || writeFill_ == 0) return true;
  filled_.push_back({writeBlock_, writeFill_});
  writeBlock_ = SIZE_MAX;
  writeFill_ = 0;
  changed_.notify_all();
  return true;
}

CoderPipe::PutResult CoderPipe::Put(const uint8_t* data, size_t size) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (size > 0) {
    if (aborted_) return PutResult::Aborted;
    if (readerClosed_) return PutResult::ReaderClosed;
    if (writeBlock_ == SIZE_MAX) {
      changed_.wait(lock, [&] { return aborted_ || readerClosed_ || !freeBlocks_.empty(); });
      // Back to the loop head, which picks the result; size is still above 0 here.
      if (aborted_ || readerClosed_) continue;
      writeBlock_ = freeBlocks_.back();
      freeBlocks_.pop_back();
      writeFill_ = 0;
    }
    const size_t n = std::min(size, kBlockSize - writeFill_);
    // The block belongs to the producer until submitted, so copy unlocked.
    uint8_t* target = blocks_[writeBlock_].get() + writeFill_;
    lock.unlock();
    std::memcpy(target, data, n);
    lock.lock();
    writeFill_ += n;
    data += n;
    size -= n;
    if (writeFill_ == kBlockSize) SubmitCurrent(lock);
  }
  return aborted_ ? PutResult::Aborted : PutResult::Ok;
}

void CoderPipe::CloseWriter() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Queues the partly filled last block before the end is flagged, so its bytes are not lost.
  SubmitCurrent(lock);
  writerClosed_ = true;
  changed_.notify_all();
}

bool CoderPipe::Next(const uint8_t** begin, const uint8_t** end) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The range from the previous call becomes invalid here, since Put may now refill that block.
  if (readBlock_ != SIZE_MAX) {
    freeBlocks_.push_back(readBlock_);
    readBlock_ = SIZE_MAX;
    changed_.notify_all();
  }
  changed_.wait(lock, [&] { return aborted_ || !filled_.empty() || writerClosed_; });
  if (aborted_) return false;
  // Reached only once the writer has closed and the queue is drained; a null range marks the end.
  if (filled_.empty()) {
    *begin = *end = nullptr;
    return true;
  }
  const Filled next = filled_.front();
  filled_.pop_front();
  readBlock_ = next.block;
  *begin = blocks_[next.block].get();
  *end = *begin + next.size;
  return true;
}

void CoderPipe::CloseReader() {
  std::lock_guard<std::mutex> lock(mutex_);
  readerClosed_ = true;
  changed_.notify_all();
}

void CoderPipe::Abort() {
  std::lock_guard<std::mutex> lock(mutex_);
  aborted_ = true;
  changed_.notify_all();
}

}  // namespace unpack7z
