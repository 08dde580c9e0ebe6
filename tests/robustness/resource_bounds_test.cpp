// Archives whose declared counts and sizes are far beyond what their bytes
// hold. Each must fail (status 2 or 3) with memory that follows the bytes
// really present, not the declarations: the resident set may grow by a few
// MiB for windows, pipes and threads, never by what a declared size would
// cost. A hang would be CTest's timeout.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>

#include "archive/archive_reader.h"
#include "robustness/process_resources.h"
#include "robustness/robustness_support.h"
#include "archive/header_format.h"
#include "support/fake_host.h"
#include "support/sevenzip_writer.h"

namespace unpack7z {
namespace {

using test::ArchivePlan;
using test::WriterFolder;

constexpr uint64_t kTerabyte = uint64_t{1} << 40;
// Windows of 1 MiB, pipes of 1 MiB, thread stacks touched, allocator and
// sanitizer overheads: far below any declared size here.
constexpr int64_t kResidentGrowthLimitKiB = 32 * 1024;

std::vector<uint8_t> LzmaProperties(uint32_t dictionary) {
  return {0x5D, static_cast<uint8_t>(dictionary), static_cast<uint8_t>(dictionary >> 8),
          static_cast<uint8_t>(dictionary >> 16), static_cast<uint8_t>(dictionary >> 24)};
}

// Ten bytes that start like an LZMA stream and soon run out.
const std::vector<uint8_t> kTenBytes = {0x00, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x0F};

std::vector<uint8_t> OneFileArchive(WriterFolder folder) {
  ArchivePlan plan;
  folder.StreamSizes = {folder.Graph.UnpackSize()};
  folder.StreamCrcs = {0x12345678u};  // never the CRC of what comes out
  plan.AddFolder(std::move(folder));
  plan.AddStreamItem(u"claimed.bin");
  return test::WriteArchive(plan);
}

std::vector<uint8_t> LzmaFolderArchive(uint32_t dictionary, uint64_t unpackSize) {
  WriterFolder folder;
  folder.Graph.Coders = {CoderInfo{kMethodLzma, 1, 1, LzmaProperties(dictionary)}};
  folder.Graph.PackedStreams = {0};
  folder.Graph.UnpackSizes = {unpackSize};
  folder.PackedData = {kTenBytes};
  return OneFileArchive(std::move(folder));
}

std::vector<uint8_t> CopyFolderArchive(uint64_t unpackSize) {
  WriterFolder folder;
  folder.Graph.Coders = {CoderInfo{kMethodCopy, 1, 1, {}}};
  folder.Graph.PackedStreams = {0};
  folder.Graph.UnpackSizes = {unpackSize};
  folder.PackedData = {kTenBytes};
  return OneFileArchive(std::move(folder));
}

// BCJ2 reading its four streams straight from the archive: a main stream of
// branch opcodes whose targets are missing.
std::vector<uint8_t> Bcj2DirectArchive() {
  WriterFolder folder;
  folder.Graph.Coders = {CoderInfo{kMethodBcj2, 4, 1, {}}};
  folder.Graph.PackedStreams = {0, 1, 2, 3};
  folder.Graph.UnpackSizes = {kTerabyte};
  folder.PackedData = {std::vector<uint8_t>(10, 0xE8), {1, 2}, {3}, kTenBytes};
  return OneFileArchive(std::move(folder));
}

// BCJ2 whose call, jump and rc streams come from LZMA coders that each
// claim a terabyte of output and a 4 GiB dictionary.
std::vector<uint8_t> Bcj2OverLzmaArchive() {
  WriterFolder folder;
  const CoderInfo lzma{kMethodLzma, 1, 1, LzmaProperties(0xFFFFFFFFu)};
  folder.Graph.Coders = {CoderInfo{kMethodBcj2, 4, 1, {}}, lzma, lzma, lzma};
  // In-streams 0-3 are BCJ2's, 4-6 the LZMA coders'; out-stream c is coder c's.
  folder.Graph.BindPairs = {{1, 1}, {2, 2}, {3, 3}};
  folder.Graph.PackedStreams = {0, 4, 5, 6};
  folder.Graph.UnpackSizes = {kTerabyte, kTerabyte, kTerabyte, kTerabyte};
  folder.PackedData = {std::vector<uint8_t>(10, 0xE8), kTenBytes, kTenBytes, kTenBytes};
  return OneFileArchive(std::move(folder));
}

std::vector<uint8_t> DeclaredCountArchive(std::optional<uint64_t> ArchivePlan::*field,
                                          uint64_t count) {
  ArchivePlan plan;
  plan.AddDirectory(u"dir");
  plan.AddFile(u"dir/a.txt", "alpha");
  plan.*field = count;
  return test::WriteArchive(plan);
}

std::vector<uint8_t> NextHeaderClaimArchive(uint64_t size) {
  ArchivePlan plan;
  plan.AddFile(u"a.txt", "alpha");
  plan.Start.NextHeaderSize = size;
  return test::WriteArchive(plan);
}

// An encoded header that claims the largest header there may be, stored in
// a Copy folder whose packed stream claims a terabyte, in an archive of a
// few dozen bytes.
std::vector<uint8_t> EncodedHeaderClaimArchive() {
  namespace id = header_id;
  test::HeaderBytes h;
  h.Number(id::kEncodedHeader);
  h.Number(id::kPackInfo).Number(0).Number(1).Number(id::kSize).Number(kTerabyte);
  h.Number(id::kEnd);
  h.Number(id::kUnpackInfo).Number(id::kFolder).Number(1).Byte(0).Bytes({0x01, 0x01, 0x00});
  h.Number(id::kCodersUnpackSize).Number(SevenZipReader::kMaxHeaderSize).Number(id::kEnd);
  h.Number(id::kEnd);
  return test::WrapHeader(kTenBytes, h.Data());
}

struct BoundCase {
  const char* Name;
  std::function<std::vector<uint8_t>()> Make;
  int32_t Expected;
};

void PrintTo(const BoundCase& bound, std::ostream* out) { *out << bound.Name; }

class ResourceBounds : public ::testing::TestWithParam<BoundCase> {};

TEST_P(ResourceBounds, FailsWithMemoryThatFollowsTheBytes) {
  const BoundCase& bound = GetParam();
  const std::vector<uint8_t> archive = bound.Make();
  const test::DestinationBox box(bound.Name);
  test::FakeHost host;
  // Declared sizes exceed any disk; go on, so the data itself is reached.
  host.AnswerAlways(test::HostOperation::ConfirmLowDiskSpace, 1);

  const int64_t residentBefore = fuzz::ReadStatusKiB("VmRSS");
  const bool peakReset = fuzz::ResetPeakResident();
  const auto start = std::chrono::steady_clock::now();
  const int32_t status = test::ExtractBytes(archive, box.Archive(), box.Destination(),
                                            host.Callback(), host.DiskSpaceHandler());
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const int64_t peak = fuzz::ReadStatusKiB("VmHWM");

  EXPECT_EQ(status, bound.Expected);
  EXPECT_TRUE(box.Strays().empty());
  RecordProperty(
      "elapsed_ms",
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  if (peakReset && residentBefore >= 0 && peak >= 0) {
    RecordProperty("resident_growth_kib", std::to_string(peak - residentBefore));
    EXPECT_LT(peak - residentBefore, kResidentGrowthLimitKiB);
  }
}

std::vector<uint8_t> Items2e31() {
  return DeclaredCountArchive(&ArchivePlan::DeclaredItemCount, uint64_t{1} << 31);
}
std::vector<uint8_t> Items2e32() {
  return DeclaredCountArchive(&ArchivePlan::DeclaredItemCount, uint64_t{1} << 32);
}
std::vector<uint8_t> Folders2e31() {
  return DeclaredCountArchive(&ArchivePlan::DeclaredFolderCount, uint64_t{1} << 31);
}
std::vector<uint8_t> PackStreams2e31() {
  return DeclaredCountArchive(&ArchivePlan::DeclaredPackStreamCount, uint64_t{1} << 31);
}
std::vector<uint8_t> NextHeader1GiB() { return NextHeaderClaimArchive(uint64_t{1} << 30); }
std::vector<uint8_t> NextHeader1TiB() { return NextHeaderClaimArchive(kTerabyte); }
std::vector<uint8_t> Dictionary4GiB() { return LzmaFolderArchive(0xFFFFFFFFu, 10); }
std::vector<uint8_t> Dictionary4GiBUnpack1TiB() {
  return LzmaFolderArchive(0xFFFFFFFFu, kTerabyte);
}
std::vector<uint8_t> CopyUnpack1TiB() { return CopyFolderArchive(kTerabyte); }

INSTANTIATE_TEST_SUITE_P(
    Claims, ResourceBounds,
    ::testing::Values(BoundCase{"Items2e31", Items2e31, HeaderNotRead},
                      BoundCase{"Items2e32", Items2e32, HeaderNotRead},
                      BoundCase{"Folders2e31", Folders2e31, HeaderNotRead},
                      BoundCase{"PackStreams2e31", PackStreams2e31, HeaderNotRead},
                      BoundCase{"NextHeader1GiB", NextHeader1GiB, HeaderNotRead},
                      BoundCase{"NextHeader1TiB", NextHeader1TiB, HeaderNotRead},
                      BoundCase{"EncodedHeaderClaims1GiB", EncodedHeaderClaimArchive,
                                HeaderNotRead},
                      BoundCase{"Dictionary4GiBFor10Bytes", Dictionary4GiB, ExtractionFailed},
                      BoundCase{"Dictionary4GiBUnpack1TiB", Dictionary4GiBUnpack1TiB,
                                ExtractionFailed},
                      BoundCase{"CopyUnpack1TiB", CopyUnpack1TiB, ExtractionFailed},
                      BoundCase{"Bcj2Claims1TiB", Bcj2DirectArchive, ExtractionFailed},
                      BoundCase{"Bcj2SideStreamsClaim1TiB", Bcj2OverLzmaArchive, ExtractionFailed}),
    [](const ::testing::TestParamInfo<BoundCase>& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace unpack7z
