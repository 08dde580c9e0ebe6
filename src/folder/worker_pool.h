// Threads that run the tasks of one folder at a time, kept from folder to
// folder so that a small folder costs two hand-offs rather than a thread.
//
// The caller hands out tasks 0..n-1, one to a thread, and waits; whenever a
// task rings the caller's bell it runs the task set's ServeCaller on its own
// thread (progress reports go to the host from there), and it returns once
// every task has finished. Threads are joined when the pool is destroyed.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "folder/doorbell.h"

namespace unpack7z {

// The work of one round: what each thread runs, and what the waiting caller
// does when a task rings it.
class IPoolTasks {
 public:
  virtual void RunTask(size_t task) = 0;  // on a pool thread; must not throw
  virtual void ServeCaller() = 0;         // on the caller's thread

 protected:
  ~IPoolTasks() = default;
};

class WorkerPool {
 public:
  WorkerPool() = default;
  ~WorkerPool();  // joins every thread
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Makes sure `count` threads exist; false when one cannot be created.
  bool Reserve(size_t count);

  // Runs tasks 0..count-1 on the first `count` threads (Reserve first) and
  // returns when all have finished; ServeCaller runs at least once after
  // the last task has finished.
  void Run(size_t count, IPoolTasks& tasks);

  // A task rings this to have the caller run ServeCaller.
  Doorbell& CallerBell() { return callerBell_; }

 private:
  struct Worker {
    std::thread Thread;
    Doorbell Bell;
    size_t Task = 0;
  };

  void WorkerLoop(Worker& worker);

  Doorbell callerBell_;
  std::atomic<size_t> running_{0};
  std::atomic<bool> stopping_{false};
  IPoolTasks* tasks_ = nullptr;  // the round's; set before the bells ring
  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace unpack7z
