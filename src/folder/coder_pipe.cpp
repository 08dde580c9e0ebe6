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
  if (sleepers_ == 0) return;
  changedAt_ = SpinAdvisor::Clock::now();
  wakePending_ = true;
}

// Woken under the lock, a sleeper would block at once on the lock still
// held: one more switch each way. The change was made under the lock, so a
// sleeper that checks after it sees it, and one that checked before is
// waiting already. The pipe outlives both sides' calls.
void CoderPipe::WakeUnlocked(std::unique_lock<std::mutex>& lock) {
  const bool wake = wakePending_;
  wakePending_ = false;
  lock.unlock();
  if (wake) changed_.notify_all();
}

// When the other side has been quick to act lately, watch the version for a
// moment with the lock released before sleeping on the condition.
template <typename Ready>
void CoderPipe::WaitUntil(std::unique_lock<std::mutex>& lock, SpinAdvisor& spin, Ready ready) {
  if (ready()) return;
  // A change of this side's own may still owe the other side its wake-up,
  // and the other side may be what this one waits for.
  if (wakePending_) {
    WakeUnlocked(lock);
    lock.lock();
    if (ready()) return;
  }
  const auto start = SpinAdvisor::Clock::now();
  if (spin.ShouldSpin()) {
    const uint32_t seen = version_.load(std::memory_order_relaxed);
    lock.unlock();
    spin.Spin(start, [&] { return version_.load(std::memory_order_acquire) != seen; });
    lock.lock();
  }
  auto answered = SpinAdvisor::Clock::now();
  if (!ready()) {
    ++sleepers_;
    changed_.wait(lock, ready);
    --sleepers_;
    // The last change stamped while this side slept is the one it waited for.
    answered = changedAt_ >= start ? changedAt_ : SpinAdvisor::Clock::now();
  }
  spin.Learn(answered - start);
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
  Status status = Status::Ok;
  while (size > 0) {
    if (aborted_) {
      status = Status::OutputFailed;
      break;
    }
    if (readerClosed_) {
      status = Status::OutputClosed;
      break;
    }
    if (writeBlock_ == SIZE_MAX) {
      WaitUntil(lock, writerSpin_, [&] { return aborted_ || readerClosed_ || freeCount_ != 0; });
      if (aborted_ || readerClosed_) continue;
      writeBlock_ = free_[--freeCount_];
      writeFill_ = 0;
    }
    const size_t n = std::min(size, kBlockSize - writeFill_);
    // The block belongs to the producer until submitted, so copy unlocked.
    uint8_t* target = blocks_[writeBlock_].get() + writeFill_;
    WakeUnlocked(lock);
    std::memcpy(target, data, n);
    lock.lock();
    writeFill_ += n;
    data += n;
    size -= n;
    if (writeFill_ == kBlockSize) SubmitCurrent();
  }
  if (status == Status::Ok && aborted_) status = Status::OutputFailed;
  WakeUnlocked(lock);
  return status;
}

void CoderPipe::CloseWriter() {
  std::unique_lock<std::mutex> lock(mutex_);
  SubmitCurrent();
  writerClosed_ = true;
  Changed();
  WakeUnlocked(lock);
}

bool CoderPipe::Next(const uint8_t** begin, const uint8_t** end) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (readBlock_ != SIZE_MAX) {
    free_[freeCount_++] = readBlock_;
    readBlock_ = SIZE_MAX;
    Changed();
  }
  WaitUntil(lock, readerSpin_, [&] { return aborted_ || filledCount_ != 0 || writerClosed_; });
  const bool ok = !aborted_;
  *begin = *end = nullptr;
  if (ok && filledCount_ != 0) {
    const Filled next = filled_[filledHead_];
    filledHead_ = (filledHead_ + 1) % kBlockCount;
    --filledCount_;
    readBlock_ = next.Block;
    *begin = blocks_[next.Block].get();
    *end = *begin + next.Size;
  }
  WakeUnlocked(lock);
  return ok;
}

void CoderPipe::CloseReader() {
  std::unique_lock<std::mutex> lock(mutex_);
  readerClosed_ = true;
  Changed();
  WakeUnlocked(lock);
}

void CoderPipe::Abort() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (writerClosed_) return;
  aborted_ = true;
  Changed();
  WakeUnlocked(lock);
}

std::unique_ptr<HeldStream> HeldStream::Create() {
  std::unique_ptr<HeldStream> stream(new (std::nothrow) HeldStream);
  if (!stream) return nullptr;
  stream->bytes_.reset(new (std::nothrow) uint8_t[kCapacity]);
  if (!stream->bytes_) return nullptr;
  return stream;
}

Status HeldStream::Put(const uint8_t* data, size_t size, const uint64_t*) {
  if (size > kCapacity - size_) return Status::Damaged;
  // A null source is allowed only with no bytes, and memcpy wants neither.
  if (size != 0) std::memcpy(bytes_.get() + size_, data, size);
  size_ += size;
  return Status::Ok;
}

bool HeldStream::Fill(const uint8_t** begin, const uint8_t** end) {
  *begin = bytes_.get();
  *end = handedOut_ ? *begin : *begin + size_;
  handedOut_ = true;
  return true;
}

}  // namespace unpack7z
