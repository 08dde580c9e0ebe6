// The memory one extraction may spend on work done beside the serial path:
// folders decoded ahead, blocks in flight in the block stages. Each such
// piece of work declares its memory before it takes any, and gives way
// (decodes serially) when the budget says no.
//
// The serial path itself is never refused: one CPU would take its memory
// too. Its need is reserved up front (the floor, the largest any folder
// declares), so that what runs beside it never takes the room it needs.
#pragma once

#include <cstdint>
#include <mutex>

namespace unpack7z {

// The whole extraction's memory, serial path included, that the work beside
// it must leave room for.
//
// 32-bit: a process has 2 GiB of address space, of which the host's image,
// its DLLs, heaps and thread stacks take some hundreds of MiB and split the
// rest into runs; a PPMd model or a dictionary needs one contiguous run, and
// runs of more than about 1 GiB are rare once a host has started. So the
// serial path's floor and everything beside it stay within 1 GiB, half the
// space.
// 64-bit: address space is no limit; 4 GiB keeps the extras within what a
// machine that runs setup programs has to spare.
inline constexpr uint64_t kExtractionMemoryBudget =
    sizeof(void*) == 4 ? uint64_t{1} << 30 : uint64_t{4} << 30;

class MemoryBudget {
 public:
  // `limit` bytes in all; `floor` of them kept for the serial path.
  explicit MemoryBudget(uint64_t limit, uint64_t floor = 0) : limit_(limit), floor_(floor) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Declares `bytes` for work beside the serial path: true, and counted
  // until Give, when they fit beside the floor and what is declared already.
  bool TryClaim(uint64_t bytes);
  void Give(uint64_t bytes);
  // Bytes declared and not given back.
  uint64_t Claimed() const;

 private:
  const uint64_t limit_;
  const uint64_t floor_;
  mutable std::mutex mutex_;
  uint64_t claimed_ = 0;
};

// A claim on a budget (none when the budget is null: unlimited), given back
// when the owner goes.
class BudgetClaim {
 public:
  BudgetClaim() = default;
  ~BudgetClaim() { Release(); }
  BudgetClaim(const BudgetClaim&) = delete;
  BudgetClaim& operator=(const BudgetClaim&) = delete;

  // Gives back what is held, then claims `bytes` from `budget`; false (and
  // nothing held) when the budget refuses them.
  bool Claim(MemoryBudget* budget, uint64_t bytes) {
    Release();
    if (budget != nullptr && !budget->TryClaim(bytes)) return false;
    budget_ = budget;
    bytes_ = bytes;
    return true;
  }
  void Release() {
    if (budget_ != nullptr) budget_->Give(bytes_);
    budget_ = nullptr;
    bytes_ = 0;
  }
  uint64_t Bytes() const { return bytes_; }

 private:
  MemoryBudget* budget_ = nullptr;
  uint64_t bytes_ = 0;
};

}  // namespace unpack7z
