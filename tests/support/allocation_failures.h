// Allocation failures on demand, for the Linux test program only.
//
// The test program replaces the global operator new and delete (every
// form) with versions that count allocations and can make one of them fail:
// the throwing forms throw std::bad_alloc, the nothrow forms return null.
// The library is linked into the test program, so its own allocations, on
// any of its threads, go through them; the shipped library has none of
// this. Allocations through malloc are not covered.
#pragma once

#include <cstdint>
#include <vector>

namespace unpack7z::test {

// True where the replacement is built (Linux); elsewhere the functions
// below do nothing and count nothing.
bool AllocationFailuresAvailable();

// Counts allocations from now on and makes the one numbered `index` (0 is
// the next one) fail; UINT64_MAX only counts.
void FailAllocationAt(uint64_t index);
// Makes every allocation of exactly `size` bytes fail, on any thread, until
// StopFailingAllocations (which also stops this); with `count`, only the
// next `count` of them.
void FailAllocationsOfSize(uint64_t size, uint64_t count = UINT64_MAX);
// Stops counting and failing; returns the number of allocations counted.
uint64_t StopFailingAllocations();
// Blocks allocated and not yet freed, over the whole program.
int64_t LiveAllocations();

// Keeps the size of every allocation from now on, on any thread, until
// StopRecordingAllocationSizes, which returns the distinct sizes in order.
// With a run on one CPU beside a run on several, the sizes only the second
// makes are those of the work beside the serial path.
void RecordAllocationSizes();
std::vector<uint64_t> StopRecordingAllocationSizes();

}  // namespace unpack7z::test
