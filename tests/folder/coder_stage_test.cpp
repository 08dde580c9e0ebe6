// The converter stages, built through the method table: however their input
// is divided, from any start position, they give what one call of their
// converter over the whole stream gives, and exactly the unpack size.
#include <gtest/gtest.h>

#include <functional>

#include "filters/bcj_x86.h"
#include "filters/branch_filters.h"
#include "filters/delta_filter.h"
#include "codecs/codec_samples.h"
#include "folder/folder.h"
#include "support/stage_runner.h"
#include "support/status_printing.h"

namespace unpack7z {
namespace {

using codec_test::Bytes;

struct ConverterMethod {
  const char* Name;
  MethodId Method;
  // The converter over the whole stream in one call; the bytes it leaves
  // unconverted at the end stay as they are, as at the end of a stream.
  std::function<void(uint32_t start, Bytes& data)> ConvertWhole;
  bool TakesStart = true;
};

template <size_t (*Decode)(uint32_t, uint8_t*, size_t)>
void ConvertWholeBranch(uint32_t start, Bytes& data) {
  Decode(start, data.data(), data.size());
}

constexpr unsigned kDeltaDistance = 4;

const ConverterMethod kConverters[] = {
    {"BCJ", kMethodBcjX86,
     [](uint32_t start, Bytes& data) {
       BcjX86State state;
       BcjX86Decode(state, start, data.data(), data.size());
     }},
    {"ARM", kMethodArm, ConvertWholeBranch<ArmDecode>},
    {"ARMT", kMethodArmThumb, ConvertWholeBranch<ArmThumbDecode>},
    {"ARM64", kMethodArm64, ConvertWholeBranch<Arm64Decode>},
    {"PPC", kMethodPowerPc, ConvertWholeBranch<PowerPcDecode>},
    {"SPARC", kMethodSparc, ConvertWholeBranch<SparcDecode>},
    {"IA64", kMethodIa64, ConvertWholeBranch<Ia64Decode>},
    {"RISCV", kMethodRiscV, ConvertWholeBranch<RiscVDecode>},
    {"Delta", kMethodDelta,
     [](uint32_t, Bytes& data) {
       DeltaState state;
       DeltaDecode(state, kDeltaDistance, data.data(), data.size());
     },
     false},
};

std::vector<uint8_t> Properties(const ConverterMethod& converter, uint32_t start) {
  if (!converter.TakesStart) return {static_cast<uint8_t>(kDeltaDistance - 1)};
  if (start == 0) return {};
  return {static_cast<uint8_t>(start), static_cast<uint8_t>(start >> 8),
          static_cast<uint8_t>(start >> 16), static_cast<uint8_t>(start >> 24)};
}

// Patterns of every processor and x86 code; an odd size, so the stream ends
// inside an instruction for every converter.
Bytes Stream() {
  Bytes data = codec_test::InstructionSoup(40'000, 17);
  const Bytes x86 = codec_test::SampleX86(30'001);
  data.insert(data.end(), x86.begin(), x86.end());
  return data;
}

TEST(ConverterStage, AnyPiecesAnyStartGiveTheWholeCallsBytes) {
  const Bytes input = Stream();
  for (const ConverterMethod& converter : kConverters) {
    // 0xFFFFFFF0: positions wrap past 2^32 sixteen bytes in.
    for (uint32_t start : {0u, 0xFFFFFFF0u}) {
      if (!converter.TakesStart && start != 0) continue;
      Bytes expected = input;
      converter.ConvertWhole(start, expected);
      ASSERT_NE(expected, input) << converter.Name << ": nothing to convert";
      for (size_t piece : {size_t{1}, size_t{7}, size_t{4093}, size_t{0}}) {
        SCOPED_TRACE(testing::Message() << converter.Name << " from " << start << " in pieces of "
                                        << piece);
        const test::StageRun run = test::RunCoderStage(
            converter.Method, Properties(converter, start), input, piece, input.size());
        EXPECT_EQ(run.Outcome, Status::Ok);
        EXPECT_TRUE(run.Output == expected);

        // An input longer than the unpack size: exactly the unpack size,
        // converted as the whole stream has it.
        const size_t shorter = input.size() - 999;
        const test::StageRun cut = test::RunCoderStage(
            converter.Method, Properties(converter, start), input, piece, shorter);
        EXPECT_EQ(cut.Outcome, Status::Ok);
        EXPECT_TRUE(cut.Output == Bytes(expected.begin(), expected.begin() + shorter));
      }
    }
  }
}

// An input that ends before the unpack size does: every byte it had comes
// out, converted, and the stage says it was cut short.
TEST(ConverterStage, InputShorterThanTheUnpackSizeIsTruncated) {
  const Bytes input = Stream();
  for (const ConverterMethod& converter : kConverters) {
    SCOPED_TRACE(converter.Name);
    Bytes expected = input;
    converter.ConvertWhole(0, expected);
    for (size_t piece : {size_t{7}, size_t{0}}) {
      const test::StageRun run = test::RunCoderStage(converter.Method, Properties(converter, 0),
                                                     input, piece, input.size() + 10);
      EXPECT_EQ(run.Outcome, Status::Truncated);
      EXPECT_TRUE(run.Output == expected);
    }
  }
}

TEST(ConverterStage, RefusedProperties) {
  for (const ConverterMethod& converter : kConverters) {
    SCOPED_TRACE(converter.Name);
    const std::vector<uint8_t> bad = converter.TakesStart ? std::vector<uint8_t>{1, 2, 3}
                                                          : std::vector<uint8_t>{};
    EXPECT_EQ(test::RunCoderStage(converter.Method, bad, {}, 0, 0).Outcome, Status::Unsupported);
  }
}

}  // namespace
}  // namespace unpack7z
