/*
 * Feeds the four BCJ2 input streams (main, call, jump, rc) to the decoder in varied piece and
 * request sizes and checks both the bytes and the final status. Most tests build the streams with
 * Bcj2Encode, optionally damage a copy of them, and run them through DecodeBcj2, which stops on
 * the first error or short answer. One test drives the decoder directly with a failing input, and
 * another takes its streams from a 7-Zip archive, so that the encoder and decoder here cannot
 * merely agree with each other.
 */
#include <gtest/gtest.h>

#include <random>

#include "codec_samples.h"
#include "filters/bcj2_decoder.h"

namespace unpack7z::codec_test {
namespace {

struct Bcj2Result {
  Status Outcome;
  Bytes Output;
};

// Asks for `expected` bytes in requests of `request` bytes, with every
// input handed out in pieces of `chunk`.
Bcj2Result DecodeBcj2(const Bcj2Streams& s, size_t expected, size_t chunk, size_t request) {
  MemoryByteSource main(s.Main.data(), s.Main.size(), chunk);
  MemoryByteSource call(s.Call.data(), s.Call.size(), chunk);
  MemoryByteSource jump(s.Jump.data(), s.Jump.size(), chunk);
  MemoryByteSource rc(s.Rc.data(), s.Rc.size(), chunk);
  Bcj2Decoder decoder;
  EXPECT_EQ(decoder.Init(), Status::Ok);
  // With `expected` 0 the loop below never runs, so an empty input reports this initial Ok and no
  // output.
  Bcj2Result r{Status::Ok, Bytes(expected)};
  size_t done = 0;
  while (done < expected) {
    const size_t ask = std::min(request, expected - done);
    size_t produced;
    r.Outcome = decoder.Decode(main, call, jump, rc, r.Output.data() + done, ask, &produced);
    EXPECT_LE(produced, ask);
    done += produced;
    // Fewer bytes than asked together with Ok means the main input has ended. Asking again would
    // make no progress and the loop would not finish.
    if (r.Outcome != Status::Ok || produced < ask) break;
  }
  r.Output.resize(done);
  return r;
}

TEST(Bcj2Decoder, RoundTripsInAnyPieces) {
  // The two tiny non-empty inputs end right after a branch opcode, with no operand behind it.
  const Bytes inputs[] = {SampleX86(200'000), BranchyBytes(50'000, 2), Bytes{0x0F, 0x85},
                          Bytes{0xE8}, Bytes{}};
  for (const Bytes& original : inputs) {
    for (bool bitAfterLast : {false, true}) {
      const Bcj2Streams s = Bcj2Encode(original, bitAfterLast);
      for (size_t chunk : {size_t{0}, size_t{1}, size_t{3}}) {
        for (size_t request : {size_t{1}, size_t{7}, size_t{65536}}) {
          // Only the 200,000-byte sample is cut back here; the smaller inputs still run with
          // one-byte requests.
          if (original.size() > 100'000 && request == 1) continue;  // slow, no new paths
          SCOPED_TRACE(testing::Message() << "size " << original.size() << " chunk " << chunk
                                          << " request " << request);
          const Bcj2Result r = DecodeBcj2(s, original.size(), chunk, request);
          ASSERT_EQ(r.Outcome, Status::Ok);
          EXPECT_TRUE(r.Output == original);
        }
      }
    }
  }
}

TEST(Bcj2Decoder, MainInputEndingEndsTheOutput) {
  const Bytes original = BranchyBytes(5000, 3);
  const Bcj2Streams s = Bcj2Encode(original, true);
  // The requests are 1000 bytes each, so five fill up and the sixth asks for the 100 bytes that do
  // not exist. It must yield 0 bytes and still report Ok.
  const Bcj2Result r = DecodeBcj2(s, original.size() + 100, 0, 1000);
  EXPECT_EQ(r.Outcome, Status::Ok);
  EXPECT_EQ(r.Output, original);
}

TEST(Bcj2Decoder, TruncatedSideInputsAreTruncated) {
  const Bytes original = BranchyBytes(20'000, 4);
  const Bcj2Streams whole = Bcj2Encode(original, true);
  // Dropping up to 6 bytes below must leave something in the stream, and the unsigned subtraction
  // must not wrap.
  ASSERT_GT(whole.Call.size(), 8u);
  ASSERT_GT(whole.Jump.size(), 8u);
  struct Cut {
    const char* Name;
    // A pointer to member names the stream to shorten, so one loop body can cut a different field
    // of a fresh copy.
    Bytes Bcj2Streams::*Stream;
  };
  for (const Cut& cut : {Cut{"call", &Bcj2Streams::Call}, Cut{"jump", &Bcj2Streams::Jump},
                         Cut{"rc", &Bcj2Streams::Rc}}) {
    // Call and jump targets take 4 bytes each, so dropping 2 leaves half of the last one, while
    // dropping 6 removes a whole one and half of the one before.
    for (size_t drop : {size_t{2}, size_t{6}}) {
      SCOPED_TRACE(testing::Message() << cut.Name << " less " << drop);
      Bcj2Streams s = whole;
      (s.*cut.Stream).resize((s.*cut.Stream).size() - drop);
      for (size_t chunk : {size_t{0}, size_t{1}}) {
        EXPECT_EQ(DecodeBcj2(s, original.size(), chunk, 4096).Outcome, Status::Truncated);
      }
    }
  }
}

TEST(Bcj2Decoder, DamagedInputsNeverCrash) {
  const Bytes original = SampleX86(30'000);
  const Bcj2Streams whole = Bcj2Encode(original, true);
  // The fixed seed makes a failing round repeat exactly on the next run.
  std::mt19937 rng(21);
  for (int round = 0; round < 200; ++round) {
    Bcj2Streams s = whole;
    Bytes* streams[] = {&s.Main, &s.Call, &s.Jump, &s.Rc};
    Bytes& victim = *streams[rng() % 4];
    if (victim.empty()) continue;
    victim[rng() % victim.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    // The remainder is below the current size, so this always shortens the stream, possibly to
    // nothing. Cut rounds are even, so they are fed with chunk 0; only odd rounds use 5-byte
    // pieces.
    if (round % 4 == 0) victim.resize(rng() % victim.size());
    const Bcj2Result r = DecodeBcj2(s, original.size(), round % 2 ? 5 : 0, 1 + rng() % 3000);
    // Ok is a legal outcome: BCJ2 carries no checksum, so a flipped literal in the main stream
    // just gives a different byte, and a shortened main stream simply ends the output early.
    EXPECT_TRUE(r.Outcome == Status::Ok || r.Outcome == Status::Damaged ||
                r.Outcome == Status::Truncated);
  }
}

TEST(Bcj2Decoder, FailedInputIsReported) {
  const Bytes original = BranchyBytes(5000, 6);
  const Bcj2Streams s = Bcj2Encode(original, true);
  MemoryByteSource main(s.Main.data(), s.Main.size());
  MemoryByteSource call(s.Call.data(), s.Call.size());
  MemoryByteSource jump(s.Jump.data(), s.Jump.size());
  FailingByteSource rc(s.Rc, 2, 1);
  Bcj2Decoder decoder;
  Bytes out(original.size());
  size_t produced;
  EXPECT_EQ(decoder.Decode(main, call, jump, rc, out.data(), out.size(), &produced),
            Status::InputFailed);
  // A repeated call must report the failure again, not Ok or some other error.
  EXPECT_EQ(decoder.Decode(main, call, jump, rc, out.data(), out.size(), &produced),
            Status::InputFailed);
}

// 7-Zip's encoder is the reference. With Copy coders behind BCJ2 its four
// outputs lie in the archive as they are, in the order main, rc, call, jump.
TEST(Bcj2Decoder, DecodesSevenZipOutput) {
  for (const Bytes& original : {SampleX86(400'000), BranchyBytes(100'000, 7)}) {
    const auto archive = Make7zArchive(
        original, "-m0=BCJ2 -m1=Copy -m2=Copy -m3=Copy -mb0:1 -mb0s1:2 -mb0s2:3");
    if (!archive) GTEST_SKIP() << "7zz is not available";
    // The loop below indexes exactly four sizes, so any other count has to stop the test here.
    ASSERT_EQ(archive->PackSizes.size(), 4u);
    Bcj2Streams s;
    auto at = archive->File.begin() + SevenZipArchive::kFirstPackOffset;
    // The archive order differs from the parameter order of Decode, which is main, call, jump, rc.
    // Swapping entries here would feed valid bytes to the wrong input.
    Bytes* const order[] = {&s.Main, &s.Rc, &s.Call, &s.Jump};
    for (size_t i = 0; i < 4; ++i) {
      const auto size = static_cast<ptrdiff_t>(archive->PackSizes[i]);
      order[i]->assign(at, at + size);
      at += size;
    }
    for (size_t chunk : {size_t{0}, size_t{1}}) {
      const Bcj2Result r = DecodeBcj2(s, original.size(), chunk, 65536);
      ASSERT_EQ(r.Outcome, Status::Ok);
      EXPECT_TRUE(r.Output == original);
    }
  }
}

}  // namespace
}  // namespace unpack7z::codec_test
