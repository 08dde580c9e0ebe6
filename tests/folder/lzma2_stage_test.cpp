// The LZMA2 stage over streams of many blocks (each starting with a chunk
// that resets the dictionary): whatever path it takes, threads or one CPU,
// it gives what the decoder gives block after block, the same bytes and the
// same failure, and it stops at once when its output is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "codecs/codec_samples.h"
#include "common/byte_source.h"
#include "folder/block_workers.h"
#include "folder/coder_pipe.h"
#include "folder/lzma2_stage.h"
#include "lzma/lz_window.h"
#include "lzma/lzma2_decoder.h"
#include "support/allocation_failures.h"
#include "support/one_cpu.h"
#include "support/stage_runner.h"
#include "support/status_printing.h"

#ifdef UNPACK7Z_HAVE_LIBLZMA
#include <lzma.h>
#endif

namespace unpack7z {
namespace {

using codec_test::Bytes;
using codec_test::Concat;
using test::CollectingSink;

constexpr uint32_t kDictionary = 1 << 16;
constexpr uint8_t kDictionaryProperty = 8;  // 64 KiB


struct RunResult {
  Status Outcome;
  Bytes Output;
};

// How the stage gets its input: through a pipe, in turn, or as a packed
// stream at rest, which it may also read anywhere.
enum class Input { Piped, AtRest };
const char* InputName(Input input) { return input == Input::Piped ? "piped" : "at rest"; }

// A packed stream at rest, as the folder decoder's source offers one: in
// turn through Fill, in pieces of `piece` bytes (0: whole), or anywhere
// through ReadAt. It may declare more bytes than it holds (an archive cut
// short), and a read that reaches `failFrom` fails, in turn or not.
class MemoryAtRest final : public IByteSource, public IRandomAccessInput {
 public:
  explicit MemoryAtRest(const Bytes& data, size_t piece = 0, uint64_t declared = UINT64_MAX,
                        uint64_t failFrom = UINT64_MAX)
      : data_(data),
        piece_(piece),
        declared_(declared == UINT64_MAX ? data.size() : declared),
        failFrom_(failFrom) {}

  // Keeps a list of the reads made anywhere (which allocates).
  void RecordReads() { record_ = true; }

  bool Fill(const uint8_t** begin, const uint8_t** end) override {
    size_t got;
    const size_t want = piece_ == 0 ? data_.size() : piece_;
    if (!ReadAt(position_, nullptr, want, &got)) return false;
    *begin = data_.data() + position_;
    *end = *begin + got;
    position_ += got;
    return true;
  }
  IRandomAccessInput* RandomAccess() override { return this; }
  uint64_t Size() const override { return declared_; }
  // With `data` null, only says what a read would give (for Fill).
  bool ReadAt(uint64_t offset, uint8_t* data, size_t size, size_t* got) override {
    *got = 0;
    if (offset >= declared_) return true;
    size = static_cast<size_t>(std::min<uint64_t>(size, declared_ - offset));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (data && record_) reads_.push_back({offset, size});
    }
    changed_.notify_all();
    if (size > 0 && offset + size > failFrom_) return false;
    if (offset < data_.size()) *got = std::min<size_t>(size, data_.size() - offset);
    if (data && *got > 0) std::memcpy(data, data_.data() + offset, *got);
    return true;
  }

  struct Read {
    uint64_t Offset;
    size_t Size;
  };
  std::vector<Read> Reads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reads_;
  }
  // Waits (a long while at most) until something at or past `offset` has
  // been read anywhere.
  bool WaitForReadFrom(uint64_t offset) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] {
      return std::any_of(reads_.begin(), reads_.end(),
                         [&](const Read& r) { return r.Offset >= offset && r.Size > 0; });
    });
  }

 private:
  const Bytes& data_;
  const size_t piece_;
  const uint64_t declared_;
  const uint64_t failFrom_;
  uint64_t position_ = 0;
  bool record_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Read> reads_;
};

Status RunStageOver(IByteSource& source, uint64_t outSize, IStageSink& sink,
                    MemoryBudget* budget = nullptr) {
  std::unique_ptr<ICoderStage> stage;
  CoderInfo coder;
  coder.Method = kMethodLzma2;
  coder.Properties.push_back(kDictionaryProperty);
  if (Status s = CreateLzma2Stage(coder, outSize, &stage); s != Status::Ok) return s;
  stage->UseBudget(budget);
  IByteSource* inputs[] = {&source};
  return stage->Run(inputs, sink, outSize);
}

Status RunStage(const Bytes& packed, uint64_t outSize, IStageSink& sink, size_t piece = 0,
                Input input = Input::Piped, MemoryBudget* budget = nullptr) {
  if (input == Input::AtRest) {
    MemoryAtRest source(packed, piece);
    return RunStageOver(source, outSize, sink, budget);
  }
  MemoryByteSource source(packed.data(), packed.size(), piece);
  return RunStageOver(source, outSize, sink, budget);
}

RunResult StageRun(const Bytes& packed, uint64_t outSize, size_t piece = 0,
                   Input input = Input::Piped, MemoryBudget* budget = nullptr) {
  CollectingSink sink;
  const Status s = RunStage(packed, outSize, sink, piece, input, budget);
  return {s, std::move(sink.Output)};
}

RunResult StageRunOver(IByteSource& source, uint64_t outSize) {
  CollectingSink sink;
  const Status s = RunStageOver(source, outSize, sink);
  return {s, std::move(sink.Output)};
}

constexpr Input kInputs[] = {Input::Piped, Input::AtRest};

#ifndef _WIN32
// The same run on a thread that may use one CPU only: the stage's serial path.
RunResult StageRunOnOneCpu(const Bytes& packed, uint64_t outSize) {
  RunResult run{Status::Ok, {}};
  test::RunOnOneCpu([&] { run = StageRun(packed, outSize); });
  return run;
}
#endif

// The decoder alone, block after block on the caller's thread.
RunResult DecodeSeriallyOver(IByteSource& source, uint64_t outSize) {
  Lzma2Decoder decoder;
  RunResult run{decoder.Init(kDictionary, outSize), {}};
  while (run.Outcome == Status::Ok && !decoder.Finished()) {
    const uint8_t* out;
    size_t produced;
    run.Outcome = decoder.Decode(source, 1 << 20, &out, &produced);
    if (run.Outcome == Status::Ok && produced == 0) run.Outcome = Status::Damaged;
    if (run.Outcome == Status::Ok) run.Output.insert(run.Output.end(), out, out + produced);
  }
  return run;
}

RunResult DecodeSerially(const Bytes& packed, uint64_t outSize) {
  MemoryByteSource source(packed.data(), packed.size());
  return DecodeSeriallyOver(source, outSize);
}

Bytes Stored(uint8_t control, const Bytes& data) {
  Bytes chunk{control, static_cast<uint8_t>((data.size() - 1) >> 8),
              static_cast<uint8_t>(data.size() - 1)};
  chunk.insert(chunk.end(), data.begin(), data.end());
  return chunk;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A stream of stored chunks: a block for each group, each group's first
// chunk resetting the dictionary.
Bytes StoredBlocks(const std::vector<std::vector<Bytes>>& blocks) {
  Bytes stream;
  for (const auto& block : blocks)
    for (size_t i = 0; i < block.size(); ++i) {
      const Bytes chunk = Stored(i == 0 ? 0x01 : 0x02, block[i]);
      stream.insert(stream.end(), chunk.begin(), chunk.end());
    }
  stream.push_back(0x00);
  return stream;
}

struct Sample {
  std::string Name;
  Bytes Stream;
  Bytes Data;
};

#ifdef UNPACK7Z_HAVE_LIBLZMA
// liblzma's LZMA2 streams each start with a dictionary reset: back to back,
// without their end bytes, they are one stream of several blocks.
Bytes LiblzmaBlocks(const std::vector<Bytes>& parts, uint32_t preset) {
  lzma_options_lzma options;
  EXPECT_FALSE(lzma_lzma_preset(&options, preset));
  options.dict_size = kDictionary;
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  Bytes stream;
  for (const Bytes& part : parts) {
    Bytes one = codec_test::LiblzmaRawEncode(part, filters);
    EXPECT_EQ(one.back(), 0x00);
    stream.insert(stream.end(), one.begin(), one.end() - 1);
  }
  stream.push_back(0x00);
  return stream;
}
#endif

std::vector<Sample> Samples() {
  std::vector<Sample> samples;
  const Bytes a = Text("first block "), b = Text("second "), c = Text("third block"),
              d = Text("!");
  samples.push_back({"stored blocks of one chunk", StoredBlocks({{a}, {b}, {c}, {d}}),
                     Concat({a, b, c, d})});
  samples.push_back({"a reset amid stored chunks", StoredBlocks({{a, b}, {c, d, a}, {b}}),
                     Concat({a, b, c, d, a, b})});
  const Bytes big = codec_test::RandomBytes(70000, 5);  // two stored chunks in a block
  samples.push_back({"stored blocks of full chunks",
                     StoredBlocks({{Bytes(big.begin(), big.begin() + 65536),
                                    Bytes(big.begin() + 65536, big.end())},
                                   {a},
                                   {Bytes(big.begin(), big.begin() + 65536)}}),
                     Concat({big, a, Bytes(big.begin(), big.begin() + 65536)})});
  // Past what goes as on one CPU: small blocks after one of a pipe block.
  {
    std::vector<std::vector<Bytes>> blocks = {{Bytes(big.begin(), big.begin() + 65536),
                                               Bytes(big.begin() + 65536, big.end())}};
    Bytes data = big;
    for (size_t i = 0; i < 12; ++i) {
      const Bytes& piece = i % 3 == 0 ? a : i % 3 == 1 ? b : c;
      blocks.push_back(i % 4 == 3 ? std::vector<Bytes>{piece, d} : std::vector<Bytes>{piece});
      data.insert(data.end(), piece.begin(), piece.end());
      if (i % 4 == 3) data.insert(data.end(), d.begin(), d.end());
    }
    samples.push_back({"small blocks after a large one", StoredBlocks(blocks), data});
  }
#ifdef UNPACK7Z_HAVE_LIBLZMA
  std::vector<Bytes> parts;
  for (uint32_t i = 0; i < 6; ++i)
    parts.push_back(i % 3 == 2 ? codec_test::RandomBytes(30000 + i, i)
                               : codec_test::SampleText(150000 + 1000 * i));
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  samples.push_back({"LZMA blocks of many chunks", LiblzmaBlocks(parts, 6), all});
  const std::vector<Bytes> tiny = {Text("one chunk"), Text("each"), Text("block")};
  samples.push_back({"LZMA blocks of one chunk", LiblzmaBlocks(tiny, 1),
                     Concat({tiny[0], tiny[1], tiny[2]})});
  // A stored block between LZMA blocks, and an LZMA block after a stored reset.
  Bytes mixed = LiblzmaBlocks({parts[0]}, 6);
  mixed.pop_back();
  const Bytes stored = StoredBlocks({{a, b}});
  mixed.insert(mixed.end(), stored.begin(), stored.end() - 1);
  const Bytes tail = LiblzmaBlocks({parts[1]}, 6);
  mixed.insert(mixed.end(), tail.begin(), tail.end());
  samples.push_back({"stored and LZMA blocks", mixed, Concat({parts[0], a, b, parts[1]})});
#endif
  // What 7zz writes on several threads with small blocks.
  const Bytes payload = Concat({codec_test::SampleText(300000), codec_test::RandomBytes(40000, 9),
                                codec_test::SampleText(200000)});
  if (auto archive = codec_test::Make7zArchive(payload, "-m0=LZMA2:d=64k:c=64k -mmt=4")) {
    const Bytes& f = archive->File;
    const auto from = f.begin() + codec_test::SevenZipArchive::kFirstPackOffset;
    samples.push_back({"7zz -mmt=4 -m0=LZMA2:d=64k:c=64k",
                       Bytes(from, from + static_cast<ptrdiff_t>(archive->PackSizes.at(0))),
                       payload});
  }
  return samples;
}

// Whole streams, fed whole and in small pieces, on threads and on one CPU.
TEST(Lzma2Stage, BlocksGiveTheSerialDecodersBytes) {
  for (const Sample& s : Samples()) {
    const RunResult serial = DecodeSerially(s.Stream, s.Data.size());
    ASSERT_EQ(serial.Outcome, Status::Ok) << s.Name;
    ASSERT_TRUE(serial.Output == s.Data) << s.Name;
    for (const Input input : kInputs)
      for (size_t piece : {size_t{0}, size_t{4093}, size_t{1}}) {
        if (piece == 1 && s.Stream.size() > 100000) continue;  // slow, no news
        const RunResult run = StageRun(s.Stream, s.Data.size(), piece, input);
        EXPECT_EQ(run.Outcome, Status::Ok)
            << s.Name << ", " << InputName(input) << ", pieces of " << piece;
        EXPECT_TRUE(run.Output == s.Data)
            << s.Name << ", " << InputName(input) << ", pieces of " << piece;
      }
#ifndef _WIN32
    const RunResult one = StageRunOnOneCpu(s.Stream, s.Data.size());
    EXPECT_EQ(one.Outcome, Status::Ok) << s.Name << " on one CPU";
    EXPECT_TRUE(one.Output == s.Data) << s.Name << " on one CPU";
#endif
  }
}

// A block larger than the bytes in flight allow one block is decoded as it
// is read, between blocks read ahead. After a first block this small, the
// stage has at least six blocks in flight (two helpers or more), so a block
// of an eighth of the bytes, packed and unpacked twice that, is too large.
TEST(Lzma2Stage, BlockTooLargeToReadAhead) {
  const Bytes small = Text("small block");
  const Bytes large = codec_test::RandomBytes(size_t{1} << 16, 3);
  std::vector<Bytes> largeBlock(kMaxLzma2BytesInFlight / 8 / large.size(), large);
  const Bytes stream = StoredBlocks({{small}, largeBlock, {small}, largeBlock, {small}});
  Bytes data;
  for (int i = 0; i < 2; ++i) {
    data.insert(data.end(), small.begin(), small.end());
    for (const Bytes& chunk : largeBlock) data.insert(data.end(), chunk.begin(), chunk.end());
  }
  data.insert(data.end(), small.begin(), small.end());
  Bytes cut(stream.begin(), stream.end() - static_cast<ptrdiff_t>(large.size()) * 3 / 2);
  for (const Input input : kInputs) {
    const RunResult run = StageRun(stream, data.size(), 0, input);
    EXPECT_EQ(run.Outcome, Status::Ok) << InputName(input);
    EXPECT_TRUE(run.Output == data) << InputName(input);
    EXPECT_EQ(StageRun(cut, data.size(), 0, input).Outcome, Status::Truncated) << InputName(input);
  }
}

// Damage anywhere, a cut anywhere and a wrong unpack size: the stage ends as
// the serial decoder does, having handed on only bytes the stream holds.
TEST(Lzma2Stage, DamageEndsAsTheSerialDecoderEnds) {
  for (const Sample& s : Samples()) {
    const size_t size = s.Stream.size();
    const size_t step = std::max<size_t>(1, size / 97);
    auto expectLike = [&](const RunResult& run, const RunResult& serial, const std::string& what) {
      EXPECT_EQ(run.Outcome, serial.Outcome) << s.Name << ", " << what;
      ASSERT_LE(run.Output.size(), std::max(serial.Output.size(), s.Data.size()))
          << s.Name << ", " << what;
      if (serial.Outcome == Status::Ok) {
        EXPECT_TRUE(run.Output == serial.Output) << s.Name << ", " << what;
      } else {
        EXPECT_TRUE(std::equal(run.Output.begin(), run.Output.end(), serial.Output.begin()))
            << s.Name << ", " << what;
      }
    };
    auto check = [&](const Bytes& stream, uint64_t outSize, const std::string& what) {
      const RunResult serial = DecodeSerially(stream, outSize);
      for (const Input input : kInputs)
        expectLike(StageRun(stream, outSize, 0, input), serial,
                   what + ", " + InputName(input));
    };
    // An archive that holds less than the packed size it declares: the
    // stream ends early wherever it is read.
    auto checkShort = [&](size_t holds, const std::string& what) {
      const Bytes held(s.Stream.begin(), s.Stream.begin() + static_cast<ptrdiff_t>(holds));
      const RunResult serial = DecodeSerially(held, s.Data.size());
      MemoryAtRest source(held, 0, s.Stream.size());
      expectLike(StageRunOver(source, s.Data.size()), serial, what);
    };
    for (size_t at = 0; at < size; at += step) {
      for (uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}}) {
        Bytes damaged = s.Stream;
        damaged[at] ^= flip;
        check(damaged, s.Data.size(), "byte " + std::to_string(at) + " ^ " + std::to_string(flip));
      }
      check(Bytes(s.Stream.begin(), s.Stream.begin() + static_cast<ptrdiff_t>(at)),
            s.Data.size(), "cut at " + std::to_string(at));
      checkShort(at, "holding only " + std::to_string(at));
    }
    check(s.Stream, s.Data.size() - 1, "unpack size one short");
    check(s.Stream, s.Data.size() + 1, "unpack size one long");
  }
}

// A sink that refuses at its first put, its second, ... its last: the
// refusal comes back, nothing after it is handed on, and every thread is
// gone when Run returns (the sanitizer builds see one that is not).
TEST(Lzma2Stage, RefusalAtEveryPutStopsTheRun) {
  for (const Sample& s : Samples()) {
    for (const Input input : kInputs) {
      const std::string name = s.Name + ", " + InputName(input);
      CollectingSink counting;
      ASSERT_EQ(RunStage(s.Stream, s.Data.size(), counting, 0, input), Status::Ok) << name;
      for (size_t failAt = 0; failAt < counting.Calls; ++failAt) {
        for (Status refusal : {Status::OutputFailed, Status::OutputClosed}) {
          CollectingSink sink(failAt, refusal);
          EXPECT_EQ(RunStage(s.Stream, s.Data.size(), sink, 0, input), refusal)
              << name << " " << failAt;
          EXPECT_EQ(sink.Calls, failAt + 1) << name;
          EXPECT_TRUE(std::equal(sink.Output.begin(), sink.Output.end(), s.Data.begin()))
              << name << " " << failAt;
        }
      }
    }
  }
}

// Every allocation of a run failing in turn, a block's buffers among them:
// the run ends Ok with the whole output, or cleanly with OutOfMemory, and
// leaves nothing allocated.
TEST(Lzma2Stage, AllocationFailureIsOutOfMemory) {
  if (!test::AllocationFailuresAvailable()) GTEST_SKIP() << "no allocation failures here";
  for (const Sample& s : Samples()) {
    for (const Input input : kInputs) {
      const std::string name = s.Name + ", " + InputName(input);
      for (uint64_t at = 0;; ++at) {
        CollectingSink sink;
        sink.Output.reserve(s.Data.size());  // the sink itself never allocates
        const int64_t live = test::LiveAllocations();
        test::FailAllocationAt(at);
        const Status outcome = RunStage(s.Stream, s.Data.size(), sink, 0, input);
        const uint64_t counted = test::StopFailingAllocations();
        EXPECT_TRUE(outcome == Status::Ok || outcome == Status::OutOfMemory)
            << name << ", allocation " << at << ": " << StatusName(outcome);
        EXPECT_EQ(test::LiveAllocations(), live) << name << ", allocation " << at;
        if (at >= counted) break;  // no allocation failed: all were tried
      }
    }
  }
}

// A budget without room for any block beside the serial decode: every block
// is decoded as it is read, on the stage's thread, to the same bytes.
TEST(Lzma2Stage, BlocksTheBudgetHasNoRoomForAreDecodedAsRead) {
  for (const Sample& s : Samples()) {
    for (const Input input : kInputs) {
      MemoryBudget none(0);
      const uint64_t handedBefore = BlockWorkers::JobsHandedOff();
      const RunResult run = StageRun(s.Stream, s.Data.size(), 0, input, &none);
      EXPECT_EQ(run.Outcome, Status::Ok) << s.Name << ", " << InputName(input);
      EXPECT_TRUE(run.Output == s.Data) << s.Name << ", " << InputName(input);
      EXPECT_EQ(BlockWorkers::JobsHandedOff(), handedBefore) << s.Name << ", " << InputName(input);
      EXPECT_EQ(none.Claimed(), 0u);
    }
  }
}

// A million one-byte stored chunks, each resetting the dictionary (a valid
// stream): the blocks are joined into jobs large enough to pay for the
// hand-off, never handed over one by one.
TEST(Lzma2Stage, TinyBlocksAreJoinedIntoJobs) {
  constexpr size_t kBlocks = 1000000;
  Bytes stream, data;
  stream.reserve(4 * kBlocks + 1);
  for (size_t i = 0; i < kBlocks; ++i) {
    const uint8_t byte = static_cast<uint8_t>('a' + i % 26);
    stream.insert(stream.end(), {0x01, 0x00, 0x00, byte});
    data.push_back(byte);
  }
  stream.push_back(0x00);
  for (const Input input : kInputs) {
    const uint64_t handedBefore = BlockWorkers::JobsHandedOff();
    const RunResult run = StageRun(stream, data.size(), 0, input);
    EXPECT_EQ(run.Outcome, Status::Ok) << InputName(input);
    EXPECT_TRUE(run.Output == data) << InputName(input);
    // 5 MB of packed and unpacked bytes: a handful of jobs of a MiB at most.
    EXPECT_LE(BlockWorkers::JobsHandedOff() - handedBefore, 5u) << InputName(input);
  }
}

#ifdef UNPACK7Z_HAVE_LIBLZMA
// No block buffer to be had for any block read ahead, on the pipe and at
// rest: the stage falls back to decoding as on one CPU, and gets the bytes.
TEST(Lzma2Stage, ABlockBufferThatCannotBeHadFallsBackToTheSerialPath) {
  if (!test::AllocationFailuresAvailable()) GTEST_SKIP() << "no allocation failures here";
  if (HelperThreadsFor(0, 1) == 0) GTEST_SKIP() << "one CPU";
  constexpr size_t kBlock = 1000000;  // with its packed bytes, more than a job's least
  const std::vector<Bytes> parts = {codec_test::SampleText(kBlock),
                                    codec_test::SampleText(kBlock + 1),
                                    codec_test::SampleText(kBlock)};
  const Bytes stream = LiblzmaBlocks(parts, 1);
  const Bytes data = Concat({parts[0], parts[1], parts[2]});
  for (const Input input : kInputs) {
    const uint64_t handedBefore = BlockWorkers::JobsHandedOff();
    EXPECT_EQ(StageRun(stream, data.size(), 0, input).Outcome, Status::Ok);
    ASSERT_GT(BlockWorkers::JobsHandedOff(), handedBefore) << "no block read ahead";
    CollectingSink sink;
    sink.Output.reserve(data.size());
    const int64_t live = test::LiveAllocations();
    test::FailAllocationsOfSize(kBlock + LzWindow::kOutputSlack);
    const Status outcome = RunStage(stream, data.size(), sink, 0, input);
    test::StopFailingAllocations();
    EXPECT_EQ(outcome, Status::Ok) << InputName(input);
    EXPECT_TRUE(sink.Output == data) << InputName(input);
    EXPECT_EQ(test::LiveAllocations(), live) << InputName(input);
  }
}
#endif

#ifndef _WIN32
// The sizes a run on several CPUs allocates that one on one CPU does not:
// the allocations of the work beside the serial path.
template <typename Run>
std::vector<uint64_t> SizesBesideTheSerialPath(Run run) {
  test::RecordAllocationSizes();
  test::RunOnOneCpu(run);
  const std::vector<uint64_t> serial = test::StopRecordingAllocationSizes();
  test::RecordAllocationSizes();
  run();
  const std::vector<uint64_t> all = test::StopRecordingAllocationSizes();
  std::vector<uint64_t> beside;
  std::set_difference(all.begin(), all.end(), serial.begin(), serial.end(),
                      std::back_inserter(beside));
  return beside;
}

// Each allocation that only the work beside the serial path makes (a slot,
// a block's buffers, a helper's decoder or window, a thread) failing in
// turn: the stage falls back to the serial path and gives the same bytes
// as on one CPU, never OutOfMemory.
TEST(Lzma2Stage, EachAllocationBesideTheSerialPathFallsBackToIt) {
  if (!test::AllocationFailuresAvailable()) GTEST_SKIP() << "no allocation failures here";
  if (HelperThreadsFor(0, 1) == 0) GTEST_SKIP() << "one CPU";
  for (const Sample& s : Samples()) {
    for (const Input input : kInputs) {
      const std::string name = s.Name + ", " + InputName(input);
      const auto run = [&] {
        CollectingSink sink;
        sink.Output.reserve(s.Data.size());
        EXPECT_EQ(RunStage(s.Stream, s.Data.size(), sink, 0, input), Status::Ok) << name;
      };
      for (const uint64_t size : SizesBesideTheSerialPath(run)) {
        CollectingSink sink;
        sink.Output.reserve(s.Data.size());
        const int64_t live = test::LiveAllocations();
        test::FailAllocationsOfSize(size);
        const Status outcome = RunStage(s.Stream, s.Data.size(), sink, 0, input);
        test::StopFailingAllocations();
        EXPECT_EQ(outcome, Status::Ok) << name << ", allocations of " << size << " bytes";
        EXPECT_TRUE(sink.Output == s.Data) << name << ", allocations of " << size << " bytes";
        EXPECT_EQ(test::LiveAllocations(), live) << name << ", allocations of " << size;
      }
    }
  }
}
#endif

// Where each chunk header of a stream starts, up to the end byte.
std::vector<size_t> ChunkHeaders(const Bytes& stream) {
  std::vector<size_t> headers;
  for (size_t at = 0; at < stream.size() && stream[at] != 0x00;) {
    headers.push_back(at);
    const unsigned control = stream[at];
    const size_t unpacked = (size_t{stream[at + 1]} << 8 | stream[at + 2]) + 1;
    if (control < 0x80) {
      at += 3 + unpacked;
    } else {
      at += (control >= 0xC0 ? 6 : 5) + (size_t{stream[at + 3]} << 8 | stream[at + 4]) + 1;
    }
  }
  return headers;
}

bool HasHelpers() { return HelperThreadsFor(0, 1) > 0; }

// Every byte of every chunk header damaged in turn, at rest, where the walk
// reads the headers ahead of the decoding: the serial decoder's status, and
// only bytes it gives before it.
TEST(Lzma2Stage, DamagedHeadersAheadEndAsTheSerialDecoderEnds) {
  for (const Sample& s : Samples()) {
    if (s.Data.size() <= CoderPipe::kBlockSize) continue;  // decoded as on one CPU
    for (const size_t header : ChunkHeaders(s.Stream)) {
      const size_t size = s.Stream[header] < 0x80 ? 3 : s.Stream[header] >= 0xC0 ? 6 : 5;
      for (size_t i = 0; i < size; ++i)
        for (const uint8_t flip : {uint8_t{0x01}, uint8_t{0x20}, uint8_t{0x80}}) {
          Bytes damaged = s.Stream;
          damaged[header + i] ^= flip;
          const RunResult serial = DecodeSerially(damaged, s.Data.size());
          const RunResult run = StageRun(damaged, s.Data.size(), 0, Input::AtRest);
          const std::string what = s.Name + ", header at " + std::to_string(header) +
                                   ", byte " + std::to_string(i) + " ^ " + std::to_string(flip);
          EXPECT_EQ(run.Outcome, serial.Outcome) << what;
          if (serial.Outcome == Status::Ok) {
            EXPECT_TRUE(run.Output == serial.Output) << what;
          } else {
            ASSERT_LE(run.Output.size(), serial.Output.size()) << what;
            EXPECT_TRUE(std::equal(run.Output.begin(), run.Output.end(), serial.Output.begin()))
                << what;
          }
        }
    }
  }
}

// Reads that fail from some offset on, wherever the stage reads (a header
// ahead, a block's bytes, the block it decodes itself): InputFailed, after
// only bytes of the stream's output.
TEST(Lzma2Stage, ReadFailureAtRestIsInputFailed) {
  for (const Sample& s : Samples()) {
    const size_t step = std::max<size_t>(1, s.Stream.size() / 29);
    for (size_t failFrom = 0; failFrom < s.Stream.size(); failFrom += step) {
      MemoryAtRest source(s.Stream, 0, UINT64_MAX, failFrom);
      const RunResult run = StageRunOver(source, s.Data.size());
      EXPECT_EQ(run.Outcome, Status::InputFailed) << s.Name << ", from " << failFrom;
      ASSERT_LE(run.Output.size(), s.Data.size());
      EXPECT_TRUE(std::equal(run.Output.begin(), run.Output.end(), s.Data.begin()))
          << s.Name << ", from " << failFrom;
    }
  }
}

#ifdef UNPACK7Z_HAVE_LIBLZMA
size_t ThreadCount() {
  return static_cast<size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"), {}));
}

// Keeps what is put, and the most threads the process had at a put.
class ThreadCountingSink final : public IStageSink {
 public:
  Status Put(const uint8_t* data, size_t size, const uint64_t*) override {
    MostThreads = std::max(MostThreads, ThreadCount());
    Output.insert(Output.end(), data, data + size);
    return Status::Ok;
  }
  Bytes Output;
  size_t MostThreads = 0;
};

// A stream of one block at rest is decoded on the stage's thread alone and
// read once, in pieces, besides its chunk headers: neither the walk nor a
// helper holds the block's bytes.
TEST(Lzma2Stage, OneBlockAtRestIsReadOnceInPieces) {
  const Bytes data = Concat({codec_test::SampleText(900000), codec_test::RandomBytes(200000, 4)});
  const Bytes stream = LiblzmaBlocks({data}, 6);
  ASSERT_EQ(ChunkHeaders(stream)[0], 0u);
  MemoryAtRest source(stream);
  source.RecordReads();
  ThreadCountingSink sink;
  const size_t threadsBefore = ThreadCount();
  EXPECT_EQ(RunStageOver(source, data.size(), sink), Status::Ok);
  EXPECT_TRUE(sink.Output == data);
  EXPECT_EQ(sink.MostThreads, threadsBefore) << "threads started for a stream of one block";
  const size_t headers = ChunkHeaders(stream).size();
  size_t headerReads = 0, payload = 0;
  for (const MemoryAtRest::Read& read : source.Reads()) {
    EXPECT_LE(read.Size, size_t{256} << 10);
    if (read.Size <= 6) {
      ++headerReads;
    } else {
      payload += read.Size;
    }
  }
  EXPECT_LE(payload, stream.size());
  EXPECT_LE(headerReads, headers);
}
#endif

// A sink that holds its put of the byte at `holdAt` until the stream has
// been read at or past `readFrom`: the blocks after a large block must be
// read while it is still being decoded and written.
class HoldingSink final : public IStageSink {
 public:
  HoldingSink(MemoryAtRest& source, uint64_t holdAt, uint64_t readFrom)
      : source_(source), holdAt_(holdAt), readFrom_(readFrom) {}
  Status Put(const uint8_t* data, size_t size, const uint64_t*) override {
    if (Output.size() <= holdAt_ && holdAt_ < Output.size() + size)
      ReadAhead = source_.WaitForReadFrom(readFrom_);
    Output.insert(Output.end(), data, data + size);
    return Status::Ok;
  }
  Bytes Output;
  bool ReadAhead = false;

 private:
  MemoryAtRest& source_;
  uint64_t holdAt_;
  uint64_t readFrom_;
};

// A first block too large to read ahead (as `7zz a` writes one of 128 MiB),
// then small ones: those are read and decoded beside it, and everything
// comes out in order. Cut or damaged in the small blocks, the stream ends as
// the serial decoder ends, after the large block.
TEST(Lzma2Stage, SmallBlocksAfterALargeFirstOneDecodeBesideIt) {
  if (!HasHelpers()) GTEST_SKIP() << "one CPU: no helpers";
  const Bytes chunk = codec_test::RandomBytes(size_t{1} << 16, 8);
  // Packed and unpacked, more than half the bytes in flight.
  const std::vector<Bytes> large(kMaxLzma2BytesInFlight / 4 / chunk.size() + 1, chunk);
  const Bytes a = Text("after the large block"), b = Text("and another");
  const Bytes stream = StoredBlocks({large, {a}, {b, a}, {b}});
  Bytes data;
  for (const Bytes& c : large) data.insert(data.end(), c.begin(), c.end());
  const size_t largeSize = data.size();
  data = Concat({data, a, b, a, b});
  const uint64_t largeEnd = stream.size() - 1 - (3 + a.size()) - (6 + b.size() + a.size()) -
                            (3 + b.size());

  MemoryAtRest source(stream);
  source.RecordReads();
  HoldingSink sink(source, largeSize - 1, largeEnd);
  EXPECT_EQ(RunStageOver(source, data.size(), sink), Status::Ok);
  EXPECT_TRUE(sink.Output == data);
  EXPECT_TRUE(sink.ReadAhead) << "the small blocks were not read before the large one ended";

  // Damaged where each small block starts, and cut inside the last one.
  for (const uint64_t at : {largeEnd, largeEnd + 3 + a.size(), uint64_t{stream.size() - 4}}) {
    Bytes damaged = stream;
    damaged[at] = 0x03;  // no chunk's control byte
    const RunResult serial = DecodeSerially(damaged, data.size());
    const RunResult run = StageRun(damaged, data.size(), 0, Input::AtRest);
    EXPECT_EQ(run.Outcome, serial.Outcome) << "damaged at " << at;
    EXPECT_TRUE(run.Output == serial.Output) << "damaged at " << at;
  }
  const Bytes cut(stream.begin(), stream.end() - 3);
  const RunResult run = StageRun(cut, data.size(), 0, Input::AtRest);
  EXPECT_EQ(run.Outcome, Status::Truncated);
  EXPECT_GE(run.Output.size(), largeSize + a.size() + b.size() + a.size());
}

}  // namespace
}  // namespace unpack7z
