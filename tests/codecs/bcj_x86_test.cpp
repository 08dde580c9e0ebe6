#include <gtest/gtest.h>

#include "codec_samples.h"
#include "filters/bcj_x86.h"
#include "folder/folder.h"
#include "support/stage_runner.h"
#include "support/status_printing.h"

namespace unpack7z::codec_test {
namespace {

// Decodes `data` through the method table's BCJ stage, which receives it in
// pieces of `chunk` bytes.
Bytes DecodeInPieces(const Bytes& data, size_t chunk) {
  const test::StageRun run = test::RunCoderStage(kMethodBcjX86, {}, data, chunk, data.size());
  EXPECT_EQ(run.Outcome, Status::Ok);
  return run.Output;
}

TEST(BcjX86, KnownPatterns) {
  struct Case {
    const char* Name;
    uint32_t Position;
    Bytes Encoded, Decoded;
  };
  const Case cases[] = {
      {"call to self+5", 0, {0xE8, 0x05, 0, 0, 0}, {0xE8, 0, 0, 0, 0}},
      {"backward call", 0, {0xE8, 0, 0, 0, 0}, {0xE8, 0xFB, 0xFF, 0xFF, 0xFF}},
      {"position counts", 0x1000, {0xE9, 0x05, 0x10, 0, 0}, {0xE9, 0, 0, 0, 0}},
      {"far operand left alone", 0, {0xE8, 1, 2, 3, 0x12}, {0xE8, 1, 2, 3, 0x12}},
      {"other opcodes left alone", 0, {0xE7, 5, 0, 0, 0, 0xEA}, {0xE7, 5, 0, 0, 0, 0xEA}},
      {"operand skipped after a conversion", 0,
       {0xE8, 0xE8, 0x00, 0x00, 0x00, 0x00},
       {0xE8, 0xE3, 0x00, 0x00, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Bytes buf = c.Encoded;
    BcjX86State state;
    const size_t done = BcjX86Decode(state, c.Position, buf.data(), buf.size());
    EXPECT_GE(done, buf.size() - 4);
    EXPECT_EQ(buf, c.Decoded);
  }
  // Fewer than 5 bytes can never be decided.
  Bytes tail = {0xE8, 0x05, 0, 0};
  BcjX86State state;
  EXPECT_EQ(BcjX86Decode(state, 0, tail.data(), tail.size()), 0u);
  EXPECT_EQ(tail, (Bytes{0xE8, 0x05, 0, 0}));
}

TEST(BcjX86, RoundTripsInAnyPieces) {
  const Bytes inputs[] = {SampleX86(200'000), BranchyBytes(100'000, 5), RandomBytes(3, 1)};
  for (const Bytes& original : inputs) {
    Bytes encoded = original;
    BcjX86EncodeAll(encoded);
    // One call holds back no more than a partial instruction.
    Bytes once = encoded;
    BcjX86State state;
    EXPECT_LT(once.size() - BcjX86Decode(state, 0, once.data(), once.size()), 5u);
    for (size_t chunk : {size_t{1}, size_t{5}, size_t{6}, size_t{4096}, original.size()}) {
      SCOPED_TRACE(chunk);
      EXPECT_TRUE(DecodeInPieces(encoded, chunk) == original);
    }
  }
}

// A split at any point, even inside an operand or between neighbouring
// opcodes, gives the same bytes as one call.
TEST(BcjX86, EverySplitPointAgrees) {
  const Bytes original = BranchyBytes(96, 8);
  Bytes encoded = original;
  BcjX86EncodeAll(encoded);
  for (size_t split = 0; split <= encoded.size(); ++split) {
    BcjX86State state;
    Bytes buf = encoded;
    size_t done = BcjX86Decode(state, 0, buf.data(), split);
    done += BcjX86Decode(state, static_cast<uint32_t>(done), buf.data() + done, buf.size() - done);
    EXPECT_EQ(buf, original) << "split at " << split;
  }
}

// 7-Zip's encoder is the reference: BCJ with Copy leaves its output in the
// archive as it is.
TEST(BcjX86, DecodesSevenZipOutput) {
  for (const Bytes& original : {SampleX86(300'000), BranchyBytes(200'000, 9)}) {
    const auto archive = Make7zArchive(original, "-m0=BCJ -m1=Copy");
    if (!archive) GTEST_SKIP() << "7zz is not available";
    ASSERT_EQ(archive->PackSizes, std::vector<uint64_t>{original.size()});
    const auto first = archive->File.begin() + SevenZipArchive::kFirstPackOffset;
    const Bytes packed(first, first + static_cast<ptrdiff_t>(original.size()));
    ASSERT_NE(packed, original);
    for (size_t chunk : {size_t{7}, size_t{65536}, original.size()}) {
      EXPECT_TRUE(DecodeInPieces(packed, chunk) == original) << "chunk " << chunk;
    }
  }
}

}  // namespace
}  // namespace unpack7z::codec_test
