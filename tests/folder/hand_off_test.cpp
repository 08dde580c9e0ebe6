// The hand-offs between the folder decoder's threads, driven directly: the
// doorbell, the pipes and the worker pool, with random pauses of 0-120 µs on
// both sides, so that a waiter sometimes finds its answer while it spins
// and sometimes has to block and be woken. Waiters spin only while recent
// waits were short, so the pauses come in phases: up to 10 µs, then up to
// 120 µs. A lost wake-up hangs the test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "folder/coder_pipe.h"
#include "folder/doorbell.h"
#include "folder/worker_pool.h"
#include "platform/processors.h"
#include "support/one_cpu.h"
#include "support/status_printing.h"


namespace unpack7z {
namespace {

// A pause of 0 to 120 µs (0 to 10 µs in every other phase of 64 pauses),
// busy, so that its length does not depend on the scheduler's timer.
class RandomPause {
 public:
  explicit RandomPause(uint32_t seed) : random_(seed) {}
  void operator()() {
    const bool shortPhase = (count_++ / 64) % 2 == 0;
    const int length = shortPhase ? length_(random_) % 11 : length_(random_);
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(length);
    while (std::chrono::steady_clock::now() < until) {
    }
  }
  std::mt19937& Random() { return random_; }

 private:
  std::mt19937 random_;
  std::uniform_int_distribution<int> length_{0, 120};
  uint32_t count_ = 0;
};

// Waiters spin while most recent waits ended within the longest spin, not
// right after a spin that missed, and never when the process has one CPU.
TEST(HandOff, SpinOnlyWhereItCanPay) {
  using std::chrono::microseconds;
  if (ProcessorsAvailable() > 1) {
    SpinAdvisor spin;
    EXPECT_TRUE(spin.ShouldSpin());
    for (int i = 0; i < 20; ++i) spin.Learn(microseconds(500));
    EXPECT_FALSE(spin.ShouldSpin());
    spin.Learn(microseconds(1));
    EXPECT_FALSE(spin.ShouldSpin()) << "one short wait among long ones";
    for (int i = 0; i < 20; ++i) spin.Learn(microseconds(1));
    EXPECT_TRUE(spin.ShouldSpin());
    int spun = 0;
    EXPECT_FALSE(spin.Spin(SpinAdvisor::Clock::now(), [&] { return ++spun > 1000000000; }));
    EXPECT_GT(spun, 1) << "a waiter that should spin does";

    // A spin that misses its answer, however short the wait turned out
    // (the spinner may not have been running), makes the next wait block;
    // a second miss in a row the next two; a spin that succeeds ends that.
    const auto never = [] { return false; };
    for (const int blocked : {1, 2}) {
      spin.Learn(microseconds(1));  // the missed wait's own end
      for (int i = 0; i < blocked; ++i) {
        EXPECT_FALSE(spin.ShouldSpin()) << "block " << i << " of " << blocked;
        spin.Learn(microseconds(1));
      }
      ASSERT_TRUE(spin.ShouldSpin()) << "after " << blocked;
      if (blocked == 1) EXPECT_FALSE(spin.Spin(SpinAdvisor::Clock::now(), never));
    }
    int late = 0;
    EXPECT_TRUE(spin.Spin(SpinAdvisor::Clock::now(), [&] { return ++late > 3; }));
    EXPECT_FALSE(spin.Spin(SpinAdvisor::Clock::now(), never));
    spin.Learn(microseconds(1));
    EXPECT_FALSE(spin.ShouldSpin()) << "a miss after a success blocks one wait again";
    spin.Learn(microseconds(1));
    EXPECT_TRUE(spin.ShouldSpin());
  }
#ifndef _WIN32
  // The stand-in reads the calling thread's mask: one CPU, on a thread.
  test::RunOnOneCpu([] {
    SpinAdvisor spin;
    for (int i = 0; i < 20; ++i) spin.Learn(microseconds(1));
    EXPECT_FALSE(spin.ShouldSpin());
    int spun = 0;
    EXPECT_FALSE(spin.Spin(SpinAdvisor::Clock::now(), [&] { return ++spun > 1000000000; }));
    EXPECT_EQ(spun, 1) << "asked once, then blocks";
  });
#endif
}

TEST(HandOff, DoorbellPingPong) {
  constexpr uint32_t kRounds = 1000;
  Doorbell toServer, toClient;
  std::atomic<uint32_t> request{0}, answer{0};
  std::thread server([&] {
    RandomPause pause(2);
    for (uint32_t seen = 0; seen < kRounds;) {
      toServer.Wait();
      const uint32_t r = request.load(std::memory_order_acquire);
      if (r == seen) continue;  // a ring merged into an earlier one
      ASSERT_EQ(r, seen + 1);
      seen = r;
      pause();
      answer.store(seen, std::memory_order_release);
      toClient.Ring();
    }
  });
  RandomPause pause(1);
  for (uint32_t round = 1; round <= kRounds; ++round) {
    pause();
    request.store(round, std::memory_order_release);
    toServer.Ring();
    while (answer.load(std::memory_order_acquire) != round) toClient.Wait();
  }
  server.join();
}

// Bytes that say where in the stream they are.
uint8_t PatternAt(uint64_t position) {
  return static_cast<uint8_t>(position * 131 + (position >> 9));
}

TEST(HandOff, PipeCarriesEveryByteInOrder) {
  constexpr uint64_t kTotal = 24u << 20;
  auto pipe = CoderPipe::Create();
  ASSERT_NE(pipe, nullptr);
  for (int folder = 0; folder < 2; ++folder) {  // the second after a Reset
    pipe->Reset();
    std::thread producer([&] {
      RandomPause pause(10 + folder);
      std::uniform_int_distribution<size_t> pieceSize(1, 2 * CoderPipe::kBlockSize);
      std::vector<uint8_t> piece(2 * CoderPipe::kBlockSize);
      for (uint64_t sent = 0; sent < kTotal;) {
        const size_t n =
            static_cast<size_t>(std::min<uint64_t>(pieceSize(pause.Random()), kTotal - sent));
        for (size_t i = 0; i < n; ++i) piece[i] = PatternAt(sent + i);
        pause();
        ASSERT_EQ(pipe->Put(piece.data(), n), Status::Ok);
        sent += n;
      }
      pipe->CloseWriter();
    });
    RandomPause pause(20 + folder);
    uint64_t received = 0;
    bool inOrder = true;
    for (;;) {
      const uint8_t* begin;
      const uint8_t* end;
      ASSERT_TRUE(pipe->Next(&begin, &end));
      if (begin == end) break;
      for (const uint8_t* p = begin; p != end; ++p) inOrder &= *p == PatternAt(received++);
      pause();
    }
    producer.join();
    EXPECT_EQ(received, kTotal);
    EXPECT_TRUE(inOrder);
  }
}

// A side blocked on a full or an empty pipe is woken by the other side's
// close or by an abort, however late it comes.
TEST(HandOff, PipeEndsWakeTheOtherSide) {
  auto pipe = CoderPipe::Create();
  ASSERT_NE(pipe, nullptr);
  const std::vector<uint8_t> tooMuch((CoderPipe::kBlockCount + 2) * CoderPipe::kBlockSize, 7);
  RandomPause pause(30);
  for (int round = 0; round < 200; ++round) {
    // A writer with more than the pipe holds, stopped by the reader's close
    // or by an abort.
    pipe->Reset();
    const bool abort = round % 2 == 1;
    std::thread writer([&] {
      const auto result = pipe->Put(tooMuch.data(), tooMuch.size());
      EXPECT_EQ(result, abort ? Status::OutputFailed : Status::OutputClosed);
    });
    pause();
    if (abort) {
      pipe->Abort();
    } else {
      pipe->CloseReader();
    }
    writer.join();

    // A reader on an empty pipe, woken by an abort.
    pipe->Reset();
    std::thread reader([&] {
      const uint8_t* begin;
      const uint8_t* end;
      EXPECT_FALSE(pipe->Next(&begin, &end));
    });
    pause();
    pipe->Abort();
    reader.join();
  }
}

// Rounds of one to four tasks, each ringing the caller a few times: every
// task runs once per round, on a pool thread, and Run returns only after
// the last has finished and the caller has served its last ring.
class CountingTasks final : public IPoolTasks {
 public:
  explicit CountingTasks(WorkerPool& pool) : pool_(pool) {}
  void RunTask(size_t task) override {
    thread_local RandomPause pause(
        static_cast<uint32_t>(std::hash<std::thread::id>()(std::this_thread::get_id())));
    for (int ring = 0; ring < 3; ++ring) {
      pause();
      rings_.fetch_add(1, std::memory_order_relaxed);
      pool_.CallerBell().Ring();
    }
    onCaller_[task] = std::this_thread::get_id() == caller_;
    runs_[task].fetch_add(1, std::memory_order_relaxed);
  }
  void ServeCaller() override { served_ = rings_.load(std::memory_order_relaxed); }

  std::thread::id caller_ = std::this_thread::get_id();
  std::atomic<int> runs_[4] = {};
  bool onCaller_[4] = {};
  std::atomic<int> rings_{0};
  int served_ = 0;

 private:
  WorkerPool& pool_;
};

TEST(HandOff, WorkerPoolRounds) {
  WorkerPool pool;
  CountingTasks tasks(pool);
  ASSERT_TRUE(pool.Reserve(4));
  for (int round = 0; round < 500; ++round) {
    const size_t count = 1 + round % 4;
    pool.Run(count, tasks);
    for (size_t t = 0; t < 4; ++t) {
      EXPECT_EQ(tasks.runs_[t].load(), t < count ? 1 : 0) << "round " << round;
      EXPECT_FALSE(tasks.onCaller_[t]);
      tasks.runs_[t] = 0;
    }
    EXPECT_EQ(tasks.served_, tasks.rings_.load()) << "round " << round;
  }
}

}  // namespace
}  // namespace unpack7z
