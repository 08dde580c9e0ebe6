#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/allocation_failures.h"
#include "codec_samples.h"
#include "ppmd/ppmd_decoder.h"

namespace unpack7z::codec_test {
namespace {

using PpmdResult = DecodedStream;

PpmdResult DecodePpmd(const Bytes& stream, const PpmdProperties& props, uint64_t unpackSize,
                      size_t chunk = 0, size_t maxOut = size_t{1} << 20) {
  PpmdDecoder decoder;
  return DecodeToEnd(decoder, decoder.Init(props, unpackSize), stream, chunk, maxOut);
}

// A raw PPMd stream and its properties, as 7zz writes them.
struct PpmdStream {
  Bytes Packed;
  PpmdProperties Props;
};

// Turning filters off leaves PPMd working on the data itself, with one packed stream to cut out.
// The callers take nullopt as a reason to skip.
std::optional<PpmdStream> Make7zPpmd(const Bytes& data, const std::string& options) {
  const auto archive = Make7zArchive(data, "-m0=PPMd:" + options + " -mf=off");
  if (!archive || archive->PackSizes.size() != 1) return std::nullopt;
  const Bytes& f = archive->File;
  // The coder record: flags 0x23 (3-byte id, with properties), 03 04 01, 5.
  static const uint8_t kPpmdCoder[] = {0x23, 0x03, 0x04, 0x01, 0x05};
  // The search starts behind the packed data, so compressed bytes that happen to look like the
  // coder record cannot match. It relies on the header being stored uncompressed.
  const auto it = std::search(f.begin() + SevenZipArchive::kFirstPackOffset +
                                  static_cast<ptrdiff_t>(archive->PackSizes[0]),
                              f.end(), std::begin(kPpmdCoder), std::end(kPpmdCoder));
  // Ten bytes are the five of the record plus the five properties behind it. A failed search gives
  // f.end(), a distance of 0, and ends here too.
  if (f.end() - it < 10) {
    ADD_FAILURE() << "no PPMd coder in the header";
    return std::nullopt;
  }
  PpmdStream stream;
  EXPECT_EQ(ParsePpmdProperties(&*(it + 5), 5, &stream.Props), Status::Ok);
  const auto begin = f.begin() + SevenZipArchive::kFirstPackOffset;
  stream.Packed.assign(begin, begin + static_cast<ptrdiff_t>(archive->PackSizes[0]));
  return stream;
}

Bytes Zeros(size_t size) { return Bytes(size, 0); }

// Runs of bytes drawn from the first k symbols, for k from 1 to 256: the
// contexts grow through every number of states, whole groups of sixteen and
// partial ones, and escapes are masked in contexts of every size.
Bytes GrowingAlphabets() {
  Bytes all;
  uint32_t x = 12345;
  for (unsigned k = 1; k <= 256; k++) {
    for (int i = 0; i < 1500; i++) {
      x = x * 1103515245u + 12345u;
      all.push_back(static_cast<uint8_t>((x >> 16) % k));
    }
  }
  return all;
}

// One round adds 95000 bytes, and the last round is cut to fit: Mixed(200000) builds three rounds,
// 285000 bytes, and keeps the first 200000. The abrupt changes of content make the model's
// statistics go stale.
Bytes Mixed(size_t size) {
  Bytes all;
  while (all.size() < size) {
    for (const Bytes& part : {SampleText(40000), SampleX86(30000), RandomBytes(5000, 7),
                              Zeros(20000)})
      all.insert(all.end(), part.begin(), part.end());
  }
  all.resize(size);
  return all;
}

TEST(PpmdDecoder, Properties) {
  // Byte 0 is the order, bytes 1 to 4 the memory size, low byte first: {2, 0, 8, 0, 0} is order 2
  // with 0x800 = 2048 bytes. The refused cases sit one step outside each limit, or have one byte
  // too few or too many.
  const struct {
    Bytes Props;
    Status Outcome;
  } cases[] = {
      {{6, 0, 0, 0, 1}, Status::Ok},             // order 6, 16 MiB
      {{2, 0, 8, 0, 0}, Status::Ok},             // the smallest order and memory
      {{64, 0xDB, 0xFF, 0xFF, 0xFF}, Status::Ok},  // the largest order and memory
      {{1, 0, 0, 0, 1}, Status::Unsupported},
      {{65, 0, 0, 0, 1}, Status::Unsupported},
      {{6, 0xFF, 7, 0, 0}, Status::Unsupported},  // 2047 bytes
      {{6, 0xDC, 0xFF, 0xFF, 0xFF}, Status::Unsupported},
      {{6, 0, 0, 0}, Status::Unsupported},
      {{6, 0, 0, 0, 1, 0}, Status::Unsupported},
  };
  for (const auto& c : cases) {
    PpmdProperties props{};
    EXPECT_EQ(ParsePpmdProperties(c.Props.data(), c.Props.size(), &props), c.Outcome)
        << ::testing::PrintToString(c.Props);
  }
  PpmdProperties props{};
  // Read low byte first this is 0x00100000, 1 MiB. The reverse order would give 4096, also an
  // acceptable size, so only the check of the value tells the two apart.
  const uint8_t bytes[] = {64, 0x00, 0x00, 0x10, 0x00};
  ASSERT_EQ(ParsePpmdProperties(bytes, 5, &props), Status::Ok);
  EXPECT_EQ(props.Order, 64u);
  EXPECT_EQ(props.MemorySize, 1u << 20);
}

// Streams from 7zz's encoder: each kind of data at orders from the smallest
// to the largest 7zz writes, and with model memory small enough that the
// model runs out and starts again, several times over.
TEST(PpmdDecoder, DecodesWhat7zzWrites) {
  const struct {
    const char* Name;
    Bytes Data;
    const char* Options;
  } cases[] = {
      {"text o2", SampleText(300000), "o=2:mem=16m"},
      {"text o6", SampleText(300000), "o=6:mem=16m"},
      {"text o32", SampleText(300000), "o=32:mem=16m"},
      {"x86 o8", SampleX86(200000), "o=8:mem=16m"},
      {"random o6", RandomBytes(100000, 3), "o=6:mem=1m"},
      {"zeros o32", Zeros(400000), "o=32:mem=1m"},
      {"one byte", Bytes{'x'}, "o=6:mem=1m"},
      {"mixed o4, restarts", Mixed(1500000), "o=4:mem=1m"},
      {"mixed o32, restarts", Mixed(1500000), "o=32:mem=1m"},
      {"mixed o16, 64k of memory", Mixed(600000), "o=16:mem=64k"},
      {"growing alphabets o2", GrowingAlphabets(), "o=2:mem=16m"},
      {"growing alphabets o6, restarts", GrowingAlphabets(), "o=6:mem=256k"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto stream = Make7zPpmd(c.Data, c.Options);
    if (!stream) GTEST_SKIP() << "7zz not available";
    const auto result = DecodePpmd(stream->Packed, stream->Props, c.Data.size());
    ASSERT_EQ(result.Outcome, Status::Ok);
    EXPECT_TRUE(result.Output == c.Data);
  }
}

// The decoder stops at any byte of its input and at any output size, and
// goes on where it stopped.
TEST(PpmdDecoder, ResumesAtEveryPiece) {
  const Bytes data = Mixed(200000);
  const auto stream = Make7zPpmd(data, "o=8:mem=64k");
  if (!stream) GTEST_SKIP() << "7zz not available";
  // The pairs set small input pieces against large output and the reverse. With maxOut 1, each
  // Decode must give exactly one byte, so that case makes 200000 calls.
  const struct {
    size_t Chunk, MaxOut;
  } cases[] = {{1, 1 << 20}, {7, 1000}, {4093, 1}, {0, 65537}, {65536, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "chunk " << c.Chunk << ", maxOut " << c.MaxOut);
    const auto result = DecodePpmd(stream->Packed, stream->Props, data.size(), c.Chunk, c.MaxOut);
    ASSERT_EQ(result.Outcome, Status::Ok);
    EXPECT_TRUE(result.Output == data);
  }
}

// One decoder, several streams: Init starts each afresh, keeping the model's
// memory where the size stays.
TEST(PpmdDecoder, InitStartsAfresh) {
  const Bytes text = SampleText(50000);
  const Bytes code = SampleX86(50000);
  const auto first = Make7zPpmd(text, "o=6:mem=1m");
  const auto second = Make7zPpmd(code, "o=3:mem=1m");
  if (!first || !second) GTEST_SKIP() << "7zz not available";
  PpmdDecoder decoder;
  // The order goes 6, 3, 6 while the memory size stays 1 MiB, so anything left over from the
  // previous stream would spoil the next one.
  for (const auto* pair : {&*first, &*second, &*first}) {
    // The pointers are compared by identity; the first and third turns share an address and both
    // expect the text.
    const Bytes& expected = pair == &*first ? text : code;
    MemoryByteSource source(pair->Packed.data(), pair->Packed.size());
    ASSERT_EQ(decoder.Init(pair->Props, expected.size()), Status::Ok);
    Bytes output;
    while (!decoder.Finished()) {
      const uint8_t* out;
      size_t produced;
      ASSERT_EQ(decoder.Decode(source, 1 << 20, &out, &produced), Status::Ok);
      output.insert(output.end(), out, out + produced);
    }
    EXPECT_TRUE(output == expected);
  }
}

TEST(PpmdDecoder, BadStreams) {
  const Bytes text = SampleText(20000);
  const auto stream = Make7zPpmd(text, "o=6:mem=1m");
  if (!stream) GTEST_SKIP() << "7zz not available";
  const Bytes& good = stream->Packed;
  // These repeat the options given to 7zz above, and serve the handmade streams as well.
  const PpmdProperties props{6, 1u << 20};

  Bytes firstByteNotZero = good;
  firstByteNotZero[0] = 1;
  // A code at the top of the range: the first symbol escapes from the
  // order-0 context, which has no shorter context to escape to.
  const Bytes escapePastTheEnd = {0, 0xFF, 0xFF, 0xFF, 0xFE, 0, 0, 0, 0};
  Bytes flipped = good;
  // Starting at 5 spares the bytes that set up the range decoder, so the damage (at 5, 102, 199
  // and so on) falls on the coded symbols.
  for (size_t i = 5; i < flipped.size(); i += 97) flipped[i] ^= 0x5A;

  const struct {
    const char* Name;
    Bytes Stream;
    uint64_t UnpackSize;
    Status Outcome;
  } cases[] = {
      {"first byte not 0", firstByteNotZero, text.size(), Status::Damaged},
      {"code 0xFFFFFFFF", {0, 0xFF, 0xFF, 0xFF, 0xFF, 0}, 10, Status::Damaged},
      {"escape past the end", escapePastTheEnd, 10, Status::Damaged},
      {"empty", {}, 10, Status::Truncated},
      {"start cut short", {0, 1, 2}, 10, Status::Truncated},
      {"cut in the middle", Bytes(good.begin(), good.begin() + static_cast<ptrdiff_t>(good.size() / 2)),
       text.size(), Status::Truncated},
      {"unpack size beyond the data", good, text.size() + 5000, Status::Truncated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The status must not depend on how the input is cut into pieces.
    for (size_t chunk : {size_t{0}, size_t{1}}) {
      const auto result = DecodePpmd(c.Stream, props, c.UnpackSize, chunk);
      EXPECT_EQ(result.Outcome, c.Outcome);
    }
  }

  // Damage anywhere in the data: never a crash, never more than asked for;
  // what it decodes to is the model's business.
  for (const size_t chunk : {size_t{0}, size_t{3}}) {
    const auto result = DecodePpmd(flipped, props, text.size(), chunk);
    EXPECT_LE(result.Output.size(), text.size());
    // Ok with wrong bytes passes as well, because a raw PPMd stream carries no checksum to expose
    // them.
    EXPECT_TRUE(result.Outcome != Status::Ok || result.Output != text);
  }

  // A failure is final.
  PpmdDecoder decoder;
  MemoryByteSource source(escapePastTheEnd.data(), escapePastTheEnd.size());
  ASSERT_EQ(decoder.Init(props, 10), Status::Ok);
  const uint8_t* out;
  // Left unset on purpose of the last check: Decode has to write the count even when it fails.
  size_t produced;
  EXPECT_EQ(decoder.Decode(source, 10, &out, &produced), Status::Damaged);
  EXPECT_EQ(decoder.Decode(source, 10, &out, &produced), Status::Damaged);
  EXPECT_EQ(produced, 0u);
}

TEST(PpmdDecoder, EmptyOutputReadsNothing) {
  PpmdDecoder decoder;
  ASSERT_EQ(decoder.Init({6, 1u << 20}, 0), Status::Ok);
  EXPECT_TRUE(decoder.Finished());
  MemoryByteSource source(nullptr, 0);
  const uint8_t* out;
  // Starts at 1 so that the 0 expected below can only come from Decode.
  size_t produced = 1;
  EXPECT_EQ(decoder.Decode(source, 10, &out, &produced), Status::Ok);
  EXPECT_EQ(produced, 0u);
  EXPECT_EQ(decoder.InputConsumed(), 0u);
}

// Every allocation Init makes may fail: the result is OutOfMemory, and a
// later Init with memory to be had works.
TEST(PpmdDecoder, AllocationFailuresAreOutOfMemory) {
  if (!test::AllocationFailuresAvailable()) GTEST_SKIP() << "no allocation hooks";
  const Bytes text = SampleText(30000);
  const auto stream = Make7zPpmd(text, "o=6:mem=1m");
  if (!stream) GTEST_SKIP() << "7zz not available";
  // The loop needs no bound of its own, as it ends once Init makes too few allocations to reach
  // number `at`. If Init made two, turns 0 and 1 would have to fail and turn 2 would succeed and
  // break.
  for (uint64_t at = 0;; ++at) {
    PpmdDecoder decoder;
    test::FailAllocationAt(at);
    const Status status = decoder.Init(stream->Props, text.size());
    // Failing stops before the checks, since GoogleTest and DecodePpmd allocate memory themselves.
    const uint64_t count = test::StopFailingAllocations();
    if (at >= count) {
      ASSERT_EQ(status, Status::Ok);
      break;
    }
    EXPECT_EQ(status, Status::OutOfMemory) << "allocation " << at;
    const auto result = DecodePpmd(stream->Packed, stream->Props, text.size());
    ASSERT_EQ(result.Outcome, Status::Ok);
    EXPECT_TRUE(result.Output == text);
  }
}

}  // namespace
}  // namespace unpack7z::codec_test
