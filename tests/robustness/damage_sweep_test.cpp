// Two small archives made by 7zz (LZMA, and BCJ2 over three LZMA streams,
// each with an LZMA-coded header), cut at every byte offset and, separately,
// with every byte inverted in turn. Crashes, hangs and leaks are the
// sanitizers' and CTest's to catch; here the status must tell the truth:
// 1, 2 or 3, or 0 only when the tree is the one 7zz extracts.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>

#include "robustness/robustness_support.h"
#include "support/fixtures.h"
#include "support/host_file.h"

namespace unpack7z {
namespace {

enum class Damage { Cut, Invert };

struct SweepCase {
  const char* Archive;
  Damage Kind;
};

void PrintTo(const SweepCase& sweep, std::ostream* out) {
  *out << sweep.Archive << (sweep.Kind == Damage::Cut ? " cut" : " inverted");
}

std::string CaseName(const ::testing::TestParamInfo<SweepCase>& info) {
  return std::string(info.param.Archive) + (info.param.Kind == Damage::Cut ? "_Cut" : "_Invert");
}

class DamageSweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(DamageSweep, StatusTellsTheTruth) {
  const SweepCase sweep = GetParam();
  const auto fixtures = FixtureDir();
  if (fixtures.empty()) GTEST_SKIP() << "no fixtures";
  const auto archive = fixtures / (std::string(sweep.Archive) + ".7z");
  const auto reference = fixtures / (std::string(sweep.Archive) + ".ref");
  const std::vector<uint8_t> original = test::ReadFileBytes(archive);
  ASSERT_FALSE(original.empty()) << archive << " missing: fixtures made before it was added?";
  // The sweep costs one extraction per byte; a grown fixture would make it slow.
  ASSERT_LT(original.size(), 4096u) << archive;

  const test::DestinationBox box(sweep.Archive);
  std::map<int32_t, size_t> statuses;
  const size_t count = original.size();
  for (size_t i = 0; i < count; ++i) {
    std::vector<uint8_t> damaged = original;
    if (sweep.Kind == Damage::Cut) {
      damaged.resize(i);
    } else {
      damaged[i] = static_cast<uint8_t>(~damaged[i]);
    }
    const int32_t status = test::ExtractBytes(damaged, box.Archive(), box.Destination());
    ++statuses[status];
    SCOPED_TRACE("byte " + std::to_string(i) + " of " + std::to_string(count));
    if (status == Success) {
      ExpectSameTree(box.Destination(), reference, /*compareMtime=*/true);
    } else {
      EXPECT_TRUE(status == ArchiveNotOpened || status == HeaderNotRead ||
                  status == ExtractionFailed)
          << "status " << status;
    }
    EXPECT_TRUE(box.Strays().empty());
    if (HasFailure()) break;  // one damaged archive tells the story
    box.ClearDestination();
  }
  std::string summary;
  for (const auto& [status, n] : statuses)
    summary += " status " + std::to_string(status) + ": " + std::to_string(n);
  RecordProperty("statuses", summary);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, DamageSweep,
                         ::testing::Values(SweepCase{"tiny_lzma", Damage::Cut},
                                           SweepCase{"tiny_lzma", Damage::Invert},
                                           SweepCase{"tiny_bcj2", Damage::Cut},
                                           SweepCase{"tiny_bcj2", Damage::Invert}),
                         CaseName);

}  // namespace
}  // namespace unpack7z
