// A wake-up call from any thread to the one thread that waits on it.
//
// Ring() makes the waiter's Wait() return, at once or at its next call;
// rings that come before a Wait() merge into one, so a waiter looks at what
// it waits for after every return. Wait() may spin a little before it
// blocks, when that pays (spin_wait.h).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "folder/spin_wait.h"

namespace unpack7z {

class Doorbell {
 public:
  void Ring() {
    if (state_.exchange(kRung, std::memory_order_acq_rel) == kSleeping) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        rungAt_ = SpinAdvisor::Clock::now();
      }
      // Outside the lock: woken under it, the waiter would block at once on
      // the lock still held, one more switch each way. Taking the lock
      // above orders the ring before the waiter's check; the owner keeps
      // the doorbell alive until every ringer is done (pool threads are
      // joined first).
      wake_.notify_one();
    }
  }

  void Wait() {
    const auto start = SpinAdvisor::Clock::now();
    const auto rung = [&] { return state_.load(std::memory_order_acquire) == kRung; };
    if (spin_.Spin(start, rung)) {
      spin_.Learn(SpinAdvisor::Clock::now() - start);
      // The exchange reads the latest ring, so everything rung for is seen.
      state_.exchange(kQuiet, std::memory_order_acq_rel);
      return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    uint32_t expected = kQuiet;
    auto answered = SpinAdvisor::Clock::now();
    if (state_.compare_exchange_strong(expected, kSleeping, std::memory_order_acq_rel)) {
      wake_.wait(lock, rung);
      // The ringer stamps the time under the lock; a stamp older than this
      // wait is from an earlier one (the ringer has yet to take the lock).
      answered = rungAt_ >= start ? rungAt_ : SpinAdvisor::Clock::now();
    }
    spin_.Learn(answered - start);
    state_.exchange(kQuiet, std::memory_order_acq_rel);
  }

 private:
  enum : uint32_t { kQuiet, kRung, kSleeping };
  std::atomic<uint32_t> state_{kQuiet};
  std::mutex mutex_;
  std::condition_variable wake_;
  SpinAdvisor::Clock::time_point rungAt_;  // under mutex_
  SpinAdvisor spin_;                       // the waiter's own
};

}  // namespace unpack7z
