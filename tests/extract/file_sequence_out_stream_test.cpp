#include "extract/file_sequence_out_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/crc32.h"
#include "extract/free_space.h"
#include "support/fake_host.h"
#include "support/fixtures.h"
#ifndef _WIN32
#include "posix_test_controls.h"
#endif

namespace unpack7z {
namespace {

namespace fs = std::filesystem;
using test::FakeHost;
using test::HostCall;
using test::HostOperation;

// Preset in the processed count before a Write. Finding it unchanged proves that a failing call
// did not store there, which a preset of 0 could not tell from a stored 0.
constexpr uint32_t kUntouched = 0xDEADBEEFu;

// FILETIME values (100 ns since 1601) used as item times.
constexpr uint64_t kTime2001 = 126227808000000000ull;  // 2001-01-01
constexpr uint64_t kTime2002 = 126543168000000000ull;  // 2002-01-01
constexpr uint64_t kTime2003 = 126858528000000000ull;  // 2003-01-01
constexpr uint64_t kTime2020 = 132223104000000000ull;  // 2020-01-01: older than any fresh file

// A fresh, empty destination directory and its 8-bit name.
class TempDir {
 public:
  // The order of the fields matters: path_ is declared first and so is set before text_ is built
  // from it.
  TempDir() : path_(MakeTempDir("stream")), text_(path_.string()) {}
  const fs::path& Path() const { return path_; }
  // The pointer stays the same for the life of the object. The free-space test relies on that when
  // it compares the pointer the host receives with this one.
  const char* Text() const { return text_.c_str(); }

 private:
  fs::path path_;
  std::string text_;
};

// Size of a regular file, or -1 when there is none.
int64_t SizeOnDisk(const fs::path& path) {
  // The error_code overloads keep a missing path from throwing, since asking about files that do
  // not exist yet is normal here. Should file_size itself fail, its all-ones result also becomes
  // -1 in the cast.
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return -1;
  return static_cast<int64_t>(fs::file_size(path, error));
}

// Returns an empty string for a missing file as well as for an empty one; tests that must tell
// them apart use SizeOnDisk.
std::string ReadAll(const fs::path& path) {
  const int64_t size = SizeOnDisk(path);
  if (size < 0) return {};
  std::string bytes(static_cast<size_t>(size), '\0');
  std::ifstream in(path, std::ios::binary);
  in.read(bytes.data(), size);
  // Cut to what was really read, so a short read shows as a shorter string and not as trailing
  // zeros.
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

// Counts direct children only, files and directories alike; what lies deeper is not seen.
size_t EntriesIn(const fs::path& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Both values are FILETIME counts joined into 64 bits. Creation time is left out because not every
// system the tests run on can give it back.
struct FileTimes {
  uint64_t LastAccess = 0;
  uint64_t LastWrite = 0;
};

// Read through a handle of its own, without reading the contents (which
// could move the access time).
FileTimes TimesOf(const fs::path& path) {
  const std::string text = path.string();
  // Sharing for writing matters where the stream still holds the file after a failed check:
  // without it, Windows would refuse this second handle while a writing one is open.
  HANDLE file = CreateFileA(text.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(file, INVALID_HANDLE_VALUE) << text;
  FILETIME access{}, write{};
  EXPECT_TRUE(GetFileTime(file, nullptr, &access, &write));
  CloseHandle(file);
  const auto value = [](const FILETIME& time) {
    return (uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
  };
  return {value(access), value(write)};
}

// The bytes of a folder: no byte repeats at a short period, so a piece in the
// wrong file or at the wrong offset shows.
std::string FolderBytes(uint64_t size) {
  std::string bytes(size, '\0');
  // The multiplier alone would repeat every 256 bytes; the slowly growing i / 251 breaks that.
  // Byte 0 is 0, while byte 256 is 1792 + 1, which masks to 1.
  for (uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return bytes;
}

// No real size is negative, so the marker cannot clash with one. In the expected sizes on disk, -1
// means something else: no regular file there.
constexpr int64_t kDirectory = -1;

// Items named f0, f1, ... with the given sizes (kDirectory: a directory),
// each with the correct CRC of its slice of `folder`.
std::vector<ArchiveItem> MakeItems(const std::vector<int64_t>& sizes, const std::string& folder) {
  // Items borrow their names, so these are string literals.
  static const char16_t* const kNames[] = {u"f0", u"f1", u"f2", u"f3", u"f4",
                                           u"f5", u"f6", u"f7", u"f8", u"f9"};
  std::vector<ArchiveItem> items;
  uint64_t offset = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    ArchiveItem item;
    if (i >= std::size(kNames)) throw std::logic_error("MakeItems names at most ten items");
    item.Name = kNames[i];
    if (sizes[i] == kDirectory) {
      item.IsDirectory = true;
    } else {
      item.Size = static_cast<uint64_t>(sizes[i]);
      item.HasStream = item.Size != 0;
      item.CrcDefined = true;
      item.Crc = Crc32(folder.data() + offset, item.Size);
      offset += item.Size;
    }
    items.push_back(std::move(item));
  }
  return items;
}

RefPtr<CFileSequenceOutStream> MakeStream(IExtractionCallback* callback,
                                          IDiskSpaceHandler* handler) {
  return RefPtr<CFileSequenceOutStream>(new CFileSequenceOutStream(callback, handler));
}

// Installs a free-space query that reports a fixed figure for every path and
// counts its calls; the real query comes back at the end.
class FakeFreeSpace {
 public:
  // The query is a plain function without a context argument, so its figure and counter are
  // static. Two of these objects must therefore not be alive at once; the constructor restarts the
  // count for each new one.
  explicit FakeFreeSpace(uint64_t freeBytes) {
    free_ = freeBytes;
    calls_ = 0;
    SetDiskFreeSpaceQuery(&Query);
  }
  ~FakeFreeSpace() { SetDiskFreeSpaceQuery(nullptr); }
  static unsigned Calls() { return calls_; }

 private:
  static BOOL WINAPI Query(LPCSTR, PULARGE_INTEGER freeToCaller, PULARGE_INTEGER total,
                           PULARGE_INTEGER totalFree) {
    ++calls_;
    // The same figure goes to all three results, so the tests do not depend on which of them the
    // caller reads.
    for (PULARGE_INTEGER out : {freeToCaller, total, totalFree})
      if (out != nullptr) out->QuadPart = free_;
    return TRUE;
  }
  static inline std::atomic<uint64_t> free_{0};
  static inline std::atomic<unsigned> calls_{0};
};

// ---- How runs meet items ----

struct AfterRun {
  std::vector<uint64_t> BytesOnDiskAtPolls;  // one entry per cancellation poll
  // The item that the next byte belongs to or follows; it equals the number of items once the last
  // one is done.
  int32_t CurrentItem;
  // True between runs only while an item has some of its bytes but not all.
  bool FileOpen;
  std::vector<int64_t> SizesOnDisk;  // per item; -1: nothing there
};

// After needs one entry for each entry of Runs, as both are indexed by the same counter.
struct RunCase {
  const char* Name;
  std::vector<int64_t> ItemSizes;
  std::vector<uint32_t> Runs;
  std::vector<AfterRun> After;
};

TEST(FileSequenceOutStream, CutsRunsIntoItemFiles) {
  const RunCase cases[] = {
      {"a run ending at an item's end completes it; the next file waits for its byte",
       {10, 5},
       {10, 5},
       {{{0}, 1, false, {10, -1}}, {{10}, 2, false, {10, 5}}}},
      {"a run spanning items completes each, polling before every piece",
       {3, 4, 5},
       {12},
       {{{0, 3, 7}, 3, false, {3, 4, 5}}}},
      {"items split across runs stay open between them",
       {5, 5},
       {2, 6, 2},
       {{{0}, 0, true, {2, -1}}, {{2, 5}, 1, true, {5, 3}}, {{8}, 2, false, {5, 5}}}},
      {"a write of 0 bytes polls nothing and opens nothing",
       {4},
       {0, 4, 0},
       {{{}, 0, false, {-1}}, {{0}, 1, false, {4}}, {{}, 1, false, {4}}}},
      {"a size-0 first item is created empty when the first byte arrives",
       {0, 3},
       {3},
       {{{0, 0}, 2, false, {0, 3}}}},
      {"directories and size-0 items met while advancing are skipped",
       {2, kDirectory, 0, 3, 0},
       {5},
       {{{0, 2}, 5, false, {2, -1, -1, 3, -1}}}},
  };

  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    uint64_t total = 0;
    for (uint32_t run : c.Runs) total += run;
    const std::string folder = FolderBytes(total);
    const std::vector<ArchiveItem> items = MakeItems(c.ItemSizes, folder);
    const auto itemPath = [&](size_t i) { return dir.Path() / fs::path(items[i].Name.ToString()); };
    const auto sizesOnDisk = [&] {
      std::vector<int64_t> sizes;
      for (size_t i = 0; i < items.size(); ++i) sizes.push_back(SizeOnDisk(itemPath(i)));
      return sizes;
    };

    FakeHost host;
    std::vector<uint64_t> seenAtPolls;
    host.OnCall([&](const HostCall&) {
      uint64_t bytes = 0;
      for (int64_t size : sizesOnDisk()) bytes += size > 0 ? static_cast<uint64_t>(size) : 0;
      seenAtPolls.push_back(bytes);
    });
    RefPtr<CFileSequenceOutStream> stream = MakeStream(host.Callback(), host.DiskSpaceHandler());
    stream->BeginFolder(dir.Text(), 0, &items);

    uint64_t offset = 0;
    for (size_t r = 0; r < c.Runs.size(); ++r) {
      SCOPED_TRACE(testing::Message() << "after run " << r);
      seenAtPolls.clear();
      uint32_t processed = kUntouched;
      // Every other run goes through the table's fifth entry, which must act alike.
      const HRESULT result =
          r % 2 == 0 ? stream->Write(folder.data() + offset, c.Runs[r], &processed)
                     : stream->WritePart(folder.data() + offset, c.Runs[r], &processed);
      offset += c.Runs[r];
      EXPECT_EQ(result, S_OK);
      EXPECT_EQ(processed, c.Runs[r]);
      EXPECT_EQ(seenAtPolls, c.After[r].BytesOnDiskAtPolls);
      EXPECT_EQ(stream->CurrentItem, c.After[r].CurrentItem);
      EXPECT_EQ(stream->FileOpen, c.After[r].FileOpen);
      EXPECT_EQ(sizesOnDisk(), c.After[r].SizesOnDisk);
    }
    // Only IsCancelRequested is ever called while space is plentiful.
    EXPECT_EQ(host.CountOf(HostOperation::IsCancelRequested), host.Calls().size());

    offset = 0;
    for (size_t i = 0; i < items.size(); ++i) {
      if (items[i].IsDirectory) continue;
      if (SizeOnDisk(itemPath(i)) == static_cast<int64_t>(items[i].Size) && items[i].Size != 0) {
        EXPECT_EQ(ReadAll(itemPath(i)), folder.substr(offset, items[i].Size)) << "item " << i;
      }
      offset += items[i].Size;
    }
  }
}

TEST(FileSequenceOutStream, WritesWithoutHostObjects) {
  TempDir dir;
  const std::string folder = FolderBytes(9);
  const std::vector<ArchiveItem> items = MakeItems({4, 5}, folder);
  RefPtr<CFileSequenceOutStream> stream = MakeStream(nullptr, nullptr);
  stream->BeginFolder(dir.Text(), 0, &items);
  // All three optional parts are null at once: the callback, the disk space handler and the
  // processed count.
  EXPECT_EQ(stream->Write(folder.data(), 9, nullptr), S_OK);
  EXPECT_EQ(ReadAll(dir.Path() / "f1"), folder.substr(4));
}

// ---- CRC ----

TEST(FileSequenceOutStream, ChecksTheCrcOnlyWhereOneIsStored) {
  struct Case {
    const char* Name;
    uint64_t Size;
    bool CrcDefined;
    bool CrcRight;
    HRESULT Expected;
  };
  const Case cases[] = {
      {"right CRC", 6, true, true, S_OK},
      {"no CRC stored, a wrong value in the field", 6, false, false, S_OK},
      {"wrong CRC", 6, true, false, E_FAIL},
      {"size-0 item, CRC of no bytes", 0, true, true, S_OK},
      {"size-0 item, wrong CRC", 0, true, false, E_FAIL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    // Three bytes beyond the checked item belong to f1. One Write carries both, so the absence of
    // f1 after a failure shows that the stream stopped in the middle of the run.
    const std::string folder = FolderBytes(c.Size + 3);
    std::vector<ArchiveItem> items = MakeItems({static_cast<int64_t>(c.Size), 3}, folder);
    items[0].CrcDefined = c.CrcDefined;
    // Flipping a single bit guarantees a value that differs from the right one, whatever the right
    // one is.
    if (!c.CrcRight) items[0].Crc ^= 0x00800000u;
    items[0].LastWriteTimeDefined = true;
    items[0].LastWriteTime = kTime2003;

    FakeHost host;
    RefPtr<CFileSequenceOutStream> stream = MakeStream(host.Callback(), host.DiskSpaceHandler());
    stream->BeginFolder(dir.Text(), 0, &items);
    uint32_t processed = kUntouched;
    EXPECT_EQ(stream->Write(folder.data(), static_cast<uint32_t>(folder.size()), &processed),
              c.Expected);

    const fs::path first = dir.Path() / "f0";
    const uint64_t lastWrite = TimesOf(first).LastWrite;
    EXPECT_EQ(ReadAll(first), folder.substr(0, c.Size));  // all bytes on disk either way
    if (c.Expected == S_OK) {
      EXPECT_EQ(lastWrite, kTime2003);
      EXPECT_EQ(processed, folder.size());
      EXPECT_EQ(stream->CurrentItem, 2);
      EXPECT_EQ(stream->CurrentFile(), nullptr);
      continue;
    }
    // The stamp of 2003 lies before 2020 and the time of a freshly written file after it, so this
    // comparison tells whether the item's time was applied.
    EXPECT_GT(lastWrite, kTime2020) << "a file that failed its check gets no times";
    EXPECT_EQ(processed, kUntouched);
    EXPECT_EQ(stream->CurrentItem, 0);
    EXPECT_FALSE(stream->FileOpen);
    // The state already reads as if no file were open, although CurrentFile still returns the
    // failed one. FileOpen alone therefore does not tell whether a handle is held.
    EXPECT_EQ(stream->FileBytesWritten, 0u);
    EXPECT_NE(stream->CurrentFile(), nullptr) << "the failed file stays held until closed";
    EXPECT_EQ(SizeOnDisk(dir.Path() / "f1"), -1);
  }
}

#ifndef _WIN32
// A write error that the system reports only at the close (as network shares
// do) fails the item like any write error; the file is closed later.
TEST(FileSequenceOutStream, AFailedCloseFailsTheItem) {
  posix_test::Reset();
  TempDir dir;
  const std::string folder = FolderBytes(9);
  const std::vector<ArchiveItem> items = MakeItems({6, 3}, folder);
  RefPtr<CFileSequenceOutStream> stream = MakeStream(nullptr, nullptr);
  stream->BeginFolder(dir.Text(), 0, &items);
  // Only the next close fails. The one that BeginFolder makes further down then succeeds, which is
  // why the held file is gone after it.
  posix_test::FailNextClose(ERROR_WRITE_FAULT);
  uint32_t processed = kUntouched;
  EXPECT_EQ(stream->Write(folder.data(), static_cast<uint32_t>(folder.size()), &processed),
            E_FAIL);
  EXPECT_EQ(processed, kUntouched);
  EXPECT_EQ(stream->CurrentItem, 0) << "the failed item is the current one";
  EXPECT_FALSE(stream->FileOpen);
  EXPECT_NE(stream->CurrentFile(), nullptr) << "held until the close is tried again";
  EXPECT_EQ(SizeOnDisk(dir.Path() / "f1"), -1);
  // Starting at item 1 writes nothing by itself; the call is made for its side effect of closing
  // the file still held from the failure.
  stream->BeginFolder(dir.Text(), 1, &items);
  EXPECT_EQ(stream->CurrentFile(), nullptr);
  posix_test::Reset();
}
#endif

// ---- Cancellation ----

TEST(FileSequenceOutStream, CancellingBeforeTheFirstByteCreatesNothing) {
  TempDir dir;
  const std::string folder = FolderBytes(5);
  const std::vector<ArchiveItem> items = MakeItems({5}, folder);
  FakeHost host;
  host.AnswerAlways(HostOperation::IsCancelRequested, 1);
  RefPtr<CFileSequenceOutStream> stream = MakeStream(host.Callback(), host.DiskSpaceHandler());
  stream->BeginFolder(dir.Text(), 0, &items);
  uint32_t processed = kUntouched;
  EXPECT_EQ(stream->Write(folder.data(), 5, &processed), E_ABORT);
  EXPECT_EQ(processed, kUntouched);
  // The poll comes before the file is created, so a cancelled first piece leaves no empty file
  // behind.
  EXPECT_EQ(EntriesIn(dir.Path()), 0u);
  EXPECT_EQ(stream->CurrentItem, 0);
  EXPECT_FALSE(stream->FileOpen);
}

// A file cancelled in its middle keeps what it got, stays held, and is closed
// by the next BeginFolder or by the stream's release.
TEST(FileSequenceOutStream, CancellingMidFileLeavesItsBytesUntilClosed) {
  for (const bool closeByRelease : {false, true}) {
    SCOPED_TRACE(closeByRelease ? "closed by the release" : "closed by BeginFolder");
    TempDir dir;
    const std::string folder = FolderBytes(110);
    const std::vector<ArchiveItem> items = MakeItems({100, 10}, folder);
    FakeHost host;
    // The first poll lets the 60 bytes through and the second cancels. The second run would need
    // two pieces, 40 bytes for f0 and 10 for f1, but the refusal at the first of them ends it, so
    // the count stays at 2.
    host.Script(HostOperation::IsCancelRequested, {0, 1});
    RefPtr<CFileSequenceOutStream> stream = MakeStream(host.Callback(), host.DiskSpaceHandler());
    stream->BeginFolder(dir.Text(), 0, &items);

    ASSERT_EQ(stream->Write(folder.data(), 60, nullptr), S_OK);
    uint32_t processed = kUntouched;
    EXPECT_EQ(stream->Write(folder.data() + 60, 50, &processed), E_ABORT);
    EXPECT_EQ(processed, kUntouched);
    EXPECT_EQ(host.CountOf(HostOperation::IsCancelRequested), 2u);
    EXPECT_EQ(ReadAll(dir.Path() / "f0"), folder.substr(0, 60));
    EXPECT_TRUE(stream->FileOpen);
    EXPECT_EQ(stream->CurrentItem, 0);
    EXPECT_EQ(stream->FileBytesWritten, 60u);

    // The stream holds the only lasting reference: watch it go.
    RefPtr<CDestinationFileStream> file(stream->CurrentFile());
    ASSERT_TRUE(file);
    // One reference is the stream's and one is this test's. After the release or BeginFolder
    // below, the count of 1 proves that the stream gave up its own.
    EXPECT_EQ(file->RefCount, 2u);
    if (closeByRelease) {
      stream.reset();
    } else {
      stream->BeginFolder(dir.Text(), 1, &items);
      EXPECT_FALSE(stream->FileOpen);
      EXPECT_EQ(stream->FileBytesWritten, 0u);
      EXPECT_EQ(stream->CurrentFile(), nullptr);
    }
    EXPECT_EQ(file->RefCount, 1u);
    EXPECT_TRUE(file->File.IsOpen);  // only because this test still holds it
    // Drops the last reference, which closes the file. The bytes are then read once more to show
    // that closing neither removes nor extends the partial file.
    file.reset();
    EXPECT_EQ(ReadAll(dir.Path() / "f0"), folder.substr(0, 60));
    EXPECT_EQ(SizeOnDisk(dir.Path() / "f1"), -1);
  }
}

// ---- Free space ----

TEST(FileSequenceOutStream, AsksTheHostOnceWhenSpaceIsShort) {
  struct Case {
    const char* Name;
    uint64_t FreeBytes;
    bool HasHandler;
    uint32_t HandlerAnswer;
    HRESULT Expected;
    size_t Confirmations;
  };
  // Items of 8 and 4 bytes, written in runs of 4 and 8: each file is opened
  // in its own run, the first before its rest arrives in the second.
  const Case cases[] = {
      {"short, no handler", 0, false, 0, E_ABORT, 0},
      {"short, handler refuses", 0, true, 0, E_ABORT, 1},
      {"short, handler agrees with 0x100 (all 32 bits count)", 0, true, 0x100, S_OK, 2},
      {"free space equal to the size is short", 8, true, 0, E_ABORT, 1},
      {"one byte more is enough", 9, false, 0, S_OK, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    const std::string folder = FolderBytes(12);
    const std::vector<ArchiveItem> items = MakeItems({8, 4}, folder);
    FakeFreeSpace freeSpace(c.FreeBytes);
    FakeHost host;
    // The script is set for every row, but in rows without a handler the stream has nobody to ask
    // and must abort by itself.
    host.AnswerAlways(HostOperation::ConfirmLowDiskSpace, c.HandlerAnswer);
    RefPtr<CFileSequenceOutStream> stream =
        MakeStream(host.Callback(), c.HasHandler ? host.DiskSpaceHandler() : nullptr);
    stream->BeginFolder(dir.Text(), 0, &items);

    uint32_t processed = kUntouched;
    HRESULT result = stream->Write(folder.data(), 4, &processed);
    // The first run opens f0 with half of its 8 bytes. The second holds the other 4 and all of f1,
    // so f0 must not be queried again although it receives more data.
    if (result == S_OK) result = stream->Write(folder.data() + 4, 8, &processed);
    EXPECT_EQ(result, c.Expected);

    const auto confirmations = host.CallsOf(HostOperation::ConfirmLowDiskSpace);
    // Agreement holds for one file only: with 0 bytes free, f0 and f1 each lead to a question,
    // hence 2. A refusal at f0 ends the run after 1.
    ASSERT_EQ(confirmations.size(), c.Confirmations);
    for (size_t i = 0; i < confirmations.size(); ++i) {
      // The pointer itself is compared, not the text: the host gets the very string that was given
      // to BeginFolder.
      EXPECT_EQ(confirmations[i].DirectoryPointer, dir.Text());
      EXPECT_EQ(confirmations[i].Value, items[i].Size);
    }
    if (c.Expected == S_OK) {
      EXPECT_EQ(FakeFreeSpace::Calls(), 2u) << "one query per file, none after an answer";
      EXPECT_EQ(ReadAll(dir.Path() / "f0"), folder.substr(0, 8));
      EXPECT_EQ(ReadAll(dir.Path() / "f1"), folder.substr(8));
    } else {
      EXPECT_EQ(processed, kUntouched);
      EXPECT_EQ(EntriesIn(dir.Path()), 0u);
      EXPECT_FALSE(stream->FileOpen);
      EXPECT_EQ(stream->CurrentItem, 0);
      EXPECT_EQ(stream->CurrentFile(), nullptr);
    }
  }
}

// ---- Large runs ----

TEST(FileSequenceOutStream, WritesALongRunInChunksWithAPollBeforeEach) {
  // The expected polls hold only for a size above two chunks and not above three: two full pieces
  // and a shorter or equal last one.
  constexpr uint32_t kSize = 40u << 20;
  const std::string folder = FolderBytes(kSize);
  const std::vector<ArchiveItem> items = MakeItems({kSize}, folder);
  for (const bool cancelAtSecondPiece : {false, true}) {
    SCOPED_TRACE(cancelAtSecondPiece ? "cancelled at the second piece" : "written whole");
    TempDir dir;
    const fs::path file = dir.Path() / "f0";
    FakeHost host;
    if (cancelAtSecondPiece) host.Script(HostOperation::IsCancelRequested, {0, 1});
    std::vector<int64_t> seenAtPolls;
    host.OnCall([&](const HostCall&) {
      // At the first poll the file does not exist yet, and its -1 is recorded as 0 bytes.
      seenAtPolls.push_back(std::max<int64_t>(SizeOnDisk(file), 0));
    });
    RefPtr<CFileSequenceOutStream> stream = MakeStream(host.Callback(), host.DiskSpaceHandler());
    stream->BeginFolder(dir.Text(), 0, &items);

    const HRESULT result = stream->Write(folder.data(), kSize, nullptr);
    if (cancelAtSecondPiece) {
      EXPECT_EQ(result, E_ABORT);
      EXPECT_EQ(seenAtPolls, (std::vector<int64_t>{0, MaxWriteChunkSize}));
      EXPECT_EQ(stream->FileBytesWritten, MaxWriteChunkSize);
      EXPECT_EQ(SizeOnDisk(file), MaxWriteChunkSize);
    } else {
      EXPECT_EQ(result, S_OK);
      EXPECT_EQ(seenAtPolls,
                (std::vector<int64_t>{0, MaxWriteChunkSize, 2 * int64_t{MaxWriteChunkSize}}));
      // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 40 MiB.
      EXPECT_TRUE(ReadAll(file) == folder);
    }
  }
}

// ---- Times ----

TEST(FileSequenceOutStream, StampsOnlyTheTimesThatAreDefined) {
  struct Case {
    bool Creation, LastAccess, LastWrite;
  };
  const Case cases[] = {
      {false, false, false}, {false, false, true}, {false, true, true}, {true, true, true},
      {true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "creation " << c.Creation << ", access " << c.LastAccess
                                    << ", write " << c.LastWrite);
    TempDir dir;
    const std::string folder = FolderBytes(3);
    std::vector<ArchiveItem> items = MakeItems({3}, folder);
    // Every time holds a value; only the flags say which are real.
    items[0].CreationTime = kTime2001;
    items[0].LastAccessTime = kTime2002;
    items[0].LastWriteTime = kTime2003;
    items[0].CreationTimeDefined = c.Creation;
    items[0].LastAccessTimeDefined = c.LastAccess;
    items[0].LastWriteTimeDefined = c.LastWrite;

    RefPtr<CFileSequenceOutStream> stream = MakeStream(nullptr, nullptr);
    stream->BeginFolder(dir.Text(), 0, &items);
    ASSERT_EQ(stream->Write(folder.data(), 3, nullptr), S_OK);
    // The item is complete, so its handle must be gone before the times are read; a later write
    // through it could still change them.
    ASSERT_EQ(stream->CurrentFile(), nullptr);

    // Creation times cannot be read back on every system this runs on; an
    // item time in the wrong slot shows in the other two.
    const FileTimes times = TimesOf(dir.Path() / "f0");
    if (c.LastWrite)
      EXPECT_EQ(times.LastWrite, kTime2003);
    else
      EXPECT_GT(times.LastWrite, kTime2020);
    if (c.LastAccess)
      EXPECT_EQ(times.LastAccess, kTime2002);
    else
      EXPECT_GT(times.LastAccess, kTime2020);
  }
}

// ---- Bytes with no item to take them, and names that cannot be created ----

TEST(FileSequenceOutStream, RefusesBytesBeyondTheLastItem) {
  // All runs but the last must succeed. FilesAfter counts what is in the destination at the end,
  // since a completed file stays even when the bytes after it are refused.
  struct Case {
    const char* Name;
    std::vector<int64_t> ItemSizes;
    int32_t FirstItem;
    std::vector<uint32_t> Runs;  // the last one fails
    size_t FilesAfter;
  };
  // In the first row a run of 6 meets an item of 4: f0 gets its 4 bytes and is completed, and the
  // other 2 have no item, so the whole call fails without reporting the 4.
  const Case cases[] = {
      {"the run runs past the last item", {4}, 0, {6}, 1},
      {"a run after the last item is complete", {4}, 0, {4, 1}, 1},
      {"a folder whose first item is past the list", {4}, 1, {1}, 0},
      {"no items at all", {}, 0, {1}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    const std::string folder = FolderBytes(16);
    const std::vector<ArchiveItem> items = MakeItems(c.ItemSizes, folder);
    RefPtr<CFileSequenceOutStream> stream = MakeStream(nullptr, nullptr);
    // FirstItem may equal the number of items. BeginFolder has no result to fail with, so the
    // refusal shows only at the first byte.
    stream->BeginFolder(dir.Text(), c.FirstItem, &items);
    uint64_t offset = 0;
    for (size_t r = 0; r + 1 < c.Runs.size(); ++r) {
      ASSERT_EQ(stream->Write(folder.data() + offset, c.Runs[r], nullptr), S_OK);
      offset += c.Runs[r];
    }
    uint32_t processed = kUntouched;
    EXPECT_EQ(stream->Write(folder.data() + offset, c.Runs.back(), &processed), E_FAIL);
    EXPECT_EQ(processed, kUntouched);
    EXPECT_EQ(EntriesIn(dir.Path()), c.FilesAfter);
    if (c.FilesAfter == 1) {
      EXPECT_EQ(ReadAll(dir.Path() / "f0"), folder.substr(0, 4));
    }
  }
}

TEST(FileSequenceOutStream, FailsTheCreationOfNamesItCannotPlace) {
  const std::u16string names[] = {
      u"..", u"../escaped", u"a/../../escaped", u"..\\escaped",
      std::u16string(300, u'x'),  // longer than any path buffer
  };
  for (const std::u16string& name : names) {
    SCOPED_TRACE(testing::Message() << "name of " << name.size() << " units starting "
                                    << static_cast<char>(name[0]));
    TempDir outer;
    const fs::path inner = outer.Path() / "destination";
    fs::create_directory(inner);
    const std::string destination = inner.string();
    std::vector<ArchiveItem> items(1);
    items[0].Name = name.c_str();
    items[0].Size = 3;
    items[0].HasStream = true;

    RefPtr<CFileSequenceOutStream> stream = MakeStream(nullptr, nullptr);
    stream->BeginFolder(destination.c_str(), 0, &items);
    uint32_t processed = kUntouched;
    EXPECT_EQ(stream->Write("abc", 3, &processed), E_FAIL);
    EXPECT_EQ(processed, kUntouched);
    EXPECT_FALSE(stream->FileOpen);
    EXPECT_EQ(stream->CurrentItem, 0);
    EXPECT_EQ(EntriesIn(inner), 0u);
    EXPECT_EQ(EntriesIn(outer.Path()), 1u) << "nothing lands beside the destination";
  }
}

// ---- Items of 4 GiB and more ----

// Writes 4 GiB of zeros to disk: run with UNPACK7Z_SLOW_TESTS=1.
TEST(FileSequenceOutStream, WritesAnItemOfMoreThan4GiBCompletely) {
  const char* slow = std::getenv("UNPACK7Z_SLOW_TESTS");
  if (slow == nullptr || std::string(slow) != "1") GTEST_SKIP() << "set UNPACK7Z_SLOW_TESTS=1";

  // Ten bytes more than 32 bits can count: a size cut to 32 bits would be 10, and the file would
  // end almost at once.
  constexpr uint64_t kBigSize = (uint64_t{1} << 32) + 10;
  constexpr uint32_t kPiece = 1u << 20;
  const std::string zeros(kPiece, '\0');
  // CRC-32 starts from all ones and is inverted at the end. Running the register over 1 MiB pieces
  // gives the checksum of the whole item without holding 4 GiB in memory.
  uint32_t crcRegister = 0xFFFFFFFFu;
  for (uint64_t left = kBigSize; left != 0;) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(left, kPiece));
    crcRegister = Crc32Update(crcRegister, zeros.data(), n);
    left -= n;
  }

  TempDir dir;
  std::vector<ArchiveItem> items(2);
  items[0].Name = u"big";
  items[0].Size = kBigSize;
  items[0].HasStream = true;
  items[0].CrcDefined = true;
  items[0].Crc = ~crcRegister;
  items[1].Name = u"tail";
  items[1].Size = 5;
  items[1].HasStream = true;
  items[1].CrcDefined = true;
  items[1].Crc = Crc32("tail!", 5);

  FakeHost host;
  RefPtr<CFileSequenceOutStream> stream = MakeStream(host.Callback(), host.DiskSpaceHandler());
  stream->BeginFolder(dir.Text(), 0, &items);
  uint64_t left = kBigSize;
  // The loop writes 4096 pieces of 1 MiB, exactly 4 GiB, and leaves 10 bytes. Because it stops
  // while something is left, the last run always holds some of the big item.
  while (left > kPiece) {
    ASSERT_EQ(stream->Write(zeros.data(), kPiece, nullptr), S_OK);
    left -= kPiece;
  }
  // The last run holds the big item's end and the whole next item.
  std::string last(static_cast<size_t>(left), '\0');
  last += "tail!";
  // These 15 bytes, 10 zeros and "tail!", cross the item boundary at an offset above 4 GiB.
  // Success means that both CRCs matched.
  ASSERT_EQ(stream->Write(last.data(), static_cast<uint32_t>(last.size()), nullptr), S_OK);

  EXPECT_EQ(stream->CurrentItem, 2);
  EXPECT_EQ(SizeOnDisk(dir.Path() / "big"), static_cast<int64_t>(kBigSize));
  EXPECT_EQ(ReadAll(dir.Path() / "tail"), "tail!");
  // Gives back the 4 GiB of disk space at once; an assertion that fails earlier leaves the file in
  // place.
  fs::remove(dir.Path() / "big");
}

}  // namespace
}  // namespace unpack7z
