// Memory running out at any allocation of a whole extraction, on the
// calling thread or on a decoding thread: each one fails into a status,
// with no crash and nothing left allocated (run under ASan as well).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "robustness/robustness_support.h"
#include "support/allocation_failures.h"
#include "support/extraction_harness.h"
#include "support/fixtures.h"
#include "support/sevenzip_writer.h"

namespace unpack7z {
namespace {

// Copy folders of a few small files, and one file large enough for the
// output to go through a writer thread of its own.
std::vector<uint8_t> SmallAndLargeFoldersArchive() {
  test::ArchivePlan plan;
  plan.AddDirectory(u"d");
  for (int folder = 0; folder < 2; ++folder) {
    if (folder != 0) plan.NewCopyFolder();
    for (int file = 0; file < 2; ++file) {
      const std::string name = "d/f" + std::to_string(folder) + std::to_string(file);
      plan.AddFile(std::u16string(name.begin(), name.end()),
                   std::string(100 + file, static_cast<char>('a' + folder)));
    }
  }
  plan.NewCopyFolder();
  std::string large(600 * 1024, 'x');
  for (size_t i = 0; i < large.size(); i += 4096) large[i] = static_cast<char>(i >> 12);
  plan.AddFile(u"d/large.bin", large);
  plan.AddEmptyFile(u"d/empty");
  return test::WriteArchive(plan);
}

struct Outcome {
  int32_t Init = -1;
  int32_t Extract = -1;
  uint64_t Allocations = 0;
};

// One whole extraction with the allocation numbered `failAt` failing. The
// request is made ready before counting starts, so that only the library's
// own allocations are counted.
Outcome ExtractFailingAt(const std::filesystem::path& archive,
                         const std::filesystem::path& destination, uint64_t failAt) {
  std::filesystem::remove_all(destination);
  std::filesystem::create_directories(destination);
  test::Extraction extraction(archive);
  ExtractionRequest& request = extraction.Request();
  const std::string narrow = test::NarrowPath(destination);
  std::memcpy(request.DestinationDirectory, narrow.c_str(), narrow.size() + 1);

  Outcome outcome;
  const int64_t liveBefore = test::LiveAllocations();
  test::FailAllocationAt(failAt);
  outcome.Init = InitExtraction(&request);
  // Also after a header that was not read (a lookup array that could not
  // be derived, say): the call must fail without reading half-built arrays.
  if (request.Context) outcome.Extract = ExtractAllFiles(&request);
  EndExtraction(&request);
  outcome.Allocations = test::StopFailingAllocations();
  EXPECT_EQ(test::LiveAllocations(), liveBefore) << "blocks left allocated";
  return outcome;
}

TEST(AllocationFailure, EveryAllocationOfAnExtractionFailsIntoAStatus) {
  if (!test::AllocationFailuresAvailable()) GTEST_SKIP() << "allocation failures need the Linux build";
  const auto scratch = MakeTempDir("allocation_failure");
  std::vector<std::filesystem::path> archives = {scratch / "folders.7z"};
  test::WriteFileBytes(archives[0], SmallAndLargeFoldersArchive());
  if (const auto fixtures = FixtureDir(); !fixtures.empty())
    for (const char* name : {"tiny_lzma.7z", "tiny_bcj2.7z"})  // encoded headers, coder threads
      if (std::filesystem::exists(fixtures / name)) archives.push_back(fixtures / name);

  for (const auto& archive : archives) {
    const auto out = scratch / "out";
    const Outcome whole = ExtractFailingAt(archive, out, UINT64_MAX);
    ASSERT_EQ(whole.Init, Success) << archive;
    ASSERT_EQ(whole.Extract, Success) << archive;
    ASSERT_GT(whole.Allocations, 0u);
    for (uint64_t k = 0; k < whole.Allocations; ++k) {
      SCOPED_TRACE(archive.filename().string() + ": allocation " + std::to_string(k) + " of " +
                   std::to_string(whole.Allocations) + " fails");
      const Outcome failed = ExtractFailingAt(archive, out, k);
      EXPECT_TRUE(failed.Init == Success || failed.Init == ArchiveNotOpened ||
                  failed.Init == HeaderNotRead || failed.Init == UNPACK7Z_CONTEXT_ALLOCATION_FAILED)
          << failed.Init;
      if (failed.Init == Success) {
        EXPECT_TRUE(failed.Extract == Success || failed.Extract == ExtractionFailed)
            << failed.Extract;
      } else if (failed.Init != UNPACK7Z_CONTEXT_ALLOCATION_FAILED) {
        EXPECT_EQ(failed.Extract, ExtractionFailed);
      }
      if (HasFailure()) break;
    }
  }
}

}  // namespace
}  // namespace unpack7z
