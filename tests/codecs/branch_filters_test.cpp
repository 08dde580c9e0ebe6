#include <gtest/gtest.h>

#include <random>

#include "codec_samples.h"
#include "codecs/branch_filters.h"
#include "codecs/delta_filter.h"
#include "codecs/lzma2_decoder.h"

#ifdef UNPACK7Z_HAVE_LIBLZMA
#include <lzma.h>
#endif

namespace unpack7z::codec_test {
namespace {

using BranchDecode = size_t (*)(uint32_t, uint8_t*, size_t);

// The helpers below serve the comparisons with liblzma, where it is available.
[[maybe_unused]] Bytes Concat3(const Bytes& a, const Bytes& b, const Bytes& c) {
  Bytes all(a);
  all.insert(all.end(), b.begin(), b.end());
  all.insert(all.end(), c.begin(), c.end());
  return all;
}

// Random words crowded with the call and address patterns of every
// processor, so that each converter finds plenty to convert.
Bytes InstructionSoup(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out;
  auto put32 = [&](uint32_t v, bool bigEndian) {
    for (int i = 0; i < 4; ++i)
      out.push_back(static_cast<uint8_t>(bigEndian ? v >> (24 - 8 * i) : v >> (8 * i)));
  };
  while (out.size() < size) {
    const uint32_t w = rng();
    switch (rng() % 10) {
      case 0: put32(0xEB000000u | (w & 0xFFFFFF), false); break;                  // ARM BL
      case 1: put32(0xF800F000u | (w & 0x07FF07FF), false); break;                // Thumb BL
      case 2: put32(0x94000000u | (w & 0x3FFFFFF), false); break;                 // ARM64 BL
      case 3: put32(0x90000000u | (w & 0x6000001F) | ((w & 0x7FF) << 5), false); break;  // ADRP
      case 4: put32(0x48000001u | (w & 0x03FFFFFC), true); break;                 // PowerPC bl
      case 5: put32((w & 1 ? 0x40000000u : 0x7FC00000u) | (w >> 10), true); break;  // SPARC call
      case 6: {  // an IA-64 bundle, template 0x10, a br.call in slot 2
        while (out.size() % 16 != 0) out.push_back(0);
        uint8_t bundle[16];
        for (uint8_t& b : bundle) b = static_cast<uint8_t>(rng());
        bundle[0] = static_cast<uint8_t>((bundle[0] & 0xE0) | 0x10);
        // Slot 2 is bits 87..127: opcode (bits 37..40 of the slot) 5, btype 0.
        bundle[12] = static_cast<uint8_t>(bundle[12] & ~0x07);  // slot bits 9..11: bits 96..98
        bundle[15] = static_cast<uint8_t>((bundle[15] & 0x0F) | 0x50);  // bits 124..127
        out.insert(out.end(), bundle, bundle + 16);
        break;
      }
      default: put32(w, false); break;
    }
  }
  out.resize(size);
  return out;
}

// Runs a converter over `data` in pieces of `piece`, carrying the bytes that
// are not final into the next call, as the pipeline stage does.
[[maybe_unused]] Bytes ConvertInPieces(BranchDecode decode, uint32_t start, const Bytes& data, size_t piece) {
  Bytes out, held;
  uint32_t position = start;
  for (size_t offset = 0; offset < data.size(); offset += piece) {
    Bytes buffer(held);
    buffer.insert(buffer.end(), data.begin() + offset,
                  data.begin() + offset + std::min(piece, data.size() - offset));
    const size_t ready = decode(position, buffer.data(), buffer.size());
    EXPECT_LE(ready, buffer.size());
    out.insert(out.end(), buffer.begin(), buffer.begin() + ready);
    held.assign(buffer.begin() + ready, buffer.end());
    position += static_cast<uint32_t>(ready);
  }
  out.insert(out.end(), held.begin(), held.end());
  return out;
}

TEST(DeltaFilter, DistanceProperty) {
  const uint8_t bytes[] = {0, 3, 255};
  EXPECT_EQ(ParseDeltaDistance(bytes, 1), 1u);
  EXPECT_EQ(ParseDeltaDistance(bytes + 1, 1), 4u);
  EXPECT_EQ(ParseDeltaDistance(bytes + 2, 1), 256u);
  EXPECT_EQ(ParseDeltaDistance(bytes, 0), 0u);
  EXPECT_EQ(ParseDeltaDistance(bytes, 2), 0u);
}

#ifdef UNPACK7Z_HAVE_LIBLZMA
Bytes LiblzmaFilterThenLzma2(const Bytes& data, lzma_vli filter, void* options) {
  lzma_options_lzma lzma;
  EXPECT_FALSE(lzma_lzma_preset(&lzma, 1));
  const lzma_filter filters[] = {
      {filter, options}, {LZMA_FILTER_LZMA2, &lzma}, {LZMA_VLI_UNKNOWN, nullptr}};
  return LiblzmaRawEncode(data, filters);
}

Bytes UnLzma2(const Bytes& stream, size_t size) {
  Lzma2Decoder decoder;
  MemoryByteSource source(stream.data(), stream.size());
  Bytes out;
  EXPECT_EQ(decoder.Init(1 << 20, size), Status::Ok);
  while (!decoder.Finished()) {
    const uint8_t* piece;
    size_t produced;
    if (decoder.Decode(source, size_t{1} << 20, &piece, &produced) != Status::Ok) {
      ADD_FAILURE() << "LZMA2 stream did not decode";
      break;
    }
    out.insert(out.end(), piece, piece + produced);
  }
  return out;
}

// liblzma's encoders for the filters it has (all but RISC-V before 5.6),
// over instruction soup, at start offsets 0 and one that is not a multiple
// of any instruction size; decoded whole and in 1-byte, odd and large pieces.
TEST(BranchFilters, UndoLiblzmaEncoders) {
  const Bytes data = InstructionSoup(200000, 11);
  const struct {
    const char* Name;
    lzma_vli Filter;
    BranchDecode Decode;
  } filters[] = {
      {"ARM", LZMA_FILTER_ARM, ArmDecode},         {"ARMT", LZMA_FILTER_ARMTHUMB, ArmThumbDecode},
      {"ARM64", LZMA_FILTER_ARM64, Arm64Decode},   {"PPC", LZMA_FILTER_POWERPC, PowerPcDecode},
      {"SPARC", LZMA_FILTER_SPARC, SparcDecode},   {"IA64", LZMA_FILTER_IA64, Ia64Decode},
#ifdef LZMA_FILTER_RISCV
      {"RISCV", LZMA_FILTER_RISCV, RiscVDecode},
#endif
  };
  for (const auto& f : filters) {
    for (uint32_t start : {0u, 0x12340u}) {
      lzma_options_bcj options{start};
      const Bytes converted = UnLzma2(LiblzmaFilterThenLzma2(data, f.Filter, &options), data.size());
      ASSERT_EQ(converted.size(), data.size()) << f.Name;
      EXPECT_NE(converted, data) << f.Name << ": nothing was converted";
      for (size_t piece : {size_t{1}, size_t{7}, size_t{4093}, data.size()}) {
        EXPECT_TRUE(ConvertInPieces(f.Decode, start, converted, piece) == data)
            << f.Name << " from " << start << " in pieces of " << piece;
      }
    }
  }
}

TEST(DeltaFilter, UndoesLiblzmaEncoder) {
  const Bytes data = Concat3(SampleText(50000), RandomBytes(3000, 5), SampleX86(20000));
  for (uint32_t distance : {1u, 2u, 4u, 7u, 256u}) {
    lzma_options_delta options{};
    options.type = LZMA_DELTA_TYPE_BYTE;
    options.dist = distance;
    const Bytes converted =
        UnLzma2(LiblzmaFilterThenLzma2(data, LZMA_FILTER_DELTA, &options), data.size());
    ASSERT_EQ(converted.size(), data.size());
    for (size_t piece : {size_t{1}, size_t{333}, data.size()}) {
      Bytes out;
      DeltaState state;
      for (size_t offset = 0; offset < converted.size(); offset += piece) {
        Bytes buffer(converted.begin() + offset,
                     converted.begin() + offset + std::min(piece, converted.size() - offset));
        DeltaDecode(state, distance, buffer.data(), buffer.size());
        out.insert(out.end(), buffer.begin(), buffer.end());
      }
      EXPECT_TRUE(out == data) << "distance " << distance << ", pieces of " << piece;
    }
  }
}
#endif

// The converters never touch bytes outside the buffer, whatever its size
// (ASan checks; exactly sized buffers), and hold back only a partial
// instruction.
TEST(BranchFilters, ShortBuffersAndHeldBackTails) {
  const struct {
    BranchDecode Decode;
    size_t Longest;  // bytes one step examines
  } filters[] = {{ArmDecode, 4},   {ArmThumbDecode, 4}, {Arm64Decode, 4}, {PowerPcDecode, 4},
                 {SparcDecode, 4}, {Ia64Decode, 16},    {RiscVDecode, 8}};
  const Bytes soup = InstructionSoup(64, 3);
  for (const auto& f : filters) {
    for (size_t size = 0; size <= soup.size(); ++size) {
      Bytes buffer(soup.begin(), soup.begin() + size);
      const size_t ready = f.Decode(0, buffer.data(), buffer.size());
      EXPECT_LE(ready, size);
      EXPECT_LT(size - ready, f.Longest);
    }
  }
}

}  // namespace
}  // namespace unpack7z::codec_test
