// When a waiter for another thread should spin before it blocks.
//
// A spin that ends in time saves the system calls and the trip through the
// scheduler of a blocking hand-off, which is most of what a small folder
// costs. It pays only while the thread waited for runs on another CPU and
// answers within the spin: on a process with one CPU it only keeps that
// thread from running, and on a busy machine, or for waits that usually
// last longer, it burns the time it waits. So a waiter spins never when the
// process has one CPU, and otherwise only while most of its recent waits
// were answered within the longest spin, and not for a few waits after a
// spin that missed its answer.
#pragma once

#include <algorithm>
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
        if (ready()) {
          missStreak_ = 0;
          return true;
        }
      }
      if (Clock::now() >= deadline) {
        Missed();
        return false;
      }
    }
  }

  // How long the last wait lasted until its answer came (not until the
  // waiter ran again).
  void Learn(Clock::duration waited) {
    const uint32_t sample = waited <= kLongestSpin ? kOne : 0;
    shortShare_ = shortShare_ - (shortShare_ >> kWeightShift) + (sample >> kWeightShift);
    if (blockFor_ != 0) --blockFor_;
  }

  bool ShouldSpin() const {
    return manyCpus_ && shortShare_ >= kSpinWhenShare && blockFor_ == 0;
  }

 private:
  // shortShare_: a running average, in 1/65536, of the share of waits
  // answered within kLongestSpin; each wait weighs 1/8. A spin that fails
  // costs a whole kLongestSpin, so spinning starts at three in four.
  static constexpr uint32_t kOne = 1u << 16;
  static constexpr unsigned kWeightShift = 3;
  static constexpr uint32_t kSpinWhenShare = kOne / 4 * 3;

  // A spin misses when the answer comes late, and also when this thread
  // was not running while it spun (a busy machine, or a hypervisor that
  // parks a spinning virtual CPU); the wait's length cannot tell the two
  // apart, and a missed spin costs a whole kLongestSpin. So after a miss
  // the next waits block: one, then twice as many for each further miss
  // in a row, up to kMostBlocked. Learn counts them down; the wait that
  // missed is counted too.
  static constexpr uint32_t kMostBlocked = 64;
  void Missed() {
    missStreak_ = missStreak_ == 0 ? 1 : std::min(2 * missStreak_, kMostBlocked);
    blockFor_ = missStreak_ + 1;
  }

  bool manyCpus_;
  uint32_t shortShare_ = kOne;
  uint32_t missStreak_ = 0;  // the length of the last block after a miss
  uint32_t blockFor_ = 0;    // waits, this one included, left to block
};

}  // namespace unpack7z
