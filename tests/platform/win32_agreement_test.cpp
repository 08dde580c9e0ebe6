// Behaviours of the Win32 functions the library relies on. The same source
// runs against the POSIX stand-in on Linux and against real Win32 under
// wine64, so both must agree.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/fixtures.h"

namespace unpack7z {
namespace {

namespace fs = std::filesystem;

// Pins down results, last errors and side effects of Win32 calls for files, directories, file
// pointers, times, system queries and code pages, by comparing them with literal expectations.
// Tests share no state, and those that touch the disk make their own temporary directory. This
// value is planted with `SetLastError` before a call, so that a code the call set can be told from
// one it left alone.
constexpr DWORD kStale = 0xDEAD;  // a last error no call here sets

// Binary mode keeps the bytes as stored. A file that cannot be opened reads as an empty string, so
// absence has to be checked with `fs::exists` instead.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs each disposition against an absent and a present file, checking whether it opens, the last
// error and what is left on disk.
TEST(Win32Agreement, CreateFileDispositions) {
  struct Case {
    const char* Name;
    DWORD Disposition;
    bool Exists, Opens;
    DWORD Error;
    const char* ContentAfter;  // null: no file
  };
  // The error matters on success too: `CREATE_ALWAYS` and `OPEN_ALWAYS` succeed on a present file
  // yet report `ERROR_ALREADY_EXISTS`, while the other successful opens replace the stale value
  // with `NO_ERROR`.
  const Case cases[] = {
      {"CREATE_NEW absent", CREATE_NEW, false, true, NO_ERROR, ""},
      {"CREATE_NEW present", CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
      {"CREATE_ALWAYS absent", CREATE_ALWAYS, false, true, NO_ERROR, ""},
      {"CREATE_ALWAYS present", CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
      {"OPEN_EXISTING absent", OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
      {"OPEN_EXISTING present", OPEN_EXISTING, true, true, NO_ERROR, "old"},
      {"OPEN_ALWAYS absent", OPEN_ALWAYS, false, true, NO_ERROR, ""},
      {"OPEN_ALWAYS present", OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
      {"TRUNCATE_EXISTING absent", TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
      {"TRUNCATE_EXISTING present", TRUNCATE_EXISTING, true, true, NO_ERROR, ""},
  };
  const fs::path root = MakeTempDir("win32-dispositions");
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new name for each row, so that no row finds a file left by an earlier one.
    const fs::path path = root / ("f" + std::to_string(index++));
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before `CreateFileA` sees it.
    if (c.Exists) std::ofstream(path, std::ios::binary) << "old";
    SetLastError(kStale);
    const HANDLE file = CreateFileA(path.string().c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ, nullptr, c.Disposition,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(file != INVALID_HANDLE_VALUE, c.Opens);
    EXPECT_EQ(GetLastError(), c.Error);
    if (file != INVALID_HANDLE_VALUE) {
      EXPECT_TRUE(CloseHandle(file));
    }
    if (c.ContentAfter == nullptr)
      EXPECT_FALSE(fs::exists(path));
    else
      EXPECT_EQ(ReadAll(path), c.ContentAfter);
  }

  // A missing parent is a missing path, whatever the disposition.
  for (const DWORD disposition : {CREATE_ALWAYS, OPEN_EXISTING}) {
    SetLastError(kStale);
    EXPECT_EQ(CreateFileA((root / "missing" / "f").string().c_str(), GENERIC_WRITE, 0, nullptr,
                          disposition, FILE_ATTRIBUTE_NORMAL, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
  }
}

TEST(Win32Agreement, DirectoriesAndAttributes) {
  const fs::path root = MakeTempDir("win32-dirs");
  const std::string dir = (root / "d").string();
  EXPECT_TRUE(CreateDirectoryA(dir.c_str(), nullptr));
  SetLastError(kStale);
  EXPECT_FALSE(CreateDirectoryA(dir.c_str(), nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
  SetLastError(kStale);
  // `x` is never created, so the parent is what is missing and the code differs from that of a
  // missing last component.
  EXPECT_FALSE(CreateDirectoryA((root / "x" / "y").string().c_str(), nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));

  EXPECT_NE(GetFileAttributesA(dir.c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
  // `INVALID_FILE_ATTRIBUTES` has all bits set, so the directory bit tested above would also be
  // found in a failed result; this check rules that out.
  EXPECT_NE(GetFileAttributesA(dir.c_str()), INVALID_FILE_ATTRIBUTES);
  std::ofstream(root / "f") << "x";
  const DWORD file = GetFileAttributesA((root / "f").string().c_str());
  EXPECT_NE(file, INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(file & FILE_ATTRIBUTE_DIRECTORY, 0u);
  // Only the last component is missing here, giving `ERROR_FILE_NOT_FOUND`; with the parent
  // missing as well, the next query gives `ERROR_PATH_NOT_FOUND`.
  EXPECT_EQ(GetFileAttributesA((root / "nothing").string().c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(GetFileAttributesA((root / "x" / "y").string().c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));

  // Wide paths name the same files, non-ASCII names included.
  const std::u16string name = u"d\u00e9j\u00e0";
  std::basic_string<WCHAR> wide;
  for (const char ch : dir) wide.push_back(static_cast<WCHAR>(ch));  // ASCII temp path
  wide.push_back(static_cast<WCHAR>(fs::path::preferred_separator));
  wide.append(name.begin(), name.end());
  EXPECT_TRUE(CreateDirectoryW(wide.c_str(), nullptr));
  EXPECT_EQ(GetFileAttributesW(wide.c_str()), GetFileAttributesA(dir.c_str()));
  // Looked up through `std::filesystem`, so the name is confirmed by something other than the
  // functions under test.
  EXPECT_TRUE(fs::is_directory(fs::path(dir) / fs::path(name)));
}

// All moves use one handle, so the rows below depend on their order: each starts where the last
// successful one ended.
TEST(Win32Agreement, FilePointerMoves) {
  const fs::path path = MakeTempDir("win32-pointer") / "f";
  const HANDLE file = CreateFileA(path.string().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  char data[100];
  // Each byte holds its own offset, so a byte read back tells where it was read from.
  for (int i = 0; i < 100; ++i) data[i] = static_cast<char>(i);
  DWORD done = 0;
  ASSERT_TRUE(WriteFile(file, data, sizeof data, &done, nullptr));
  EXPECT_EQ(done, 100u);

  struct Case {
    LONG Low;
    // Without the high half a null pointer is passed and `Low` alone is a signed 32-bit distance;
    // with it, the two form one signed 64-bit distance.
    bool UseHigh;
    LONG High;
    DWORD Method;
    // `Result` is the low half of the new position, and `HighAfter` the upper half written back.
    DWORD Result, Error;
    LONG HighAfter;
  };
  // The pointer goes 10, 6, 99, 98, stays at 98 through the failed move, then goes to 0xFFFFFFFF,
  // 0x100000000 and 0x100000005. The position 0xFFFFFFFF has the same low half as
  // `INVALID_SET_FILE_POINTER`, so only `NO_ERROR` marks it as a success. Other successful moves
  // leave the last error untouched.
  const Case cases[] = {
      {10, false, 0, FILE_BEGIN, 10, kStale, 0},
      {-4, false, 0, FILE_CURRENT, 6, kStale, 0},
      {-1, false, 0, FILE_END, 99, kStale, 0},
      {-1, true, -1, FILE_CURRENT, 98, kStale, 0},  // a 64-bit -1
      {-200, false, 0, FILE_END, INVALID_SET_FILE_POINTER, ERROR_NEGATIVE_SEEK, 0},
      {0, false, 0, FILE_CURRENT, 98, kStale, 0},   // the failed move left it alone
      {-1, true, 0, FILE_BEGIN, INVALID_SET_FILE_POINTER, NO_ERROR, 0},  // 0xFFFFFFFF
      {0, true, 1, FILE_BEGIN, 0, kStale, 1},
      {5, true, 0, FILE_CURRENT, 5, kStale, 1},
  };
  for (const Case& c : cases) {
    SetLastError(kStale);
    // A copy, because the call writes the new upper half through the pointer and the table is
    // constant.
    LONG high = c.High;
    const DWORD result = SetFilePointer(file, c.Low, c.UseHigh ? &high : nullptr, c.Method);
    EXPECT_EQ(result, c.Result) << c.Low << " from " << c.Method;
    EXPECT_EQ(GetLastError(), c.Error) << c.Low << " from " << c.Method;
    if (c.UseHigh && c.Error != ERROR_NEGATIVE_SEEK) {
      EXPECT_EQ(high, c.HighAfter);
    }
  }

  // Truncation at the pointer, reading to the end and past it.
  EXPECT_EQ(SetFilePointer(file, 50, nullptr, FILE_BEGIN), 50u);
  // Cuts the file from 100 bytes to 50. The move to 50 had to come first, as the table left the
  // pointer beyond 4 GiB.
  EXPECT_TRUE(SetEndOfFile(file));
  EXPECT_EQ(SetFilePointer(file, 0, nullptr, FILE_END), 50u);
  EXPECT_EQ(SetFilePointer(file, 45, nullptr, FILE_BEGIN), 45u);
  char back[10] = {};
  EXPECT_TRUE(ReadFile(file, back, sizeof back, &done, nullptr));
  // From 45 to the new end at 50 only 5 of the 10 requested bytes remain, and a short read still
  // succeeds.
  EXPECT_EQ(done, 5u);
  EXPECT_EQ(back[0], 45);
  // At the end of the file a read succeeds with a count of 0 rather than failing.
  EXPECT_TRUE(ReadFile(file, back, sizeof back, &done, nullptr));
  EXPECT_EQ(done, 0u);
  EXPECT_TRUE(CloseHandle(file));

  // Writing through a handle opened only for reading is refused.
  const HANDLE reader = CreateFileA(path.string().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  SetLastError(kStale);
  EXPECT_FALSE(WriteFile(reader, data, 1, &done, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(CloseHandle(reader));
}

TEST(Win32Agreement, FileTimes) {
  const fs::path path = MakeTempDir("win32-times") / "f";
  const HANDLE file = CreateFileA(path.string().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // The halves all differ, so swapped halves or swapped times would show. The exact comparison
  // below also needs a file system that keeps the full 100 ns resolution.
  const FILETIME access{0x12345670u, 0x01B00000u}, write{0x76543210u, 0x01C00000u};
  // The null creation time leaves that one unchanged.
  ASSERT_TRUE(SetFileTime(file, nullptr, &access, &write));
  FILETIME accessAfter, writeAfter;
  ASSERT_TRUE(GetFileTime(file, nullptr, &accessAfter, &writeAfter));
  EXPECT_EQ(accessAfter.dwLowDateTime, access.dwLowDateTime);
  EXPECT_EQ(accessAfter.dwHighDateTime, access.dwHighDateTime);
  EXPECT_EQ(writeAfter.dwLowDateTime, write.dwLowDateTime);
  EXPECT_EQ(writeAfter.dwHighDateTime, write.dwHighDateTime);
  EXPECT_TRUE(CloseHandle(file));
}

TEST(Win32Agreement, SystemQueries) {
  OSVERSIONINFOA version{};
  // The caller must state the structure's size before the call, which uses it to tell which form
  // was passed.
  version.dwOSVersionInfoSize = sizeof version;
  ASSERT_TRUE(GetVersionExA(&version));
  EXPECT_EQ(version.dwPlatformId, DWORD(VER_PLATFORM_WIN32_NT));

  char codePage[10] = {};
  const int length = GetLocaleInfoA(LOCALE_SYSTEM_DEFAULT, LOCALE_IDEFAULTANSICODEPAGE, codePage,
                                    sizeof codePage);
  EXPECT_GT(length, 1);
  // The returned length counts the terminator: "1252" would give 5 against a `strlen` of 4.
  EXPECT_EQ(static_cast<size_t>(length), std::strlen(codePage) + 1);

  // A name without an extension stands for the `.dll`. The handle adds no reference, so there is
  // nothing to free.
  const HMODULE kernel = GetModuleHandleA("KERNEL32");
  ASSERT_NE(kernel, nullptr);
  EXPECT_NE(GetProcAddress(kernel, "GetDiskFreeSpaceExA"), nullptr);
  EXPECT_EQ(GetProcAddress(kernel, "NoSuchFunctionAnywhere"), nullptr);

  const std::string root = MakeTempDir("win32-volume").string();
  ULARGE_INTEGER free, total, totalFree;
  ASSERT_TRUE(GetDiskFreeSpaceExA(root.c_str(), &free, &total, &totalFree));
  EXPECT_GT(total.QuadPart, 0u);
  // `free` is what the caller may use, which a quota can make smaller than `totalFree`.
  EXPECT_LE(free.QuadPart, total.QuadPart);
  DWORD sectors, bytes, freeClusters, totalClusters;
  EXPECT_TRUE(GetDiskFreeSpaceA(root.c_str(), &sectors, &bytes, &freeClusters, &totalClusters));
  // Widened first, so the product is not computed in 32 bits.
  EXPECT_GT(uint64_t{sectors} * bytes, 0u);
}

TEST(Win32Agreement, CodePageConversions) {
  char narrow[16];
  BOOL usedDefault = FALSE;
  // Length -1 takes the terminator along; size 0 asks for the size.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, reinterpret_cast<LPCWCH>(u"\u00e9"), -1, nullptr, 0,
                                nullptr, nullptr),
            3);
  // The letter takes two bytes in UTF-8 and the terminator a third, matching the size just asked
  // for.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, reinterpret_cast<LPCWCH>(u"\u00e9"), -1, narrow,
                                sizeof narrow, nullptr, nullptr),
            3);
  EXPECT_EQ(std::string(narrow), "\xC3\xA9");
  SetLastError(kStale);
  // Two bytes would hold the letter but not its terminator, so the whole conversion fails with 0.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, reinterpret_cast<LPCWCH>(u"\u00e9"), -1, narrow, 2,
                                nullptr, nullptr),
            0);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
  // An unpaired surrogate becomes U+FFFD, three bytes in UTF-8: 1 + 3 + 1 and the terminator make
  // 6.
  const WCHAR lone[] = {WCHAR('a'), WCHAR(0xD800), WCHAR('b'), 0};
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, lone, -1, narrow, sizeof narrow, nullptr, nullptr), 6);
  // The literal is split because `b` is a hex digit and would otherwise be taken into the `\xBD`
  // escape.
  EXPECT_EQ(std::string(narrow), "a\xEF\xBF\xBD" "b");

  EXPECT_EQ(WideCharToMultiByte(1252, WC_NO_BEST_FIT_CHARS,
                                reinterpret_cast<LPCWCH>(u"\u20ac\u4e2d"), -1, narrow,
                                sizeof narrow, nullptr, &usedDefault),
            3);
  // The euro sign exists in 1252 as 0x80; the Chinese character does not, so it becomes the
  // default `?` and sets the flag.
  EXPECT_EQ(std::string(narrow), "\x80?");
  EXPECT_TRUE(usedDefault);
  // With an explicit length no terminator is converted or counted. The flag is still true from the
  // call above, so this also checks that it is reset.
  EXPECT_EQ(WideCharToMultiByte(1252, 0, reinterpret_cast<LPCWCH>(u"ab"), 2, narrow, sizeof narrow,
                                nullptr, &usedDefault),
            2);
  EXPECT_FALSE(usedDefault);

  WCHAR wide[16];
  EXPECT_EQ(MultiByteToWideChar(1252, 0, "\x80", -1, wide, 16), 2);
  EXPECT_EQ(wide[0], WCHAR(0x20AC));
  // Without flags the invalid byte is replaced by U+FFFD; the same input with
  // `MB_ERR_INVALID_CHARS` below fails instead.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a\xFF", 2, wide, 16), 2);
  EXPECT_EQ(wide[1], WCHAR(0xFFFD));
  SetLastError(kStale);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "a\xFF", 2, wide, 16), 0);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_UNICODE_TRANSLATION));
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "\xF0\x9F\x98\x80", 4, wide, 16), 2);  // a pair
}

}  // namespace
}  // namespace unpack7z
