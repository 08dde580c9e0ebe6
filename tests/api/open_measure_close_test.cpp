// InitExtraction, GetTotalFilesSize and EndExtraction, through the exported
// functions, over files as a host holds them.
#include <gtest/gtest.h>

#include "support/allocation_failures.h"
#include "support/extraction_harness.h"
#include "support/fake_host.h"
#include "support/fixtures.h"
#include "support/sevenzip_writer.h"

namespace unpack7z {
namespace {

using test::ArchivePlan;
using test::Extraction;

// Runs the exported calls end to end over archives written to temporary files. A test describes an
// archive in an ArchivePlan, WriteArchiveFile stores its bytes on disk, and an Extraction opens
// that path and passes its request to Init, Total, Extract and End. The shared state is the
// request's Context: Init sets it even when opening fails, and End clears it, so End is due after
// a failed Init too.
std::filesystem::path WriteArchiveFile(const std::vector<uint8_t>& bytes, const char* tag) {
  const auto path = MakeTempDir(tag) / "archive.bin";
  test::WriteFileBytes(path, bytes);
  return path;
}

TEST(OpenMeasureClose, EndExtractionOnAnEmptySlotAndTwice) {
  ExtractionRequest request{};
  EXPECT_EQ(EndExtraction(&request), 0);
  EXPECT_EQ(request.Context, nullptr);

  ArchivePlan plan;
  plan.AddFile(u"a", "x");
  Extraction extraction(WriteArchiveFile(test::WriteArchive(plan), "end"));
  ASSERT_EQ(extraction.Init(), Success);
  EXPECT_NE(extraction.Request().Context, nullptr);
  EXPECT_EQ(extraction.End(), 0);
  EXPECT_EQ(extraction.Request().Context, nullptr);
  // The first End left Context null, so this call takes the same path as the untouched request
  // above and must release nothing again.
  EXPECT_EQ(extraction.End(), 0);
}

TEST(OpenMeasureClose, StatusesOfOpeningAndTheHandleStaysOpen) {
  ArchivePlan good;
  good.AddFile(u"a.txt", "hello");
  const auto archive = test::WriteArchive(good);

  ArchivePlan damaged = good;
  // The writer computes the CRC after this edit, so the half header passes the opening checks and
  // fails in the header read: HeaderNotRead, not ArchiveNotOpened.
  damaged.EditHeader = [](std::vector<uint8_t>& header) { header.resize(header.size() / 2); };

  ArchivePlan stubbed = good;
  stubbed.Start.Prefix.assign(3000, 'S');

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint64_t offset;
    int32_t expected;
  };
  const Case cases[] = {
      {"archive at the window's start", archive, 0, Success},
      {"no signature", std::vector<uint8_t>(70000, 'x'), 0, ArchiveNotOpened},
      {"shorter than a signature", {'7', 'z'}, 0, ArchiveNotOpened},
      {"offset beyond the file", archive, 1 << 20, ArchiveNotOpened},
      {"damaged header", test::WriteArchive(damaged), 0, HeaderNotRead},
      {"after a stub, searched", test::WriteArchive(stubbed), 0, Success},
      {"after a stub, offset given", test::WriteArchive(stubbed), 3000, Success},
  };
  // Failed and successful openings go through the same steps, because a host has to call
  // EndExtraction in both cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = WriteArchiveFile(c.bytes, "open");
    Extraction extraction(path, c.offset, 1 << 20);
    EXPECT_EQ(extraction.Init(), c.expected);
    EXPECT_NE(extraction.Request().Context, nullptr);  // kept for EndExtraction
    EXPECT_EQ(extraction.End(), 0);
    EXPECT_EQ(extraction.Request().Context, nullptr);
    // The host's handle is still open and usable.
    EXPECT_EQ(extraction.File().ReadAt(0, 2),
              std::vector<uint8_t>(c.bytes.begin(), c.bytes.begin() + 2));
  }
}

TEST(OpenMeasureClose, EmptyNextHeaderOpensAnArchiveWithoutItems) {
  ArchivePlan plan;
  plan.Start.NextHeaderSize = 0;
  plan.Start.NextHeaderOffset = 0;
  Extraction extraction(WriteArchiveFile(test::WriteArchive(plan), "empty"));
  ASSERT_EQ(extraction.Init(), Success);
  EXPECT_EQ(extraction.Total(), 0u);
  test::FakeHost host;
  const auto out = MakeTempDir("empty") / "out";
  EXPECT_EQ(extraction.Extract(out, host.Callback(), host.DiskSpaceHandler()), Success);
  // With no items, extraction succeeds without calling the host once.
  EXPECT_TRUE(host.Calls().empty());
}

TEST(OpenMeasureClose, TotalCountsEveryFileAndNoDirectory) {
  ArchivePlan plan;
  plan.AddDirectory(u"dir");
  plan.AddEmptyFile(u"dir/empty");
  plan.AddFile(u"five", "12345");
  plan.AddFile(u"seven", "1234567");
  Extraction extraction(WriteArchiveFile(test::WriteArchive(plan), "total"));
  ASSERT_EQ(extraction.Init(), Success);
  // 5 + 7 = 12; the directory and the empty file add nothing.
  EXPECT_EQ(extraction.Total(), 12u);
  EXPECT_EQ(extraction.Total(), 12u);  // asking again changes nothing
}

// InitExtraction that could not allocate its context leaves the record as
// it was, Context null; the other calls must answer without touching it.
TEST(OpenMeasureClose, ARecordWithoutAContextAnswersEveryCall) {
  ExtractionRequest request{};
  // Where allocations cannot be made to fail, the zeroed request already has a null Context, so
  // the checks below still apply.
  if (test::AllocationFailuresAvailable()) {
    test::FailAllocationAt(0);
    const int32_t status = InitExtraction(&request);
    // Injection stops before the assertion, whose own allocations would otherwise be at risk.
    test::StopFailingAllocations();
    ASSERT_EQ(status, UNPACK7Z_CONTEXT_ALLOCATION_FAILED);
  }
  ASSERT_EQ(request.Context, nullptr);
  EXPECT_EQ(GetTotalFilesSize(&request), 0u);
  EXPECT_EQ(ExtractAllFiles(&request), ExtractionFailed);
  EXPECT_EQ(EndExtraction(&request), 0);
}

}  // namespace
}  // namespace unpack7z
