// The thread facilities of the C++ runtime as the library uses them. On
// Windows they run on the library's own POSIX thread calls
// (src/platform/posix_threads_win32.cpp) rather than winpthread; on Linux
// the same cases run on glibc, so both must agree.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace unpack7z {
namespace {

using namespace std::chrono_literals;

TEST(Threads, IdsAndJoin) {
  std::thread::id inside;
  std::thread worker([&] { inside = std::this_thread::get_id(); });
  const std::thread::id outside = worker.get_id();
  worker.join();
  EXPECT_EQ(inside, outside);
  EXPECT_NE(inside, std::this_thread::get_id());
  EXPECT_GE(std::thread::hardware_concurrency(), 1u);

  // A detached thread still runs to its end.
  std::atomic<bool> ran{false};
  std::thread([&] { ran = true; }).detach();
  for (int i = 0; i < 2000 && !ran; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(ran);
}

TEST(Threads, MutexAndConditionHandOff) {
  // Statically initialised, as std::mutex and std::condition_variable are.
  static std::mutex mutex;
  static std::condition_variable ready;
  constexpr int kRounds = 2000;
  int turn = 0;  // even: the main thread's, odd: the worker's
  std::thread worker([&] {
    for (int i = 0; i < kRounds; ++i) {
      std::unique_lock<std::mutex> lock(mutex);
      ready.wait(lock, [&] { return turn % 2 == 1; });
      ++turn;
      ready.notify_all();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    std::unique_lock<std::mutex> lock(mutex);
    ++turn;
    ready.notify_one();
    ready.wait(lock, [&] { return turn % 2 == 0; });
  }
  worker.join();
  EXPECT_EQ(turn, 2 * kRounds);
}

TEST(Threads, TimedWaitEndsAtItsLimit) {
  std::mutex mutex;
  std::condition_variable never;
  std::unique_lock<std::mutex> lock(mutex);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(never.wait_for(lock, 30ms), std::cv_status::timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  // A deadline already passed returns at once, holding the lock.
  EXPECT_EQ(never.wait_until(lock, std::chrono::system_clock::now() - 1s),
            std::cv_status::timeout);
  EXPECT_TRUE(lock.owns_lock());

  const auto sleepStart = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(20ms);
  EXPECT_GE(std::chrono::steady_clock::now() - sleepStart, 20ms);
}

// A function-local static under construction makes the other threads wait
// (the runtime's recursive guard mutex and its condition), and is made once.
std::atomic<int> g_constructions{0};

struct SlowToMake {
  SlowToMake() {
    ++g_constructions;
    std::this_thread::sleep_for(20ms);
    Value = 42;
  }
  int Value = 0;
};

int ValueOfSlowStatic() {
  static SlowToMake made;
  return made.Value;
}

TEST(Threads, LocalStaticMadeOnceUnderContention) {
  std::vector<std::thread> threads;
  std::atomic<int> right{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (ValueOfSlowStatic() == 42) ++right;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(right, 8);
  EXPECT_EQ(g_constructions, 1);
}

// Every thread has its own exception state (thread-local storage through
// the runtime's keys), freed when the thread ends.
TEST(Threads, ExceptionsOnManyThreads) {
  std::atomic<int> caught{0};
  for (int round = 0; round < 4; ++round) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        for (int n = 0; n < 50; ++n) {
          try {
            throw std::runtime_error("thrown on a worker");
          } catch (const std::runtime_error&) {
            ++caught;
          }
        }
      });
    }
    for (std::thread& t : threads) t.join();
  }
  EXPECT_EQ(caught, 4 * 8 * 50);
}

}  // namespace
}  // namespace unpack7z
