#include "support/allocation_failures.h"

#ifdef __linux__

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> g_counting{false};
std::atomic<uint64_t> g_count{0};
std::atomic<uint64_t> g_failAt{UINT64_MAX};
std::atomic<int64_t> g_live{0};
std::atomic<uint64_t> g_failSize{0};  // 0: none

bool ShouldFail() {
  if (!g_counting.load(std::memory_order_acquire)) return false;
  return g_count.fetch_add(1, std::memory_order_relaxed) ==
         g_failAt.load(std::memory_order_relaxed);
}

void* Allocate(std::size_t size, std::size_t alignment) {
  if (ShouldFail()) return nullptr;
  if (size != 0 && size == g_failSize.load(std::memory_order_relaxed)) return nullptr;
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
  g_counting.store(true, std::memory_order_release);
}

void FailAllocationsOfSize(uint64_t size) { g_failSize.store(size, std::memory_order_relaxed); }
uint64_t StopFailingAllocations() {
  g_failSize.store(0, std::memory_order_relaxed);
  g_counting.store(false, std::memory_order_release);
  g_failAt.store(UINT64_MAX, std::memory_order_relaxed);
  return g_count.load(std::memory_order_relaxed);
}

int64_t LiveAllocations() { return g_live.load(std::memory_order_relaxed); }

}  // namespace unpack7z::test

#else

namespace unpack7z::test {

bool AllocationFailuresAvailable() { return false; }
void FailAllocationAt(uint64_t) {}
void FailAllocationsOfSize(uint64_t) {}
uint64_t StopFailingAllocations() { return 0; }
int64_t LiveAllocations() { return 0; }

}  // namespace unpack7z::test

#endif
