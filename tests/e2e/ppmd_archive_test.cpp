// PPMd archives that 7zz does not write: a header packed with PPMd (7zz
// packs headers with LZMA whatever the data's method), and a model memory
// the process may not be able to get.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "archive/header_format.h"
#include "codecs/codec_samples.h"
#include "common/crc32.h"
#include "folder/folder.h"
#include "support/extraction_harness.h"
#include "support/fixtures.h"
#include "support/host_file.h"
#include "support/sevenzip_writer.h"

namespace unpack7z {
namespace {

using codec_test::Bytes;

// 7zz's PPMd stream of `data` and its five property bytes.
bool Make7zPpmd(const Bytes& data, const char* options, Bytes* packed, Bytes* properties) {
  const auto archive = codec_test::Make7zArchive(data, std::string("-m0=PPMd:") + options + " -mf=off");
  if (!archive || archive->PackSizes.size() != 1) return false;
  const Bytes& f = archive->File;
  const auto begin = f.begin() + codec_test::SevenZipArchive::kFirstPackOffset;
  const auto end = begin + static_cast<ptrdiff_t>(archive->PackSizes[0]);
  static const uint8_t kPpmdCoder[] = {0x23, 0x03, 0x04, 0x01, 0x05};
  const auto it = std::search(end, f.end(), std::begin(kPpmdCoder), std::end(kPpmdCoder));
  if (f.end() - it < 10) return false;
  packed->assign(begin, end);
  properties->assign(it + 5, it + 10);
  return true;
}

// One PPMd folder of `packed`, which unpacks to `text`: one file's stream.
test::WriterFolder PpmdFolder(const Bytes& packed, const Bytes& properties, const Bytes& text) {
  test::WriterFolder folder;
  folder.Graph.Coders = {CoderInfo{kMethodPpmd, 1, 1, properties}};
  folder.Graph.PackedStreams = {0};
  folder.Graph.UnpackSizes = {text.size()};
  folder.PackedData = {packed};
  folder.StreamSizes = {text.size()};
  folder.StreamCrcs = {Crc32(text.data(), text.size())};
  return folder;
}

Bytes ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST(PpmdArchives, HeaderPackedWithPpmd) {
  const Bytes text = codec_test::SampleText(100000);
  Bytes packed, properties;
  if (!Make7zPpmd(text, "o=8:mem=1m", &packed, &properties)) GTEST_SKIP() << "7zz not available";

  // The data: one PPMd folder; then its plain header, packed with PPMd too.
  test::ArchivePlan plan;
  plan.AddFolder(PpmdFolder(packed, properties, text));
  plan.AddStreamItem(u"dir/text.txt");
  const Bytes plain = test::WriteArchive(plan);
  const uint64_t headerAt = 32 + packed.size();
  const Bytes header(plain.begin() + static_cast<ptrdiff_t>(headerAt), plain.end());
  Bytes headerPacked, headerProperties;
  ASSERT_TRUE(Make7zPpmd(header, "o=4:mem=64k", &headerPacked, &headerProperties));

  namespace id = header_id;
  test::HeaderBytes h;
  h.Number(id::kEncodedHeader);
  h.Number(id::kPackInfo).Number(packed.size()).Number(1).Number(id::kSize).Number(headerPacked.size());
  h.Number(id::kEnd);
  h.Number(id::kUnpackInfo).Number(id::kFolder).Number(1).Byte(0);
  h.Number(1).Bytes({0x23, 0x03, 0x04, 0x01, 0x05}).Bytes(headerProperties);
  h.Number(id::kCodersUnpackSize).Number(header.size());
  h.Number(id::kCrc).Byte(1).UInt32(Crc32(header.data(), header.size()));
  h.Number(id::kEnd);
  h.Number(id::kEnd);
  Bytes area = packed;
  area.insert(area.end(), headerPacked.begin(), headerPacked.end());
  const auto dir = MakeTempDir("ppmd_header");
  test::WriteFileBytes(dir / "a.7z", test::WrapHeader(area, h.Data()));

  test::Extraction extraction(dir / "a.7z");
  ASSERT_EQ(extraction.Init(), Success);
  ASSERT_EQ(extraction.Extract(dir / "out"), Success);
  EXPECT_TRUE(ReadAll(dir / "out" / "dir" / "text.txt") == text);
}

// The model's memory is allocated whole, as declared: 4 GiB - 36 bytes, the
// most a PPMd coder may declare, cannot be had in a 32-bit process, and
// that folder fails as out of memory; a 64-bit process may get it.
TEST(PpmdArchives, ModelMemoryOfFourGiB) {
  const Bytes text = codec_test::SampleText(20000);
  Bytes packed, properties;
  if (!Make7zPpmd(text, "o=6:mem=1m", &packed, &properties)) GTEST_SKIP() << "7zz not available";
  properties = {6, 0xDB, 0xFF, 0xFF, 0xFF};  // the model never fills 1 MiB here: same stream

  test::ArchivePlan plan;
  plan.AddFolder(PpmdFolder(packed, properties, text));
  plan.AddStreamItem(u"text.txt");
  const auto dir = MakeTempDir("ppmd_4g");
  test::WriteFileBytes(dir / "a.7z", test::WriteArchive(plan));

  test::Extraction extraction(dir / "a.7z");
  ASSERT_EQ(extraction.Init(), Success);
  const int32_t result = extraction.Extract(dir / "out");
  if (sizeof(void*) == 4) {
    EXPECT_EQ(result, ExtractionFailed);
  } else if (result == Success) {
    EXPECT_TRUE(ReadAll(dir / "out" / "text.txt") == text);
  } else {
    EXPECT_EQ(result, ExtractionFailed);
  }
}

}  // namespace
}  // namespace unpack7z
