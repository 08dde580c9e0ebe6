// The LZMA2 stage over streams of many blocks (each starting with a chunk
// that resets the dictionary): whatever path it takes, threads or one CPU,
// it gives what the decoder gives block after block, the same bytes and the
// same failure, and it stops at once when its output is refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codecs/codec_samples.h"
#include "common/byte_source.h"
#include "folder/lzma2_stage.h"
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

Status RunStage(const Bytes& packed, uint64_t outSize, IStageSink& sink, size_t piece = 0) {
  std::unique_ptr<ICoderStage> stage;
  CoderInfo coder;
  coder.Method = kMethodLzma2;
  coder.Properties.push_back(kDictionaryProperty);
  if (Status s = CreateLzma2Stage(coder, outSize, &stage); s != Status::Ok) return s;
  MemoryByteSource source(packed.data(), packed.size(), piece);
  IByteSource* inputs[] = {&source};
  return stage->Run(inputs, sink, outSize);
}

RunResult StageRun(const Bytes& packed, uint64_t outSize, size_t piece = 0) {
  CollectingSink sink;
  const Status s = RunStage(packed, outSize, sink, piece);
  return {s, std::move(sink.Output)};
}

#ifndef _WIN32
// The same run on a thread that may use one CPU only: the stage's serial path.
RunResult StageRunOnOneCpu(const Bytes& packed, uint64_t outSize) {
  RunResult run{Status::Ok, {}};
  test::RunOnOneCpu([&] { run = StageRun(packed, outSize); });
  return run;
}
#endif

// The decoder alone, block after block on the caller's thread.
RunResult DecodeSerially(const Bytes& packed, uint64_t outSize) {
  Lzma2Decoder decoder;
  MemoryByteSource source(packed.data(), packed.size());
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
    for (size_t piece : {size_t{0}, size_t{4093}, size_t{1}}) {
      if (piece == 1 && s.Stream.size() > 100000) continue;  // slow, no news
      const RunResult run = StageRun(s.Stream, s.Data.size(), piece);
      EXPECT_EQ(run.Outcome, Status::Ok) << s.Name << ", pieces of " << piece;
      EXPECT_TRUE(run.Output == s.Data) << s.Name << ", pieces of " << piece;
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
  const RunResult run = StageRun(stream, data.size());
  EXPECT_EQ(run.Outcome, Status::Ok);
  EXPECT_TRUE(run.Output == data);
  Bytes cut(stream.begin(), stream.end() - static_cast<ptrdiff_t>(large.size()) * 3 / 2);
  EXPECT_EQ(StageRun(cut, data.size()).Outcome, Status::Truncated);
}

// Damage anywhere, a cut anywhere and a wrong unpack size: the stage ends as
// the serial decoder does, having handed on only bytes the stream holds.
TEST(Lzma2Stage, DamageEndsAsTheSerialDecoderEnds) {
  for (const Sample& s : Samples()) {
    const size_t size = s.Stream.size();
    const size_t step = std::max<size_t>(1, size / 97);
    auto check = [&](const Bytes& stream, uint64_t outSize, const std::string& what) {
      const RunResult serial = DecodeSerially(stream, outSize);
      const RunResult run = StageRun(stream, outSize);
      EXPECT_EQ(run.Outcome, serial.Outcome) << s.Name << ", " << what;
      ASSERT_LE(run.Output.size(), s.Data.size()) << s.Name << ", " << what;
      if (serial.Outcome == Status::Ok) {
        EXPECT_TRUE(run.Output == serial.Output) << s.Name << ", " << what;
      } else {
        EXPECT_TRUE(std::equal(run.Output.begin(), run.Output.end(), serial.Output.begin()))
            << s.Name << ", " << what;
      }
    };
    for (size_t at = 0; at < size; at += step) {
      for (uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}}) {
        Bytes damaged = s.Stream;
        damaged[at] ^= flip;
        check(damaged, s.Data.size(), "byte " + std::to_string(at) + " ^ " + std::to_string(flip));
      }
      check(Bytes(s.Stream.begin(), s.Stream.begin() + static_cast<ptrdiff_t>(at)),
            s.Data.size(), "cut at " + std::to_string(at));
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
    CollectingSink counting;
    ASSERT_EQ(RunStage(s.Stream, s.Data.size(), counting), Status::Ok) << s.Name;
    for (size_t failAt = 0; failAt < counting.Calls; ++failAt) {
      for (Status refusal : {Status::OutputFailed, Status::OutputClosed}) {
        CollectingSink sink(failAt, refusal);
        EXPECT_EQ(RunStage(s.Stream, s.Data.size(), sink), refusal) << s.Name << " " << failAt;
        EXPECT_EQ(sink.Calls, failAt + 1) << s.Name;
        EXPECT_TRUE(std::equal(sink.Output.begin(), sink.Output.end(), s.Data.begin()))
            << s.Name << " " << failAt;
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
    for (uint64_t at = 0;; ++at) {
      CollectingSink sink;
      sink.Output.reserve(s.Data.size());  // the sink itself never allocates
      const int64_t live = test::LiveAllocations();
      test::FailAllocationAt(at);
      const Status outcome = RunStage(s.Stream, s.Data.size(), sink);
      const uint64_t counted = test::StopFailingAllocations();
      EXPECT_TRUE(outcome == Status::Ok || outcome == Status::OutOfMemory)
          << s.Name << ", allocation " << at << ": " << StatusName(outcome);
      EXPECT_EQ(test::LiveAllocations(), live) << s.Name << ", allocation " << at;
      if (at >= counted) break;  // no allocation failed: all were tried
    }
  }
}

}  // namespace
}  // namespace unpack7z
