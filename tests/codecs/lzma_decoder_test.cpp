#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>

#include "codec_samples.h"
#include "lzma/lzma_decoder.h"
#ifndef _WIN32
#include "posix_test_controls.h"
#endif

namespace unpack7z::codec_test {
namespace {

LzmaProperties Props(unsigned lc, unsigned lp, unsigned pb, uint32_t dict) {
  return LzmaProperties{lc, lp, pb, dict};
}

// Writes LZMA symbols with lc = lp = pb = 0, so that a test can state streams
// no encoder would make: matches before the start, early end markers.
class LzmaWriter {
 public:
  LzmaWriter() {
    for (Prob* p : {isMatch_, isRep_, isRepG0_, isRep0Long_, len_, repLen_, posSlot_, specPos_,
                    align_, literal_})
      std::fill_n(p, 0x300, kProbInit);
  }

  void Literal(uint8_t byte) {
    rc_.EncodeBit(&isMatch_[state_], 0);
    if (state_ < 7) {
      rc_.EncodeTree(literal_, 8, byte);
    } else {
      uint32_t matchByte = history_.at(history_.size() - rep0_ - 1);
      uint32_t offs = 0x100, symbol = 1;
      for (int i = 7; i >= 0; --i) {
        const uint32_t bit = (byte >> i) & 1;
        matchByte <<= 1;
        const uint32_t matchBit = matchByte & offs;
        rc_.EncodeBit(literal_ + offs + matchBit + symbol, bit);
        symbol = (symbol << 1) | bit;
        offs &= matchBit ^ (bit - 1);
      }
    }
    static const unsigned kNext[12] = {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 4, 5};
    state_ = kNext[state_];
    history_.push_back(byte);
  }

  // A new match of `len` bytes from distance dist0 + 1.
  void Match(uint32_t dist0, uint32_t len) {
    rc_.EncodeBit(&isMatch_[state_], 1);
    rc_.EncodeBit(&isRep_[state_], 0);
    EncodeLength(len_, len - 2);
    state_ = state_ < 7 ? 7 : 10;
    const uint32_t lenState = std::min<uint32_t>(len - 2, 3);
    uint32_t slot = dist0;
    if (dist0 >= 4) {
      unsigned bits = 32;
      while (!(dist0 >> (bits - 1))) --bits;
      slot = 2 * (bits - 1) + ((dist0 >> (bits - 2)) & 1);
    }
    rc_.EncodeTree(posSlot_ + lenState * 64, 6, slot);
    if (slot >= 4) {
      const unsigned direct = (slot >> 1) - 1;
      const uint32_t base = (2 | (slot & 1)) << direct;
      const uint32_t rest = dist0 - base;
      if (slot < 14) {
        rc_.EncodeReverseTree(specPos_ + base - slot, direct, rest);
      } else {
        rc_.EncodeDirect(rest >> 4, direct - 4);
        rc_.EncodeReverseTree(align_, 4, rest & 15);
      }
    }
    rep0_ = dist0;
    Copy(len);
  }
  void EndMarker() { Match(0xFFFFFFFFu, 2); }

  void ShortRep() {
    rc_.EncodeBit(&isMatch_[state_], 1);
    rc_.EncodeBit(&isRep_[state_], 1);
    rc_.EncodeBit(&isRepG0_[state_], 0);
    rc_.EncodeBit(&isRep0Long_[state_], 0);
    state_ = state_ < 7 ? 9 : 11;
    Copy(1);
  }

  void Rep0(uint32_t len) {
    rc_.EncodeBit(&isMatch_[state_], 1);
    rc_.EncodeBit(&isRep_[state_], 1);
    rc_.EncodeBit(&isRepG0_[state_], 0);
    rc_.EncodeBit(&isRep0Long_[state_], 1);
    EncodeLength(repLen_, len - 2);
    state_ = state_ < 7 ? 8 : 11;
    Copy(len);
  }

  Bytes Finish() { return rc_.Finish(); }
  const Bytes& History() const { return history_; }

 private:
  void EncodeLength(Prob* coder, uint32_t len) {
    if (len < 8) {
      rc_.EncodeBit(coder, 0);
      rc_.EncodeTree(coder + 2, 3, len);
    } else if (len < 16) {
      rc_.EncodeBit(coder, 1);
      rc_.EncodeBit(coder + 1, 0);
      rc_.EncodeTree(coder + 10, 3, len - 8);
    } else {
      rc_.EncodeBit(coder, 1);
      rc_.EncodeBit(coder + 1, 1);
      rc_.EncodeTree(coder + 18, 8, len - 16);
    }
  }
  // The history follows valid matches only; tests end with the bad one.
  void Copy(uint32_t len) {
    if (rep0_ >= history_.size()) return;
    for (uint32_t i = 0; i < len; ++i) history_.push_back(history_[history_.size() - rep0_ - 1]);
  }

  RangeEncoder rc_;
  unsigned state_ = 0;
  uint32_t rep0_ = 0;
  Bytes history_;
  Prob isMatch_[0x300], isRep_[0x300], isRepG0_[0x300], isRep0Long_[0x300], len_[0x300],
      repLen_[0x300], posSlot_[0x300], specPos_[0x300], align_[0x300], literal_[0x300];
};

const LzmaProperties kWriterProps = Props(0, 0, 0, 1 << 16);

// Every way a stream may end, stated symbol by symbol.
TEST(LzmaDecoder, EndConditionsAndBadMatches) {
  struct Case {
    const char* Name;
    void (*Write)(LzmaWriter&);
    uint64_t UnpackSize;  // 0: the writer's output size
    Status Expected;
  };
  const Case cases[] = {
      {"match as first symbol", [](LzmaWriter& w) { w.Match(0, 2); }, 2,
       Status::Damaged},
      {"short rep as first symbol", [](LzmaWriter& w) { w.ShortRep(); }, 1,
       Status::Damaged},
      {"rep match as first symbol", [](LzmaWriter& w) { w.Rep0(3); }, 3,
       Status::Damaged},
      {"distance past the output",
       [](LzmaWriter& w) {
         w.Literal('a');
         w.Match(1, 2);
       },
       3, Status::Damaged},
      {"match past the size",
       [](LzmaWriter& w) {
         w.Literal('a');
         w.Match(0, 10);
       },
       5, Status::Damaged},
      {"end marker right at the size",
       [](LzmaWriter& w) {
         w.Literal('a');
         w.Literal('b');
         w.EndMarker();
       },
       2, Status::Ok},
      {"end marker before the size",
       [](LzmaWriter& w) {
         w.Literal('a');
         w.Literal('b');
         w.EndMarker();
       },
       3, Status::Damaged},
      {"no end marker",
       [](LzmaWriter& w) {
         for (uint8_t c : {'x', 'y', 'z'}) w.Literal(c);
         w.Match(2, 20);
         w.ShortRep();
         w.Rep0(5);
         w.Literal('q');  // coded against the match byte
         w.Match(6, 273);
       },
       0, Status::Ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    LzmaWriter writer;
    c.Write(writer);
    const Bytes stream = writer.Finish();
    const uint64_t size = c.UnpackSize ? c.UnpackSize : writer.History().size();
    for (size_t chunk : {size_t{0}, size_t{1}}) {
      const LzmaResult r = DecodeLzma(stream, kWriterProps, size, chunk);
      EXPECT_EQ(r.Outcome, c.Expected);
      if (c.Expected == Status::Ok) {
        EXPECT_EQ(r.Output, Bytes(writer.History().begin(), writer.History().begin() + size));
      }
    }
  }
}

// Distances reach back exactly as far as the dictionary, while the window
// wraps many times.
TEST(LzmaDecoder, DistanceLimitIsTheDictionary) {
  const Bytes noise = RandomBytes(9000, 3);
  for (uint32_t dist0 : {4095u, 4096u}) {
    LzmaWriter writer;
    for (uint8_t b : noise) writer.Literal(b);
    writer.Match(dist0, 100);
    const Bytes stream = writer.Finish();
    const LzmaResult r = DecodeLzma(stream, Props(0, 0, 0, 4096), writer.History().size(), 0, 333);
    if (dist0 < 4096) {
      EXPECT_EQ(r.Outcome, Status::Ok);
      EXPECT_EQ(r.Output, writer.History());
    } else {
      EXPECT_EQ(r.Outcome, Status::Damaged);
    }
  }
}

TEST(LzmaDecoder, RejectsBadProperties) {
  LzmaProperties props;
  const uint8_t valid[5] = {0x5D, 0, 0, 1, 0};  // lc 3, lp 0, pb 2, 64 KiB
  ASSERT_EQ(ParseLzmaProperties(valid, 5, &props), Status::Ok);
  EXPECT_EQ(props.Lc, 3u);
  EXPECT_EQ(props.Lp, 0u);
  EXPECT_EQ(props.Pb, 2u);
  EXPECT_EQ(props.DictionarySize, 1u << 16);
  const uint8_t highest[5] = {224, 0xFF, 0xFF, 0xFF, 0xFF};  // lc 8, lp 4, pb 4
  ASSERT_EQ(ParseLzmaProperties(highest, 5, &props), Status::Ok);
  EXPECT_EQ(props.Lc + props.Lp + props.Pb, 16u);
  EXPECT_EQ(props.DictionarySize, 0xFFFFFFFFu);

  const uint8_t tooHigh[5] = {225, 0, 0, 1, 0};
  EXPECT_EQ(ParseLzmaProperties(tooHigh, 5, &props), Status::Unsupported);
  EXPECT_EQ(ParseLzmaProperties(valid, 4, &props), Status::Unsupported);
  EXPECT_EQ(ParseLzmaProperties(valid, 0, &props), Status::Unsupported);

  for (const LzmaProperties& bad : {Props(9, 0, 0, 4096), Props(0, 5, 0, 4096),
                                    Props(0, 0, 5, 4096)}) {
    LzmaDecoder decoder;
    EXPECT_EQ(decoder.Init(bad, 10), Status::Unsupported);
    MemoryByteSource source(valid, 5);
    const uint8_t* out;
    size_t produced;
    EXPECT_EQ(decoder.Decode(source, 10, &out, &produced), Status::Unsupported);
  }
}

TEST(LzmaDecoder, EmptyOutputNeedsNoInput) {
  LzmaDecoder decoder;
  ASSERT_EQ(decoder.Init(kWriterProps, 0), Status::Ok);
  EXPECT_TRUE(decoder.Finished());
  MemoryByteSource nothing(nullptr, 0);
  const uint8_t* out;
  size_t produced = 1;
  EXPECT_EQ(decoder.Decode(nothing, 100, &out, &produced), Status::Ok);
  EXPECT_EQ(produced, 0u);
}

TEST(LzmaDecoder, StreamMustStartWithZeroByte) {
  LzmaWriter writer;
  writer.Literal('a');
  Bytes stream = writer.Finish();
  ASSERT_EQ(stream[0], 0);
  stream[0] = 1;
  EXPECT_EQ(DecodeLzma(stream, kWriterProps, 1).Outcome, Status::Damaged);
}

TEST(LzmaDecoder, FailedInputIsReportedAndFinal) {
  LzmaWriter writer;
  for (uint8_t b : RandomBytes(500, 4)) writer.Literal(b);
  const Bytes stream = writer.Finish();
  for (size_t good : {size_t{0}, size_t{3}, size_t{200}}) {
    LzmaDecoder decoder;
    ASSERT_EQ(decoder.Init(kWriterProps, 500), Status::Ok);
    FailingByteSource source(stream, good, 7);
    const uint8_t* out;
    size_t produced;
    Status st;
    while ((st = decoder.Decode(source, 64, &out, &produced)) == Status::Ok) {
    }
    EXPECT_EQ(st, Status::InputFailed);
    EXPECT_EQ(decoder.Decode(source, 64, &out, &produced), Status::InputFailed);
  }
}

TEST(LzmaDecoder, CutStreamIsTruncated) {
  const Bytes data = SampleText(20'000);
  // No end marker: liblzma's stream less its marker would still be valid
  // where it was cut, so cut a stream that the decoder must read to its end.
  LzmaWriter writer;
  for (uint8_t b : data) writer.Literal(b);
  const Bytes stream = writer.Finish();
  const size_t n = stream.size();
  for (size_t keep : {size_t{0}, size_t{1}, size_t{4}, size_t{5}, n / 2, n - 3, n - 2}) {
    SCOPED_TRACE(keep);
    const Bytes cut(stream.begin(), stream.begin() + static_cast<ptrdiff_t>(keep));
    EXPECT_EQ(DecodeLzma(cut, kWriterProps, data.size()).Outcome, Status::Truncated);
    EXPECT_EQ(DecodeLzma(cut, kWriterProps, data.size(), 1).Outcome, Status::Truncated);
  }
  // The flush writes one byte more than the decoder reads: it takes input
  // only to normalise before a bit, and none after the last one. So this
  // stream decodes whole without its last byte, and fails one byte shorter.
  const Bytes lessOne(stream.begin(), stream.end() - 1);
  for (size_t chunk : {size_t{0}, size_t{1}}) {
    const LzmaResult r = DecodeLzma(lessOne, kWriterProps, data.size(), chunk);
    EXPECT_EQ(r.Outcome, Status::Ok);
    EXPECT_EQ(r.Output, data);
  }
}

// Declared sizes are untrusted: a tiny stream claiming a 4 GiB dictionary
// and a terabyte of output gets a small window and fails as cut short.
TEST(LzmaDecoder, HugeDeclaredSizesCostNothingUpFront) {
  LzmaWriter writer;
  writer.Literal('a');
  const Bytes stream = writer.Finish();
  const LzmaResult r = DecodeLzma(stream, Props(3, 0, 2, 0xFFFFFFFFu), uint64_t{1} << 40);
  EXPECT_EQ(r.Outcome, Status::Truncated);
}

#ifdef UNPACK7Z_HAVE_LIBLZMA

struct Payload {
  const char* Name;
  Bytes Data;
};

const std::vector<Payload>& Payloads() {
  static const std::vector<Payload> payloads = {
      {"text", SampleText(300'000)},
      {"x86", SampleX86(300'000)},
      {"random", RandomBytes(70'000, 1)},
      {"zeros", Bytes(200'000, 0)},
      {"empty", Bytes{}},
  };
  return payloads;
}

// liblzma's streams, which end with an end marker, decode to their input at
// several settings, however the input is cut and the output asked for.
TEST(LzmaDecoder, MatchesLiblzmaStreams) {
  struct Setting {
    LzmaProperties Props;
    uint32_t Preset;
  };
  const Setting settings[] = {
      {Props(3, 0, 2, 1 << 20), 6},
      {Props(0, 2, 0, 1 << 16), 1},
      {Props(4, 0, 4, 4096), 6},  // the window wraps every 4 KiB
      {Props(1, 3, 1, 1 << 15), 9},
  };
  struct Feed {
    size_t Chunk, MaxOut;
  };
  const Feed feeds[] = {{0, 1 << 20}, {1, 1 << 20}, {4099, 1}, {13, 777}};
  for (const Payload& payload : Payloads()) {
    for (const Setting& setting : settings) {
      const Bytes stream = LiblzmaEncode(payload.Data, setting.Props, setting.Preset);
      for (const Feed& feed : feeds) {
        if (payload.Data.size() > 100'000 && feed.MaxOut == 1) continue;  // slow, no new paths
        SCOPED_TRACE(testing::Message() << payload.Name << " lc" << setting.Props.Lc << " lp"
                                        << setting.Props.Lp << " pb" << setting.Props.Pb
                                        << " dict " << setting.Props.DictionarySize << " chunk "
                                        << feed.Chunk << " maxOut " << feed.MaxOut);
        const LzmaResult r = DecodeLzma(stream, setting.Props, payload.Data.size(), feed.Chunk,
                                        feed.MaxOut);
        ASSERT_EQ(r.Outcome, Status::Ok);
        EXPECT_TRUE(r.Output == payload.Data);
        // The end marker (up to 6 bytes with the flush) is never read, nor
        // anything when there is nothing to decode.
        EXPECT_LE(r.Consumed, stream.size());
        if (!payload.Data.empty()) {
          EXPECT_GE(r.Consumed + 7, stream.size());
        }
      }
    }
  }
}

// The window starts small and grows with the output up to the dictionary:
// committed step by step in its reservation, or, where the address space is
// refused, moved to ever larger heap blocks. Matches reach across every
// growth point, and, once the window holds the whole dictionary (an odd
// size, so that the ring's end falls anywhere), across its wrap point.
TEST(LzmaDecoder, WindowGrowsToTheDictionaryAndWraps) {
  const struct {
    const char* Name;
    uint32_t Dictionary;
    Bytes Data;
  } cases[] = {
      {"4 MiB dictionary, distances past 1 MiB", 4 << 20,
       [] {
         Bytes data = SampleX86(1'500'000);
         data.insert(data.end(), data.begin(), data.begin() + 1'200'000);
         return data;
       }()},
      {"1.5 MiB + 7 dictionary, 4 MiB of data", (3 << 19) + 7,
       [] {
         // A block a little shorter than the dictionary, repeated: long
         // matches at distances near the dictionary's size, across the wrap.
         const Bytes block = Concat({SampleX86(1'000'000), SampleText(572'000)});
         Bytes data = Concat({block, block, block});
         data.resize(4 << 20);
         return data;
       }()},
  };
#ifdef _WIN32
  const size_t largestReservations[] = {SIZE_MAX};
#else
  // Reserved and committed in steps; refused, so the heap.
  const size_t largestReservations[] = {SIZE_MAX, 0};
  struct ResetControls {
    ~ResetControls() { posix_test::Reset(); }
  } resetControls;
#endif
  for (const auto& c : cases) {
    const LzmaProperties props = Props(3, 0, 2, c.Dictionary);
    const Bytes stream = LiblzmaEncode(c.Data, props, 6);
    for (size_t largest : largestReservations) {
#ifndef _WIN32
      posix_test::SetLargestReservation(largest);
#endif
      for (size_t chunk : {size_t{0}, size_t{4093}}) {
        SCOPED_TRACE(testing::Message() << c.Name << ", largest reservation " << largest
                                        << ", pieces of " << chunk);
        const LzmaResult r = DecodeLzma(stream, props, c.Data.size(), chunk, 100'003);
        ASSERT_EQ(r.Outcome, Status::Ok);
        EXPECT_TRUE(r.Output == c.Data);
      }
    }
  }
}

// Damaged streams end in Ok, Damaged or Truncated, never outside the buffers
// (this is the test to run under ASan).
TEST(LzmaDecoder, DamagedStreamsNeverCrash) {
  const LzmaProperties props = Props(3, 0, 2, 1 << 16);
  const Bytes data = SampleX86(40'000);
  const Bytes stream = LiblzmaEncode(data, props, 6);
  std::mt19937 rng(99);
  for (int round = 0; round < 300; ++round) {
    Bytes damaged = stream;
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < flips; ++i) damaged[rng() % damaged.size()] ^= 1u << (rng() % 8);
    if (round % 3 == 0) damaged.resize(rng() % damaged.size());
    const size_t chunk = round % 2 ? 1 + rng() % 64 : 0;
    const LzmaResult r = DecodeLzma(damaged, props, data.size(), chunk, 1 + rng() % 5000);
    EXPECT_TRUE(r.Outcome == Status::Ok || r.Outcome == Status::Damaged ||
                r.Outcome == Status::Truncated);
    EXPECT_LE(r.Output.size(), data.size());
  }
}

// Hands the input out in pieces, each in a heap block of exactly its size
// that the next Fill frees, so that under AddressSanitizer a read past a
// piece's end, or into a piece already given up, fails the test: the
// decoding loop reads a byte ahead of what it takes.
class ExactPieceSource final : public IByteSource {
 public:
  ExactPieceSource(const Bytes& data, size_t piece) : data_(data), piece_(piece) {}

  bool Fill(const uint8_t** begin, const uint8_t** end) override {
    const size_t n = std::min(piece_, data_.size() - at_);
    block_.reset();
    if (n != 0) {
      block_.reset(new uint8_t[n]);
      std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(at_), n, block_.get());
    }
    at_ += n;
    *begin = block_.get();
    *end = block_.get() + n;
    return true;
  }

 private:
  const Bytes& data_;
  const size_t piece_;
  size_t at_ = 0;
  std::unique_ptr<uint8_t[]> block_;
};

TEST(LzmaDecoder, ReadsNothingPastAPiece) {
  const LzmaProperties props = Props(3, 0, 2, 1 << 16);
  const Bytes data = SampleX86(60'000);
  const Bytes stream = LiblzmaEncode(data, props, 6);
  std::mt19937 rng(7);
  // Pieces around the most one symbol takes, and the whole stream at once.
  for (const size_t piece : {size_t{1}, size_t{2}, size_t{25}, size_t{26}, size_t{27},
                             size_t{53}, stream.size()}) {
    for (int round = 0; round < 8; ++round) {
      SCOPED_TRACE(testing::Message() << "pieces of " << piece << ", round " << round);
      Bytes input = stream;
      // Round 0 is the stream as it is; the others are damaged or cut.
      if (round != 0) input[rng() % input.size()] ^= 1u << (rng() % 8);
      if (round % 2 == 0 && round != 0) input.resize(rng() % input.size());
      LzmaDecoder decoder;
      ASSERT_EQ(decoder.Init(props, data.size()), Status::Ok);
      ExactPieceSource source(input, piece);
      Bytes output;
      Status st = Status::Ok;
      while (st == Status::Ok && !decoder.Finished()) {
        const uint8_t* out;
        size_t produced;
        st = decoder.Decode(source, 1 << 16, &out, &produced);
        if (st == Status::Ok) output.insert(output.end(), out, out + produced);
      }
      if (round == 0) {
        EXPECT_EQ(st, Status::Ok);
        EXPECT_TRUE(output == data);
      } else {
        EXPECT_TRUE(st == Status::Ok || st == Status::Damaged || st == Status::Truncated);
      }
    }
  }
}

#endif  // UNPACK7Z_HAVE_LIBLZMA

// 7-Zip's streams, which have no end marker, at the settings liblzma cannot
// make (lc + lp above 4), with the archive's header after the stream as
// trailing bytes that must be left alone.
TEST(LzmaDecoder, MatchesSevenZipStreams) {
  const Bytes data = SampleX86(200'000);
  for (const char* method : {"-m0=LZMA", "-m0=LZMA:d=4k:lc=0:lp=0:pb=0",
                             "-m0=LZMA:d=64k:lc=8:lp=4:pb=4", "-m0=LZMA:d=1m:lc=5:lp=1:pb=3"}) {
    SCOPED_TRACE(method);
    const auto archive = Make7zArchive(data, method);
    if (!archive) GTEST_SKIP() << "7zz is not available";
    ASSERT_EQ(archive->PackSizes.size(), 1u);
    LzmaProperties props;
    ASSERT_EQ(ParseLzmaProperties(archive->LzmaProps.data(), archive->LzmaProps.size(), &props),
              Status::Ok);
    const size_t packSize = archive->PackSizes[0];
    const auto first = archive->File.begin() + SevenZipArchive::kFirstPackOffset;
    const Bytes exact(first, first + static_cast<ptrdiff_t>(packSize));
    const Bytes withTrailer(first, archive->File.end());
    for (const Bytes* stream : {&exact, &withTrailer}) {
      for (size_t chunk : {size_t{0}, size_t{1}, size_t{1000}}) {
        const LzmaResult r = DecodeLzma(*stream, props, data.size(), chunk, 65536);
        ASSERT_EQ(r.Outcome, Status::Ok);
        EXPECT_TRUE(r.Output == data);
        EXPECT_LE(r.Consumed, packSize);
        EXPECT_GE(r.Consumed + 1, packSize);
      }
    }
  }
}

}  // namespace
}  // namespace unpack7z::codec_test
