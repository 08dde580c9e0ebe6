#include "fs/destination_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fs/file_api_choice.h"
#include "fs/fs_test_support.h"
#include "support/fixtures.h"

namespace unpack7z {
namespace {

namespace fs = std::filesystem;
using fs_test::ReadAll;
using fs_test::WidePath;
using fs_test::WriteAll;

// A counted stream that the test holds one reference to.
RefPtr<CDestinationFileStream> NewStream() {
  // Dropping this reference, by reset() or at the end of a scope, is how the tests close the file
  // before they read it back.
  return RefPtr<CDestinationFileStream>(new CDestinationFileStream);
}

uint64_t Ticks(const FILETIME& time) {
  // The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
  return (uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
}

TEST(DestinationFile, CreateNeedsTheParentDirectory) {
  const fs::path root = MakeTempDir("file-parent");
  CDestinationFile file;
  EXPECT_FALSE(file.Create((root / "missing" / "f.txt").string().c_str(), CREATE_ALWAYS));
  // The code must name the missing directory, not a missing file, so that a caller can tell that
  // the parent has to be made first.
  EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
  EXPECT_FALSE(file.IsOpen);
  EXPECT_FALSE(file.Create(WidePath(root / "missing" / "f.txt").c_str(), CREATE_ALWAYS));
  EXPECT_FALSE(file.IsOpen);
}

TEST(DestinationFile, CreateAlwaysReplacesAnExistingFile) {
  const fs::path root = MakeTempDir("file-replace");
  for (const bool wide : {false, true}) {
    const fs::path path = root / (wide ? "wide.txt" : "narrow.txt");
    WriteAll(path, "old content");
    {
      auto stream = NewStream();
      // The 8-bit path goes through the stream's own Create, where true asks for replacement, and
      // the wide one through its File. The new text is shorter than the old, so a file that was
      // not emptied would show a leftover tail.
      ASSERT_TRUE(wide ? stream->File.Create(WidePath(path).c_str(), CREATE_ALWAYS)
                       : stream->Create(path.string().c_str(), true));
      uint32_t written = 0;
      EXPECT_EQ(stream->Write("new", 3, &written), S_OK);
      EXPECT_EQ(written, 3u);
    }
    EXPECT_EQ(ReadAll(path), "new");
  }
}

TEST(DestinationFile, CreateAlwaysRefusesAReadOnlyFile) {
  const fs::path root = MakeTempDir("file-readonly");
  const fs::path path = root / "f.txt";
  WriteAll(path, "kept");
  fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // The destructor gives the write permission back on every way out of the test, including
  // GTEST_SKIP and failed assertions, which return early.
  struct Restore {
    fs::path Path;
    ~Restore() { fs::permissions(Path, fs::perms::owner_write, fs::perm_options::add); }
  } restore{path};
  // Wine run by root writes read-only files as POSIX lets root do; Windows
  // and the stand-in refuse.
  const HANDLE probe = CreateFileA(path.string().c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  // The probe opens with OPEN_EXISTING, which leaves the contents alone, so it finds out whether
  // the permission is enforced without spoiling the final check.
  if (probe != INVALID_HANDLE_VALUE) {
    CloseHandle(probe);
    GTEST_SKIP() << "this system lets the user write read-only files";
  }
  for (const bool wide : {false, true}) {
    CDestinationFile file;
    EXPECT_FALSE(wide ? file.Create(WidePath(path).c_str(), CREATE_ALWAYS)
                      : file.Create(path.string().c_str(), CREATE_ALWAYS));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(file.IsOpen);
  }
  EXPECT_EQ(ReadAll(path), "kept");
}

TEST(DestinationFile, CreateNewKeepsAnExistingFile) {
  const fs::path root = MakeTempDir("file-new");
  WriteAll(root / "f", "kept");
  auto stream = NewStream();
  EXPECT_FALSE(stream->Create((root / "f").string().c_str(), false));
  EXPECT_EQ(ReadAll(root / "f"), "kept");
  // The same flag creates the file when the name is free, so the refusal above was due to the
  // existing file.
  EXPECT_TRUE(stream->Create((root / "g").string().c_str(), false));
}

TEST(DestinationFileStream, WritesAtMostOneChunkPerCall) {
  const fs::path path = MakeTempDir("file-chunks") / "big";
  auto stream = NewStream();
  ASSERT_TRUE(stream->Create(path.string().c_str(), true));
  const uint32_t total = 40u << 20;
  std::vector<unsigned char> data(total);
  // i * 7 alone repeats every 256 bytes, which would hide a chunk written at the wrong place.
  // Adding the MiB index makes each of the 40 MiB differ from the others.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7 + (i >> 20));
  uint32_t done = 0;
  int calls = 0;
  while (done < total) {
    uint32_t processed = 0;
    ASSERT_EQ(stream->Write(data.data() + done, total - done, &processed), S_OK);
    EXPECT_EQ(processed, std::min(total - done, MaxWriteChunkSize));
    done += processed;
    ++calls;
  }
  // Three calls for 40 MiB hold only while MaxWriteChunkSize is below 20 MiB and at least a third
  // of 40 MiB. Change the total or this count along with that constant.
  EXPECT_EQ(calls, 3);
  stream.reset();
  const std::string back = ReadAll(path);
  ASSERT_EQ(back.size(), data.size());
  EXPECT_EQ(std::memcmp(back.data(), data.data(), data.size()), 0);
}

TEST(DestinationFile, SetTimesChangesOnlyTheTimesGiven) {
  const fs::path path = MakeTempDir("file-times") / "f";
  CDestinationFile file;
  ASSERT_TRUE(file.Create(path.string().c_str(), CREATE_ALWAYS));
  DWORD written;
  ASSERT_TRUE(file.WriteOnce("x", 1, &written));
  FILETIME access, write;
  ASSERT_TRUE(GetFileTime(file.Handle, nullptr, &access, &write));

  // The last digit counts single 100-ns units, so a conversion through microseconds would lose it
  // and fail the exact comparison below.
  const uint64_t stamp = 126500000000000000ull + 1234567;  // 2001-11-11, odd 100-ns units
  const FILETIME lastWrite{static_cast<DWORD>(stamp), static_cast<DWORD>(stamp >> 32)};
  ASSERT_TRUE(file.SetTimes(nullptr, nullptr, &lastWrite));
  FILETIME accessAfter, writeAfter;
  ASSERT_TRUE(GetFileTime(file.Handle, nullptr, &accessAfter, &writeAfter));
  EXPECT_EQ(Ticks(writeAfter), stamp);
  // The access time was passed as null and must stay as it was read before the call.
  EXPECT_EQ(Ticks(accessAfter), Ticks(access));
}

TEST(DestinationFileStream, SeeksAndSetsTheSize) {
  const fs::path path = MakeTempDir("file-seek") / "f";
  auto stream = NewStream();
  ASSERT_TRUE(stream->Create(path.string().c_str(), true));
  uint32_t written;
  ASSERT_EQ(stream->Write("0123456789", 10, &written), S_OK);

  struct Case {
    int64_t Offset;
    uint32_t Origin;
    HRESULT Result;
    uint64_t Position;
  };
  // The cases share one stream and run in order, each starting where the one before left it: 3,
  // then 3 + 2 = 5, then 10 - 1 = 9. The offset 1 << 33 does not fit in 32 bits and lies past the
  // end, which is allowed. Position is not compared for the two refused cases.
  const Case cases[] = {
      {3, FILE_BEGIN, S_OK, 3},
      {2, FILE_CURRENT, S_OK, 5},
      {-1, FILE_END, S_OK, 9},
      {int64_t{1} << 33, FILE_BEGIN, S_OK, uint64_t{1} << 33},
      {-1, FILE_BEGIN, HresultFromSystemCode(ERROR_NEGATIVE_SEEK), 0},
      {0, 3, STG_E_INVALIDFUNCTION, 0},
  };
  for (const Case& c : cases) {
    uint64_t position = 0;
    EXPECT_EQ(stream->Seek(c.Offset, c.Origin, &position), c.Result) << c.Offset;
    if (c.Result == S_OK) {
      EXPECT_EQ(position, c.Position) << c.Offset;
    }
  }

  ASSERT_EQ(stream->Seek(4, FILE_BEGIN, nullptr), S_OK);
  // The file shrinks from 10 bytes to 6 while the position is 4. SetSize must leave that position
  // alone, which the zero-length relative seek reads back.
  EXPECT_EQ(stream->SetSize(6), S_OK);
  uint64_t position = 0;
  EXPECT_EQ(stream->Seek(0, FILE_CURRENT, &position), S_OK);
  EXPECT_EQ(position, 4u);
  stream.reset();
  EXPECT_EQ(ReadAll(path), "012345");
}

TEST(FileHandle, ClosingKeepsTheLastError) {
  const fs::path path = MakeTempDir("file-close") / "f";
  {
    CDestinationFile file;
    ASSERT_TRUE(file.Create(path.string().c_str(), CREATE_ALWAYS));
    // Plays the error of an earlier failed operation, which cleanup must not overwrite before the
    // caller reads it.
    SetLastError(ERROR_DISK_FULL);
    EXPECT_TRUE(file.Close());
    EXPECT_EQ(GetLastError(), DWORD(ERROR_DISK_FULL));
    // Closing a file that is already closed succeeds, and the same object can then create a file
    // again.
    EXPECT_TRUE(file.Close());
    ASSERT_TRUE(file.Create(path.string().c_str(), CREATE_ALWAYS));
    // This time the destructor closes the open file, so the check after the scope covers it as
    // well as an explicit Close.
    SetLastError(ERROR_WRITE_FAULT);
  }
  EXPECT_EQ(GetLastError(), DWORD(ERROR_WRITE_FAULT));
}

#ifndef _WIN32
TEST(DestinationFileStream, WriteReturnsTheSystemError) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  auto stream = NewStream();
  ASSERT_TRUE(stream->File.Create("/dev/full", OPEN_EXISTING));
  // A starting value other than 0 shows that a failed Write sets the count itself.
  uint32_t processed = 99;
  EXPECT_EQ(stream->Write("abc", 3, &processed), HresultFromSystemCode(ERROR_DISK_FULL));
  EXPECT_EQ(processed, 0u);
}

// Windows refuses CREATE_ALWAYS with FILE_ATTRIBUTE_NORMAL over a hidden or
// system file; the stand-in's controls play that rule (Wine does not).
class HiddenOrSystemFile : public testing::Test {
 protected:
  void SetUp() override { posix_test::Reset(); }
  // Resetting on both sides keeps attribute bits set by one test from reaching another, even when
  // an assertion ends the test early.
  void TearDown() override { posix_test::Reset(); }
};

TEST_F(HiddenOrSystemFile, IsReplacedAndKeepsItsBits) {
  const fs::path root = MakeTempDir("file-hidden");
  const DWORD kinds[] = {FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_SYSTEM,
                         FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM};
  for (const DWORD bits : kinds) {
    for (const bool wide : {false, true}) {
      SCOPED_TRACE(testing::Message() << "bits " << bits << (wide ? ", wide" : ", 8-bit"));
      const fs::path path = root / ("f" + std::to_string(bits) + (wide ? "w" : "n"));
      WriteAll(path, "earlier install");
      posix_test::SetHiddenSystemBits(path.string().c_str(), bits);
      {
        CDestinationFile file;
        ASSERT_TRUE(wide ? file.Create(WidePath(path).c_str(), CREATE_ALWAYS)
                         : file.Create(path.string().c_str(), CREATE_ALWAYS));
        DWORD written = 0;
        EXPECT_TRUE(file.WriteOnce("new", 3, &written));
      }
      EXPECT_EQ(ReadAll(path), "new");
      // Equality, not a mask, so the replaced file must have exactly the bits it had before and no
      // others.
      EXPECT_EQ(GetFileAttributesA(path.string().c_str()), bits);
    }
  }
}

TEST_F(HiddenOrSystemFile, ReadOnlyIsStillRefused) {
  const fs::path path = MakeTempDir("file-hidden-readonly") / "f";
  WriteAll(path, "kept");
  posix_test::SetHiddenSystemBits(path.string().c_str(), FILE_ATTRIBUTE_HIDDEN);
  // Only the write permissions go, so the file is both hidden and read-only. Handling the hidden
  // bit must not turn into a way past the read-only one.
  fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  CDestinationFile file;
  EXPECT_FALSE(file.Create(path.string().c_str(), CREATE_ALWAYS));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
  EXPECT_EQ(ReadAll(path), "kept");
}

// The wide Create when the system takes 8-bit paths: the path goes through
// the file functions' code page, and a path it cannot carry is refused.
using fs_test::NarrowSystem;
TEST_F(NarrowSystem, WideCreateGoesThroughTheFileFunctionsCodePage) {
  ASSERT_FALSE(UseWideFileApi());
  const fs::path root = MakeTempDir("file-narrow");
  CDestinationFile file;
  EXPECT_TRUE(file.Create(WidePath(root / fs::path(u"caf\u00e9")).c_str(), CREATE_ALWAYS));
  EXPECT_TRUE(file.Close());
  EXPECT_TRUE(fs::exists(root / fs::path(u"caf\u00e9")));
  EXPECT_FALSE(file.Create(WidePath(root / fs::path(u"\u4e2d")).c_str(), CREATE_ALWAYS));
  EXPECT_FALSE(file.IsOpen);
  // One entry means the refused name left nothing behind, not even a file under a substitute
  // character.
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1);
}
#endif  // _WIN32

}  // namespace
}  // namespace unpack7z
