// A wake-up call from any thread to the one thread that waits on it.
//
// Ring() makes the waiter's Wait() return, at once or at its next call;
// rings that come before a Wait() merge into one, so a waiter looks at what
// it waits for after every return. Wait() spins for a few microseconds
// before it blocks: between two threads that are both running, a hand-off
// then costs no system call and no trip through the scheduler, which is
// most of what a small folder costs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#if defined(__i386__) || defined(__x86_64__)
#include <immintrin.h>
#endif

namespace unpack7z {

inline void CpuRelax() {
#if defined(__i386__) || defined(__x86_64__)
  _mm_pause();
#endif
}

// How long a waiter spins before it blocks. Long enough to cover the gap
// between two folders on the calling thread, short enough that a waiter
// does not take much from threads that have work on a two-core machine.
inline constexpr std::chrono::microseconds kSpinBeforeBlocking{50};

// Spins until `ready()` or the spin time is up; returns ready()'s last answer.
template <typename Ready>
bool SpinUntil(Ready ready) {
  if (ready()) return true;
  const auto deadline = std::chrono::steady_clock::now() + kSpinBeforeBlocking;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      CpuRelax();
      if (ready()) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

class Doorbell {
 public:
  void Ring() {
    if (state_.exchange(kRung, std::memory_order_acq_rel) == kSleeping) {
      std::lock_guard<std::mutex> lock(mutex_);
      wake_.notify_one();
    }
  }

  void Wait() {
    if (SpinUntil([&] { return state_.load(std::memory_order_acquire) == kRung; })) {
      // The exchange reads the latest ring, so everything rung for is seen.
      state_.exchange(kQuiet, std::memory_order_acq_rel);
      return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    uint32_t expected = kQuiet;
    if (state_.compare_exchange_strong(expected, kSleeping, std::memory_order_acq_rel))
      wake_.wait(lock, [&] { return state_.load(std::memory_order_acquire) == kRung; });
    state_.exchange(kQuiet, std::memory_order_acq_rel);
  }

 private:
  enum : uint32_t { kQuiet, kRung, kSleeping };
  std::atomic<uint32_t> state_{kQuiet};
  std::mutex mutex_;
  std::condition_variable wake_;
};

}  // namespace unpack7z
