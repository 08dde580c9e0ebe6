// The header read on archives made by 7zz, checked against what
// `7zz l -slt` lists for them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "archive/archive_reader.h"
#include "host_files.h"
#include "support/fixtures.h"
#include "support/memory_stream.h"
#include "support/status_printing.h"

namespace unpack7z {
namespace {

using test::MemoryInStream;
using unpack7z_tool::Utf8;
namespace fs = std::filesystem;

// Each archive in these tests is opened with this one bound, so the stub test runs under the same
// setting as the archives whose signature is at 0.
constexpr uint64_t kLimit = 0x100000;

// A path that can't be opened gives an empty vector instead of an error.
std::vector<uint8_t> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

struct ReadOutcome {
  Result Returned = Status::NotFound;
  std::string Error;  // what the reader found wrong with the header
  uint64_t SignaturePosition = 0;
  ArchiveDatabase Database;
};

// Open, ReadDatabase and DeriveLookupArrays run in that order, each only if the one before
// succeeded, so Returned holds the first failure. A failed Open leaves Error empty and
// SignaturePosition at 0.
ReadOutcome ReadArchive(std::vector<uint8_t> bytes) {
  ReadOutcome outcome;
  RefPtr<MemoryInStream> stream = MemoryInStream::Create(std::move(bytes));
  SevenZipReader reader;
  outcome.Returned = reader.Open(stream.get(), &kLimit);
  if (!outcome.Returned.Ok()) return outcome;
  outcome.SignaturePosition = reader.SignaturePosition();
  outcome.Returned = reader.ReadDatabase(&outcome.Database, nullptr);
  if (outcome.Returned.Ok()) outcome.Returned = DeriveLookupArrays(outcome.Database);
  // Copied into a string because the reader is local to this function.
  if (reader.HeaderProblem()) outcome.Error = reader.HeaderProblem();
  return outcome;
}

// "YYYY-MM-DD HH:MM:SS[.fffffff]" (UTC) as a FILETIME.
uint64_t ParseTime(const std::string& text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  char fraction[16] = {};
  // A time without a fraction gives 6 fields, one with a fraction 7. The width of 15 leaves room
  // for the terminator in the 16-byte buffer.
  const int fields = std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d.%15[0-9]", &year, &month, &day,
                                 &hour, &minute, &second, fraction);
  EXPECT_GE(fields, 6) << text;
  // Days since 1970-01-01 in the proleptic Gregorian calendar.
  const int y = month <= 2 ? year - 1 : year;
  const int era = y / 400;
  const int yoe = y - era * 400;
  // Years are counted from March, which puts the leap day last: March 1 is day 0, and January 1 is
  // day (153 * 10 + 2) / 5 = 306 of the year before.
  const int doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  // 719468 is the day number of 1970-01-01 in this count. That date has y = 1969, era 4, yoe 369
  // and doy 306, so 584388 + 134685 + 92 - 3 + 306 - 719468 = 0.
  const int64_t days = int64_t{era} * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
  // The last term is the number of seconds from 1601-01-01, where FILETIME starts, to 1970-01-01.
  const int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second + 11644473600;
  const uint64_t ticks = static_cast<uint64_t>(seconds) * 10000000;
  std::string digits = fraction;
  // Scales the fraction to 100 ns ticks: "5" becomes "5000000", half a second, and no fraction
  // becomes 0. Digits past the seventh are cut.
  digits.resize(7, '0');
  return ticks + std::stoull(digits);
}

using Listing = std::vector<std::map<std::string, std::string>>;

// The item blocks of `7zz l -slt`, as key/value maps.
Listing ListWith7zz(const fs::path& archive) {
  Listing items;
#ifndef _WIN32
  // UTC is what ParseTime expects, and the UTF-8 locale lets names compare equal to Utf8().
  const std::string command = "TZ=UTC LC_ALL=C.UTF-8 7zz l -slt -bd '" + archive.string() + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return items;
  bool inItems = false;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe)) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // The archive's own properties, which include a Path line, come before this separator; reading
    // them would add an item that isn't in the database.
    if (text == "----------") {
      inItems = true;
      continue;
    }
    if (!inItems) continue;
    // Splits at the first " = ", so "Path = a = b" keeps the value "a = b". "CRC = " gives an
    // empty value, since only line ends are stripped.
    const size_t equals = text.find(" = ");
    if (text.rfind("Path = ", 0) == 0) items.emplace_back();
    if (equals != std::string::npos && !items.empty())
      items.back()[text.substr(0, equals)] = text.substr(equals + 3);
  }
  pclose(pipe);
#else
  (void)archive;
#endif
  return items;
}

// Items are compared by position, so the database must keep the order of the listing. The size
// check returns early because the loop indexes both.
void ExpectMatchesListing(const ArchiveDatabase& db, const Listing& listing) {
  ASSERT_EQ(db.Items.size(), listing.size());
  uint64_t dataItems = 0;
  for (size_t i = 0; i < listing.size(); ++i) {
    const ArchiveItem& item = db.Items[i];
    // A missing key and an empty value both come back as an empty string.
    auto field = [&](const char* key) {
      auto it = listing[i].find(key);
      return it == listing[i].end() ? std::string() : it->second;
    };
    SCOPED_TRACE(field("Path"));
    EXPECT_EQ(Utf8(item.Name.ToString()), field("Path"));
    // Newer listings mark directories only by the attribute letter D.
    const bool listedDirectory =
        listing[i].count("Folder") ? field("Folder") == "+" : field("Attributes").rfind("D", 0) == 0;
    EXPECT_EQ(item.IsDirectory, listedDirectory);
    EXPECT_EQ(std::to_string(item.Size), field("Size").empty() ? "0" : field("Size"));
    if (field("CRC").empty()) {
      // A CRC the listing leaves out may still be defined in the database, but only for an item of
      // size 0.
      EXPECT_FALSE(item.CrcDefined && item.Size != 0);
    } else {
      char crc[16];
      // Eight uppercase digits with leading zeros, as listed: 0x1A2B becomes "00001A2B".
      std::snprintf(crc, sizeof crc, "%08X", item.Crc);
      EXPECT_TRUE(item.CrcDefined);
      EXPECT_EQ(crc, field("CRC"));
    }
    const std::pair<const char*, std::pair<bool, uint64_t>> times[] = {
        {"Modified", {item.LastWriteTimeDefined, item.LastWriteTime}},
        {"Created", {item.CreationTimeDefined, item.CreationTime}},
        {"Accessed", {item.LastAccessTimeDefined, item.LastAccessTime}}};
    for (const auto& [key, time] : times) {
      EXPECT_EQ(time.first, !field(key).empty()) << key;
      if (time.first && !field(key).empty()) {
        EXPECT_EQ(time.second, ParseTime(field(key))) << key;
      }
    }
    dataItems += item.HasStream;
  }
  // Items with data, counted one by one, must equal the sum of the per-folder counts.
  uint64_t folderItems = 0;
  for (uint32_t count : db.FolderItemCount) folderItems += count;
  EXPECT_EQ(folderItems, dataItems);
}

class ReaderArchivesTest : public ::testing::Test {
 protected:
  // A skip raised here keeps the test body from running.
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "7zz listings are taken on Linux";
#endif
    dir_ = FixtureDir();
    if (dir_.empty()) GTEST_SKIP() << "no fixtures";
  }
  fs::path dir_;
};

TEST_F(ReaderArchivesTest, DatabaseMatches7zzListing) {
  for (const char* name : {"plain_header", "copy", "lzma", "lzma_d64k", "bcj_lzma", "bcj2", "nonsolid",
                           "solid_blocks", "times", "encrypted_data", "ppmd", "empty_dirs_only"}) {
    SCOPED_TRACE(name);
    const fs::path path = dir_ / (std::string(name) + ".7z");
    ASSERT_TRUE(fs::exists(path));
    const ReadOutcome outcome = ReadArchive(ReadFile(path));
    ASSERT_EQ(outcome.Returned, Status::Ok) << outcome.Error;
    EXPECT_EQ(outcome.SignaturePosition, 0u);
    ExpectMatchesListing(outcome.Database, ListWith7zz(path));
  }
}

TEST_F(ReaderArchivesTest, CoderGraphsAsWritten) {
  const ReadOutcome bcj2 = ReadArchive(ReadFile(dir_ / "bcj2.7z"));
  ASSERT_EQ(bcj2.Returned, Status::Ok) << bcj2.Error;
  // Without this flag the test would pass even if no folder had four coders.
  bool sawBcj2 = false;
  for (const Folder& folder : bcj2.Database.Folders) {
    if (folder.Coders.size() != 4) continue;  // small files may go to a plain LZMA folder
    sawBcj2 = true;
    // 7zz lists the three LZMA coders first and BCJ2, four inputs, last.
    const CoderInfo& bcj2Coder = folder.Coders[3];
    EXPECT_EQ(bcj2Coder.Method, kMethodBcj2);
    EXPECT_EQ(bcj2Coder.NumInStreams, 4u);
    EXPECT_EQ(bcj2Coder.NumOutStreams, 1u);
    // Each coder has one output, so BCJ2, the fourth, owns out-stream 3. Of the 3 + 4 = 7
    // in-streams, 3 are bound to the LZMA outputs, which leaves 4 packed streams.
    EXPECT_EQ(folder.MainOutStream(), 3u);
    EXPECT_EQ(folder.NumPackStreams(), 4u);
    EXPECT_EQ(folder.BindPairs.size(), 3u);
    EXPECT_EQ(folder.UnpackSizes.size(), 4u);
  }
  EXPECT_TRUE(sawBcj2);

  const ReadOutcome lzma = ReadArchive(ReadFile(dir_ / "plain_header.7z"));
  ASSERT_EQ(lzma.Returned, Status::Ok) << lzma.Error;
  ASSERT_FALSE(lzma.Database.Folders.empty());
  EXPECT_EQ(lzma.Database.Folders[0].Coders.at(0).Method, kMethodLzma);
  // LZMA properties are one byte for lc, lp and pb and four for the dictionary size.
  EXPECT_EQ(lzma.Database.Folders[0].Coders.at(0).Properties.size(), 5u);
  // Packed data starts right after the 32-byte signature header.
  EXPECT_EQ(lzma.Database.DataStartPosition, 32u);
}

TEST_F(ReaderArchivesTest, EncryptedHeaderIsRefused) {
  const ReadOutcome outcome = ReadArchive(ReadFile(dir_ / "encrypted_header.7z"));
  EXPECT_EQ(outcome.Returned, Status::Unsupported);
  // The refusal must not leave a partly filled item list.
  EXPECT_TRUE(outcome.Database.Items.empty());
}

TEST_F(ReaderArchivesTest, ArchiveBehindAStub) {
  std::ifstream offsetFile(dir_ / "stub.offset");
  // Stays 0 if the offset file can't be read, which the assertion below catches.
  uint64_t offset = 0;
  offsetFile >> offset;
  ASSERT_GT(offset, 0u);
  const ReadOutcome outcome = ReadArchive(ReadFile(dir_ / "stub.bin"));
  ASSERT_EQ(outcome.Returned, Status::Ok) << outcome.Error;
  EXPECT_EQ(outcome.SignaturePosition, offset);
  // Positions count from the start of the file, stub included: a stub of 1000 bytes would give
  // 1032.
  EXPECT_EQ(outcome.Database.DataStartPosition, offset + 32);
  // The expected listing comes from lzma.7z, so stub.bin has to carry the same items; change the
  // two fixtures together.
  ExpectMatchesListing(outcome.Database, ListWith7zz(dir_ / "lzma.7z"));
}

}  // namespace
}  // namespace unpack7z
