/*
 * Tests how HasEnoughFreeSpace finds a volume for a destination: it asks a replaceable query about
 * the path, then about its parents, until one answers. The walk tests install RecordingQuery,
 * which logs the paths in the fixture's FakeVolumes and answers from its table or from the system.
 * The resolution tests install nullptr instead, so the code has to choose a system function
 * itself, and the posix_test controls steer that choice. The installed query and those controls
 * outlive a single test, so they are reset at the end.
 */
#include "extract/free_space.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/fixtures.h"
#ifndef _WIN32
#include "posix_test_controls.h"
#endif

namespace unpack7z {
namespace {

namespace fs = std::filesystem;

// A volume query that records every path it is asked about and answers
// only for the paths it knows.
struct FakeVolumes {
  std::vector<std::string> Asked;
  std::map<std::string, uint64_t> FreeBytes;
  bool Forward = false;  // ask the system instead
};
// The query is a plain function with no context argument, so it reaches the fixture's data through
// this pointer. It has to be set before RecordingQuery can be called.
FakeVolumes* fakeVolumes = nullptr;

BOOL WINAPI RecordingQuery(LPCSTR directory, PULARGE_INTEGER freeToCaller, PULARGE_INTEGER total,
                           PULARGE_INTEGER totalFree) {
  fakeVolumes->Asked.push_back(directory);
  // The walk needs only the caller's free bytes, so it passes null for both totals.
  EXPECT_EQ(total, nullptr);
  EXPECT_EQ(totalFree, nullptr);
  if (fakeVolumes->Forward) return GetDiskFreeSpaceExA(directory, freeToCaller, total, totalFree);
  const auto known = fakeVolumes->FreeBytes.find(directory);
  if (known == fakeVolumes->FreeBytes.end()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  freeToCaller->QuadPart = known->second;
  return TRUE;
}

class FreeSpaceWalk : public testing::Test {
 protected:
  void SetUp() override {
    fakeVolumes = &Volumes;
    SetDiskFreeSpaceQuery(&RecordingQuery);
  }
  // The query is uninstalled first, so RecordingQuery is no longer installed once its pointer is
  // cleared.
  void TearDown() override {
    SetDiskFreeSpaceQuery(nullptr);
    fakeVolumes = nullptr;
  }
  FakeVolumes Volumes;
};

// Every query fails, so each row lists every path the walk tries.
TEST_F(FreeSpaceWalk, ClimbsToTheRootOrTheCurrentDirectory) {
  using Paths = std::vector<std::string>;
  constexpr PathStyle W = PathStyle::Windows, P = PathStyle::Posix;
  struct Case {
    std::string Directory;
    PathStyle Style;
    Paths Expected;
  };
  // The drive prefix is 3 characters, so this path has MAX_PATH - 2, or 258 when MAX_PATH is 260.
  // With one more character the walk asks nothing at all.
  const std::string deep = "C:\\" + std::string(MAX_PATH - 5, 'x');
  const Case cases[] = {
      // Drive and UNC paths: up to the root separator.
      {"C:\\a\\b", W, {"C:\\a\\b", "C:\\a", "C:\\"}},
      {"C:\\a\\b\\", W, {"C:\\a\\b", "C:\\a", "C:\\"}},
      {"C:\\a/b", W, {"C:\\a/b", "C:\\a", "C:\\"}},
      {"C:/a/b", W, {"C:/a/b", "C:/a", "C:/"}},
      {"C:\\", W, {"C:"}},
      {"\\\\srv\\sh\\d", W, {"\\\\srv\\sh\\d\\", "\\\\srv\\sh\\", "\\\\srv\\"}},
      {"\\\\srv\\sh\\d\\", W, {"\\\\srv\\sh\\d\\", "\\\\srv\\sh\\", "\\\\srv\\"}},
      {"\\\\srv", W, {"\\\\srv\\"}},
      // Windows reads forward slashes as separators: still the share's walk.
      {"//srv/sh/d", W, {"//srv/sh/d\\", "//srv/sh/", "//srv/"}},
      // From the current drive's root: up to that root.
      {"\\a\\b", W, {"\\a\\b", "\\a", "\\"}},
      {"/a/b", W, {"/a/b", "/a", "/"}},
      // Relative: up to the current directory (of the drive named).
      {"out\\new", W, {"out\\new", "out", "."}},
      {"C:dir\\sub", W, {"C:dir\\sub", "C:dir", "C:"}},
      {"C:", W, {"C:"}},
      {"", W, {""}},
      {deep, W, {deep, "C:\\"}},  // the longest that fits
      {deep + "y", W, {}},        // one more does not
      // POSIX: a leading separator is the root, and // is no share.
      {"/tmp/out/new", P, {"/tmp/out/new", "/tmp/out", "/tmp", "/"}},
      {"/tmp/out/", P, {"/tmp/out", "/tmp", "/"}},
      {"/", P, {"/"}},
      {"//srv/sh/d", P, {"//srv/sh/d", "//srv/sh", "//srv", "/"}},
      {"out/new", P, {"out/new", "out", "."}},
      {"C:\\a", P, {"C:\\a", "C:", "."}},
      {"", P, {""}},
  };
  for (const Case& c : cases) {
    Volumes.Asked.clear();
    // A size of 0 still gets false here, because no path gave an answer.
    EXPECT_FALSE(HasEnoughFreeSpace(c.Directory.c_str(), 0, c.Style));
    EXPECT_EQ(Volumes.Asked, c.Expected)
        << c.Directory << (c.Style == W ? " (Windows)" : " (POSIX)");
  }
}

TEST_F(FreeSpaceWalk, AnswersFromTheFirstPathThatAnswers) {
  struct Case {
    uint64_t Free, Size;
    bool Enough;
  };
  // Free space must exceed the size, not just equal it: 100 bytes free do not hold 100, and an
  // empty volume does not hold 0. The last row would catch a check written as Free >= Size + 1,
  // where the sum wraps to 0 and passes.
  const Case cases[] = {
      {100, 100, false}, {101, 100, true}, {0, 0, false}, {UINT64_MAX, UINT64_MAX - 1, true},
      {UINT64_MAX, UINT64_MAX, false},
  };
  for (const Case& c : cases) {
    // Only the grandparent is known, so the two longer paths fail first, and the walk stops there
    // without asking about the drive root.
    Volumes.FreeBytes = {{"C:\\a", c.Free}};
    Volumes.Asked.clear();
    EXPECT_EQ(HasEnoughFreeSpace("C:\\a\\b\\c", c.Size), c.Enough) << c.Free << " " << c.Size;
    EXPECT_EQ(Volumes.Asked, (std::vector<std::string>{"C:\\a\\b\\c", "C:\\a\\b", "C:\\a"}));
  }
  Volumes.Asked.clear();
  // A null directory is refused before any query is made.
  EXPECT_FALSE(HasEnoughFreeSpace(nullptr, 0));
  EXPECT_TRUE(Volumes.Asked.empty());
}

#ifndef _WIN32
// In code page 932 the trail byte of 「ソ」 (0x83 0x5C) is a backslash's
// value; the walk must climb over whole characters.
TEST_F(FreeSpaceWalk, ClimbsByCharacterInADoubleByteCodePage) {
  posix_test::Reset();
  posix_test::SetAnsiCodePage(932);
  using Paths = std::vector<std::string>;
  struct Case {
    const char* Directory;
    const char* Known;
    Paths Asked;
  };
  // In the first row the path ends in a trail byte that equals a backslash; stripping it as a
  // trailing separator would leave half a character. In the second row, that same byte sits inside
  // a folder name, and cutting there would add a false step between the folder and the root.
  const Case cases[] = {
      {"C:\\d\\\x83\x5c", "C:\\d\\\x83\x5c", Paths{"C:\\d\\\x83\x5c"}},
      {"C:\\\x83\x5c\x83\x74\\new", "C:\\",
       Paths{"C:\\\x83\x5c\x83\x74\\new", "C:\\\x83\x5c\x83\x74", "C:\\"}},
  };
  for (const Case& c : cases) {
    Volumes.FreeBytes = {{c.Known, 100}};
    Volumes.Asked.clear();
    EXPECT_TRUE(HasEnoughFreeSpace(c.Directory, 10, PathStyle::Windows)) << c.Directory;
    EXPECT_EQ(Volumes.Asked, c.Asked) << c.Directory;
  }
  // The fixture's TearDown does not touch the code page, so it is put back here for later tests.
  posix_test::Reset();
}
#endif

// A destination that does not exist yet, on the real file system.
TEST_F(FreeSpaceWalk, AnswersAMissingDirectoryFromItsNearestAncestor) {
  // Paths are still recorded, but the answers now come from the real volume.
  Volumes.Forward = true;
  const fs::path root = MakeTempDir("free-space");
  const std::string missing = (root / "not" / "yet").string();
  EXPECT_TRUE(HasEnoughFreeSpace(missing.c_str(), 0));
  EXPECT_EQ(Volumes.Asked, (std::vector<std::string>{missing, (root / "not").string(),
                                                     root.string()}));
  // No volume can have more than UINT64_MAX bytes free, so this fails whatever the disk holds.
  EXPECT_FALSE(HasEnoughFreeSpace(missing.c_str(), UINT64_MAX));

  // A relative one from the current directory.
  Volumes.Asked.clear();
  // The temporary directory's name is borrowed to make a clash in the current directory unlikely.
  const std::string relative = "missing-" + root.filename().string() + "/yet";
  EXPECT_TRUE(HasEnoughFreeSpace(relative.c_str(), 0, PathStyle::Posix));
  EXPECT_EQ(Volumes.Asked.back(), ".");
}

TEST(FreeSpaceQuery, ResolvesToTheSystemsQuery) {
  SetDiskFreeSpaceQuery(nullptr);
  const std::string root = MakeTempDir("free-resolve").string();
  // With no query installed, this call has to resolve one before the pointers are compared below.
  EXPECT_TRUE(HasEnoughFreeSpace(root.c_str(), 0));
  const FARPROC extended = GetProcAddress(GetModuleHandleA("KERNEL32"), "GetDiskFreeSpaceExA");
  ASSERT_NE(extended, nullptr);
  // The two function pointer types differ, so both are cast to a common one to compare addresses.
  EXPECT_EQ(reinterpret_cast<void (*)()>(GetDiskFreeSpaceQuery()),
            reinterpret_cast<void (*)()>(extended));
  SetDiskFreeSpaceQuery(nullptr);
}

#ifndef _WIN32
class FreeSpaceResolution : public testing::Test {
 protected:
  void SetUp() override {
    posix_test::Reset();
    SetDiskFreeSpaceQuery(nullptr);
    // The two sources give different amounts, so an answer reveals which function was used: 1000
    // from the extended query, or 8 * 512 * 10 = 40960 from the cluster counts.
    posix_test::SetFreeSpace(1000);
    posix_test::SetClusters(8, 512, 10, 20);  // 40960 bytes free
  }
  void TearDown() override {
    posix_test::Reset();
    SetDiskFreeSpaceQuery(nullptr);
  }
};

TEST_F(FreeSpaceResolution, FallsBackToClustersOnlyWhenTheExtendedQueryIsMissing) {
  struct Case {
    const char* Name;
    bool Hidden;
    DWORD ExtendedError;
    bool ClustersChosen;
  };
  const Case cases[] = {
      {"present", false, NO_ERROR, false},
      {"missing", true, NO_ERROR, true},
      {"not implemented", false, ERROR_CALL_NOT_IMPLEMENTED, true},
      {"failing otherwise", false, ERROR_ACCESS_DENIED, false},
  };
  const std::string root = MakeTempDir("free-fallback").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each row starts afresh, because a function chosen in the previous row and its call count
    // would otherwise carry over. The controls below must come after this reset.
    SetUp();
    posix_test::HideDiskFreeSpaceEx(c.Hidden);
    posix_test::SetDiskFreeSpaceExError(c.ExtendedError);
    // Access denied is a real answer from a working function, so it is reported as a failure and
    // does not lead to the cluster fallback.
    const bool failing = c.ExtendedError == ERROR_ACCESS_DENIED;
    for (int query = 0; query < 2; ++query) {
      // Every query, the first included, gets the chosen function's answer.
      const uint64_t free = c.ClustersChosen ? 40960 : 1000;
      EXPECT_EQ(HasEnoughFreeSpace(root.c_str(), free - 1), !failing);
      EXPECT_FALSE(HasEnoughFreeSpace(root.c_str(), free));
    }
    EXPECT_EQ(GetDiskFreeSpaceQuery(), c.ClustersChosen ? &DiskFreeSpaceFromClusters
                                                        : &GetDiskFreeSpaceExA);
    EXPECT_EQ(posix_test::DiskFreeSpaceCalls() != 0, c.ClustersChosen);
    if (c.ClustersChosen) {
      // Two rounds of two checks, each answered at the existing root, make 4 calls; choosing the
      // fallback adds none.
      EXPECT_EQ(posix_test::DiskFreeSpaceCalls(), 4u);
    }
  }
}

TEST_F(FreeSpaceResolution, ClusterCountsMultiplyIn64Bits) {
  // 128 * 4096 is 2^19 bytes per cluster, hence the shifts by 19 below. The products need about 51
  // bits, so 32-bit arithmetic would lose the high part.
  posix_test::SetClusters(128, 4096, 0xFFFFFFF0u, 0xFFFFFFFFu);  // 512 KiB clusters
  const std::string root = MakeTempDir("free-clusters").string();
  ULARGE_INTEGER free, total, totalFree;
  ASSERT_TRUE(DiskFreeSpaceFromClusters(root.c_str(), &free, &total, &totalFree));
  EXPECT_EQ(free.QuadPart, uint64_t{0xFFFFFFF0u} << 19);
  EXPECT_EQ(totalFree.QuadPart, uint64_t{0xFFFFFFF0u} << 19);
  EXPECT_EQ(total.QuadPart, uint64_t{0xFFFFFFFFu} << 19);
  EXPECT_TRUE(DiskFreeSpaceFromClusters(root.c_str(), &free, nullptr, nullptr));
  // The marker value shows that a failed call leaves the output as it was.
  free.QuadPart = 7;
  EXPECT_FALSE(DiskFreeSpaceFromClusters((root + "/missing/x").c_str(), &free, nullptr, nullptr));
  EXPECT_EQ(free.QuadPart, 7u);
}
#endif  // _WIN32

}  // namespace
}  // namespace unpack7z
