// The BZip2 stage as the folder decoder runs it: the threaded path over
// streams of many blocks, its failures and its early ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/byte_source.h"
#include "codecs/codec_samples.h"
#include "folder/block_workers.h"
#include "folder/bzip2_stage.h"
#include "support/allocation_failures.h"
#include "support/fixtures.h"
#include "support/one_cpu.h"
#include "support/stage_runner.h"
#include "support/status_printing.h"

namespace unpack7z {
namespace {

using Bytes = std::vector<uint8_t>;
using test::CollectingSink;

Bytes ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}


Status RunStage(const Bytes& packed, uint64_t outSize, IStageSink& sink, size_t chunk = 0,
                MemoryBudget* budget = nullptr) {
  std::unique_ptr<ICoderStage> stage;
  CoderInfo coder;
  coder.Method = kMethodBzip2;
  if (Status s = CreateBzip2Stage(coder, outSize, &stage); s != Status::Ok) return s;
  stage->UseBudget(budget);
  MemoryByteSource source(packed.data(), packed.size(), chunk);
  IByteSource* inputs[] = {&source};
  return stage->Run(inputs, sink, outSize);
}

// A folder of 200,000 one-byte bzip2 streams: each block is undone on the
// stage's thread, none handed over; and with no room in the budget a stream
// of large blocks is decoded serially. The bytes are the same either way.
TEST(Bzip2Stage, SmallBlocksAndNoRoomStayOnTheStagesThread) {
  const std::optional<Bytes> one = codec_test::PythonBzip2({'x'}, 1);
  if (!one) GTEST_SKIP() << "no python3 bz2";
  Bytes tiny;
  for (int i = 0; i < 200000; ++i) tiny.insert(tiny.end(), one->begin(), one->end());
  {
    const uint64_t handedBefore = BlockWorkers::JobsHandedOff();
    CollectingSink sink;
    EXPECT_EQ(RunStage(tiny, 200000, sink), Status::Ok);
    EXPECT_TRUE(sink.Output == Bytes(200000, 'x'));
    EXPECT_EQ(BlockWorkers::JobsHandedOff(), handedBefore);
  }
  const auto dir = FixtureDir();
  if (dir.empty()) GTEST_SKIP() << "no fixtures";
  const Bytes packed = ReadAll(dir / "bzip2" / "level1.bz2");
  const Bytes raw = ReadAll(dir / "bzip2" / "level1.raw");
  MemoryBudget none(0);
  const uint64_t handedBefore = BlockWorkers::JobsHandedOff();
  CollectingSink sink;
  EXPECT_EQ(RunStage(packed, raw.size(), sink, 0, &none), Status::Ok);
  EXPECT_TRUE(sink.Output == raw);
  EXPECT_EQ(BlockWorkers::JobsHandedOff(), handedBefore);
}

#ifndef _WIN32
// Each allocation that only the threaded path makes (its slots, tables,
// buffers, threads) failing in turn: the stage decodes as on one CPU, to
// the same bytes, never OutOfMemory.
TEST(Bzip2Stage, EachAllocationBesideTheSerialPathFallsBackToIt) {
  if (!test::AllocationFailuresAvailable()) GTEST_SKIP() << "no allocation failures here";
  if (HelperThreadsFor(1, 1) == 0) GTEST_SKIP() << "one CPU";
  const auto dir = FixtureDir();
  if (dir.empty()) GTEST_SKIP() << "no fixtures";
  for (const char* name : {"level1", "streams"}) {
    const Bytes packed = ReadAll(dir / "bzip2" / (std::string(name) + ".bz2"));
    const Bytes raw = ReadAll(dir / "bzip2" / (std::string(name) + ".raw"));
    const auto run = [&] {
      CollectingSink sink;
      sink.Output.reserve(raw.size());
      EXPECT_EQ(RunStage(packed, raw.size(), sink), Status::Ok) << name;
    };
    test::RecordAllocationSizes();
    test::RunOnOneCpu(run);
    const std::vector<uint64_t> serial = test::StopRecordingAllocationSizes();
    test::RecordAllocationSizes();
    run();
    const std::vector<uint64_t> all = test::StopRecordingAllocationSizes();
    std::vector<uint64_t> beside;
    std::set_difference(all.begin(), all.end(), serial.begin(), serial.end(),
                        std::back_inserter(beside));
    EXPECT_FALSE(beside.empty()) << name;
    for (const uint64_t size : beside) {
      CollectingSink sink;
      sink.Output.reserve(raw.size());
      test::FailAllocationsOfSize(size);
      const Status outcome = RunStage(packed, raw.size(), sink);
      test::StopFailingAllocations();
      EXPECT_EQ(outcome, Status::Ok) << name << ", allocations of " << size << " bytes";
      EXPECT_TRUE(sink.Output == raw) << name << ", allocations of " << size << " bytes";
    }
  }
}
#endif

TEST(Bzip2Stage, RefusesProperties) {
  std::unique_ptr<ICoderStage> stage;
  CoderInfo coder;
  coder.Method = kMethodBzip2;
  coder.Properties.push_back(9);
  EXPECT_EQ(CreateBzip2Stage(coder, 1, &stage), Status::Unsupported);
}

// Streams of several blocks (level 9 over 2 MB; three streams back to back).
TEST(Bzip2Stage, ManyBlocks) {
  const auto dir = FixtureDir();
  if (dir.empty()) GTEST_SKIP() << "no fixtures";
  for (const char* name : {"level9", "streams", "level1", "runs"}) {
    const Bytes packed = ReadAll(dir / "bzip2" / (std::string(name) + ".bz2"));
    const Bytes raw = ReadAll(dir / "bzip2" / (std::string(name) + ".raw"));
    ASSERT_FALSE(packed.empty());
    for (size_t chunk : {size_t{0}, size_t{4093}}) {
      CollectingSink sink;
      EXPECT_EQ(RunStage(packed, raw.size(), sink, chunk), Status::Ok) << name;
      EXPECT_TRUE(sink.Output == raw) << name;
    }
    // The folder's size must be the stream's.
    CollectingSink shorter, longer;
    EXPECT_EQ(RunStage(packed, raw.size() - 1, shorter), Status::Damaged) << name;
    EXPECT_EQ(RunStage(packed, raw.size() + 1, longer), Status::Damaged) << name;
  }
}

// Damage in a later block: the blocks before it go out, then the failure;
// a sink that refuses ends the run at once. Either way every thread is
// joined before Run returns (the sanitizer builds see any that is not).
TEST(Bzip2Stage, DamageAndRefusal) {
  const auto dir = FixtureDir();
  if (dir.empty()) GTEST_SKIP() << "no fixtures";
  const Bytes packed = ReadAll(dir / "bzip2" / "level9.bz2");
  const Bytes raw = ReadAll(dir / "bzip2" / "level9.raw");
  for (size_t at : {packed.size() / 3, packed.size() * 3 / 4, packed.size() - 3}) {
    Bytes damaged = packed;
    damaged[at] ^= 0x04;
    CollectingSink sink;
    EXPECT_EQ(RunStage(damaged, raw.size(), sink), Status::Damaged) << at;
    ASSERT_LE(sink.Output.size(), raw.size());
    EXPECT_TRUE(std::equal(sink.Output.begin(), sink.Output.end(), raw.begin())) << at;
  }
  for (size_t keep : {size_t{10}, packed.size() / 2, packed.size() - 1}) {
    const Bytes cut(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(keep));
    CollectingSink sink;
    EXPECT_EQ(RunStage(cut, raw.size(), sink), Status::Truncated) << keep;
  }
  for (size_t failAt : {0, 1, 3}) {
    CollectingSink sink(failAt);
    EXPECT_EQ(RunStage(packed, raw.size(), sink), Status::OutputFailed) << failAt;
  }
}

// A consumer that has all it needs closes the output: the stage stops there
// and passes that on, not as a failure of its own.
TEST(Bzip2Stage, OutputClosedEndsTheRun) {
  const auto dir = FixtureDir();
  if (dir.empty()) GTEST_SKIP() << "no fixtures";
  const Bytes packed = ReadAll(dir / "bzip2" / "level9.bz2");
  const Bytes raw = ReadAll(dir / "bzip2" / "level9.raw");
  for (size_t closeAt : {0, 2}) {
    CollectingSink sink(closeAt, Status::OutputClosed);
    EXPECT_EQ(RunStage(packed, raw.size(), sink), Status::OutputClosed) << closeAt;
    EXPECT_TRUE(std::equal(sink.Output.begin(), sink.Output.end(), raw.begin())) << closeAt;
  }
}

#ifndef _WIN32
struct RunResult {
  Status Outcome;
  Bytes Output;
};

RunResult StageRun(const Bytes& packed, uint64_t outSize) {
  CollectingSink sink;
  const Status s = RunStage(packed, outSize, sink);
  return {s, std::move(sink.Output)};
}

// The same run on a thread that may use one CPU only: the serial path.
RunResult StageRunOnOneCpu(const Bytes& packed, uint64_t outSize) {
  RunResult run{Status::Ok, {}};
  test::RunOnOneCpu([&] { run = StageRun(packed, outSize); });
  return run;
}

// The stage writes a folder's output itself (the folder has no writer
// thread for it), in the same pieces on one CPU as on several: the
// decoder's, at most 64 KiB, ending where the blocks do.
TEST(Bzip2Stage, SamePiecesOnOneCpuAsOnSeveral) {
  const auto dir = FixtureDir();
  if (dir.empty()) GTEST_SKIP() << "no fixtures";
  const Bytes packed = ReadAll(dir / "bzip2" / "level9.bz2");
  const Bytes raw = ReadAll(dir / "bzip2" / "level9.raw");
  ASSERT_FALSE(packed.empty());
  struct PieceSink final : IStageSink {
    Status Put(const uint8_t*, size_t size, const uint64_t*) override {
      Sizes.push_back(size);
      return Status::Ok;
    }
    std::vector<size_t> Sizes;
  };
  auto pieces = [&](bool oneCpu) {
    PieceSink sink;
    auto body = [&] { EXPECT_EQ(RunStage(packed, raw.size(), sink), Status::Ok) << oneCpu; };
    if (oneCpu) {
      test::RunOnOneCpu(body);
    } else {
      body();
    }
    return sink.Sizes;
  };
  const std::vector<size_t> serial = pieces(true);
  EXPECT_EQ(pieces(false), serial);
  ASSERT_FALSE(serial.empty());
  EXPECT_LE(*std::max_element(serial.begin(), serial.end()), size_t{64} << 10);
  std::unique_ptr<ICoderStage> stage;
  CoderInfo coder;
  coder.Method = kMethodBzip2;
  ASSERT_EQ(CreateBzip2Stage(coder, raw.size(), &stage), Status::Ok);
  EXPECT_TRUE(stage->DecodesAheadOfItsOutput());
}

// Damage and cuts all over a stream of several blocks: the threads end the
// run as the serial path does, having handed on only bytes the stream holds.
TEST(Bzip2Stage, DamageEndsAsTheSerialPathEnds) {
  const auto dir = FixtureDir();
  if (dir.empty()) GTEST_SKIP() << "no fixtures";
  const Bytes packed = ReadAll(dir / "bzip2" / "level1.bz2");
  const Bytes raw = ReadAll(dir / "bzip2" / "level1.raw");
  ASSERT_FALSE(packed.empty());
  const RunResult whole = StageRunOnOneCpu(packed, raw.size());
  ASSERT_EQ(whole.Outcome, Status::Ok);
  ASSERT_TRUE(whole.Output == raw);
  auto check = [&](const Bytes& stream, const std::string& what) {
    const RunResult serial = StageRunOnOneCpu(stream, raw.size());
    const RunResult run = StageRun(stream, raw.size());
    EXPECT_EQ(run.Outcome, serial.Outcome) << what;
    ASSERT_LE(run.Output.size(), raw.size()) << what;
    EXPECT_TRUE(std::equal(run.Output.begin(), run.Output.end(), raw.begin())) << what;
  };
  for (size_t at = 0; at < packed.size(); at += packed.size() / 41) {
    Bytes damaged = packed;
    damaged[at] ^= 0x10;
    check(damaged, "byte " + std::to_string(at));
    check(Bytes(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(at)),
          "cut at " + std::to_string(at));
  }
}
#endif

// A sink that refuses at each of its puts in turn: the refusal comes back
// and nothing is handed on after it.
TEST(Bzip2Stage, RefusalAtEveryPut) {
  const auto dir = FixtureDir();
  if (dir.empty()) GTEST_SKIP() << "no fixtures";
  const Bytes packed = ReadAll(dir / "bzip2" / "level1.bz2");
  const Bytes raw = ReadAll(dir / "bzip2" / "level1.raw");
  CollectingSink counting;
  ASSERT_EQ(RunStage(packed, raw.size(), counting), Status::Ok);
  for (size_t failAt = 0; failAt < counting.Calls; ++failAt) {
    CollectingSink sink(failAt, Status::OutputClosed);
    EXPECT_EQ(RunStage(packed, raw.size(), sink), Status::OutputClosed) << failAt;
    EXPECT_EQ(sink.Calls, failAt + 1);
  }
}

// Every allocation of a run of several blocks failing in turn: Ok with the
// whole output, or OutOfMemory, and nothing left allocated.
TEST(Bzip2Stage, AllocationFailureIsOutOfMemory) {
  if (!test::AllocationFailuresAvailable()) GTEST_SKIP() << "no allocation failures here";
  const auto dir = FixtureDir();
  if (dir.empty()) GTEST_SKIP() << "no fixtures";
  const Bytes packed = ReadAll(dir / "bzip2" / "level1.bz2");
  const Bytes raw = ReadAll(dir / "bzip2" / "level1.raw");
  for (uint64_t at = 0;; ++at) {
    CollectingSink sink;
    sink.Output.reserve(raw.size());  // the sink itself never allocates
    const int64_t live = test::LiveAllocations();
    test::FailAllocationAt(at);
    const Status outcome = RunStage(packed, raw.size(), sink);
    const uint64_t counted = test::StopFailingAllocations();
    EXPECT_TRUE(outcome == Status::OutOfMemory || (outcome == Status::Ok && sink.Output == raw))
        << "allocation " << at << ": " << StatusName(outcome);
    EXPECT_EQ(test::LiveAllocations(), live) << "allocation " << at;
    if (at >= counted) break;
  }
}

}  // namespace
}  // namespace unpack7z
