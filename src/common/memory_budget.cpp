/*
 * Checks and updates one mutex-guarded total, so concurrent claims cannot take the same room.
 */
#include "common/memory_budget.h"

namespace unpack7z {

bool MemoryBudget::TryClaim(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (floor_ > limit_) return false;
  const uint64_t room = limit_ - floor_;
  // Subtracting avoids overflow for huge requests: with room 100 and 90 claimed, 11 is refused.
  if (claimed_ > room || bytes > room - claimed_) return false;
  claimed_ += bytes;
  return true;
}

void MemoryBudget::Give(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Stops at zero, since the unsigned total would wrap.
  claimed_ -= bytes <= claimed_ ? bytes : claimed_;
}

uint64_t MemoryBudget::Claimed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return claimed_;
}

}  // namespace unpack7z
