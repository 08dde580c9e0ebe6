/*
 * Parks each thread on its own bell between rounds; Run gives it a task index and rings, and the
 * last task to finish rings the caller back.
 */
#include "folder/worker_pool.h"

namespace unpack7z {

WorkerPool::~WorkerPool() {
  stopping_.store(true, std::memory_order_release);
  for (auto& worker : workers_) worker->Bell.Ring();
  for (auto& worker : workers_) worker->Thread.join();
}

bool WorkerPool::Reserve(size_t count) {
  if (workers_.size() >= count) return true;
  try {
    workers_.reserve(count);
    while (workers_.size() < count) {
      auto worker = std::make_unique<Worker>();
      worker->Thread = std::thread([this, w = worker.get()] { WorkerLoop(*w); });
      workers_.push_back(std::move(worker));  // cannot throw: reserved
    }
  } catch (...) {
    // Threads started before the failure stay in the pool, so a later call creates just the rest.
    return false;
  }
  return true;
}

void WorkerPool::WorkerLoop(Worker& worker) {
  for (;;) {
    worker.Bell.Wait();
    if (stopping_.load(std::memory_order_acquire)) return;
    tasks_->RunTask(worker.Task);
    // fetch_sub returns the count before the subtraction: of three tasks, the one that gets 1 is
    // last.
    if (running_.fetch_sub(1, std::memory_order_acq_rel) == 1) callerBell_.Ring();
  }
}

void WorkerPool::Run(size_t count, IPoolTasks& tasks) {
  tasks_ = &tasks;
  // Must precede the first ring, or a quick task would decrement a count not yet set.
  running_.store(count, std::memory_order_relaxed);
  for (size_t t = 0; t < count; ++t) {
    workers_[t]->Task = t;
    workers_[t]->Bell.Ring();
  }
  for (;;) {
    // Served once more after the last task is seen done, for its last ring.
    const bool done = running_.load(std::memory_order_acquire) == 0;
    tasks.ServeCaller();
    if (done) return;
    callerBell_.Wait();
  }
}

}  // namespace unpack7z
