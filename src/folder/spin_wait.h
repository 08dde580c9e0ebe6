// When a waiter for another thread should spin before it blocks.
//
// A spin that ends in time saves the system calls and the trip through the
// scheduler of a blocking hand-off, which is most of what a small folder
// costs. It pays only while the thread waited for runs on another CPU and
// answers within the spin: on a process with one CPU it only keeps that
// thread from running, and on a busy machine, or for waits that usually
// last longer, it burns the time it waits. So a waiter spins never when the
// process has one CPU, and otherwise only while most of its recent waits
// were answered within the longest spin.
#pragma once

#include <chrono>
#include <cstdint>

#if defined(__i386__) || defined(__x86_64__)
#include <immintrin.h>
#endif

namespace unpack7z {

inline void CpuRelax() {
#if defined(__i386__) || defined(__x86_64__)
  _mm_pause();
#endif
}

class SpinAdvisor {
 public:
  using Clock = std::chrono::steady_clock;

  // The longest spin: long enough to cover the gap between two small
  // folders on the calling thread, short enough that a spin that fails
  // costs little beside the blocking hand-off that follows it.
  static constexpr std::chrono::microseconds kLongestSpin{50};

  SpinAdvisor();

  // Spins, when it pays, until `ready()`; returns ready()'s last answer.
  // `start` is when the wait began.
  template <typename Ready>
  bool Spin(Clock::time_point start, Ready ready) {
    if (ready()) return true;
    if (!ShouldSpin()) return false;
    const auto deadline = start + kLongestSpin;
    for (;;) {
      for (int i = 0; i < 64; ++i) {
        CpuRelax();
        if (ready()) return true;
      }
      if (Clock::now() >= deadline) return false;
    }
  }

  // How long the last wait lasted until its answer came (not until the
  // waiter ran again).
  void Learn(Clock::duration waited) {
    const uint32_t sample = waited <= kLongestSpin ? kOne : 0;
    shortShare_ = shortShare_ - (shortShare_ >> kWeightShift) + (sample >> kWeightShift);
  }

  bool ShouldSpin() const { return manyCpus_ && shortShare_ >= kSpinWhenShare; }

 private:
  // shortShare_: a running average, in 1/65536, of the share of waits
  // answered within kLongestSpin; each wait weighs 1/8. A spin that fails
  // costs a whole kLongestSpin, so spinning starts at three in four.
  static constexpr uint32_t kOne = 1u << 16;
  static constexpr unsigned kWeightShift = 3;
  static constexpr uint32_t kSpinWhenShare = kOne / 4 * 3;

  bool manyCpus_;
  uint32_t shortShare_ = kOne;
};

}  // namespace unpack7z
