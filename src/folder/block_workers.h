// Helper threads for a coder stage whose stream falls into independent
// blocks (BZip2 blocks, LZMA2 blocks that reset the dictionary).
//
// The stage's own thread reads the blocks, hands each to the helpers as a
// job and takes the jobs back in the order it handed them in, writing their
// output on in that order. Each helper has an index, so a job can use
// per-thread scratch memory that the stage keeps (a decoder, a table).
//
// Every thread is joined when the owner goes, on every path. Without threads
// (none could be started) a job runs on the caller's thread at Submit, with
// helper index 0, so a stage always keeps scratch for at least one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace unpack7z {

// The helper threads a stage may start beside its own: as many as the
// process may run on, less `reserved` for threads of the stage's own that
// keep a core busy, and at most `limit`; 0 on one CPU.
size_t HelperThreadsFor(size_t reserved, size_t limit);

class BlockJob {
 public:
  // The work, on a helper thread (or the caller's); must not throw. It may
  // end early once the workers' Stopping() is true.
  virtual void Run(size_t helper) = 0;

 protected:
  ~BlockJob() = default;

 private:
  friend class BlockWorkers;
  BlockJob* next_ = nullptr;  // the queue's link
  bool done_ = false;         // under the workers' lock
};

class BlockWorkers {
 public:
  BlockWorkers() = default;
  ~BlockWorkers();  // asks jobs to stop, then joins every thread
  BlockWorkers(const BlockWorkers&) = delete;
  BlockWorkers& operator=(const BlockWorkers&) = delete;

  // Starts up to `count` threads (once); returns how many run. Fewer when
  // the system has no more to give; the jobs get done all the same.
  size_t Start(size_t count);
  size_t Threads() const { return numThreads_; }

  // Hands in a job, which must stay alive until Wait has returned for it
  // (or the workers are gone).
  void Submit(BlockJob* job);
  // Returns once `job` has run.
  void Wait(BlockJob* job);
  // Runs `job` on the caller's thread as helper `helper` (scratch of the
  // caller's own), as if handed in and waited for: a job too small to pay
  // for the hand-off.
  void RunHere(BlockJob* job, size_t helper);

  // Jobs handed to helper threads so far by every BlockWorkers of the
  // process: how tests and measurements see whether small blocks were
  // joined or kept on the stage's thread.
  static uint64_t JobsHandedOff();

  // Tells running jobs that their output is no longer wanted.
  void Stop() { stopping_.store(true, std::memory_order_relaxed); }
  bool Stopping() const { return stopping_.load(std::memory_order_relaxed); }

 private:
  void Loop(size_t helper);

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  BlockJob* head_ = nullptr;  // the queue, oldest first
  BlockJob* tail_ = nullptr;
  bool leaving_ = false;
  std::atomic<bool> stopping_{false};
  std::unique_ptr<std::thread[]> threads_;
  size_t numThreads_ = 0;
};

// The blocks a stage holds in flight, oldest first, in a ring of `count`
// slots that the stage owns: it fills the slot after the newest and hands it
// to the workers, and takes the oldest back, in turn, once its job has run.
template <typename Slot>
class BlockRing {
 public:
  BlockRing(Slot* slots, size_t count) : slots_(slots), count_(count) {}

  size_t InFlight() const { return inFlight_; }
  bool Full() const { return inFlight_ == count_; }
  Slot& Oldest() { return slots_[oldest_]; }
  // The slot to fill next; Push once it holds a block (Full first).
  Slot& Next() { return slots_[(oldest_ + inFlight_) % count_]; }
  void Push() { ++inFlight_; }
  // The oldest block once `workers` have run its job, and no longer held.
  Slot& PopOldest(BlockWorkers& workers) {
    Slot& slot = slots_[oldest_];
    workers.Wait(&slot);
    oldest_ = (oldest_ + 1) % count_;
    --inFlight_;
    return slot;
  }

 private:
  Slot* slots_;
  size_t count_;
  size_t oldest_ = 0;
  size_t inFlight_ = 0;
};

}  // namespace unpack7z
