// What a 32-bit build can get wrong and a 64-bit one cannot: a file of more
// than 4 GiB, file positions above 4 GiB (the high half of the file pointer)
// and a dictionary of 4 GiB that must not be allocated whole. The 32-bit
// build under wine32 is where they matter. The dictionary costs kilobytes and
// runs always; the other two write gigabytes, so they run only with
// UNPACK7Z_LARGE_FILE_TESTS=1, and the file over 4 GiB also needs over4g.7z,
// made by tests/fixtures/make_large_fixture.sh.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "archive/archive_reader.h"
#include "support/extraction_harness.h"
#include "support/fixtures.h"
#include "support/host_file.h"
#include "support/memory_stream.h"
#include "support/sevenzip_writer.h"

namespace unpack7z {
namespace {

bool LargeFileTestsWanted() {
  const char* wanted = std::getenv("UNPACK7Z_LARGE_FILE_TESTS");
  return wanted && *wanted == '1';
}

#define REQUIRE_LARGE_FILE_TESTS()                                                 \
  if (!LargeFileTestsWanted()) GTEST_SKIP() << "set UNPACK7Z_LARGE_FILE_TESTS=1"; \
  if (FixtureDir().empty()) GTEST_SKIP() << "no fixtures"

std::string BytesAt(const std::filesystem::path& path, uint64_t offset, size_t size) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::string bytes(size, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  return in ? bytes : std::string();
}

TEST(ThirtyTwoBitLimits, FileOverFourGiB) {
  REQUIRE_LARGE_FILE_TESTS();
  const auto archive = FixtureDir() / "over4g.7z";
  if (!std::filesystem::exists(archive))
    GTEST_SKIP() << "make it with tests/fixtures/make_large_fixture.sh";
  const uint64_t size = (4ull << 30) + 4096;
  test::Extraction extraction(archive);
  ASSERT_EQ(extraction.Init(), Success);
  EXPECT_EQ(extraction.Total(), size);
  const auto destination = MakeTempDir("over4g_out");
  ASSERT_EQ(extraction.Extract(destination), Success);  // the CRC-32 of all of it matched
  const auto written = destination / "over4g.bin";
  EXPECT_EQ(std::filesystem::file_size(written), size);
  EXPECT_EQ(BytesAt(written, 0, 11), "first bytes");
  EXPECT_EQ(BytesAt(written, (4ull << 30) + 100, 18), "bytes beyond 4 GiB");
  std::filesystem::remove(written);  // 4 GiB of disk
}

TEST(ThirtyTwoBitLimits, WindowStartingBeyondFourGiBInASparseFile) {
  REQUIRE_LARGE_FILE_TESTS();
  const auto archive = test::ReadFileBytes(FixtureDir() / "lzma.7z");
  const auto host = MakeTempDir("beyond4g") / "setup.bin";
  const uint64_t offset = (5ull << 30) + 12345;  // high half 1, low half not aligned
  {
    std::ofstream out(host, std::ios::binary);
    out.seekp(static_cast<std::streamoff>(offset));
    out.write(reinterpret_cast<const char*>(archive.data()),
              static_cast<std::streamsize>(archive.size()));
    ASSERT_TRUE(out.good());
  }
  // At the archive's start, and searched for from 1000 bytes before it.
  for (const uint64_t start : {offset, offset - 1000}) {
    test::Extraction extraction(host, start, archive.size() + (offset - start));
    ASSERT_EQ(extraction.Init(), Success) << start;
    const auto destination = MakeTempDir("beyond4g_out");
    ASSERT_EQ(extraction.Extract(destination), Success) << start;
    ExpectSameTree(destination, FixtureDir() / "lzma.ref", /*compareMtime=*/true);
  }
}

TEST(ThirtyTwoBitLimits, FourGiBDictionaryDeclaredForASmallFolder) {
  if (FixtureDir().empty()) GTEST_SKIP() << "no fixtures";
  // The LZMA folder of a real archive, with the dictionary size in its
  // properties raised to 4 GiB - 1, the largest the field holds.
  auto bytes = test::ReadFileBytes(FixtureDir() / "tiny_lzma.7z");
  auto stream = test::MemoryInStream::Create(bytes);
  SevenZipReader reader;
  ArchiveDatabase database;
  const uint64_t searchLimit = 0;  // the signature is at the start
  ASSERT_EQ(reader.Open(stream.get(), &searchLimit), Status::Ok);
  ASSERT_EQ(reader.ReadDatabase(&database, nullptr), Status::Ok);
  ASSERT_EQ(database.Folders.size(), 1u);
  ASSERT_EQ(database.PackSizes.size(), 1u);

  test::WriterFolder folder;
  folder.Graph = database.Folders[0];
  ASSERT_EQ(folder.Graph.Coders.size(), 1u);
  ASSERT_EQ(folder.Graph.Coders[0].Method, kMethodLzma);
  auto& properties = folder.Graph.Coders[0].Properties;
  ASSERT_EQ(properties.size(), 5u);
  for (size_t i = 1; i < 5; ++i) properties[i] = 0xFF;
  const auto packed = bytes.begin() + static_cast<ptrdiff_t>(database.DataStartPosition);
  folder.PackedData = {{packed, packed + static_cast<ptrdiff_t>(database.PackSizes[0])}};
  test::ArchivePlan plan;
  std::vector<const ArchiveItem*> dataItems;
  for (const auto& item : database.Items) {
    if (!item.HasStream) continue;
    dataItems.push_back(&item);
    folder.StreamSizes.push_back(item.Size);
    folder.StreamCrcs.push_back(item.Crc);
  }
  plan.AddFolder(std::move(folder));
  for (size_t i = 0; i < dataItems.size(); ++i)
    plan.AddStreamItem(u"file" + std::u16string(1, static_cast<char16_t>(u'0' + i)));

  const auto archiveFile = MakeTempDir("dict4g") / "archive.7z";
  test::WriteFileBytes(archiveFile, test::WriteArchive(plan));
  test::Extraction extraction(archiveFile);
  ASSERT_EQ(extraction.Init(), Success);
  const auto destination = MakeTempDir("dict4g_out");
  EXPECT_EQ(extraction.Extract(destination), Success);
  for (size_t i = 0; i < dataItems.size(); ++i) {
    const auto written = destination / ("file" + std::to_string(i));
    ASSERT_TRUE(std::filesystem::exists(written)) << written;
    EXPECT_EQ(std::filesystem::file_size(written), dataItems[i]->Size);
  }
}

}  // namespace
}  // namespace unpack7z
