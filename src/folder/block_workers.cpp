/*
 * Runs jobs from one mutex-guarded linked queue on helper threads. Submit appends and wakes one
 * helper, Loop takes the head, runs it outside the lock and marks it done, and Wait sleeps until
 * that mark. With no threads, Submit runs the job itself.
 */
#include "folder/block_workers.h"

#include <algorithm>
#include <new>

#include "platform/processors.h"

namespace unpack7z {
namespace {

std::atomic<uint64_t> g_jobsHandedOff{0};

}  // namespace

uint64_t BlockWorkers::JobsHandedOff() { return g_jobsHandedOff.load(std::memory_order_relaxed); }

void BlockWorkers::RunHere(BlockJob* job, size_t helper) {
  job->next_ = nullptr;
  job->Run(helper);
  std::lock_guard<std::mutex> lock(mutex_);
  job->done_ = true;
}

size_t HelperThreadsFor(size_t reserved, size_t limit) {
  const size_t cpus = ProcessorsAvailable();
  if (cpus <= 1) return 0;
  // From two CPUs up, one helper is granted even if all are reserved: 2 CPUs with 2 reserved give
  // 1, unless limit is 0.
  return std::min(cpus > reserved ? cpus - reserved : 1, limit);
}

BlockWorkers::~BlockWorkers() {
  Stop();
  {
    // Without the lock, a helper about to sleep could miss the wake-up and the join would hang.
    std::lock_guard<std::mutex> lock(mutex_);
    leaving_ = true;
  }
  work_.notify_all();
  for (size_t i = 0; i < numThreads_; ++i) threads_[i].join();
}

size_t BlockWorkers::Start(size_t count) {
  if (threads_ || count == 0) return numThreads_;
  threads_.reset(new (std::nothrow) std::thread[count]);
  if (!threads_) return 0;
  try {
    while (numThreads_ < count) {
      threads_[numThreads_] = std::thread([this, helper = numThreads_] { Loop(helper); });
      // Counted only once the thread exists, so the destructor joins no empty slot.
      ++numThreads_;
    }
  } catch (...) {
    // Fewer threads, or none: the jobs get done all the same.
  }
  return numThreads_;
}

void BlockWorkers::Submit(BlockJob* job) {
  job->next_ = nullptr;
  job->done_ = false;
  if (numThreads_ == 0) {
    job->Run(0);
    job->done_ = true;
    return;
  }
  g_jobsHandedOff.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (tail_) {
      tail_->next_ = job;
    } else {
      head_ = job;
    }
    tail_ = job;
  }
  work_.notify_one();
}

void BlockWorkers::Wait(BlockJob* job) {
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [&] { return job->done_; });
}

void BlockWorkers::Loop(size_t helper) {
  for (;;) {
    BlockJob* job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      work_.wait(lock, [&] { return leaving_ || head_ != nullptr; });
      // Tested before the queue is, so jobs still queued at destruction never run.
      if (leaving_) return;
      job = head_;
      head_ = job->next_;
      if (!head_) tail_ = nullptr;
    }
    job->Run(helper);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // From here a waiter may reuse or free the job, so it is not touched again.
      job->done_ = true;
    }
    done_.notify_all();
  }
}

}  // namespace unpack7z
