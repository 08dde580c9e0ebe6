#include <gtest/gtest.h>

#include <random>

#include "codec_samples.h"
#include "filters/branch_filters.h"
#include "filters/delta_filter.h"
#include "lzma/lzma2_decoder.h"
#include "folder/folder.h"
#include "support/stage_runner.h"
#include "support/status_printing.h"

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

// Runs the method table's stage for a branch converter over `data` in
// pieces of `piece`, the start position as its property.
[[maybe_unused]] Bytes ConvertInPieces(MethodId method, uint32_t start, const Bytes& data,
                                       size_t piece) {
  const Bytes property = {static_cast<uint8_t>(start), static_cast<uint8_t>(start >> 8),
                          static_cast<uint8_t>(start >> 16), static_cast<uint8_t>(start >> 24)};
  const test::StageRun run = test::RunCoderStage(method, property, data, piece, data.size());
  EXPECT_EQ(run.Outcome, Status::Ok);
  return run.Output;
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
    MethodId Method;
  } filters[] = {
      {"ARM", LZMA_FILTER_ARM, kMethodArm},         {"ARMT", LZMA_FILTER_ARMTHUMB, kMethodArmThumb},
      {"ARM64", LZMA_FILTER_ARM64, kMethodArm64},   {"PPC", LZMA_FILTER_POWERPC, kMethodPowerPc},
      {"SPARC", LZMA_FILTER_SPARC, kMethodSparc},   {"IA64", LZMA_FILTER_IA64, kMethodIa64},
#ifdef LZMA_FILTER_RISCV
      {"RISCV", LZMA_FILTER_RISCV, kMethodRiscV},
#endif
  };
  for (const auto& f : filters) {
    // The last start makes positions wrap past 2^32 at once.
    for (uint32_t start : {0u, 0x12340u, 0xFFFFFFF0u}) {
      lzma_options_bcj options{start};
      const Bytes converted = UnLzma2(LiblzmaFilterThenLzma2(data, f.Filter, &options), data.size());
      ASSERT_EQ(converted.size(), data.size()) << f.Name;
      EXPECT_NE(converted, data) << f.Name << ": nothing was converted";
      for (size_t piece : {size_t{1}, size_t{7}, size_t{4093}, data.size()}) {
        EXPECT_TRUE(ConvertInPieces(f.Method, start, converted, piece) == data)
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
      const test::StageRun run = test::RunCoderStage(
          kMethodDelta, {static_cast<uint8_t>(distance - 1)}, converted, piece, converted.size());
      EXPECT_EQ(run.Outcome, Status::Ok);
      EXPECT_TRUE(run.Output == data) << "distance " << distance << ", pieces of " << piece;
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
