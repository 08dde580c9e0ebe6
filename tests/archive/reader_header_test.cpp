// The header read of SevenZipReader on crafted archives: what a well-formed
// header gives, and the clean failure of every kind of damage.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "archive/archive_reader.h"
#include "common/crc32.h"
#include "archive/header_format.h"
#include "support/memory_stream.h"
#include "support/sevenzip_writer.h"
#include "support/status_printing.h"

namespace unpack7z {
namespace {

using test::ArchivePlan;
using test::MemoryInStream;
using test::HeaderBytes;
using test::ToBytes;
namespace id = header_id;

// The search limit handed to each Open call here, 1 MiB counted from where the stream stands.
constexpr uint64_t kLimit = 0x100000;

// What one run of Read leaves behind. It holds no reader or stream, so a test can look at the
// database after both are gone.
struct ReadOutcome {
  Result Returned = Status::NotFound;
  bool Malformed = false;  // refused by the header's own checks
  // The reader's own words for the problem, printed when an assertion fails. Stays empty when the
  // reader names none.
  std::string What;
  ArchiveDatabase Database;
  // Stays 0 when Open fails, because Read returns before it copies the stream's counter.
  uint64_t BytesRead = 0;

  bool Ok() const { return Returned.Ok(); }
};

// Runs Open and then ReadDatabase over an in-memory archive and gathers the results. maxReadSize
// caps what a single stream read hands back, so a small value forces the reader to put its data
// together from short reads. The reader and the stream are locals, so whatever the returned
// database refers to must belong to the database itself.
ReadOutcome Read(const std::vector<uint8_t>& archive, uint32_t maxReadSize = 0xFFFFFFFFu) {
  ReadOutcome outcome;
  RefPtr<MemoryInStream> stream = MemoryInStream::Create(archive);
  stream->MaxReadSize = maxReadSize;
  SevenZipReader reader;
  outcome.Returned = reader.Open(stream.get(), &kLimit);
  // ReadDatabase needs an opened reader. On this path Malformed stays false and the database stays
  // empty, so ExpectRefused holds for failures of Open as well.
  if (!outcome.Returned.Ok()) return outcome;
  outcome.Returned = reader.ReadDatabase(&outcome.Database, nullptr);
  // A null pointer means the reader's own checks found nothing. The text is copied into a string
  // before the reader is destroyed.
  if (reader.HeaderProblem()) {
    outcome.Malformed = true;
    outcome.What = reader.HeaderProblem();
  }
  outcome.BytesRead = stream->BytesRead;
  return outcome;
}

// Fails cleanly: a failed status and an empty database.
void ExpectRefused(const ReadOutcome& outcome) {
  EXPECT_FALSE(outcome.Ok());
  // An empty database is part of the contract: a failure halfway through parsing must not leave
  // the items or folders read so far.
  EXPECT_TRUE(outcome.Database.Items.empty());
  EXPECT_TRUE(outcome.Database.Folders.empty());
}

// Directories, empty files, an anti item, files in two Copy folders,
// times, attributes, names beyond ASCII.
ArchivePlan SamplePlan() {
  // The order of the calls fixes the item indexes that ExpectSampleDatabase relies on: 0 docs, 1
  // docs/empty.txt, 2 docs/a.txt, 3 the non-ASCII name, 4 c.bin, 5 gone. Each returned reference
  // is written through before the next item is added, so it does not matter whether adding moves
  // the items.
  ArchivePlan plan;
  test::WriterItem& docs = plan.AddDirectory(u"docs");
  docs.LastWriteTime = 0x01D6000000000001;
  docs.Attributes = 0x10;
  plan.AddEmptyFile(u"docs/empty.txt").CreationTime = 0x01D6000000000002;
  test::WriterItem& a = plan.AddFile(u"docs/a.txt", "alpha");
  a.LastWriteTime = 0x01D6000000000003;
  a.LastAccessTime = 0x01D6000000000004;
  // The last character before the extension lies outside the basic plane and takes two UTF-16
  // units, so this name is 12 units long.
  plan.AddFile(u"gr\u00FC\u00DFe \U0001F600.txt", "beta!!");
  // Later files go into a second folder. The first then holds 5 + 6 = 11 bytes and the second 6.
  plan.NewCopyFolder();
  // The length is given because the data has a zero byte in it; a plain literal would end after
  // "gam".
  plan.AddFile(u"c.bin", std::string("gam\0ma", 6)).Attributes = 0x20;
  plan.AddDirectory(u"gone").IsAnti = true;
  return plan;
}

// Checks a database against SamplePlan item by item. dataStart is where the packed data must begin
// in the stream: 32 when the archive starts at 0, since the start header is 32 bytes long, and
// more by the length of any prefix.
void ExpectSampleDatabase(const ArchiveDatabase& db, uint64_t dataStart) {
  // Stops this helper before the indexing below could run past the end. An ASSERT in a helper
  // returns from the helper alone, and the calling test goes on.
  ASSERT_EQ(db.Items.size(), 6u);
  const ArchiveItem* items = db.Items.data();
  EXPECT_EQ(items[0].Name, u"docs");
  EXPECT_TRUE(items[0].IsDirectory);
  EXPECT_FALSE(items[0].HasStream);
  EXPECT_TRUE(items[0].LastWriteTimeDefined);
  EXPECT_EQ(items[0].LastWriteTime, 0x01D6000000000001u);
  EXPECT_TRUE(items[0].AttributesDefined);
  EXPECT_EQ(items[0].Attributes, 0x10u);

  EXPECT_EQ(items[1].Name, u"docs/empty.txt");
  EXPECT_FALSE(items[1].IsDirectory);
  EXPECT_FALSE(items[1].HasStream);
  EXPECT_EQ(items[1].Size, 0u);
  EXPECT_TRUE(items[1].CreationTimeDefined);
  // Each property has its own defined flag for each item, so a time or attribute given to a
  // neighbour must not show up here.
  EXPECT_FALSE(items[1].LastWriteTimeDefined);
  EXPECT_FALSE(items[1].AttributesDefined);

  EXPECT_EQ(items[2].Name, u"docs/a.txt");
  EXPECT_TRUE(items[2].HasStream);
  EXPECT_EQ(items[2].Size, 5u);
  EXPECT_TRUE(items[2].CrcDefined);
  EXPECT_EQ(items[2].Crc, Crc32("alpha", 5));
  EXPECT_EQ(items[2].LastWriteTime, 0x01D6000000000003u);
  EXPECT_EQ(items[2].LastAccessTime, 0x01D6000000000004u);
  EXPECT_FALSE(items[2].CreationTimeDefined);

  EXPECT_EQ(items[3].Name, u"gr\u00FC\u00DFe \U0001F600.txt");
  EXPECT_EQ(items[3].Size, 6u);
  EXPECT_EQ(items[3].Crc, Crc32("beta!!", 6));

  EXPECT_EQ(items[4].Name, u"c.bin");
  EXPECT_EQ(items[4].Size, 6u);
  EXPECT_EQ(items[4].Crc, Crc32("gam\0ma", 6));
  EXPECT_EQ(items[4].Attributes, 0x20u);

  EXPECT_TRUE(items[5].IsDirectory);
  EXPECT_TRUE(items[5].IsAnti);
  // The item before the anti item is checked too, which would show a flag bit assigned one place
  // off.
  EXPECT_FALSE(items[4].IsAnti);

  ASSERT_EQ(db.Folders.size(), 2u);
  EXPECT_EQ(db.Folders[0].UnpackSize(), 11u);
  EXPECT_EQ(db.Folders[1].UnpackSize(), 6u);
  EXPECT_EQ(db.Folders[0].Coders.at(0).Method, kMethodCopy);
  // Copy leaves the data as it is, so the packed sizes equal the unpacked sizes of the two
  // folders.
  EXPECT_EQ(db.PackSizes, (std::vector<uint64_t>{11, 6}));
  // Counts the items with data and no others: docs/a.txt and the non-ASCII name in folder 0, c.bin
  // in folder 1. The directories and the empty file belong to no folder's count.
  EXPECT_EQ(db.FolderItemCount, (std::vector<uint32_t>{2, 1}));
  EXPECT_EQ(db.DataStartPosition, dataStart);
}

TEST(ReaderHeaderTest, ReadsCraftedArchive) {
  // Unlimited reads, then one byte at a time, then five. Five divides neither the 32-byte start
  // header nor the 6-byte signature, so fields end up split between reads.
  for (uint32_t maxReadSize : {0xFFFFFFFFu, 1u, 5u}) {
    SCOPED_TRACE(maxReadSize);
    const ReadOutcome outcome = Read(test::WriteArchive(SamplePlan()), maxReadSize);
    ASSERT_TRUE(outcome.Ok()) << outcome.What;
    ExpectSampleDatabase(outcome.Database, 32);
  }
}

TEST(ReaderHeaderTest, PositionsAreWindowRelative) {
  ArchivePlan plan = SamplePlan();
  // Junk in front of the archive moves it to offset 1000, so the data start is expected at 1000 +
  // 32 = 1032.
  plan.Start.Prefix.assign(1000, 0xCC);
  const std::vector<uint8_t> archive = test::WriteArchive(plan);
  ReadOutcome outcome = Read(archive);
  ASSERT_TRUE(outcome.Ok()) << outcome.What;
  ExpectSampleDatabase(outcome.Database, 1032);

  ArchiveDatabase& db = outcome.Database;
  // PackStreamStart is empty until the lookup arrays are derived. Its entries count from the start
  // of the packed data, not of the stream.
  DeriveLookupArrays(db);
  // The first packed stream is 11 bytes long, so the second starts at 1032 + 11 = 1043, which must
  // index straight into the whole archive, prefix included.
  const uint64_t second = db.DataStartPosition + db.PackStreamStart.at(1);
  EXPECT_EQ(std::string(archive.begin() + second, archive.begin() + second + 6),
            std::string("gam\0ma", 6));
}

TEST(ReaderHeaderTest, FolderWithoutSubStreamsInfoHoldsOneStream) {
  ArchivePlan plan;
  test::WriterFolder folder = test::CopyFolder(ToBytes("whole"));
  // The CRC is given on the folder itself, because the record that would carry one for each stream
  // is left out below.
  folder.Graph.UnpackCrcDefined = true;
  folder.Graph.UnpackCrc = Crc32("whole", 5);
  plan.AddFolder(folder);
  plan.AddStreamItem(u"w");
  // Without this record a folder counts as one stream, and its single item takes over the folder's
  // unpack size and CRC.
  plan.WriteSubStreamsInfo = false;
  const ReadOutcome outcome = Read(test::WriteArchive(plan));
  ASSERT_TRUE(outcome.Ok()) << outcome.What;
  ASSERT_EQ(outcome.Database.Items.size(), 1u);
  EXPECT_EQ(outcome.Database.Items[0].Size, 5u);
  EXPECT_TRUE(outcome.Database.Items[0].CrcDefined);
  EXPECT_EQ(outcome.Database.Items[0].Crc, Crc32("whole", 5));
  EXPECT_EQ(outcome.Database.FolderItemCount, (std::vector<uint32_t>{1}));
}

TEST(ReaderHeaderTest, SkipsPaddingAndUnknownItemProperties) {
  ArchivePlan plan = SamplePlan();
  // Records the reader has no use for must be stepped over by their stated size. That covers
  // padding with and without content, a known but unused property and two unknown ids. The sample
  // must come out as if none of them were there.
  plan.ExtraItemProperties = {{id::kDummy, {0, 0, 0}},
                              {id::kDummy, {}},
                              {id::kStartPos, {0, 0}},
                              {0x40, {1, 2, 3, 4}},
                              {0x1234, {9}},
                              // A header of several MiB, read in growing pieces.
                              {id::kDummy, std::vector<uint8_t>(5 << 20, 0)}};
  const ReadOutcome outcome = Read(test::WriteArchive(plan));
  ASSERT_TRUE(outcome.Ok()) << outcome.What;
  ExpectSampleDatabase(outcome.Database, 32);
}

// Names become UTF-16 strings in the header's own buffer, which is then cut
// down to them: whichever byte offset the names record starts at, every
// item reads its own name, and the database keeps nothing but the names.
TEST(ReaderHeaderTest, NamesAtAnyOffsetAreKeptAloneAndSurviveAMove) {
  // The same names in the same order as SamplePlan, since ExpectSampleDatabase checks the result
  // of the hand-made record.
  const std::u16string names[] = {u"docs", u"docs/empty.txt", u"docs/a.txt",
                                  u"gr\u00FC\u00DFe \U0001F600.txt", u"c.bin", u"gone"};
  std::vector<uint8_t> record = {0};  // not external
  size_t units = 0;
  for (const std::u16string& name : names) {
    // Names are stored as UTF-16 with the low byte first, whatever the byte order of the machine.
    for (char16_t c : name) record.insert(record.end(), {uint8_t(c), uint8_t(c >> 8)});
    record.insert(record.end(), {0, 0});
    // The terminator counts as a unit. The six names give 5 + 15 + 11 + 13 + 6 + 5 = 55 units, or
    // 110 bytes.
    units += name.size() + 1;
  }
  // Four paddings in a row put the record at both odd and even offsets, so names that are not
  // aligned for char16_t are covered.
  for (size_t padding : {0, 1, 2, 3}) {
    SCOPED_TRACE(padding);
    ArchivePlan plan = SamplePlan();
    // The writer's own names record is turned off, since a second one would be refused as a
    // duplicate.
    plan.WriteNames = false;
    // A padding record of 2 + `padding` bytes shifts the names record.
    plan.ExtraItemProperties = {{id::kDummy, std::vector<uint8_t>(padding, 0)}, {id::kName, record}};
    ReadOutcome outcome = Read(test::WriteArchive(plan));
    ASSERT_TRUE(outcome.Ok()) << outcome.What;
    ExpectSampleDatabase(outcome.Database, 32);
    // The storage must be exactly as long as the names with their terminators. Anything longer
    // would mean that the rest of the header is still being held.
    EXPECT_EQ(outcome.Database.NameStorage.Size(), units * sizeof(char16_t));
    // The first name starts at the first unit of the storage, which shows that names point into it
    // and are not separate copies.
    EXPECT_EQ(outcome.Database.Items[0].Name.c_str(), outcome.Database.NameStorage.Units());

    // Names are pointers into NameStorage, so a move has to carry that buffer along unchanged. If
    // it went to a new place, the names checked next would dangle.
    const ArchiveDatabase moved = std::move(outcome.Database);
    ExpectSampleDatabase(moved, 32);
  }
}

TEST(ReaderHeaderTest, ItemsWithoutANamesRecordHaveEmptyNames) {
  ArchivePlan plan = SamplePlan();
  plan.WriteNames = false;
  const ReadOutcome outcome = Read(test::WriteArchive(plan));
  ASSERT_TRUE(outcome.Ok()) << outcome.What;
  ASSERT_EQ(outcome.Database.Items.size(), 6u);
  for (const ArchiveItem& item : outcome.Database.Items) {
    EXPECT_TRUE(item.Name.empty());
    // An item without a name still gives a readable, terminated string, so callers may use c_str()
    // without testing for null.
    EXPECT_EQ(item.Name.c_str()[0], u'\0');
  }
  EXPECT_TRUE(outcome.Database.NameStorage.Empty());
}

TEST(ReaderHeaderTest, NextHeaderSizeZeroGivesEmptyDatabase) {
  // No packed data and a next header of zero bytes. This is a valid empty archive, unlike a next
  // header that is present but holds nothing except an end mark, which MalformedHeadersFailCleanly
  // expects to be refused.
  ReadOutcome outcome = Read(test::WrapHeader({}, {}));
  ASSERT_TRUE(outcome.Ok()) << outcome.What;
  EXPECT_TRUE(outcome.Database.Items.empty());
  // Deriving must also cope with a database that has no items and no folders.
  DeriveLookupArrays(outcome.Database);
  EXPECT_TRUE(outcome.Database.ItemFolder.empty());
}

TEST(ReaderHeaderTest, ArchiveOfDirectoriesAndEmptyFilesHasNoFolders) {
  ArchivePlan plan;
  plan.AddDirectory(u"d");
  plan.AddEmptyFile(u"d/e");
  const ReadOutcome outcome = Read(test::WriteArchive(plan));
  ASSERT_TRUE(outcome.Ok()) << outcome.What;
  EXPECT_EQ(outcome.Database.Items.size(), 2u);
  // Neither item has data, so there is nothing for a folder or a packed stream to hold.
  EXPECT_TRUE(outcome.Database.Folders.empty());
  EXPECT_TRUE(outcome.Database.PackSizes.empty());
}

TEST(ReaderHeaderTest, ReadDatabaseWithoutOpenFails) {
  SevenZipReader reader;
  ArchiveDatabase db;
  // Leftover items go in first, so that the check below shows the database being cleared even when
  // the call fails at once.
  db.Items.resize(3);
  EXPECT_FALSE(reader.ReadDatabase(&db, nullptr).Ok());
  EXPECT_TRUE(db.Items.empty());
}

TEST(ReaderHeaderTest, StartHeaderFaultsFailCleanly) {
  const std::vector<uint8_t> header = test::BuildHeader(SamplePlan());
  // One fault in the start header. Bend changes the default options in place, and everything it
  // leaves alone stays valid.
  struct Case {
    const char* Name;
    std::function<void(test::StartHeaderOptions&)> Bend;
  };
  // The huge offsets test the arithmetic as well as the range. With 2^64 - 1, adding the 32 bytes
  // of the start header in 64 bits would wrap to 31, a position that looks as if it were inside
  // the stream.
  const Case cases[] = {
      {"format version 1", [](auto& o) { o.VersionMajor = 1; }},
      {"next header CRC", [](auto& o) { o.BadNextHeaderCrc = true; }},
      {"next header past the stream", [](auto& o) { o.NextHeaderOffset = 1000; }},
      {"next header offset 2^63", [](auto& o) { o.NextHeaderOffset = uint64_t{1} << 63; }},
      {"next header offset 2^64 - 1", [](auto& o) { o.NextHeaderOffset = ~uint64_t{0}; }},
      {"next header longer than the stream", [](auto& o) { o.NextHeaderSize = 512u << 20; }},
      {"next header larger than the cap", [](auto& o) { o.NextHeaderSize = uint64_t{1} << 40; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    test::StartHeaderOptions options;
    c.Bend(options);
    const ReadOutcome outcome = Read(test::WrapHeader(ToBytes("some packed bytes"), header, options));
    ExpectRefused(outcome);
    // A claimed size is never read or allocated ahead of the bytes.
    EXPECT_LT(outcome.BytesRead, 4u << 20);
  }
}

TEST(ReaderHeaderTest, TruncatedHeadersFail) {
  const size_t size = test::BuildHeader(SamplePlan()).size();
  // (A cut to nothing is a next-header size of 0: an empty archive.)
  for (size_t cut = 1; cut < size; ++cut) {
    SCOPED_TRACE(cut);
    ArchivePlan plan = SamplePlan();
    // The cut is made before the CRC is taken, so the checksum matches and the parser itself has
    // to notice that bytes are missing.
    plan.EditHeader = [cut](std::vector<uint8_t>& header) { header.resize(cut); };
    ExpectRefused(Read(test::WriteArchive(plan)));
  }
}

// Every byte of a header changed in turn, CRC made right: whatever comes
// out, it comes out cleanly (the sanitizer builds watch the reads).
TEST(ReaderHeaderTest, DamagedHeadersNeverCrash) {
  const size_t size = test::BuildHeader(SamplePlan()).size();
  for (size_t at = 0; at < size; ++at) {
    // Values at the edges of the number encoding: 0x7F is the largest number held in one byte,
    // 0x80 announces one more byte, and 0xFF announces eight.
    for (uint8_t value : {uint8_t{0x00}, uint8_t{0x01}, uint8_t{0x7F}, uint8_t{0x80}, uint8_t{0xFF}}) {
      ArchivePlan plan = SamplePlan();
      plan.EditHeader = [at, value](std::vector<uint8_t>& header) { header[at] = value; };
      ReadOutcome outcome = Read(test::WriteArchive(plan));
      // Being refused is a fine result. Some changes, such as one to a letter of a name, still
      // leave a header that reads well.
      if (!outcome.Ok()) continue;
      // A damaged header that was accepted may still hold counts that disagree, so deriving has to
      // report this as Damaged and not index out of range.
      const Status derived = DeriveLookupArrays(outcome.Database);
      EXPECT_TRUE(derived == Status::Ok || derived == Status::Damaged);
    }
  }
}

// A header of one folder (given as raw bytes) over the five packed bytes
// "hello", with one nameless item holding its output.
std::vector<uint8_t> OneFolderArchive(const std::vector<uint8_t>& folder,
                                      const std::vector<uint64_t>& unpackSizes,
                                      const std::vector<uint8_t>& subStreams = {}) {
  // Only the folder bytes, the unpack sizes and the optional stream record vary; everything around
  // them is well-formed. A refusal therefore comes from what the caller passed in.
  HeaderBytes h;
  h.Number(id::kHeader).Number(id::kMainStreamsInfo);
  // Packed data at offset 0, one packed stream, 5 bytes long to match "hello".
  h.Number(id::kPackInfo).Number(0).Number(1).Number(id::kSize).Number(5).Number(id::kEnd);
  // One folder, and a zero byte saying that its description follows right here and is not stored
  // elsewhere.
  h.Number(id::kUnpackInfo).Number(id::kFolder).Number(1).Byte(0).Bytes(folder);
  h.Number(id::kCodersUnpackSize);
  // The format expects one size for each output stream of the folder's coders, so a chain of two
  // coders passes two.
  for (uint64_t size : unpackSizes) h.Number(size);
  h.Number(id::kEnd);
  // The caller's bytes must bring their own end mark, as the next mark closes the streams section.
  if (!subStreams.empty()) h.Number(id::kSubStreamsInfo).Bytes(subStreams);
  h.Number(id::kEnd);
  // One item without any properties. With no empty-stream flags it counts as having data and takes
  // the folder's output.
  h.Number(id::kFilesInfo).Number(1).Number(id::kEnd);
  h.Number(id::kEnd);
  return test::WrapHeader(ToBytes("hello"), h.Data());
}

TEST(ReaderHeaderTest, HandWrittenFolders) {
  const std::vector<uint8_t> copy = {0x01, 0x01, 0x00};  // one coder, id size 1, Copy
  // Coders A (1 in, 2 out), B (1/1), C (2 in, 1 out): C takes A's first
  // output, B takes A's second, A takes B's: a loop under the output coder.
  const std::vector<uint8_t> loop = {0x03, 0x11, 0x00, 0x01, 0x02, 0x01, 0x00, 0x11, 0x00, 0x02,
                                     0x01, 0x02, 0x00, 0x01, 0x01, 0x00, 0x02};
  std::vector<uint8_t> tooManyCoders = {65};
  // Each coder is the two-byte form of Copy that the one-coder case accepts, so it is their number
  // that makes the folder bad.
  for (int i = 0; i < 65; ++i) tooManyCoders.insert(tooManyCoders.end(), {0x01, 0x00});
  struct Case {
    const char* Name;
    std::vector<uint8_t> Archive;
    bool Accepted;
  };
  // A coder starts with a flag byte: the low four bits give the length of the method id, 0x10 says
  // that stream counts follow, 0x20 that properties follow. In "two coders chained", 02 is the
  // number of coders, 01 00 describes each of them, and the final 00 01 binds input 0 to output 1.
  // Coder 0 then reads from coder 1, which leaves input 1 for the packed stream. Ending in 00 00
  // would bind coder 0 to its own output.
  const Case cases[] = {
      {"Copy", OneFolderArchive(copy, {5}), true},
      {"Copy with properties", OneFolderArchive({0x01, 0x21, 0x00, 0x02, 0xAB, 0xCD}, {5}), true},
      {"eight-byte method id", OneFolderArchive({0x01, 0x08, 1, 2, 3, 4, 5, 6, 7, 8}, {5}), true},
      {"two coders chained", OneFolderArchive({0x02, 0x01, 0x00, 0x01, 0x00, 0x00, 0x01}, {5, 5}),
       true},
      {"method id of 0 bytes: Copy", OneFolderArchive({0x01, 0x00}, {5}), true},
      {"method id of 9 bytes", OneFolderArchive({0x01, 0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {5}), false},
      {"alternative methods", OneFolderArchive({0x01, 0x81, 0x00}, {5}), false},
      {"reserved flag", OneFolderArchive({0x01, 0x41, 0x00}, {5}), false},
      {"no coders", OneFolderArchive({0x00}, {}), false},
      {"65 coders", OneFolderArchive(tooManyCoders, std::vector<uint64_t>(65, 5)), false},
      {"complex coder without inputs", OneFolderArchive({0x01, 0x11, 0x00, 0x00, 0x01}, {5}), false},
      {"complex coder of 65 inputs", OneFolderArchive({0x01, 0x11, 0x00, 0x41, 0x01}, {5}), false},
      {"properties past the header", OneFolderArchive({0x01, 0x21, 0x00, 0x7F}, {5}), false},
      {"coder fed by itself", OneFolderArchive({0x02, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00}, {5, 5}),
       false},
      {"bind pair in-stream out of range",
       OneFolderArchive({0x02, 0x01, 0x00, 0x01, 0x00, 0x02, 0x01}, {5, 5}), false},
      {"bind pair out-stream out of range",
       OneFolderArchive({0x02, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02}, {5, 5}), false},
      {"loop under the output coder", OneFolderArchive(loop, {5, 5, 5, 5}), false},
      {"packed stream listed twice",
       OneFolderArchive({0x01, 0x11, 0x00, 0x02, 0x01, 0x00, 0x00}, {5}), false},
      {"packed stream index out of range",
       OneFolderArchive({0x01, 0x11, 0x00, 0x02, 0x01, 0x00, 0x02}, {5}), false},
      {"unpack size 2^63", OneFolderArchive(copy, {uint64_t{1} << 63}), true},
      {"unpack size above 2^63", OneFolderArchive(copy, {(uint64_t{1} << 63) + 1}), false},
      {"2^31 streams in a folder", OneFolderArchive(copy, {5}, HeaderBytes()
                                                               .Number(id::kNumUnpackStream)
                                                               .Number(uint64_t{1} << 31)
                                                               .Number(id::kEnd)
                                                               .Data()),
       false},
      {"two streams, sizes missing",
       OneFolderArchive(copy, {5}, HeaderBytes().Number(id::kNumUnpackStream).Number(2).Number(id::kEnd).Data()),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const ReadOutcome outcome = Read(c.Archive);
    if (c.Accepted) {
      // Accepted means that the header parses. Nothing is decoded, which is why an unpack size of
      // 2^63 over five packed bytes passes; that value is the largest size allowed.
      EXPECT_TRUE(outcome.Ok()) << outcome.What;
    } else {
      ExpectRefused(outcome);
    }
  }
}

// Derives an archive from SamplePlan with one change.
std::vector<uint8_t> SampleWith(const std::function<void(ArchivePlan&)>& change) {
  // The change is made on the plan, before writing, so the archive's sizes and checksums agree
  // with the altered header.
  ArchivePlan plan = SamplePlan();
  change(plan);
  return test::WriteArchive(plan);
}

TEST(ReaderHeaderTest, MalformedHeadersFailCleanly) {
  // One more than an int32_t can hold, which is the element type of ItemFolder.
  const uint64_t k2Pow31 = uint64_t{1} << 31;
  struct Case {
    const char* Name;
    std::vector<uint8_t> Archive;
  };
  const Case cases[] = {
      {"2^31 items declared", SampleWith([&](auto& s) { s.DeclaredItemCount = k2Pow31; })},
      {"2^31 folders declared", SampleWith([&](auto& s) { s.DeclaredFolderCount = k2Pow31; })},
      {"2^31 packed streams declared",
       SampleWith([&](auto& s) { s.DeclaredPackStreamCount = k2Pow31; })},
      {"2^64 - 1 items declared", SampleWith([](auto& s) { s.DeclaredItemCount = ~uint64_t{0}; })},
      {"one item more than written", SampleWith([](auto& s) { s.DeclaredItemCount = 7; })},
      {"one folder more than written", SampleWith([](auto& s) { s.DeclaredFolderCount = 3; })},
      {"one packed stream fewer than used", SampleWith([](auto& s) { s.DeclaredPackStreamCount = 1; })},
      {"an item with data more than streams", SampleWith([](auto& s) { s.AddStreamItem(u"extra"); })},
      {"a stream without an item", SampleWith([](auto& s) {
         // Drops docs/a.txt from the items while its data stays in the folder, leaving three
         // streams for two items with data.
         s.Items.erase(s.Items.begin() + 2);
       })},
      {"duplicate names", SampleWith([](auto& s) { s.DuplicateItemProperties = {id::kName}; })},
      {"duplicate empty-stream flags",
       SampleWith([](auto& s) { s.DuplicateItemProperties = {id::kEmptyStream}; })},
      {"duplicate empty-file flags",
       SampleWith([](auto& s) { s.DuplicateItemProperties = {id::kEmptyFile}; })},
      {"duplicate anti flags", SampleWith([](auto& s) { s.DuplicateItemProperties = {id::kAnti}; })},
      {"duplicate write times", SampleWith([](auto& s) { s.DuplicateItemProperties = {id::kMTime}; })},
      {"duplicate attributes",
       SampleWith([](auto& s) { s.DuplicateItemProperties = {id::kWinAttributes}; })},
      {"external names", SampleWith([](auto& s) {
         s.WriteNames = false;
         // The first payload byte is the external flag; 1 says that the names are stored
         // elsewhere.
         s.ExtraItemProperties = {{id::kName, {1, 0}}};
       })},
      {"name without terminator", SampleWith([](auto& s) {
         s.WriteNames = false;
         // After the flag byte come "a" with its terminator and then "b", where the record ends
         // before a terminator.
         s.ExtraItemProperties = {{id::kName, {0, 'a', 0, 0, 0, 'b', 0}}};
       })},
      {"names of odd length", SampleWith([](auto& s) {
         s.WriteNames = false;
         // The flag byte is followed by 13 bytes. Twelve would be six empty names, so the odd byte
         // is what is wrong.
         s.ExtraItemProperties = {{id::kName, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}};
       })},
      {"more names than items", SampleWith([](auto& s) {
         s.WriteNames = false;
         // Seven empty names of two bytes each after the flag byte, for six items. The next case
         // has five.
         s.ExtraItemProperties = {{id::kName, std::vector<uint8_t>(1 + 2 * 7, 0)}};
       })},
      {"fewer names than items", SampleWith([](auto& s) {
         s.WriteNames = false;
         s.ExtraItemProperties = {{id::kName, std::vector<uint8_t>(1 + 2 * 5, 0)}};
       })},
      {"external times", [] {
         ArchivePlan s;
         s.AddFile(u"a", "a");
         // The first 1 says that every item has a time, the second that the times are external.
         // Eight bytes follow, enough for one time, so the length is not at fault.
         s.ExtraItemProperties = {{id::kCTime, {1, 1, 0, 0, 0, 0, 0, 0, 0, 0}}};
         return test::WriteArchive(s);
       }()},
      {"times past their record", [] {
         ArchivePlan s;
         s.AddFile(u"a", "a");
         // All times defined and not external, but just three of the eight bytes that one time
         // takes.
         s.ExtraItemProperties = {{id::kCTime, {1, 0, 1, 2, 3}}};
         return test::WriteArchive(s);
       }()},
      {"empty-file flags before empty-stream flags", [] {
         ArchivePlan s;
         s.AddFile(u"a", "a");
         // Empty-file flags have one bit for each item without a stream, so they mean nothing
         // until the empty-stream flags have been read.
         s.ExtraItemProperties = {{id::kEmptyFile, {0x80}}};
         return test::WriteArchive(s);
       }()},
      {"record longer than the header",
       SampleWith([](auto& s) {
         s.EditHeader = [](std::vector<uint8_t>& h) {
           // The record claims 127 bytes when just the last two bytes of the header follow it.
           h.insert(h.end() - 2, {id::kDummy, 0x7F});
         };
       })},
      {"unknown header section", SampleWith([](auto& s) {
         // Put right after the leading header id, where the id of a section is expected.
         s.EditHeader = [](std::vector<uint8_t>& h) { h.insert(h.begin() + 1, 0x30); };
       })},
      {"neither header nor encoded header", SampleWith([](auto& s) {
         s.EditHeader = [](std::vector<uint8_t>& h) { h[0] = 0x02; };
       })},
      {"empty next header", test::WrapHeader({}, {id::kEnd})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ExpectRefused(Read(c.Archive));
  }
}

TEST(ReaderHeaderTest, RefusesStreamSizesBeyondTheFolder) {
  // The folder holds 10 bytes. The first list reaches 6 + 5 = 11, the second passes 10 with its
  // first stream, and in the third a 64-bit sum would wrap round to 0 and seem to fit.
  const std::vector<std::vector<uint64_t>> sizes = {{6, 5, 0}, {11, 0}, {~uint64_t{0}, 1}};
  for (const auto& streamSizes : sizes) {
    ArchivePlan plan;
    plan.AddFolder(test::CopyFolder(ToBytes("0123456789"), streamSizes));
    // One item for each stream keeps the counts in step, leaving the sizes as the one thing wrong.
    for (size_t s = 0; s < streamSizes.size(); ++s) plan.AddStreamItem(u"f");
    ExpectRefused(Read(test::WriteArchive(plan)));
  }
  // The last stream takes what is left, down to nothing.
  ArchivePlan plan;
  // The last size is not read but worked out: 10 - 4 - 6 = 0, which is allowed.
  plan.AddFolder(test::CopyFolder(ToBytes("0123456789"), {4, 6, 0}));
  for (int s = 0; s < 3; ++s) plan.AddStreamItem(u"f");
  const ReadOutcome outcome = Read(test::WriteArchive(plan));
  ASSERT_TRUE(outcome.Ok()) << outcome.What;
  EXPECT_EQ(outcome.Database.Items[1].Size, 6u);
  EXPECT_EQ(outcome.Database.Items[2].Size, 0u);
}

TEST(ReaderHeaderTest, DeclaredCountsFailFastWithoutAllocating) {
  // A header of a few dozen bytes that declares 2^31 of something must be
  // refused on the count, not by the allocator (which would show up as
  // E_OUTOFMEMORY, or as a machine paging for minutes).
  for (auto declare : {+[](ArchivePlan& s) { s.DeclaredItemCount = uint64_t{1} << 31; },
                       +[](ArchivePlan& s) { s.DeclaredFolderCount = uint64_t{1} << 31; },
                       +[](ArchivePlan& s) { s.DeclaredPackStreamCount = uint64_t{1} << 31; }}) {
    ArchivePlan plan;
    plan.AddFile(u"a", "a");
    // The unary plus above turns each lambda into a plain function pointer. That gives the three
    // one common type, which a braced list in a range-based for needs.
    declare(plan);
    const ReadOutcome outcome = Read(test::WriteArchive(plan));
    // Malformed is set when the reader's own checks name a problem, so it tells a refusal on the
    // count from an allocation that failed.
    EXPECT_TRUE(outcome.Malformed);
    EXPECT_EQ(outcome.Returned, Status::Damaged);
  }
  // The same for an archive whose items are all directories: the bit
  // vector of 2^31 bits would need 256 MiB of header.
  ArchivePlan plan;
  plan.AddDirectory(u"d");
  plan.DeclaredItemCount = uint64_t{1} << 31;
  EXPECT_TRUE(Read(test::WriteArchive(plan)).Malformed);
}

// Encoded headers: the header stored as the output of a folder. The writer
// stores it with Copy, so these need nothing but the folder decoder's Copy.
TEST(ReaderEncodedHeaderTest, ReadsHeaderStoredInAFolder) {
  // Runs up to the deepest nesting allowed. The next test goes one level further, so together they
  // pin the limit from both sides.
  for (int levels : {1, 2, SevenZipReader::kMaxHeaderNesting}) {
    SCOPED_TRACE(levels);
    ArchivePlan plan = SamplePlan();
    plan.EncodedHeaderLevels = levels;
    const ReadOutcome outcome = Read(test::WriteArchive(plan));
    ASSERT_TRUE(outcome.Ok()) << outcome.What << " " << static_cast<int>(outcome.Returned.Code);
    // The data start stays at 32 because the stored headers come after the sample's packed data,
    // not before it.
    ExpectSampleDatabase(outcome.Database, 32);
  }
}

TEST(ReaderEncodedHeaderTest, RefusesBadEncodedHeaders) {
  ArchivePlan tooDeep = SamplePlan();
  tooDeep.EncodedHeaderLevels = SevenZipReader::kMaxHeaderNesting + 1;

  // An encoded header whose folder decodes to that same encoded header.
  const auto selfReferencing = [] {
    HeaderBytes h;
    h.Number(id::kEncodedHeader);
    h.Number(id::kPackInfo).Number(0).Number(1).Number(id::kSize).Number(0).Number(id::kEnd);
    h.Number(id::kUnpackInfo).Number(id::kFolder).Number(1).Byte(0).Bytes({0x01, 0x01, 0x00});
    h.Number(id::kCodersUnpackSize).Number(0).Number(id::kEnd);
    h.Number(id::kEnd);
    // Point the packed stream at the header itself: it starts right after
    // the (empty) packed area, at offset 0, and is as long as the header.
    std::vector<uint8_t> bytes = h.Data();
    // The header is 18 bytes long. A number below 0x80 takes one byte, so writing 18 over the two
    // zero placeholders does not change the length being written.
    const uint8_t size = static_cast<uint8_t>(bytes.size());
    bytes[5] = size;   // packed size
    bytes[15] = size;  // unpack size
    // Wrapped after patching, so the checksum fits the final bytes. Each decoding gives the same
    // valid encoded header again, so it takes a bound on the nesting to end the read.
    return test::WrapHeader({}, bytes);
  }();

  ArchivePlan badCrc = SamplePlan();
  badCrc.EncodedHeaderLevels = 1;
  std::vector<uint8_t> badCrcArchive = test::WriteArchive(badCrc);
  size_t packedArea = 0;
  for (const auto& folder : badCrc.Folders) packedArea += folder.PackedData.at(0).size();
  // The sample's folders take 11 + 6 = 17 bytes, so the stored header starts at 32 + 17 = 49. The
  // next-header CRC covers the outer, encoded header; the change is caught by the CRC kept for the
  // decoded one.
  badCrcArchive.at(32 + packedArea) ^= 0x01;  // first byte of the stored header

  struct Case {
    const char* Name;
    std::vector<uint8_t> Archive;
  };
  const Case cases[] = {
      {"nested too deeply", test::WriteArchive(tooDeep)},
      {"decodes to itself", selfReferencing},
      {"decoded header CRC", badCrcArchive},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ExpectRefused(Read(c.Archive));
  }
}

TEST(ReaderLookupTest, WorkedExamples) {
  // FolderItemCount goes in, the other two arrays are expected out. ItemFolder has -1 for an item
  // in no folder.
  struct Case {
    std::vector<uint32_t> FolderItemCount;
    std::vector<int32_t> ItemFolder;
    std::vector<uint32_t> FolderFirstItem;
  };
  const Case cases[] = {
      {{2, 1}, {0, 0, -1, 1}, {0, 3}},
      {{2, 0, 1}, {0, 0, -1, 2}, {0, 3, 3}},
  };
  for (const Case& c : cases) {
    ArchiveDatabase db;
    db.Items.resize(4);
    // Item 2 has no data. It comes after folder 0 has received both of its items, so it belongs to
    // no folder.
    for (int i : {0, 1, 3}) db.Items[i].HasStream = true;
    db.Folders.resize(c.FolderItemCount.size());
    db.FolderItemCount = c.FolderItemCount;
    DeriveLookupArrays(db);
    EXPECT_EQ(db.ItemFolder, c.ItemFolder);
    // In the second case folder 1 holds no items and gets the same first item, 3, as the folder
    // after it.
    EXPECT_EQ(db.FolderFirstItem, c.FolderFirstItem);
  }
}

TEST(ReaderLookupTest, PackStreamsAndItemsWithoutDataInsideAFolder) {
  ArchiveDatabase db;
  db.Items.resize(5);
  for (int i : {1, 3, 4}) db.Items[i].HasStream = true;
  db.Folders.resize(2);
  db.Folders[0].PackedStreams = {0, 1, 2};  // a folder of three packed streams
  db.Folders[1].PackedStreams = {0};
  db.FolderItemCount = {2, 1};
  // One size is beyond 32 bits, so the running sum of the starts has to be kept in 64 bits.
  db.PackSizes = {10, uint64_t{1} << 40, 5, 7};
  DeriveLookupArrays(db);
  // Folder 0 uses three packed streams, so those of folder 1 begin at index 3.
  EXPECT_EQ(db.FolderFirstPackStream, (std::vector<uint32_t>{0, 3}));
  EXPECT_EQ(db.PackStreamStart,
            (std::vector<uint64_t>{0, 10, 10 + (uint64_t{1} << 40), 15 + (uint64_t{1} << 40)}));
  // Item 2 has no data but falls inside folder 0's run.
  EXPECT_EQ(db.ItemFolder, (std::vector<int32_t>{-1, 0, 0, 0, 1}));
  // Folder 0 starts at item 1, its first item with data, and not at the directory-like item 0
  // before it.
  EXPECT_EQ(db.FolderFirstItem, (std::vector<uint32_t>{1, 4}));

  // Deriving again replaces what was there.
  DeriveLookupArrays(db);
  // Still five entries: the arrays are rebuilt and not appended to.
  EXPECT_EQ(db.ItemFolder.size(), 5u);
}

TEST(ReaderLookupTest, MoreDataItemsThanFoldersHoldIsDamage) {
  // The folders hold 0, 2, 1 and 0 items in all, against three items with data. Lists that end in
  // empty folders check that looking for the next folder with room stops at the end of the list.
  const std::vector<std::vector<uint32_t>> counts = {{}, {2}, {1, 0}, {0, 0, 0}};
  for (const auto& folderItemCount : counts) {
    ArchiveDatabase db;
    db.Items.resize(3);
    for (ArchiveItem& item : db.Items) item.HasStream = true;
    db.Folders.resize(folderItemCount.size());
    db.FolderItemCount = folderItemCount;
    EXPECT_EQ(DeriveLookupArrays(db), Status::Damaged);
  }
}

}  // namespace
}  // namespace unpack7z
