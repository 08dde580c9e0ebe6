// Headers packed with BZip2, Deflate and Deflate64. 7zz packs its headers
// with LZMA whatever the data's method, so these archives are put together
// here around streams from Python's bz2 and zlib (and 7zz's Deflate64
// encoder); `7zz x`, which reads such headers, gives the reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive_reader.h"
#include "archive/header_format.h"
#include "codecs/codec_samples.h"
#include "common/crc32.h"
#include "support/extraction_harness.h"
#include "support/fixtures.h"
#include "support/host_file.h"
#include "support/memory_stream.h"
#include "support/sevenzip_writer.h"
#include "support/status_printing.h"

namespace unpack7z {
namespace {

using codec_test::Bytes;
namespace fs = std::filesystem;

// Some names, times and contents: a header of a few KiB, which the
// compressors pack with Huffman tables of their own making.
test::ArchivePlan SamplePlan() {
  test::ArchivePlan plan;
  plan.AddDirectory(u"docs").Attributes = 0x10;
  plan.AddEmptyFile(u"docs/empty.txt").LastWriteTime = 0x01D6000000000000;
  for (unsigned i = 0; i < 60; ++i) {
    const std::string name = "docs/part-" + std::to_string(i % 7) + "/note " + std::to_string(i) + ".txt";
    test::WriterItem& item =
        plan.AddFile(std::u16string(name.begin(), name.end()), "note " + std::to_string(i * i));
    item.LastWriteTime = 0x01D6000000000000 + uint64_t{i} * 3607 * 10'000'000;
    item.Attributes = 0x20;
  }
  return plan;
}

// How a header is packed: the coder's id bytes as a folder names it, the
// packed stream of a header (empty when its maker is missing), and a
// change of one byte of that stream that its decoder must refuse.
struct HeaderMethod {
  const char* Name;
  std::vector<uint8_t> CoderId;
  std::function<std::optional<Bytes>(const Bytes&)> Pack;
  std::function<void(Bytes&)> Damage;
};

// The first block's type made the reserved one (3): no Deflate decoder can
// take it, where a change further on could decode to other bytes.
void ReserveFirstBlockType(Bytes& stream) {
  stream.at(0) ^= static_cast<uint8_t>((((stream[0] >> 1) & 3) ^ 3) << 1);
}

std::optional<Bytes> SevenZipDeflate64(const Bytes& data) {
  const auto archive = codec_test::Make7zArchive(data, "-m0=Deflate64");
  if (!archive || archive->PackSizes.size() != 1) return std::nullopt;
  const auto begin = archive->File.begin() + codec_test::SevenZipArchive::kFirstPackOffset;
  return Bytes(begin, begin + static_cast<ptrdiff_t>(archive->PackSizes[0]));
}

const std::vector<HeaderMethod>& HeaderMethods() {
  static const std::vector<HeaderMethod> methods = {
      {"BZip2",
       {0x04, 0x02, 0x02},
       [](const Bytes& header) { return codec_test::PythonBzip2(header, 9); },
       // "BZh9", the block's magic (6 bytes), then its CRC: the block still
       // decodes, and its CRC no longer matches.
       [](Bytes& stream) { stream.at(10) ^= 0xFF; }},
      {"Deflate",
       {0x04, 0x01, 0x08},
       [](const Bytes& header) { return codec_test::ZlibRawDeflate(header, 9); },
       ReserveFirstBlockType},
      {"Deflate64", {0x04, 0x01, 0x09}, SevenZipDeflate64, ReserveFirstBlockType},
  };
  return methods;
}

struct PackedHeaderArchive {
  Bytes File;
  size_t PackedHeaderAt = 0;  // where the packed header's stream starts in File
  size_t PackedHeaderSize = 0;
};

// The archive of `plan` whose header is packed by `method` and stored after
// the data, behind a small encoded header that names its folder.
std::optional<PackedHeaderArchive> WithPackedHeader(const test::ArchivePlan& plan,
                                                    const HeaderMethod& method) {
  const Bytes plain = test::WriteArchive(plan);
  size_t areaSize = 0;
  for (const test::WriterFolder& folder : plan.Folders)
    for (const auto& stream : folder.PackedData) areaSize += stream.size();
  const auto areaEnd = plain.begin() + 32 + static_cast<ptrdiff_t>(areaSize);
  const Bytes header(areaEnd, plain.end());
  const std::optional<Bytes> packed = method.Pack(header);
  if (!packed) return std::nullopt;

  namespace id = header_id;
  test::HeaderBytes h;
  h.Number(id::kEncodedHeader);
  h.Number(id::kPackInfo).Number(areaSize).Number(1).Number(id::kSize).Number(packed->size());
  h.Number(id::kEnd);
  h.Number(id::kUnpackInfo).Number(id::kFolder).Number(1).Byte(0);
  // One coder: the id's size in the flags, no properties.
  h.Number(1).Byte(static_cast<uint8_t>(method.CoderId.size())).Bytes(method.CoderId);
  h.Number(id::kCodersUnpackSize).Number(header.size());
  h.Number(id::kCrc).Byte(1).UInt32(Crc32(header.data(), header.size()));
  h.Number(id::kEnd);
  h.Number(id::kEnd);

  Bytes area(plain.begin() + 32, areaEnd);
  area.insert(area.end(), packed->begin(), packed->end());
  return PackedHeaderArchive{test::WrapHeader(area, h.Data()), 32 + areaSize, packed->size()};
}

// `7zz x` of `archive` into `destination`; false when 7zz is missing or
// refuses the archive.
bool SevenZipExtracts(const fs::path& archive, const fs::path& destination) {
#ifdef _WIN32
  (void)archive;
  (void)destination;
  return false;
#else
  const std::string command = "7zz x -y -bso0 -bse0 -bsp0 '-o" + destination.string() + "' '" +
                              archive.string() + "' > /dev/null 2>&1";
  return std::system(command.c_str()) == 0;
#endif
}

bool SevenZipAvailable() {
#ifdef _WIN32
  return false;
#else
  return std::system("7zz i > /dev/null 2>&1") == 0;
#endif
}

TEST(PackedHeaders, ExtractAsSevenZipDoes) {
  if (!SevenZipAvailable()) GTEST_SKIP() << "7zz is not available";
  const test::ArchivePlan plan = SamplePlan();
  int made = 0;
  for (const HeaderMethod& method : HeaderMethods()) {
    SCOPED_TRACE(method.Name);
    const auto archive = WithPackedHeader(plan, method);
    if (!archive) continue;  // python3 or its module is missing
    ++made;
    const fs::path dir = MakeTempDir("packed_header");
    test::WriteFileBytes(dir / "a.7z", archive->File);
    ASSERT_TRUE(SevenZipExtracts(dir / "a.7z", dir / "ref")) << "7zz x refused it";

    test::Extraction extraction(dir / "a.7z");
    ASSERT_EQ(extraction.Init(), Success);
    ASSERT_EQ(extraction.Extract(dir / "out"), Success);
    ExpectSameTree(dir / "out", dir / "ref", /*compareMtime=*/true);
  }
  if (made == 0) GTEST_SKIP() << "python3 with bz2 and zlib is not available";
}

// A damaged packed header is the header decoder's failure, not the header's
// own: the reader says Damaged with no problem of the header's (the command
// tells it as "the packed header is damaged"), and InitExtraction gives
// HeaderNotRead.
TEST(PackedHeaders, DamagedPackedHeaderIsRefused) {
  const test::ArchivePlan plan = SamplePlan();
  int made = 0;
  for (const HeaderMethod& method : HeaderMethods()) {
    SCOPED_TRACE(method.Name);
    auto archive = WithPackedHeader(plan, method);
    if (!archive) continue;
    ++made;
    Bytes stream(archive->File.begin() + static_cast<ptrdiff_t>(archive->PackedHeaderAt),
                 archive->File.begin() +
                     static_cast<ptrdiff_t>(archive->PackedHeaderAt + archive->PackedHeaderSize));
    method.Damage(stream);
    std::copy(stream.begin(), stream.end(),
              archive->File.begin() + static_cast<ptrdiff_t>(archive->PackedHeaderAt));

    RefPtr<test::MemoryInStream> input = test::MemoryInStream::Create(archive->File);
    SevenZipReader reader;
    const uint64_t searchLimit = 1 << 20;
    ASSERT_TRUE(reader.Open(input.get(), &searchLimit).Ok());
    ArchiveDatabase database;
    EXPECT_EQ(reader.ReadDatabase(&database, nullptr).Code, Status::Damaged);
    EXPECT_EQ(reader.HeaderProblem(), nullptr) << reader.HeaderProblem();
    EXPECT_TRUE(database.Items.empty());

    const fs::path dir = MakeTempDir("packed_header_damaged");
    test::WriteFileBytes(dir / "a.7z", archive->File);
    test::Extraction extraction(dir / "a.7z");
    EXPECT_EQ(extraction.Init(), HeaderNotRead);
    if (SevenZipAvailable()) EXPECT_FALSE(SevenZipExtracts(dir / "a.7z", dir / "ref"));
  }
  if (made == 0) GTEST_SKIP() << "python3 with bz2 and zlib, or 7zz, is not available";
}

}  // namespace
}  // namespace unpack7z
