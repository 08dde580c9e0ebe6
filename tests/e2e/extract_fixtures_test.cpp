// Whole extractions of archives made by 7zz, compared with what `7zz x`
// extracts from them, and the host calls seen on the way.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "extract/free_space.h"
#include "support/extraction_harness.h"
#include "support/fake_host.h"
#include "support/fixtures.h"

namespace unpack7z {
namespace {

using test::Extraction;
using test::FakeHost;
using test::HostOperation;

uint64_t SumOfFileSizes(const std::filesystem::path& tree) {
  uint64_t total = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(tree))
    if (entry.is_regular_file()) total += entry.file_size();
  return total;
}

BOOL WINAPI NoFreeSpace(LPCSTR, PULARGE_INTEGER free, PULARGE_INTEGER, PULARGE_INTEGER) {
  if (free) free->QuadPart = 0;
  return TRUE;
}

// Every volume is full while this lives, however the test ends.
struct FullVolumes {
  FullVolumes() { SetDiskFreeSpaceQuery(NoFreeSpace); }
  ~FullVolumes() { SetDiskFreeSpaceQuery(nullptr); }
  FullVolumes(const FullVolumes&) = delete;
  FullVolumes& operator=(const FullVolumes&) = delete;
};

std::filesystem::path Fixture(const char* name) {
  const auto dir = FixtureDir();
  return dir.empty() ? dir : dir / name;
}

class ExtractsLike7zz : public ::testing::TestWithParam<const char*> {};

TEST_P(ExtractsLike7zz, SameTreeSameTimes) {
  const std::string name = GetParam();
  const auto archive = Fixture((name + ".7z").c_str());
  if (archive.empty()) GTEST_SKIP() << "no fixtures";
  const auto reference = Fixture((name + ".ref").c_str());

  Extraction extraction(archive);
  ASSERT_EQ(extraction.Init(), Success);
  EXPECT_EQ(extraction.Total(), SumOfFileSizes(reference));

  const auto out = MakeTempDir(name.c_str()) / "out";
  FakeHost host;
  ASSERT_EQ(extraction.Extract(out, host.Callback(), host.DiskSpaceHandler()), Success);
  ExpectSameTree(out, reference, /*compareMtime=*/true);

  // The host heard the total once, before any progress, on this thread (and
  // never two calls at once: FakeHost fails the test on that).
  const auto calls = host.Calls();
  const auto totals = host.CallsOf(HostOperation::SetTotalSize);
  if (extraction.Total() == 0 && name == "empty_dirs_only") {
    EXPECT_TRUE(calls.empty());
    return;
  }
  ASSERT_EQ(totals.size(), 1u);
  EXPECT_EQ(totals[0].Value, extraction.Total());
  EXPECT_EQ(calls.front().Operation, HostOperation::SetTotalSize);
  for (const auto& call : calls) {
    const bool callerThread = call.Operation == HostOperation::SetTotalSize ||
                              call.Operation == HostOperation::SetCompletedSize;
    EXPECT_EQ(call.Thread == std::this_thread::get_id(), callerThread)
        << test::HostOperationName(call.Operation);
  }
  EXPECT_GT(host.CountOf(HostOperation::IsCancelRequested), 0u);
  EXPECT_EQ(host.CountOf(HostOperation::ConfirmLowDiskSpace), 0u);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ExtractsLike7zz,
                         ::testing::Values("lzma", "lzma_d64k", "lzma_lc0lp2pb0", "lzma_lc4",
                                           "bcj_lzma", "bcj2", "copy", "plain_header", "nonsolid",
                                           "solid_blocks", "times", "empty_dirs_only",
                                           "chosen_files", "top_level_files"),
                         [](const auto& info) { return std::string(info.param); });

// LZMA2 and the other filters, from 7zz and from other writers (py7zr also
// packs its header with LZMA2).
INSTANTIATE_TEST_SUITE_P(
    Lzma2AndFilters, ExtractsLike7zz,
    ::testing::Values("lzma2_default", "lzma2_mx9", "lzma2_mx1", "lzma2_d64k", "lzma2_blocks",
                      "lzma2_nonsolid", "py7zr", "bsdtar_lzma2", "filter_arm", "filter_armt",
                      "filter_arm64", "filter_ppc", "filter_sparc", "filter_ia64", "filter_riscv",
                      "filter_delta_1", "filter_delta_2", "filter_delta_4"),
    [](const auto& info) { return std::string(info.param); });

// PPMd: orders 2 to 32, model memory small enough to restart the model,
// after BCJ, with a plain header and one folder per file.
INSTANTIATE_TEST_SUITE_P(Ppmd, ExtractsLike7zz,
                         ::testing::Values("ppmd", "ppmd_o2_mem1m", "ppmd_o32_mem1m",
                                           "ppmd_o16_mem64k", "ppmd_bcj", "ppmd_plain_header",
                                           "ppmd_nonsolid"),
                         [](const auto& info) { return std::string(info.param); });
// Deflate and Deflate64 from 7zz and py7zr, and an update's difference
// archive with anti-items.
INSTANTIATE_TEST_SUITE_P(
    Deflate, ExtractsLike7zz,
    ::testing::Values("deflate_mx1", "deflate_mx9", "deflate64_mx1", "deflate64_mx9",
                      "bcj_deflate", "bcj_deflate64", "deflate_header", "deflate64_header",
                      "py7zr_deflate", "update_diff"),
    [](const auto& info) { return std::string(info.param); });
// BZip2 from 7zz (block sizes, levels, encoder threads, after BCJ) and py7zr.
INSTANTIATE_TEST_SUITE_P(Bzip2, ExtractsLike7zz,
                         ::testing::Values("bzip2", "bzip2_d100k", "bzip2_d900k_mx9", "bzip2_mx1",
                                           "bzip2_mt2", "bcj_bzip2", "py7zr_bzip2"),
                         [](const auto& info) { return std::string(info.param); });
// Archives without directory items, into a destination that exists (the
// parameterised test above extracts into one that does not).
TEST(ExtractFixtures, ChosenFilesIntoAnExistingDestination) {
  if (FixtureDir().empty()) GTEST_SKIP() << "no fixtures";
  for (const std::string name : {"chosen_files", "top_level_files"}) {
    SCOPED_TRACE(name);
    Extraction extraction(Fixture((name + ".7z").c_str()));
    ASSERT_EQ(extraction.Init(), Success);
    const auto out = MakeTempDir(name.c_str());
    ASSERT_EQ(extraction.Extract(out), Success);
    ExpectSameTree(out, Fixture((name + ".ref").c_str()), true);
  }
}

TEST(ExtractFixtures, ArchiveAfterAStubIsFoundBySearching) {
  const auto stub = Fixture("stub.bin");
  if (stub.empty()) GTEST_SKIP() << "no fixtures";
  uint64_t offset = 0;
  std::ifstream(Fixture("stub.offset")) >> offset;
  ASSERT_GT(offset, 0u);
  for (uint64_t start : {uint64_t{0}, offset}) {
    Extraction extraction(stub, start);
    ASSERT_EQ(extraction.Init(), Success);
    const auto out = MakeTempDir("stub") / "out";
    ASSERT_EQ(extraction.Extract(out), Success);
    ExpectSameTree(out, Fixture("stub.ref"), true);
  }
}

TEST(ExtractFixtures, UnsupportedContentFailsWithTheRightStatus) {
  if (FixtureDir().empty()) GTEST_SKIP() << "no fixtures";
  {
    Extraction extraction(Fixture("encrypted_header.7z"));
    EXPECT_EQ(extraction.Init(), HeaderNotRead);
  }
  for (const char* name : {"encrypted_data.7z", "swap4.7z"}) {
    SCOPED_TRACE(name);
    Extraction extraction(Fixture(name));
    ASSERT_EQ(extraction.Init(), Success);
    EXPECT_EQ(extraction.Extract(MakeTempDir("unsupported") / "out"), ExtractionFailed);
  }
}

TEST(ExtractFixtures, ProgressRisesWithinEachFolderAndNeverPassesIt) {
  const auto archive = Fixture("solid_blocks.7z");
  if (archive.empty()) GTEST_SKIP() << "no fixtures";
  Extraction extraction(archive);
  ASSERT_EQ(extraction.Init(), Success);
  FakeHost host;
  ASSERT_EQ(extraction.Extract(MakeTempDir("progress") / "out", host.Callback()), Success);
  const auto reports = host.CallsOf(HostOperation::SetCompletedSize);
  ASSERT_FALSE(reports.empty());
  // Each fall marks a new folder. A folder may start above where the last one
  // ended, so the values before the falls add up to no more than the total.
  uint64_t sum = 0, last = 0;
  size_t folders = 1;
  for (const auto& report : reports) {
    if (report.Value < last) {
      sum += last;
      ++folders;
    }
    last = report.Value;
  }
  sum += last;
  EXPECT_GT(folders, 1u);
  EXPECT_LE(sum, extraction.Total());
  for (const auto& report : reports) EXPECT_LE(report.Value, extraction.Total());
}

TEST(ExtractFixtures, EveryCancellationAnswerStopsWithAbort) {
  const auto archive = Fixture("bcj2.7z");
  if (archive.empty()) GTEST_SKIP() << "no fixtures";
  for (auto operation : {HostOperation::SetCompletedSize, HostOperation::IsCancelRequested}) {
    SCOPED_TRACE(test::HostOperationName(operation));
    Extraction extraction(archive);
    ASSERT_EQ(extraction.Init(), Success);
    FakeHost host;
    host.Script(operation, {0, 0, 1});
    EXPECT_EQ(extraction.Extract(MakeTempDir("cancel") / "out", host.Callback()),
              ExtractionAborted);
  }
  {
    // The low-space question answered no.
    Extraction extraction(archive);
    ASSERT_EQ(extraction.Init(), Success);
    FakeHost host;
    host.AnswerAlways(HostOperation::ConfirmLowDiskSpace, 0);
    const FullVolumes full;
    EXPECT_EQ(extraction.Extract(MakeTempDir("cancel") / "out", host.Callback(),
                                 host.DiskSpaceHandler()),
              ExtractionAborted);
    // With no handler at all a shortage stops too.
    Extraction again(archive);
    ASSERT_EQ(again.Init(), Success);
    EXPECT_EQ(again.Extract(MakeTempDir("cancel") / "out"), ExtractionAborted);
    EXPECT_EQ(host.CountOf(HostOperation::ConfirmLowDiskSpace), 1u);
  }
}

}  // namespace
}  // namespace unpack7z
