#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "codec_samples.h"
#include "bzip2/bzip2_decoder.h"
#include "support/fixtures.h"

namespace unpack7z::codec_test {
namespace {

struct Bzip2Result {
  Status Outcome;
  Bytes Output;
};

Bzip2Result DecodeBzip2(IByteSource& source, size_t maxOut = size_t{1} << 20) {
  Bzip2Decoder decoder;
  Bzip2Result result{decoder.Init(), {}};
  while (result.Outcome == Status::Ok && !decoder.Finished()) {
    const uint8_t* out;
    size_t produced;
    result.Outcome = decoder.Decode(source, maxOut, &out, &produced);
    // On failure out and produced are not looked at. Output from earlier calls stays in the
    // result.
    if (result.Outcome != Status::Ok) break;
    EXPECT_LE(produced, maxOut);
    // Ok without any output is accepted only at the end of the data. Leaving here also keeps a
    // stalled decoder from looping forever.
    if (produced == 0) {
      EXPECT_TRUE(decoder.Finished());
      break;
    }
    result.Output.insert(result.Output.end(), out, out + produced);
  }
  return result;
}

Bzip2Result DecodeBzip2(const Bytes& stream, size_t chunk = 0, size_t maxOut = size_t{1} << 20) {
  MemoryByteSource source(stream.data(), stream.size(), chunk);
  return DecodeBzip2(source, maxOut);
}

// The CRC bit by bit, as a check on the decoder's tables.
uint32_t BitwiseCrc(const Bytes& data) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : data) {
    // bzip2 feeds its CRC from the highest bit down, so the byte enters at the top of the register
    // and the shifts go left.
    crc ^= uint32_t{b} << 24;
    for (int k = 0; k < 8; ++k) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return ~crc;
}

// --- a small writer of bzip2 streams, with knobs to break them ---------------

class BitWriter {
 public:
  // Appends the low `bits` bits of value, highest first: Put(5, 3) adds 1, 0, 1. A count of 0 adds
  // nothing, and the count may be at most 64.
  void Put(uint64_t value, unsigned bits) {
    for (unsigned i = bits; i-- > 0;) {
      acc_ = static_cast<uint8_t>(acc_ << 1 | ((value >> i) & 1));
      if (++n_ == 8) {
        out_.push_back(acc_);
        n_ = 0;
      }
    }
  }
  Bytes Finish() {
    // Zero bits fill the last byte: with 3 bits pending, 5 more are added. A stream that ends on a
    // byte boundary gets no padding.
    if (n_ != 0) Put(0, 8 - n_);
    return out_;
  }

 private:
  Bytes out_;
  // Not cleared after a byte is stored, since the next eight shifts push the old bits out.
  uint8_t acc_ = 0;
  unsigned n_ = 0;
};

// The defaults describe a valid block. Each knob changes what is written without adjusting the
// other fields to match.
struct BlockPlan {
  std::string Data;  // the block's bytes before the first run coding is undone
  uint32_t CrcFlip = 0;
  int Origin = -1;  // when >= 0, stored instead of the right one
  unsigned NumTables = 2;
  uint32_t NumSelectors = 0;  // 0: as many as the symbols need
  // An index equal to NumTables or above names no table. With the default of 0 the front table is
  // used throughout.
  unsigned SelectorIndex = 0;  // MTF index every selector is written with
  unsigned FirstLength = 0;    // 0: the length of the flat code
  bool Randomised = false;
  // These bytes enter neither Data nor the CRC. They serve to push a block past the size its level
  // allows.
  uint32_t ExtraRun = 0;  // copies of the front byte added before the end
};

// What the first run coding of `data` stands for.
Bytes ExpandRuns(const Bytes& data) {
  Bytes out;
  unsigned run = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    // After four equal bytes the next one is a count of further copies, and it may be 0. "aaaa",
    // 3, "b" becomes seven a's and a b.
    if (run == 4) {
      out.insert(out.end(), data[i], out.back());
      run = 0;
      continue;
    }
    // A byte after a count starts a new run even if it equals the one before. The test for 0 also
    // keeps back() from being called on an empty vector.
    run = (run != 0 && data[i] == out.back()) ? run + 1 : 1;
    out.push_back(data[i]);
  }
  return out;
}

// Writes a run length in digits worth 1 and 2, lowest place first, as symbols 0 and 1. For 5, the
// odd value gives symbol 0 and leaves 2, which gives symbol 1 and leaves 0: 1 * 1 + 2 * 2 = 5. A
// run of 0 writes nothing.
void WriteRun(std::vector<unsigned>& symbols, uint32_t run) {
  while (run > 0) {
    if (run & 1) {
      symbols.push_back(0);
      run = (run - 1) / 2;
    } else {
      symbols.push_back(1);
      run = (run - 2) / 2;
    }
  }
}

uint32_t WriteBlock(BitWriter& w, const BlockPlan& plan) {
  const Bytes data(plan.Data.begin(), plan.Data.end());
  const size_t n = data.size();
  std::vector<size_t> rows(n);
  std::iota(rows.begin(), rows.end(), 0);
  // Sorts the start offsets of all rotations of the block. Periodic data has equal rotations, for
  // which the comparison must return false to remain a valid ordering.
  std::sort(rows.begin(), rows.end(), [&](size_t a, size_t b) {
    for (size_t k = 0; k < n; ++k) {
      const uint8_t x = data[(a + k) % n], y = data[(b + k) % n];
      if (x != y) return x < y;
    }
    return false;
  });
  Bytes last(n);
  uint32_t origin = 0;
  for (size_t i = 0; i < n; ++i) {
    // The last byte of a rotation is the one before its start; adding n first keeps offset 0 from
    // going below zero. For "xyz" the sorted rows are 0, 1, 2, so the column is "zxy" and the
    // origin is 0.
    last[i] = data[(rows[i] + n - 1) % n];
    if (rows[i] == 0) origin = static_cast<uint32_t>(i);
  }
  bool used[256] = {};
  for (uint8_t b : data) used[b] = true;
  // The list starts with the used bytes in ascending order, because that is all a decoder can
  // rebuild from the bitmaps written below.
  std::vector<uint8_t> front;
  for (int b = 0; b < 256; ++b)
    if (used[b]) front.push_back(static_cast<uint8_t>(b));
  const unsigned numUsed = static_cast<unsigned>(front.size());
  std::vector<unsigned> symbols;
  uint32_t zeros = 0;
  for (uint8_t b : last) {
    const size_t pos = std::find(front.begin(), front.end(), b) - front.begin();
    if (pos == 0) {
      ++zeros;
      continue;
    }
    WriteRun(symbols, zeros);
    zeros = 0;
    // Symbols 0 and 1 belong to runs, so position 1 becomes symbol 2. The column "zxy" has
    // positions 2, 1, 2 and gives 3, 2, 3, followed by the end symbol 4.
    symbols.push_back(static_cast<unsigned>(pos) + 1);
    front.erase(front.begin() + static_cast<std::ptrdiff_t>(pos));
    front.insert(front.begin(), b);
  }
  // The extra run is joined to the pending one, since run symbols in a row are read as a single
  // number.
  WriteRun(symbols, zeros + plan.ExtraRun);
  symbols.push_back(numUsed + 1);

  const uint32_t crc = BitwiseCrc(ExpandRuns(data)) ^ plan.CrcFlip;
  w.Put(kBzip2BlockMagic, 48);
  w.Put(crc, 32);
  w.Put(plan.Randomised ? 1 : 0, 1);
  w.Put(plan.Origin >= 0 ? static_cast<uint32_t>(plan.Origin) : origin, 24);
  // Byte values are marked in two levels, highest bit first, and only groups in use get a map of
  // their own. For 'q', 0x71, the group word is 0x0100 and the map of group 7 is 0x4000.
  uint32_t groups = 0;
  for (int g = 0; g < 16; ++g)
    for (int b = 0; b < 16; ++b)
      if (used[g * 16 + b]) groups |= 0x8000u >> g;
  w.Put(groups, 16);
  for (int g = 0; g < 16; ++g) {
    if (!(groups & (0x8000u >> g))) continue;
    uint32_t bitsOf = 0;
    for (int b = 0; b < 16; ++b)
      if (used[g * 16 + b]) bitsOf |= 0x8000u >> b;
    w.Put(bitsOf, 16);
  }
  // Two run symbols, positions 1 to numUsed - 1 and the end symbol add up to numUsed + 2. A block
  // of just "q" has 3 symbols and needs 2-bit codes.
  const unsigned alphabet = numUsed + 2;
  unsigned length = 1;
  while ((1u << length) < alphabet) ++length;
  // One selector covers 50 symbols, rounded up. The case with too few selectors relies on its text
  // needing more than one, so shortening that text could make it decode.
  const uint32_t numSelectors =
      plan.NumSelectors ? plan.NumSelectors : static_cast<uint32_t>((symbols.size() + 49) / 50);
  w.Put(plan.NumTables, 3);
  w.Put(numSelectors, 15);
  for (uint32_t i = 0; i < numSelectors; ++i) {
    // The index is written as that many 1 bits and a closing 0.
    for (unsigned k = 0; k < plan.SelectorIndex; ++k) w.Put(1, 1);
    w.Put(0, 1);
  }
  for (unsigned t = 0; t < plan.NumTables; ++t) {
    // Every symbol the same length: a flat code, symbol s is code s.
    w.Put(plan.FirstLength ? plan.FirstLength : length, 5);
    // A single 0 bit keeps the current length for this symbol, so the starting length holds for
    // the whole table.
    for (unsigned s = 0; s < alphabet; ++s) w.Put(0, 1);
  }
  for (unsigned s : symbols) w.Put(s, length);
  // Returns the CRC as stored, flip included, so the stream CRC still agrees with the block and
  // only the block's own check can fail.
  return crc;
}

Bytes MakeStream(unsigned level, const std::vector<BlockPlan>& blocks, uint32_t streamCrcFlip = 0) {
  BitWriter w;
  // The constant spells "BZh0", so adding the level gives the digits '1' to '9'.
  w.Put(0x425A6830 + level, 32);
  uint32_t combined = 0;
  // The combined value depends on the order of the blocks. Without blocks it stays 0.
  for (const BlockPlan& block : blocks) combined = Bzip2CombineCrc(combined, WriteBlock(w, block));
  w.Put(kBzip2EndMagic, 48);
  w.Put(combined ^ streamCrcFlip, 32);
  return w.Finish();
}

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(Bzip2Decoder, CrcMatchesBitwise) {
  const Bytes data = RandomBytes(1000, 7);
  for (size_t size : {0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 999}) {
    const Bytes part(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(size));
    EXPECT_EQ(~Bzip2CrcUpdate(0xFFFFFFFFu, part.data(), part.size()), BitwiseCrc(part)) << size;
  }
  EXPECT_EQ(BitwiseCrc(ToBytes("123456789")), 0xFC891918u);  // the check value of CRC-32/BZIP2
}

// Streams from the writer above, whole and broken in one place each.
TEST(Bzip2Decoder, CraftedStreams) {
  const std::string text = "the bzip2 decoder reads this; and again: the bzip2 decoder";
  const BlockPlan good{text};
  auto with = [&](auto change) {
    BlockPlan plan = good;
    change(plan);
    return plan;
  };
  const struct {
    const char* Name;
    Bytes Stream;
    Status Outcome;
    std::string Output;
  } cases[] = {
      {"one block", MakeStream(1, {good}), Status::Ok, text},
      {"two blocks", MakeStream(9, {good, BlockPlan{"xyz"}}), Status::Ok, text + "xyz"},
      {"one byte", MakeStream(1, {BlockPlan{"q"}}), Status::Ok, "q"},
      {"no block", MakeStream(5, {}), Status::Ok, ""},
      {"six tables", MakeStream(1, {with([](BlockPlan& b) { b.NumTables = 6; })}), Status::Ok,
       text},
      {"run of four, then a count",
       MakeStream(1, {BlockPlan{std::string("aaaa") + char{3} + "b"}}), Status::Ok, "aaaaaaab"},
      {"more selectors than needed",
       MakeStream(1, {with([](BlockPlan& b) { b.NumSelectors = 30000; })}), Status::Ok, text},
      {"block CRC mismatch", MakeStream(1, {with([](BlockPlan& b) { b.CrcFlip = 1; })}),
       Status::Damaged, ""},
      {"stream CRC mismatch", MakeStream(1, {good}, 0x80000000u), Status::Damaged, ""},
      {"origin pointer at the end",
       MakeStream(1, {with([&](BlockPlan& b) { b.Origin = static_cast<int>(text.size()); })}),
       Status::Damaged, ""},
      {"origin pointer far out", MakeStream(1, {with([](BlockPlan& b) { b.Origin = 0xFFFFFF; })}),
       Status::Damaged, ""},
      {"one table", MakeStream(1, {with([](BlockPlan& b) { b.NumTables = 1; })}),
       Status::Damaged, ""},
      {"seven tables", MakeStream(1, {with([](BlockPlan& b) { b.NumTables = 7; })}),
       Status::Damaged, ""},
      {"selector past the tables",
       MakeStream(1, {with([](BlockPlan& b) { b.SelectorIndex = 2; })}), Status::Damaged, ""},
      {"too few selectors", MakeStream(1, {with([](BlockPlan& b) { b.NumSelectors = 1; })}),
       Status::Damaged, ""},
      {"over-subscribed code", MakeStream(1, {with([](BlockPlan& b) { b.FirstLength = 1; })}),
       Status::Damaged, ""},
      {"code length 31", MakeStream(1, {with([](BlockPlan& b) { b.FirstLength = 0x1F; })}),
       Status::Damaged, ""},
      {"block over 100k at level 1",
       MakeStream(1, {with([](BlockPlan& b) { b.ExtraRun = kBzip2LevelUnit; })}),
       Status::Damaged, ""},
      {"randomised block", MakeStream(1, {with([](BlockPlan& b) { b.Randomised = true; })}),
       Status::Unsupported, ""},
      {"level 0", [] { Bytes s = MakeStream(1, {}); s[3] = '0'; return s; }(), Status::Damaged,
       ""},
      {"not a header", ToBytes("BZx1"), Status::Damaged, ""},
      {"two streams", [&] {
         Bytes s = MakeStream(1, {good});
         const Bytes t = MakeStream(2, {BlockPlan{"tail"}});
         s.insert(s.end(), t.begin(), t.end());
         return s;
       }(), Status::Ok, text + "tail"},
      {"bytes after the stream", [&] {
         // A further "BZ" after a complete stream is not ignored as padding: the bad third byte
         // must be reported as damage.
         Bytes s = MakeStream(1, {good});
         s.push_back('B');
         s.push_back('Z');
         s.push_back('x');
         s.push_back('1');
         return s;
       }(), Status::Damaged, ""},
      {"empty input", Bytes{}, Status::Truncated, ""},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {0, 1, 3}) {
      const Bzip2Result r = DecodeBzip2(c.Stream, chunk);
      EXPECT_EQ(r.Outcome, c.Outcome) << c.Name << ", pieces of " << chunk;
      // Output is compared only for good streams, as a broken one may have delivered data before
      // its error was found.
      if (c.Outcome == Status::Ok)
        EXPECT_EQ(std::string(r.Output.begin(), r.Output.end()), c.Output) << c.Name;
    }
  }
}

// Blocks whose shapes reach the edges of the block's undoing: every origin
// of short blocks (the two walks that undo the transform start at the origin
// and at another row), blocks long enough for the walks to split, runs of four at every place in and across eight-byte
// words and at the block's end (the CRC's search for them), count 0, and
// all 256 byte values (MTF indices up to 255). Each must decode to what it
// stands for, in output pieces of any size; a wrong byte or CRC is Damaged.
TEST(Bzip2Decoder, BlockShapes) {
  std::vector<std::string> blocks;
  for (const std::string base : {"ab", "abc", "abcab", "banana", "mississippi"})
    for (size_t r = 0; r < base.size(); ++r) blocks.push_back(base.substr(r) + base.substr(0, r));
  const std::string letters = "qwertyuiopasdfghjklzxcvbnm";
  for (size_t at = 0; at <= 20; ++at) {
    const std::string before = letters.substr(0, at);
    blocks.push_back(before + "zzzz" + char{3} + "tail");
    blocks.push_back(before + "zzzz");  // four at the very end: no count follows
    blocks.push_back(before + "zzzz" + char{0} + "zzzz" + static_cast<char>(255));
  }
  std::string all;
  const Bytes shuffled = RandomBytes(4096, 11);
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  for (uint8_t b : shuffled) all += static_cast<char>(b);
  blocks.push_back(all);
  // Long enough for the walks to split their rest more than once.
  for (uint64_t seed : {5, 6, 7}) {
    const Bytes text = RandomBytes(20000, seed);
    std::string block;
    for (uint8_t b : text) block += static_cast<char>('a' + b % 7);
    blocks.push_back(block);
  }
  for (const std::string& data : blocks) {
    const Bytes stream = MakeStream(1, {BlockPlan{data}});
    const Bytes expected = ExpandRuns(ToBytes(data));
    // Whole, a byte of input at a time, and in output pieces that end
    // anywhere in and around the runs.
    const struct {
      size_t Chunk;
      size_t MaxOut;
    } ways[] = {{0, size_t{1} << 20}, {1, size_t{1} << 20}, {0, 1}, {0, 3}, {0, 7}};
    for (const auto& way : ways) {
      const Bzip2Result r = DecodeBzip2(stream, way.Chunk, way.MaxOut);
      EXPECT_EQ(r.Outcome, Status::Ok) << data.size() << " bytes: " << data.substr(0, 40);
      EXPECT_TRUE(r.Output == expected) << data.size() << " bytes: " << data.substr(0, 40)
                                         << ", pieces of " << way.MaxOut;
    }
  }
}

TEST(Bzip2Decoder, EveryCutIsTruncated) {
  const Bytes stream = MakeStream(1, {BlockPlan{"cut me anywhere"}, BlockPlan{"and here"}});
  ASSERT_EQ(DecodeBzip2(stream).Outcome, Status::Ok);
  // Even the longest cut loses part of the stream CRC, because the last byte holds at least one of
  // its bits besides any padding.
  for (size_t size = 0; size < stream.size(); ++size) {
    const Bytes cut(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(size));
    EXPECT_EQ(DecodeBzip2(cut, 1).Outcome, Status::Truncated) << size;
  }
}

TEST(Bzip2Decoder, FailingSourceIsInputFailed) {
  const Bytes stream = MakeStream(1, {BlockPlan{"a source that fails"}});
  // The source fails before the header, one byte after the four-byte header, and at the last byte.
  for (size_t good : {size_t{0}, size_t{5}, stream.size() - 1}) {
    FailingByteSource source(stream, good, 2);
    EXPECT_EQ(DecodeBzip2(source).Outcome, Status::InputFailed) << good;
  }
}

// Streams written by Python's bz2 module (made with the fixtures): levels 1
// and 9, several blocks, long runs, concatenated streams; each decoded whole,
// in odd pieces and a byte at a time, with small and large output requests.
TEST(Bzip2Decoder, PythonStreams) {
  const auto dir = FixtureDir();
  if (dir.empty()) GTEST_SKIP() << "no fixtures";
  const char* names[] = {"level1", "level9", "runs", "streams"};
  for (const char* name : names) {
    const auto stream = ReadFileBytes(dir / "bzip2" / (std::string(name) + ".bz2"));
    const auto expected = ReadFileBytes(dir / "bzip2" / (std::string(name) + ".raw"));
    ASSERT_TRUE(stream && expected) << name;
    const struct {
      size_t Chunk;
      size_t MaxOut;
    } ways[] = {{0, size_t{1} << 20}, {4093, 777}, {1, size_t{1} << 16}};
    for (const auto& way : ways) {
      const Bzip2Result r = DecodeBzip2(*stream, way.Chunk, way.MaxOut);
      EXPECT_EQ(r.Outcome, Status::Ok) << name << " " << way.Chunk;
      EXPECT_TRUE(r.Output == *expected) << name << " " << way.Chunk;
    }
    // A flipped bit anywhere in the body is caught (by a CRC at the latest).
    Bytes damaged = *stream;
    damaged[damaged.size() / 2] ^= 0x10;
    // Only success is ruled out, since the status depends on what the flipped bit happens to hit.
    EXPECT_NE(DecodeBzip2(damaged).Outcome, Status::Ok) << name;
  }
}

}  // namespace
}  // namespace unpack7z::codec_test
