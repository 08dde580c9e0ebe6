#include "support/allocation_failures.h"

#ifdef __linux__

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <vector>

namespace {

std::atomic<bool> g_counting{false};
std::atomic<uint64_t> g_count{0};
std::atomic<uint64_t> g_failAt{UINT64_MAX};
std::atomic<int64_t> g_live{0};
std::atomic<uint64_t> g_failSize{0};  // 0: none
std::atomic<uint64_t> g_failSizeLeft{0};  // of the allocations of g_failSize to fail
// The sizes allocated while recording: a fixed table, since recording runs
// inside operator new; sizes past its end are not kept.
constexpr size_t kMostRecorded = 1 << 18;
std::atomic<bool> g_recording{false};
std::atomic<size_t> g_recorded{0};
std::atomic<uint64_t> g_sizes[kMostRecorded];

void Record(std::size_t size) {
  if (!g_recording.load(std::memory_order_acquire)) return;
  const size_t at = g_recorded.fetch_add(1, std::memory_order_relaxed);
  if (at < kMostRecorded) g_sizes[at].store(size, std::memory_order_relaxed);
}

bool ShouldFail() {
  if (!g_counting.load(std::memory_order_acquire)) return false;
  // fetch_add hands each allocation its own number, even across threads. With g_failAt at 2,
  // numbers 0 and 1 succeed, 2 fails and later ones succeed again.
  return g_count.fetch_add(1, std::memory_order_relaxed) ==
         g_failAt.load(std::memory_order_relaxed);
}

void* Allocate(std::size_t size, std::size_t alignment) {
  Record(size);
  if (ShouldFail()) return nullptr;
  if (size != 0 && size == g_failSize.load(std::memory_order_relaxed)) {
    uint64_t left = g_failSizeLeft.load(std::memory_order_relaxed);
    while (left != 0 && !g_failSizeLeft.compare_exchange_weak(left, left - 1)) {
    }
    if (left != 0) return nullptr;
  }
  if (size == 0) size = 1;
  void* block = nullptr;
  if (alignment <= alignof(std::max_align_t)) {
    block = std::malloc(size);
  } else if (posix_memalign(&block, alignment, size) != 0) {
    block = nullptr;
  }
  if (block) g_live.fetch_add(1, std::memory_order_relaxed);
  return block;
}

void* AllocateOrThrow(std::size_t size, std::size_t alignment) {
  void* block = Allocate(size, alignment);
  if (!block) throw std::bad_alloc();
  return block;
}

void Free(void* block) noexcept {
  if (!block) return;
  g_live.fetch_sub(1, std::memory_order_relaxed);
  std::free(block);
}

constexpr std::size_t kPlain = alignof(std::max_align_t);

}  // namespace

void* operator new(std::size_t size) { return AllocateOrThrow(size, kPlain); }
void* operator new[](std::size_t size) { return AllocateOrThrow(size, kPlain); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size, kPlain); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size, kPlain);
}
void* operator new(std::size_t size, std::align_val_t a) {
  return AllocateOrThrow(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
  return AllocateOrThrow(size, static_cast<std::size_t>(a));
}
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Allocate(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Allocate(size, static_cast<std::size_t>(a));
}
// Size and alignment can be ignored in the delete forms, because free accepts blocks from both
// malloc and posix_memalign.
void operator delete(void* p) noexcept { Free(p); }
void operator delete[](void* p) noexcept { Free(p); }
void operator delete(void* p, std::size_t) noexcept { Free(p); }
void operator delete[](void* p, std::size_t) noexcept { Free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Free(p); }
void operator delete(void* p, std::align_val_t) noexcept { Free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { Free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { Free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { Free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { Free(p); }

namespace unpack7z::test {

bool AllocationFailuresAvailable() { return true; }

void FailAllocationAt(uint64_t index) {
  g_count.store(0, std::memory_order_relaxed);
  g_failAt.store(index, std::memory_order_relaxed);
  // The flag is set last, with release order, so a thread that sees it through the acquire load in
  // ShouldFail also sees the new count and index.
  g_counting.store(true, std::memory_order_release);
}

void FailAllocationsOfSize(uint64_t size, uint64_t count) {
  g_failSizeLeft.store(count, std::memory_order_relaxed);
  g_failSize.store(size, std::memory_order_relaxed);
}
uint64_t StopFailingAllocations() {
  g_failSize.store(0, std::memory_order_relaxed);
  g_counting.store(false, std::memory_order_release);
  g_failAt.store(UINT64_MAX, std::memory_order_relaxed);
  return g_count.load(std::memory_order_relaxed);
}

int64_t LiveAllocations() { return g_live.load(std::memory_order_relaxed); }

void RecordAllocationSizes() {
  g_recorded.store(0, std::memory_order_relaxed);
  g_recording.store(true, std::memory_order_release);
}

std::vector<uint64_t> StopRecordingAllocationSizes() {
  g_recording.store(false, std::memory_order_release);
  const size_t count = std::min(g_recorded.load(std::memory_order_relaxed), kMostRecorded);
  std::vector<uint64_t> sizes;
  sizes.reserve(count);
  for (size_t i = 0; i < count; ++i) sizes.push_back(g_sizes[i].load(std::memory_order_relaxed));
  std::sort(sizes.begin(), sizes.end());
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
  return sizes;
}

}  // namespace unpack7z::test

#else

namespace unpack7z::test {

bool AllocationFailuresAvailable() { return false; }
void FailAllocationAt(uint64_t) {}
void FailAllocationsOfSize(uint64_t, uint64_t) {}
uint64_t StopFailingAllocations() { return 0; }
int64_t LiveAllocations() { return 0; }
void RecordAllocationSizes() {}
std::vector<uint64_t> StopRecordingAllocationSizes() { return {}; }

}  // namespace unpack7z::test

#endif
