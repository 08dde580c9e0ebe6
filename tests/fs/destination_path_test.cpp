/*
 * Checks how an item name is joined to a destination directory and how the directories and files
 * at the result come into being. The join tests run the 8-bit and wide forms on the same input and
 * compare them, while the creation tests hand a joined path to the chain functions or let
 * CreateItemDirectory go from name to disk in one call. Off Windows, fixtures derived from
 * NarrowSystem change the simulated platform and its code pages. The choice between wide and 8-bit
 * calls is remembered across calls, so ForgetFileApiChoice has to run before a changed platform
 * can alter the answer.
 */
#include "fs/destination_path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fs/file_api_choice.h"
#include "fs/fs_test_support.h"
#include "support/fixtures.h"
#include "support/status_printing.h"
#ifndef _WIN32
#include "posix_test_controls.h"
#endif

namespace unpack7z {
namespace {

namespace fs = std::filesystem;
using fs_test::Widen;
using fs_test::WideString;

// A value that occurs in none of the joined paths, so a stray write cannot pass for the guard.
// Being below 0x80, it widens to the same number whether char is signed or not.
constexpr char kGuard = '\x7E';

// Joins in both forms into buffers with a guard zone behind them, checks
// that both agree and that nothing lands past the buffer, and returns the
// 8-bit result (or nullopt when refused).
std::optional<std::string> JoinBoth(const std::string& directory, const std::string& name) {
  std::array<char, kPathCapacity + 16> narrow;
  std::array<WCHAR, kPathCapacity + 16> wide;
  narrow.fill(kGuard);
  wide.fill(WCHAR(kGuard));
  // Neither call is given a buffer size, so the functions must stop at kPathCapacity by
  // themselves. The directory is 8-bit in both forms; only the name's type differs.
  const int narrowLength = JoinDestinationPathA(directory.c_str(), name.c_str(), narrow.data());
  const WideString wideName(name.begin(), name.end());  // ASCII names only
  const int wideLength = JoinDestinationPathW(directory.c_str(), wideName.c_str(), wide.data());
  // Runs before the refusal return below, so a join that is refused must leave the guard zone
  // untouched too.
  for (size_t i = kPathCapacity; i < narrow.size(); ++i) {
    EXPECT_EQ(narrow[i], kGuard) << "written past the 8-bit buffer at " << i;
    EXPECT_EQ(wide[i], WCHAR(kGuard)) << "written past the wide buffer at " << i;
  }
  EXPECT_EQ(narrowLength, wideLength) << directory << " + " << name;
  // After a refusal only the two return values have been compared; the buffer contents are left
  // unexamined.
  if (narrowLength < 0) return std::nullopt;
  EXPECT_EQ(static_cast<size_t>(narrowLength), std::strlen(narrow.data()));
  // Widens the 8-bit result one element at a time, which gives the same text only while directory
  // and name are both ASCII.
  EXPECT_EQ(WideString(wide.data()), WideString(narrow.data(), narrow.data() + narrowLength));
  return std::string(narrow.data());
}

TEST(JoinDestinationPath, JoinsAndRefuses) {
  struct Case {
    const char* Directory;
    const char* Name;
    const char* Expected;  // null: refused
  };
  // Slashes in the name turn into backslashes one for one, so doubled separators stay doubled.
  // Only a trailing backslash on the directory suppresses the added separator: "C:\Out/" still
  // gets one. A name is refused when a whole component equals "..", whichever separators surround
  // it, whereas "a..b", "..." and "." pass. An empty directory is refused whatever the name.
  const Case cases[] = {
      {"C:\\Out", "a/b.txt", "C:\\Out\\a\\b.txt"},
      {"C:\\Out\\", "a/b.txt", "C:\\Out\\a\\b.txt"},
      {"C:\\Out/", "a/b.txt", "C:\\Out/\\a\\b.txt"},
      {"C:\\Out", "a\\b.txt", "C:\\Out\\a\\b.txt"},
      {"C:\\Out", "a//b\\\\c", "C:\\Out\\a\\\\b\\\\c"},
      {"C:\\Out", "", "C:\\Out\\"},
      {"/tmp/out", "a/b", "/tmp/out\\a\\b"},
      {"C:\\Out", "a..b", "C:\\Out\\a..b"},
      {"C:\\Out", ".../x", "C:\\Out\\...\\x"},
      {"C:\\Out", "..a/b..", "C:\\Out\\..a\\b.."},
      {"C:\\Out", "./.", "C:\\Out\\.\\."},
      {"C:\\Out", "..", nullptr},
      {"C:\\Out", "../a", nullptr},
      {"C:\\Out", "..\\a", nullptr},
      {"C:\\Out", "a/../b", nullptr},
      {"C:\\Out", "a\\..\\b", nullptr},
      {"C:\\Out", "a/..\\b", nullptr},
      {"C:\\Out", "a/..", nullptr},
      {"C:\\Out", "a\\..", nullptr},
      {"", "a", nullptr},
      {"", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Directory) + " + " + c.Name);
    const auto joined = JoinBoth(c.Directory, c.Name);
    if (c.Expected == nullptr) {
      EXPECT_FALSE(joined.has_value());
    } else {
      // Must be fatal, because the next line dereferences the optional.
      ASSERT_TRUE(joined.has_value());
      EXPECT_EQ(*joined, c.Expected);
    }
  }
  // The length leaves out the terminator: 6 for "C:\Out", 3 for "\a\" and 5 for "b.txt" make 14.
  EXPECT_EQ(JoinBoth("C:\\Out", "a/b.txt")->size(), 14u);
}

TEST(JoinDestinationPath, RefusesWhatDoesNotFitWithTheChainsTwoCharacters) {
  struct Case {
    size_t DirectoryLength, NameLength;
    bool TrailingBackslash, Accepted;
  };
  // The joined length counts the separator. In the first row 200 + 1 + (kMaxJoinedPathLength -
  // 201) is exactly the limit, and the second row is one over. A directory that already ends in a
  // backslash gains nothing, so it may fill the limit by itself when the name is empty.
  const Case cases[] = {
      {200, kMaxJoinedPathLength - 201, false, true},   // exactly the longest
      {200, kMaxJoinedPathLength - 200, false, false},  // one more
      {kMaxJoinedPathLength - 1, 0, false, true},
      {kMaxJoinedPathLength, 0, false, false},  // the appended backslash no longer fits
      {kMaxJoinedPathLength, 0, true, true},
      {kMaxJoinedPathLength + 1, 0, true, false},
      {kPathCapacity + 40, 1, false, false},
      {10, 1000, false, false},
  };
  for (const Case& c : cases) {
    std::string directory(c.DirectoryLength, 'd');
    // Replaces the last character instead of appending one, so the directory keeps the length
    // given in the row. Rows that set this flag need a nonzero length.
    if (c.TrailingBackslash) directory.back() = '\\';
    const std::string name(c.NameLength, 'n');
    SCOPED_TRACE(testing::Message() << c.DirectoryLength << " + " << c.NameLength);
    EXPECT_EQ(JoinBoth(directory, name).has_value(), c.Accepted);
  }
}

// Creates a/b/c below a destination that does not exist yet, in both forms,
// twice: every level exists after one pass only if parents come first.
TEST(CreateDirectoryChain, CreatesParentsFirstAndIsHarmlessTwice) {
  const fs::path root = MakeTempDir("chain");
  for (const bool wide : {false, true}) {
    // Each form gets its own subtree; otherwise the wide round would find the directories already
    // made by the narrow one.
    const fs::path destination = root / (wide ? "wide" : "narrow") / "dest";
    const std::string directory = destination.string();
    for (int pass = 0; pass < 2; ++pass) {
      if (wide) {
        WCHAR path[kPathCapacity];
        const int length = JoinDestinationPathW(directory.c_str(), Widen(u"a/b/c").c_str(), path);
        // A refusal would be negative and turn into a huge size_t in the cast below, so the test
        // has to stop here.
        ASSERT_GT(length, 0);
        CreateDirectoryChainW(path, static_cast<size_t>(length));
      } else {
        char path[kPathCapacity];
        const int length = JoinDestinationPathA(directory.c_str(), "a/b/c", path);
        ASSERT_GT(length, 0);
        CreateDirectoryChainA(path, static_cast<size_t>(length));
      }
      EXPECT_TRUE(fs::is_directory(destination / "a" / "b" / "c")) << wide << pass;
    }
  }
}

TEST(CreateItemDirectory, ReportsWhetherTheDirectoryExists) {
  const fs::path root = MakeTempDir("itemdir");
  const std::string missing = (root / "new" / "dest").string();
  EXPECT_TRUE(CreateItemDirectory(u"a/b", missing.c_str()).Ok());
  EXPECT_TRUE(fs::is_directory(root / "new" / "dest" / "a" / "b"));
  // The directory is there by now, and finding it in place counts as success.
  EXPECT_TRUE(CreateItemDirectory(u"a/b", missing.c_str()).Ok());

  // An empty name leaves only the destination itself.
  const fs::path only = root / "only";
  EXPECT_TRUE(CreateItemDirectory(u"", only.string().c_str()).Ok());
  EXPECT_TRUE(fs::is_directory(only));
  EXPECT_TRUE(fs::is_empty(only));

  // A refused name creates nothing, not even the destination.
  const fs::path refused = root / "refused";
  EXPECT_EQ(CreateItemDirectory(u"a/../b", refused.string().c_str()), Status::NameRefused);
  EXPECT_FALSE(fs::exists(refused));

  // A file in the way.
  fs_test::WriteAll(root / "file", "x");
  // "file" is a regular file, so it cannot become the parent of "sub". The name itself is
  // acceptable, which is why the result is a system error and not NameRefused.
  EXPECT_EQ(CreateItemDirectory(u"file/sub", root.string().c_str()).Code, Status::SystemError);
}

TEST(NarrowItemName, RefusesANameThatDoesNotFit) {
  char out[kPathCapacity + 16];
  std::memset(out, kGuard, sizeof out);
  // With its terminator this name needs kPathCapacity + 1 characters, one too many. The later name
  // of kPathCapacity - 1 fills the capacity exactly.
  const std::u16string tooLong(kPathCapacity, u'n');
  EXPECT_FALSE(NarrowItemName(tooLong.c_str(), out));
  for (size_t i = kPathCapacity; i < sizeof out; ++i) EXPECT_EQ(out[i], kGuard);
  const std::u16string fits(kPathCapacity - 1, u'n');
  EXPECT_TRUE(NarrowItemName(fits.c_str(), out));
  EXPECT_EQ(std::string(out), std::string(kPathCapacity - 1, 'n'));
}

#ifndef _WIN32
using fs_test::NarrowSystem;

TEST_F(NarrowSystem, BuildsEightBitPathsInTheAnsiCodePage) {
  EXPECT_FALSE(UseWideFileApi());
  EXPECT_EQ(GetNarrowCodePage(), 1252u);

  char narrow[kPathCapacity];
  // The euro sign is 0x80 and the accented e is 0xE9 in code page 1252. The Chinese character has
  // no place there and becomes a question mark, and the conversion still succeeds.
  ASSERT_TRUE(NarrowItemName(u"\u20ac\u4e2d\u00e9", narrow));
  EXPECT_EQ(std::string(narrow), "\x80?\xE9");

  // CreateDirectoryA reads the 1252 bytes back as the same characters.
  const fs::path root = MakeTempDir("narrow");
  EXPECT_TRUE(CreateItemDirectory(u"caf\u00e9/sub", root.string().c_str()).Ok());
  EXPECT_TRUE(fs::is_directory(root / fs::path(u"caf\u00e9") / "sub"));
}

// The order of the steps matters: a recorded answer would hide a later query failure, so the
// failing query comes first, then a successful one, and only then the change of platform.
TEST_F(NarrowSystem, VersionAndLocaleFailures) {
  ForgetFileApiChoice();
  posix_test::SetPlatformId(VER_PLATFORM_WIN32_NT);
  posix_test::SetVersionQueryError(ERROR_GEN_FAILURE);
  EXPECT_FALSE(UseWideFileApi());
  posix_test::SetVersionQueryError(NO_ERROR);
  EXPECT_TRUE(UseWideFileApi());  // the failure was not recorded
  posix_test::SetPlatformId(VER_PLATFORM_WIN32_WINDOWS);
  EXPECT_TRUE(UseWideFileApi());  // the answer was

  posix_test::SetLocaleQueryFails(true);
  // A failed locale query is reported as 0, not replaced by some default code page.
  EXPECT_EQ(GetNarrowCodePage(), 0u);
}

TEST_F(NarrowSystem, WideJoinReadsTheDirectoryInTheFileFunctionsCodePage) {
  struct Case {
    UINT Ansi, Oem;
    bool FileApisAnsi;
    const char* Directory;
    const char16_t* Expected;  // null: refused
  };
  // The directory is read in the ANSI page when FileApisAnsi is set and in the OEM page otherwise.
  // In the second and third rows the page not in use is UTF-8, where a lone 0xE9 is invalid, so
  // choosing the wrong page would give the refusal seen in the last row.
  const Case cases[] = {
      {CP_UTF8, CP_UTF8, true, "/caf\xC3\xA9", u"/caf\u00e9\\x"},
      {1252, CP_UTF8, true, "/caf\xE9", u"/caf\u00e9\\x"},
      {CP_UTF8, 1252, false, "/caf\xE9", u"/caf\u00e9\\x"},
      {CP_UTF8, CP_UTF8, true, "/caf\xE9", nullptr},  // not UTF-8
  };
  for (const Case& c : cases) {
    // All three settings are written for every row, so nothing carries over from the row before.
    posix_test::SetAnsiCodePage(c.Ansi);
    posix_test::SetOemCodePage(c.Oem);
    posix_test::SetFileApisAnsi(c.FileApisAnsi);
    WCHAR out[kPathCapacity];
    const int length = JoinDestinationPathW(c.Directory, u"x", out);
    if (c.Expected == nullptr) {
      EXPECT_EQ(length, -1) << c.Directory;
    } else {
      EXPECT_EQ(std::u16string(out), c.Expected) << c.Directory;
      // The length counts UTF-16 units, not bytes of the input: the result has 7 units whether the
      // directory came as 6 bytes of UTF-8 or 5 bytes of 1252.
      EXPECT_EQ(static_cast<size_t>(length), std::u16string(c.Expected).size());
    }
  }
}
// Code page 932, where the trail byte of 「ソ」 (0x83 0x5C) or 「表」
// (0x95 0x5C) is a backslash's value: 8-bit paths are walked by character.
class ShiftJisSystem : public NarrowSystem {
 protected:
  void SetUp() override {
    // Has to come first, since the base resets the controls and selects code page 1252, which
    // would undo the 932 set below.
    NarrowSystem::SetUp();
    posix_test::SetAnsiCodePage(932);
    ForgetFileApiChoice();
  }
};

TEST_F(ShiftJisSystem, JoinsByCharacter) {
  ASSERT_EQ(GetNarrowCodePage(), 932u);
  char narrow[kPathCapacity];
  ASSERT_TRUE(NarrowItemName(u"\u30bd\u30d5\u30c8/\u8868", narrow));
  EXPECT_EQ(std::string(narrow), "\x83\x5c\x83\x74\x83\x67/\x95\x5c");
  struct Case {
    const char* Directory;
    const char* Name;
    const char* Expected;  // null: refused
  };
  // Read bytewise, the third name would look like a backslash followed by "..", and the first
  // directory would seem to end in a separator already. In the last row the slash is converted
  // while the 0x5C before it stays part of its character.
  const Case cases[] = {
      {"C:\\\x83\x5c", "a", "C:\\\x83\x5c\\a"},  // a directory ending in ソ gets its separator
      {"C:\\\x83\x5c\\", "a", "C:\\\x83\x5c\\a"},
      {"C:\\d", "\x83\x5c..", "C:\\d\\\x83\x5c.."},  // 「ソ..」 has no parent component
      {"C:\\d", "\x95\x5c/../x", nullptr},              // a real one is still refused
      {"C:\\d", "\x83\x5c/x", "C:\\d\\\x83\x5c\\x"},
  };
  // Only the 8-bit join is called here, because JoinBoth widens names byte by byte and would split
  // these two-byte characters.
  for (const Case& c : cases) {
    char out[kPathCapacity];
    const int length = JoinDestinationPathA(c.Directory, c.Name, out);
    if (c.Expected == nullptr) {
      EXPECT_EQ(length, -1) << c.Name;
      continue;
    }
    EXPECT_EQ(std::string(out), c.Expected) << c.Directory << " + " << c.Name;
    // The length is in bytes, so a two-byte character counts twice: the first row gives 7 for 6
    // characters.
    EXPECT_EQ(static_cast<size_t>(length), std::strlen(c.Expected));
  }
}

TEST_F(ShiftJisSystem, CreatesDirectoriesByCharacter) {
  const fs::path root = MakeTempDir("shift-jis");
  const std::string destination = root.string();
  EXPECT_TRUE(CreateItemDirectory(u"\u30bd\u30d5\u30c8/\u8868", destination.c_str()).Ok());
  EXPECT_TRUE(fs::is_directory(root / fs::path(u"\u30bd\u30d5\u30c8") / fs::path(u"\u8868")));
  {
    // A file in a directory that is not there yet: its parents are made.
    CDestinationFile file;
    // The first character is 0x94 0x5C in code page 932, so the parent directory's name also ends
    // in a backslash's value.
    EXPECT_TRUE(CreateItemFile(file, u"\u80fd/\u8868", destination.c_str()).Ok());
  }
  EXPECT_TRUE(fs::is_regular_file(root / fs::path(u"\u80fd") / fs::path(u"\u8868")));
  // No directory cut short at a trail byte.
  std::vector<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    entries.push_back(fs::relative(entry.path(), root).string());
  // Directory iteration has no specified order, so the entries are sorted before the comparison.
  std::sort(entries.begin(), entries.end());
  // Comparing the whole list, not just looking for the wanted names, is what exposes an extra
  // directory made from half a character.
  EXPECT_EQ(entries, (std::vector<std::string>{"\u30bd\u30d5\u30c8", "\u30bd\u30d5\u30c8/\u8868",
                                               "\u80fd", "\u80fd/\u8868"}));
}
#endif  // _WIN32

}  // namespace
}  // namespace unpack7z
