/*
 * Feeds LZMA2 streams to Lzma2Decoder and checks the final status and the bytes that come out.
 * Streams are put together by hand from StoredChunk and literal headers or, where liblzma is built
 * in, made by its raw encoder. Most tests go through DecodeLzma2, which takes a new decoder
 * through Init and then DecodeToEnd; the test for final failures calls Decode itself, because it
 * needs to go on after an error.
 */
#include <gtest/gtest.h>

#include <string>

#include "codec_samples.h"
#include "lzma/lzma2_decoder.h"

#ifdef UNPACK7Z_HAVE_LIBLZMA
#include <lzma.h>
#endif

namespace unpack7z::codec_test {
namespace {

using Lzma2Result = DecodedStream;

// A chunk of 0 hands the input over whole; any other value is the piece size. Init's status goes
// into DecodeToEnd as an argument, so it is known before any decoding starts.
Lzma2Result DecodeLzma2(const Bytes& stream, uint32_t dictionarySize, uint64_t unpackSize,
                        size_t chunk = 0, size_t maxOut = size_t{1} << 20) {
  Lzma2Decoder decoder;
  return DecodeToEnd(decoder, decoder.Init(dictionarySize, unpackSize), stream, chunk, maxOut);
}

// The size is stored as size - 1 in two bytes, high byte first: "hello" with control 0x01 becomes
// 01 00 04 and the five letters. The text must have 1 to 65536 bytes; an empty one would wrap
// around to FF FF and announce 65536.
Bytes StoredChunk(uint8_t control, const std::string& text) {
  Bytes chunk{control, static_cast<uint8_t>((text.size() - 1) >> 8),
              static_cast<uint8_t>(text.size() - 1)};
  chunk.insert(chunk.end(), text.begin(), text.end());
  return chunk;
}

// The sizes follow (2 | (b & 1)) << (b / 2 + 11): byte 19 gives 3 << 20, byte 39 gives 3 << 30.
// Byte 40 would give 4 GiB, which does not fit in 32 bits, so it stands for 0xFFFFFFFF.
TEST(Lzma2Decoder, PropertyByte) {
  const struct {
    uint8_t Byte;
    uint32_t Dictionary;
  } cases[] = {{0, 4096}, {1, 6144}, {18, 2u << 20}, {19, 3u << 20}, {39, 3u << 30},
               {40, 0xFFFFFFFFu}};
  for (const auto& c : cases) {
    uint32_t dict = 0;
    EXPECT_EQ(ParseLzma2Properties(&c.Byte, 1, &dict), Status::Ok) << int{c.Byte};
    EXPECT_EQ(dict, c.Dictionary) << int{c.Byte};
  }
  uint32_t dict;
  // 41 is the first value out of range. The 0 after it is a valid property, so in the last two
  // checks the length alone, 0 or 2, causes the refusal.
  const uint8_t bad[] = {41, 0};
  EXPECT_EQ(ParseLzma2Properties(bad, 1, &dict), Status::Unsupported);
  EXPECT_EQ(ParseLzma2Properties(bad + 1, 0, &dict), Status::Unsupported);
  EXPECT_EQ(ParseLzma2Properties(bad + 1, 2, &dict), Status::Unsupported);
}

// Streams written by hand: stored chunks, resets, and the rules a chunk
// sequence must keep.
TEST(Lzma2Decoder, ChunkSequences) {
  const Bytes hello = StoredChunk(0x01, "hello");
  // Control 0x01 is a stored chunk with a dictionary reset, 0x02 one without. From 0x80 up it is
  // an LZMA chunk: 0xA0 resets the state, 0xC0 also brings a properties byte, 0xE0 also resets the
  // dictionary. Both LZMA sizes are stored less one, so E0 00 00 00 04 means 1 byte out of 5
  // packed. Properties byte 13 is lc 4, lp 1. In the last case the sixth packed byte is there in
  // the input but belongs to no chunk, so the result is Damaged, not Truncated.
  const struct {
    const char* Name;
    Bytes Stream;
    uint64_t UnpackSize;
    Status Outcome;
    std::string Output;
  } cases[] = {
      {"stored, dictionary reset", hello, 5, Status::Ok, "hello"},
      {"end byte never read", Concat({hello, {0x03}}), 5, Status::Ok, "hello"},
      {"stored chunks in a row", Concat({hello, StoredChunk(0x02, " world")}), 11,
       Status::Ok, "hello world"},
      {"second dictionary reset", Concat({hello, StoredChunk(0x01, "!")}), 6, Status::Ok,
       "hello!"},
      {"empty output reads nothing", {}, 0, Status::Ok, ""},
      {"no input", {}, 5, Status::Truncated, ""},
      {"end byte too early", Concat({hello, {0x00}}), 6, Status::Damaged, ""},
      {"first chunk keeps the dictionary", StoredChunk(0x02, "hello"), 5,
       Status::Damaged, ""},
      {"invalid control byte", Concat({hello, {0x03, 0, 0, 0}}), 6, Status::Damaged,
       ""},
      {"LZMA chunk without a dictionary reset first", {0xC0, 0, 0, 0, 4, 0x5D, 0, 0, 0, 0, 0}, 1,
       Status::Damaged, ""},
      {"LZMA chunk without properties", Concat({hello, {0xA0, 0, 0, 0, 4, 0, 0, 0, 0, 0}}), 6,
       Status::Damaged, ""},
      {"LZMA chunk without a state reset", Concat({hello, {0x80, 0, 0, 0, 4, 0, 0, 0, 0, 0}}), 6,
       Status::Damaged, ""},
      {"lc + lp above 4", {0xE0, 0, 0, 0, 4, 13, 0, 0, 0, 0, 0}, 1, Status::Damaged, ""},
      {"properties byte out of range", {0xE0, 0, 0, 0, 4, 225, 0, 0, 0, 0, 0}, 1,
       Status::Damaged, ""},
      {"stored chunk past the unpack size", hello, 4, Status::Damaged, ""},
      {"stored chunk cut short", Bytes(hello.begin(), hello.end() - 2), 5,
       Status::Truncated, ""},
      {"header cut short", {0x01, 0}, 1, Status::Truncated, ""},
      {"LZMA chunk cut short", {0xE0, 0, 0, 0, 4, 0x5D, 0, 0}, 1, Status::Truncated, ""},
      {"LZMA chunk's range coder must start with 0", {0xE0, 0, 0, 0, 4, 0x5D, 1, 0, 0, 0, 0}, 1,
       Status::Damaged, ""},
      {"LZMA chunk past its packed size", {0xE0, 0, 0x20, 0, 4, 0x5D, 0, 0, 0, 0, 0, 0, 0}, 33,
       Status::Damaged, ""},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t{0}, size_t{1}}) {
      // At most 3 bytes per call, so even "hello" takes more than one Decode and chunks are left
      // and resumed midway.
      const Lzma2Result r = DecodeLzma2(c.Stream, 1 << 16, c.UnpackSize, chunk, 3);
      EXPECT_EQ(r.Outcome, c.Outcome) << c.Name << ", pieces of " << chunk;
      if (c.Outcome == Status::Ok)
        EXPECT_EQ(std::string(r.Output.begin(), r.Output.end()), c.Output) << c.Name;
    }
  }
}

TEST(Lzma2Decoder, FailuresAreFinal) {
  // Control 0x02 as the first chunk keeps a dictionary that does not exist yet, so the first call
  // fails and the second must repeat that status.
  const Bytes stream = StoredChunk(0x02, "abc");
  Lzma2Decoder decoder;
  ASSERT_EQ(decoder.Init(4096, 3), Status::Ok);
  MemoryByteSource source(stream.data(), stream.size());
  const uint8_t* out;
  size_t produced;
  EXPECT_EQ(decoder.Decode(source, 10, &out, &produced), Status::Damaged);
  EXPECT_EQ(decoder.Decode(source, 10, &out, &produced), Status::Damaged);

  // The same decoder is used again: Init has to clear the failure above. Four bytes cover the
  // header and one letter, so the input fails inside the chunk.
  const Bytes good = StoredChunk(0x01, "abcdef");
  FailingByteSource failing(good, 4, 2);
  ASSERT_EQ(decoder.Init(4096, 6), Status::Ok);
  // Finished is not checked here, so the loop relies on the source failing before all six bytes
  // are out.
  Status status = Status::Ok;
  while (status == Status::Ok) status = decoder.Decode(failing, 10, &out, &produced);
  EXPECT_EQ(status, Status::InputFailed);
}

TEST(Lzma2Decoder, HugeDeclaredSizesCostNothingUpFront) {
  // A 4 GiB dictionary and a terabyte of output, from a few bytes.
  const Bytes stream = StoredChunk(0x01, "tiny");
  const Lzma2Result r = DecodeLzma2(stream, 0xFFFFFFFFu, uint64_t{1} << 40);
  // The four bytes decoded before the input ran out are still delivered.
  EXPECT_EQ(r.Outcome, Status::Truncated);
  EXPECT_EQ(r.Output.size(), 4u);
}

#ifdef UNPACK7Z_HAVE_LIBLZMA
// A raw stream does not carry its dictionary size, so callers must give the decoder the same one.
Bytes LiblzmaLzma2(const Bytes& data, uint32_t preset, uint32_t dictionarySize) {
  lzma_options_lzma options;
  EXPECT_FALSE(lzma_lzma_preset(&options, preset));
  // Must come after the preset call, which fills in the whole structure, dict_size included.
  options.dict_size = dictionarySize;
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  return LiblzmaRawEncode(data, filters);
}

// liblzma's LZMA2: LZMA chunks with and without resets, stored chunks for
// the incompressible parts; fed whole, in 1-byte and odd pieces, and asked
// for output in small and large pieces.
TEST(Lzma2Decoder, MatchesLiblzmaStreams) {
  const Bytes text = SampleText(400000);
  const Bytes mixed = Concat({SampleX86(100000), RandomBytes(150000, 7), SampleText(100000),
                              RandomBytes(70000, 8)});
  const struct {
    const char* Name;
    const Bytes* Data;
    uint32_t Preset;
    uint32_t Dictionary;
  } settings[] = {{"text, preset 6", &text, 6, 1 << 20},
                  {"text, preset 0, 64 KiB", &text, 0, 1 << 16},
                  {"text, extreme", &text, 9 | LZMA_PRESET_EXTREME, 1 << 22},
                  {"mixed with stored chunks", &mixed, 6, 1 << 20},
                  {"mixed, 4 KiB dictionary", &mixed, 1, 4096}};
  for (const auto& s : settings) {
    const Bytes stream = LiblzmaLzma2(*s.Data, s.Preset, s.Dictionary);
    ASSERT_FALSE(stream.empty());
    const struct {
      size_t Chunk, MaxOut;
    } pieces[] = {{0, size_t{1} << 20}, {4093, 777}, {1, 100000}, {1, 1}};
    for (const auto& p : pieces) {
      // Both inputs are over 200000 bytes, so the 1/1 feed runs for the preset 0 setting alone.
      if (p.MaxOut == 1 && s.Data->size() > 200000 && s.Preset != 0) continue;  // slow, no news
      const Lzma2Result r = DecodeLzma2(stream, s.Dictionary, s.Data->size(), p.Chunk, p.MaxOut);
      EXPECT_EQ(r.Outcome, Status::Ok) << s.Name << " " << p.Chunk << "/" << p.MaxOut;
      EXPECT_TRUE(r.Output == *s.Data) << s.Name << " " << p.Chunk << "/" << p.MaxOut;
    }
  }
}

// Every cut of a stream is Truncated (the decoder never reads the end
// byte, so the loop stops short of it), and every damaged byte ends in Ok,
// Damaged or Truncated, never outside the buffers.
TEST(Lzma2Decoder, DamagedStreamsNeverCrash) {
  const Bytes data = Concat({SampleText(3000), RandomBytes(500, 3), SampleText(2000)});
  const Bytes stream = LiblzmaLzma2(data, 6, 1 << 16);
  // The longest cut is size - 2, which lacks the last packed byte as well as the end byte.
  for (size_t cut = 0; cut + 1 < stream.size(); ++cut) {
    const Bytes shorter(stream.begin(), stream.begin() + cut);
    EXPECT_EQ(DecodeLzma2(shorter, 1 << 16, data.size()).Outcome, Status::Truncated) << cut;
  }
  for (size_t i = 0; i < stream.size(); i += 3) {
    Bytes damaged = stream;
    // XOR with a nonzero value changes the byte for certain. Ok remains a possible outcome, since
    // LZMA2 has no checksum: a changed byte inside a stored chunk's data just comes out different.
    damaged[i] ^= 0x5A;
    const Lzma2Result r = DecodeLzma2(damaged, 1 << 16, data.size(), 5, 100);
    EXPECT_TRUE(r.Outcome == Status::Ok || r.Outcome == Status::Damaged ||
                r.Outcome == Status::Truncated)
        << i << ": " << static_cast<int>(r.Outcome);
    // Holds for failed streams too: damaged chunk sizes must not push the output past the declared
    // size.
    EXPECT_LE(r.Output.size(), data.size());
  }
}
#endif

}  // namespace
}  // namespace unpack7z::codec_test
