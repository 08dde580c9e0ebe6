/*
 * Checks DeflateDecoder in its Deflate and Deflate64 modes against three kinds of stream: raw
 * deflate from zlib, the packed stream cut out of a 7zz archive, and streams built bit by bit with
 * BitWriter. Most cases go through DecodeDeflate, which runs a new decoder to its end, and compare
 * status and output while the input piece size and the output step vary. The block builders put a
 * header in front of what a callback writes, so a case can hold codes that a normal encoder would
 * not emit. The last test drives Decode by hand, because it needs a failing source and a second
 * Init on the same decoder. Tests that need an outside tool skip themselves when its stream can't
 * be had.
 */
#include <gtest/gtest.h>

#include <string>

#include "codec_samples.h"
#include "deflate/deflate_decoder.h"

namespace unpack7z::codec_test {
namespace {

using DeflateResult = DecodedStream;

DeflateResult DecodeDeflate(const Bytes& stream, DeflateMode mode, uint64_t unpackSize,
                            size_t chunk = 0, size_t maxOut = size_t{1} << 20) {
  DeflateDecoder decoder;
  // DecodeToEnd takes the decoder by reference and the status by value, so Init has already run
  // when its loop starts. A failed Init comes back as the Outcome with empty output.
  return DecodeToEnd(decoder, decoder.Init(mode, unpackSize), stream, chunk, maxOut);
}

// The packed stream of a one-file 7zz archive made with `switches`.
std::optional<Bytes> SevenZipStream(const Bytes& data, const std::string& switches) {
  auto archive = Make7zArchive(data, switches);
  // The slice below covers a single packed stream, so an archive with none or several gives
  // nullopt, just as a missing archive does. Callers skip the test in both cases.
  if (!archive || archive->PackSizes.size() != 1) return std::nullopt;
  const auto begin = archive->File.begin() + SevenZipArchive::kFirstPackOffset;
  return Bytes(begin, begin + static_cast<ptrdiff_t>(archive->PackSizes[0]));
}

// Text with repeats far back (beyond 32 KiB, for Deflate64), long runs
// (lengths past 258), and random stretches.
Bytes MixedPayload(size_t size) {
  // The text half must hold at least 41000 bytes, since the far copy below reads up to that
  // offset; a size under about 82000 would read past its end.
  Bytes data = SampleText(size / 2);
  const Bytes noise = RandomBytes(50000, 7);
  data.insert(data.end(), noise.begin(), noise.end());
  data.insert(data.end(), 70000, 'z');
  const Bytes far(data.begin() + 1000, data.begin() + 41000);  // 40 KB, seen ~100 KB back
  data.insert(data.end(), far.begin(), far.end());
  data.insert(data.end(), noise.begin(), noise.begin() + 20000);  // 40-70 KB back
  // The size asked for is a lower limit, not an exact length. The parts after the text add up to
  // 180000 bytes, so with a text of exactly half, 300000 gives 330000 bytes and this loop adds
  // nothing, while 400000 gives 400001 because whole patterns are added. Callers must take the
  // unpack size from the returned data.
  Bytes pattern{'a', 'b', 'c'};
  while (data.size() < size) data.insert(data.end(), pattern.begin(), pattern.end());
  return data;
}

TEST(DeflateDecoder, ZlibStreamsInAnyPieces) {
  struct Payload {
    const char* Name;
    Bytes Data;
  };
  const Payload payloads[] = {
      {"text", SampleText(150000)},
      {"x86", SampleX86(100000)},
      {"random", RandomBytes(60000, 3)},
      {"mixed", MixedPayload(300000)},
      {"one byte", Bytes{42}},
  };
  // Level 0 makes zlib write stored blocks, strategy 2 leaves out matches, 3 limits them to
  // distance 1 and 4 forces the fixed codes, so the list reaches all three block types.
  const struct {
    int Level;
    int Strategy;
  } settings[] = {{0, 0}, {1, 0}, {6, 0}, {9, 0}, {6, 2}, {6, 3}, {6, 4}};
  for (const auto& payload : payloads) {
    for (const auto& setting : settings) {
      const auto stream = ZlibRawDeflate(payload.Data, setting.Level, setting.Strategy);
      if (!stream) GTEST_SKIP() << "python3 with zlib is not available";
      // Whole, in odd pieces, byte by byte; with small and large output steps.
      const struct {
        // An output step of 1 makes the decoder stop after each byte, so it must be able to resume
        // in the middle of a match; an input piece of 1 does the same for codes and extra bits
        // split between fills.
        size_t Chunk;
        size_t MaxOut;
      } feeds[] = {{0, size_t{1} << 20}, {4093, 777}, {1, size_t{1} << 20}, {0, 1}};
      // For the mixed payload, and for each strategy other than 0, only the first two feeds are
      // run.
      for (const auto& feed : feeds) {
        // Slow, and adds nothing on the largest payload.
        if ((feed.MaxOut == 1 || feed.Chunk == 1) &&
            (payload.Data.size() > 200000 || setting.Strategy != 0))
          continue;
        const DeflateResult r =
            DecodeDeflate(*stream, DeflateMode::Deflate, payload.Data.size(), feed.Chunk, feed.MaxOut);
        EXPECT_EQ(r.Outcome, Status::Ok) << payload.Name << " level " << setting.Level
                                         << " strategy " << setting.Strategy << " chunk " << feed.Chunk;
        // Comparing inside EXPECT_TRUE keeps the payload bytes out of the failure message, which
        // then shows just the labels.
        EXPECT_TRUE(r.Output == payload.Data) << payload.Name << " level " << setting.Level
                                              << " strategy " << setting.Strategy << " chunk "
                                              << feed.Chunk << " maxOut " << feed.MaxOut;
      }
    }
  }
}

TEST(DeflateDecoder, SevenZipStreams) {
  const Bytes data = MixedPayload(400000);
  const struct {
    const char* Switches;
    DeflateMode Mode;
  } cases[] = {
      {"-m0=Deflate -mx=1", DeflateMode::Deflate},
      {"-m0=Deflate -mx=9", DeflateMode::Deflate},
      {"-m0=Deflate64 -mx=1", DeflateMode::Deflate64},
      {"-m0=Deflate64 -mx=9", DeflateMode::Deflate64},
  };
  for (const auto& c : cases) {
    const auto stream = SevenZipStream(data, c.Switches);
    if (!stream) GTEST_SKIP() << "7zz is not available";
    for (const size_t chunk : {size_t{0}, size_t{1}, size_t{65537}}) {
      const DeflateResult r = DecodeDeflate(*stream, c.Mode, data.size(), chunk);
      EXPECT_EQ(r.Outcome, Status::Ok) << c.Switches << " chunk " << chunk;
      EXPECT_TRUE(r.Output == data) << c.Switches << " chunk " << chunk;
    }
  }
}

// Writes bits as deflate packs them: fields from the low bit, Huffman codes
// from their high bit.
class BitWriter {
 public:
  // Fields go out low bit first: Bits(5, 3) writes 1, 0, 1. Extra bits of lengths and distances
  // are written with this too, not with Code.
  void Bits(uint32_t value, unsigned count) {
    for (unsigned i = 0; i < count; ++i) Bit((value >> i) & 1);
  }
  // The loop counts down from the top bit, since a decoder walks a Huffman code from its first,
  // highest bit.
  void Code(uint32_t code, unsigned length) {
    for (unsigned i = length; i-- > 0;) Bit((code >> i) & 1);
  }
  // A symbol of the fixed literal/length code.
  void Fixed(unsigned symbol) {
    // The four ranges follow the fixed code's lengths. For example 'a' (97) becomes 0x91 in 8
    // bits, 255 becomes 0x1FF in 9, the end code 256 is seven zero bits, and 285 is 0xC5. Symbols
    // 286 and 287 have codes as well, which lets the tests write these invalid lengths.
    if (symbol < 144) Code(0x30 + symbol, 8);
    else if (symbol < 256) Code(0x190 + symbol - 144, 9);
    else if (symbol < 280) Code(symbol - 256, 7);
    else Code(0xC0 + symbol - 280, 8);
  }
  // All fixed distance codes are 5 bits long, so 30 and 31 can be written although plain Deflate
  // has no distance for them.
  void FixedDistance(unsigned symbol) { Code(symbol, 5); }
  void AlignToByte() {
    while (used_ != 0) Bit(0);
  }
  void Byte(uint8_t b) { Bits(b, 8); }
  // Returns a copy and leaves the writer as it was. A partly filled last byte is included with its
  // unused high bits 0.
  Bytes Take() {
    Bytes out = bytes_;
    if (used_ != 0) out.push_back(current_);
    return out;
  }

 private:
  void Bit(uint32_t bit) {
    // Bits fill the byte from the low end, and used_ stays between 0 and 7 from one call to the
    // next. The argument must be 0 or 1, or it would spill into later positions.
    current_ |= static_cast<uint8_t>(bit << used_);
    if (++used_ == 8) {
      bytes_.push_back(current_);
      current_ = 0;
      used_ = 0;
    }
  }
  Bytes bytes_;
  uint8_t current_ = 0;
  unsigned used_ = 0;
};

// Makes whole bytes, so another block can simply be appended. "hello" as the final block gives 01,
// 05 00, FA FF and the five letters. An nlenXor of 0xFFFE turns the complement into FFFB, one bit
// off. The text must be shorter than 64 KiB, because its length goes into 16 bits.
Bytes StoredBlock(bool final, const std::string& text, uint16_t nlenXor = 0xFFFF) {
  BitWriter w;
  w.Bits(final ? 1 : 0, 1);
  w.Bits(0, 2);
  w.AlignToByte();
  w.Bits(static_cast<uint32_t>(text.size()), 16);
  w.Bits(static_cast<uint32_t>(text.size()) ^ nlenXor, 16);
  for (char c : text) w.Byte(static_cast<uint8_t>(c));
  return w.Take();
}

// A fixed block: literals "ab", then whatever `body` writes, then the end code.
template <typename Body>
Bytes FixedBlock(Body body, bool endCode = true) {
  // The block is always marked final, so it can only stand last in a stream. With endCode false
  // nothing but zero padding follows the body.
  BitWriter w;
  w.Bits(1, 1);
  w.Bits(1, 2);
  w.Fixed('a');
  w.Fixed('b');
  body(w);
  if (endCode) w.Fixed(256);
  return w.Take();
}

// A dynamic block header: HLIT, HDIST, then the code-length code lengths in
// their stored order, then `body` writes the rest.
template <typename Body>
Bytes DynamicBlock(unsigned hlit, unsigned hdist, const std::vector<unsigned>& codeLengthLengths,
                   Body body) {
  BitWriter w;
  w.Bits(1, 1);
  w.Bits(2, 2);
  w.Bits(hlit, 5);
  w.Bits(hdist, 5);
  // The header stores the number of code-length codes less 4, so the vector needs at least four
  // entries; fewer would wrap around.
  w.Bits(static_cast<uint32_t>(codeLengthLengths.size() - 4), 4);
  for (unsigned len : codeLengthLengths) w.Bits(len, 3);
  body(w);
  return w.Take();
}

TEST(DeflateDecoder, CraftedStreams) {
  // These headers end after the code-length code. The cases expect Damaged, not Truncated, so the
  // decoder has to reject that code itself instead of running out of input later.
  const auto nothing = [](BitWriter&) {};
  // Code-length code: symbols 16, 17, 18 and 0 (the stored order starts 16
  // 17 18 0) of length 2 each, so 0=00, 16=01, 17=10, 18=11.
  static const std::vector<unsigned> fourSymbols = {2, 2, 2, 2};
  const struct {
    const char* Name;
    Bytes Stream;
    uint64_t UnpackSize;
    DeflateMode Mode;
    Status Outcome;
    std::string Output;
  } cases[] = {
      {"stored", StoredBlock(true, "hello"), 5, DeflateMode::Deflate, Status::Ok, "hello"},
      {"stored then fixed", [] {
         Bytes s = StoredBlock(false, "xy");
         const Bytes f = FixedBlock([](BitWriter&) {});
         s.insert(s.end(), f.begin(), f.end());
         return s;
       }(), 4, DeflateMode::Deflate, Status::Ok, "xyab"},
      {"empty stored blocks", [] {
         // A block without data gives no output, yet DecodeToEnd expects at least one byte from
         // each successful call, so the decoder must go on to the next block within the same call.
         Bytes s = StoredBlock(false, "");
         const Bytes t = StoredBlock(true, "q");
         s.insert(s.end(), t.begin(), t.end());
         return s;
       }(), 1, DeflateMode::Deflate, Status::Ok, "q"},
      {"padding after the end", [] {
         Bytes s = StoredBlock(true, "hi");
         s.insert(s.end(), {0xFF, 0xFF, 0x00});
         return s;
       }(), 2, DeflateMode::Deflate, Status::Ok, "hi"},
      {"unpack size reached before the end code",
       FixedBlock([](BitWriter& w) { w.Fixed('c'); }, false), 2, DeflateMode::Deflate, Status::Ok,
       "ab"},
      {"fixed match", FixedBlock([](BitWriter& w) {
         w.Fixed(258);  // length 4
         w.FixedDistance(1);  // distance 2
       }), 6, DeflateMode::Deflate, Status::Ok, "ababab"},
      {"fixed match of 258", FixedBlock([](BitWriter& w) {
         // Distance code 0 is distance 1, so the match repeats the last 'b' and reads bytes it has
         // just written.
         w.Fixed(285);
         w.FixedDistance(0);
       }), 260, DeflateMode::Deflate, Status::Ok, "ab" + std::string(258, 'b')},
      {"Deflate64 length code 285: 3 + 16 bits", FixedBlock([](BitWriter& w) {
         w.Fixed(285);
         // The extra bits hold 997 and stand between the length code and the distance code, as the
         // format orders them.
         w.Bits(1000 - 3, 16);
         w.FixedDistance(0);
       }), 1002, DeflateMode::Deflate64, Status::Ok, "ab" + std::string(1000, 'b')},
      {"empty input", {}, 1, DeflateMode::Deflate, Status::Truncated, ""},
      {"reserved block type", Bytes{0x07}, 1, DeflateMode::Deflate, Status::Damaged, ""},
      {"stored length check fails", StoredBlock(true, "hello", 0xFFFE), 5, DeflateMode::Deflate,
       Status::Damaged, ""},
      {"stored block cut short", [] {
         Bytes s = StoredBlock(true, "hello");
         s.resize(s.size() - 2);
         return s;
       }(), 5, DeflateMode::Deflate, Status::Truncated, ""},
      {"stored block past the unpack size", StoredBlock(true, "hello"), 3, DeflateMode::Deflate,
       Status::Damaged, ""},
      {"final block ends before the unpack size", StoredBlock(true, "hello"), 6,
       DeflateMode::Deflate, Status::Damaged, ""},
      {"distance before the start", FixedBlock([](BitWriter& w) {
         w.Fixed(257);
         w.FixedDistance(2);  // distance 3, two bytes out
       }), 5, DeflateMode::Deflate, Status::Damaged, ""},
      {"match past the unpack size", FixedBlock([](BitWriter& w) {
         w.Fixed(260);  // length 6
         w.FixedDistance(0);
       }), 5, DeflateMode::Deflate, Status::Damaged, ""},
      {"length code 286", FixedBlock([](BitWriter& w) { w.Fixed(286); }), 9,
       DeflateMode::Deflate, Status::Damaged, ""},
      {"length code 287", FixedBlock([](BitWriter& w) { w.Fixed(287); }), 9,
       DeflateMode::Deflate64, Status::Damaged, ""},
      {"distance code 30 in Deflate", FixedBlock([](BitWriter& w) {
         w.Fixed(257);
         w.FixedDistance(30);
       }), 9, DeflateMode::Deflate, Status::Damaged, ""},
      {"distance code 31 before the start in Deflate64", FixedBlock([](BitWriter& w) {
         w.Fixed(257);
         w.FixedDistance(31);
         // Code 31 is valid here and with zero extra bits means distance 49153, so it is the
         // distance that must be refused, with only two bytes written so far.
         w.Bits(0, 14);
       }), 9, DeflateMode::Deflate64, Status::Damaged, ""},
      {"fixed block cut inside a code", [] {
         Bytes s = FixedBlock([](BitWriter& w) { w.Fixed(0xFF); });
         // Sixteen bits are left: 3 of header, 8 for 'a' and the first 5 of the 8 for 'b'.
         s.resize(2);
         return s;
       }(), 9, DeflateMode::Deflate, Status::Truncated, ""},
      {"code-length code over-subscribed", DynamicBlock(0, 0, {1, 1, 1, 1}, nothing), 1,
       DeflateMode::Deflate, Status::Damaged, ""},
      {"code-length code incomplete", DynamicBlock(0, 0, {1, 2, 0, 0}, nothing), 1,
       DeflateMode::Deflate, Status::Damaged, ""},
      {"repeat before the first length", DynamicBlock(0, 0, fourSymbols,
       [](BitWriter& w) { w.Code(1, 2); w.Bits(0, 2); }), 1, DeflateMode::Deflate,
       Status::Damaged, ""},
      {"repeat past the last length", DynamicBlock(0, 0, fourSymbols, [](BitWriter& w) {
         // 258 lengths: 2 x 138 zeros overrun them.
         w.Code(3, 2); w.Bits(127, 7);
         // Symbol 18 repeats a zero 11 times plus the value of its 7 extra bits, here 11 + 127 =
         // 138. Two of them make 276, past the 257 + 1 lengths that HLIT 0 and HDIST 0 announce.
         w.Code(3, 2); w.Bits(127, 7);
       }), 1, DeflateMode::Deflate, Status::Damaged, ""},
      {"no end-of-block code", DynamicBlock(0, 0, fourSymbols, [](BitWriter& w) {
         w.Code(3, 2); w.Bits(127, 7);  // 138 zeros
         w.Code(3, 2); w.Bits(109, 7);  // 120 zeros: all 258 lengths are 0
       }), 1, DeflateMode::Deflate, Status::Damaged, ""},
      {"literal code over-subscribed", DynamicBlock(0, 0, {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0,
                                                           0, 0, 0, 0, 0, 1},
       [](BitWriter& w) {
         // Code-length code: 0 = "0", 1 = "1"; all 258 lengths 1.
         for (int i = 0; i < 258; ++i) w.Code(1, 1);
       }), 1, DeflateMode::Deflate, Status::Damaged, ""},
      {"dynamic header cut short", [] {
         Bytes s = DynamicBlock(0, 0, fourSymbols, [](BitWriter&) {});
         // The whole header takes 29 bits; the 16 that remain end inside the 4-bit count of
         // code-length codes.
         s.resize(2);
         return s;
       }(), 1, DeflateMode::Deflate, Status::Truncated, ""},
  };
  for (const auto& c : cases) {
    for (const size_t chunk : {size_t{0}, size_t{1}}) {
      const DeflateResult r = DecodeDeflate(c.Stream, c.Mode, c.UnpackSize, chunk);
      EXPECT_EQ(r.Outcome, c.Outcome) << c.Name << " chunk " << chunk;
      // For failing cases only the status is compared, so bytes given out before the error are not
      // checked.
      if (c.Outcome == Status::Ok)
        EXPECT_EQ(std::string(r.Output.begin(), r.Output.end()), c.Output) << c.Name;
    }
  }
}

// Deflate64's far distances (codes 30 and 31) and a length past 64 KiB.
TEST(DeflateDecoder, Deflate64FarMatches) {
  const Bytes noise = RandomBytes(60000, 11);
  BitWriter w;
  // Neither stored block is final. Together they put 60000 bytes of history in place, enough for
  // the distance of 59153 used below.
  for (size_t at = 0; at < noise.size(); at += 30000) {  // two stored blocks
    w.Bits(0, 1);
    w.Bits(0, 2);
    w.AlignToByte();
    w.Bits(30000, 16);
    w.Bits(30000 ^ 0xFFFF, 16);
    for (size_t i = at; i < at + 30000; ++i) w.Byte(noise[i]);
  }
  w.Bits(1, 1);
  w.Bits(1, 2);
  w.Fixed(285);  // length 3 + 70000 - 3
  w.Bits(65535, 16);  // the largest: 65538
  w.FixedDistance(31);  // 49153 + 10000
  w.Bits(10000, 14);
  w.Fixed(284);  // length 227 + 3 (5 extra bits)
  w.Bits(3, 5);
  w.FixedDistance(30);  // 32769 + 5
  w.Bits(5, 14);
  w.Fixed(256);
  Bytes expected = noise;
  // Each push makes the vector longer, so the index moves forward at a fixed distance, as a match
  // copy does. The first match is longer than its distance, so its last 65538 - 59153 = 6385 bytes
  // repeat its own beginning.
  for (size_t i = 0; i < 65538; ++i) expected.push_back(expected[expected.size() - 59153]);
  for (size_t i = 0; i < 230; ++i) expected.push_back(expected[expected.size() - 32774]);
  const Bytes stream = w.Take();
  for (const size_t chunk : {size_t{0}, size_t{1}, size_t{333}}) {
    // With steps of 1000 bytes the long match is spread over many calls, each going on where the
    // one before stopped.
    for (const size_t maxOut : {size_t{1} << 20, size_t{1000}}) {
      const DeflateResult r =
          DecodeDeflate(stream, DeflateMode::Deflate64, expected.size(), chunk, maxOut);
      EXPECT_EQ(r.Outcome, Status::Ok) << chunk;
      EXPECT_TRUE(r.Output == expected) << chunk;
    }
  }
  // The same in plain Deflate: code 285 is 258 with no extra bits, and
  // distance code 31 is out of range.
  EXPECT_EQ(DecodeDeflate(stream, DeflateMode::Deflate, expected.size()).Outcome, Status::Damaged);
}

TEST(DeflateDecoder, InputFailureAndReuse) {
  const Bytes data = SampleText(200000);
  const auto stream = ZlibRawDeflate(data, 6);
  if (!stream) GTEST_SKIP() << "python3 with zlib is not available";
  DeflateDecoder decoder;
  // The source hands out half the stream and then refuses to fill. The decoder must report this as
  // InputFailed, unlike input that merely ends, which is Truncated.
  FailingByteSource failing(*stream, stream->size() / 2, 1000);
  ASSERT_EQ(decoder.Init(DeflateMode::Deflate, data.size()), Status::Ok);
  Status s = Status::Ok;
  while (s == Status::Ok && !decoder.Finished()) {
    const uint8_t* out;
    size_t produced;
    s = decoder.Decode(failing, 4096, &out, &produced);
  }
  EXPECT_EQ(s, Status::InputFailed);
  const uint8_t* out;
  size_t produced;
  EXPECT_EQ(decoder.Decode(failing, 4096, &out, &produced), Status::InputFailed);  // final
  // The same decoder, initialised again, decodes a whole stream.
  ASSERT_EQ(decoder.Init(DeflateMode::Deflate, data.size()), Status::Ok);
  MemoryByteSource source(stream->data(), stream->size());
  Bytes output;
  while (!decoder.Finished()) {
    // ASSERT leaves the test at the first error; otherwise a decoder that failed without finishing
    // would keep this loop running.
    ASSERT_EQ(decoder.Decode(source, size_t{1} << 20, &out, &produced), Status::Ok);
    output.insert(output.end(), out, out + produced);
  }
  EXPECT_TRUE(output == data);
  // All but the end code after the last byte, which is not read.
  EXPECT_LE(decoder.InputConsumed(), stream->size());
  // An end code has at most 15 bits and up to 7 bits of padding may follow it. That makes 22 bits,
  // so no more than 3 bytes may be left unread.
  EXPECT_GE(decoder.InputConsumed() + 3, stream->size());
}

}  // namespace
}  // namespace unpack7z::codec_test
