// The rules `--make-setup` checks a payload and its options by, on any
// system: Windows names, the folder reckoned as on Windows and the path
// budget below it, names that merge by case, the program --run names, and
// the manifest's execution level.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "setup_destination.h"
#include "setup_manifest.h"
#include "setup_payload_check.h"
#include "windows_names.h"

namespace unpack7z_tool {
namespace {

// EXPECT records a failed conversion, since ASSERT cannot leave a function that returns a value;
// the test then goes on with whatever wide holds.
std::u16string U16(const std::string& utf8) {
  std::u16string wide;
  EXPECT_TRUE(Utf16FromUtf8(utf8, &wide)) << utf8;
  return wide;
}

// The names are converted to UTF-16 during the call, so c_str() of a temporary string will do as
// an argument.
std::vector<PayloadItem> Items(std::initializer_list<std::pair<const char*, bool>> list) {
  std::vector<PayloadItem> items;
  for (const auto& [name, directory] : list) items.push_back({U16(name), directory});
  return items;
}

TEST(MakeSetupRules, ItemNamesWindowsRefuses) {
  struct Case {
    const char* Name;
    bool Directory;
    bool Refused;
  };
  // Many cases are near pairs at the edge of a rule: a/../b has a whole component of two dots,
  // a/..b has not; com10 has one digit too many for a device name, while a superscript one counts
  // as a digit. An empty name is refused for a file but accepted for a directory.
  const Case cases[] = {
      {"a/../b", false, true},      {"..\\x", false, true},      {"a\\..", true, true},
      {"a/..b", false, false},      {"a/.../b", false, false},   {"docs/con.txt", false, true},
      {"CONIN$", false, true},      {"x/Com\u00B9.log", false, true}, {"com10", false, false},
      {"aux .txt", false, true},    {"auxiliary", false, false}, {"lpt0", true, true},
      {"a:b", false, true},         {"what?.txt", false, true},  {"a\x01.txt", false, true},
      {"Grüße 日本.txt", false, false}, {"", false, true},      {"//", false, true},
      {"", true, false},            {"a//b", false, false},
  };
  for (const Case& c : cases) {
    const auto refused = RefusedNames(Items({{c.Name, c.Directory}}));
    EXPECT_EQ(refused.size(), c.Refused ? 1u : 0u) << "'" << c.Name << "'";
  }
}

TEST(MakeSetupRules, FolderNames) {
  // A folder name is a single component, so both separators are refused here. A leading dot is
  // accepted, a trailing dot or space is not.
  const std::pair<const char*, bool> cases[] = {
      {"My App", true},  {"Grüße 日本", true}, {".hidden", true}, {"AC/DC", false},
      {"a\\b", false},   {"Ver 2.", false},   {"App ", false},   {"nul", false},
      {"Nul.txt", false}, {"", false},        {"..", false},     {"a|b", false},
  };
  for (const auto& [name, good] : cases)
    EXPECT_EQ(FolderNameProblem(U16(name)).empty(), good) << "'" << name << "'";
}

TEST(MakeSetupRules, CaseFoldsBeyondAscii) {
  EXPECT_EQ(FoldCase(U16("grüße/ä.txt")), FoldCase(U16("GRÜßE/Ä.TXT")));
  EXPECT_EQ(FoldCase(U16("Ωμέγα")), FoldCase(U16("ΩΜΈΓΑ")));
  EXPECT_NE(FoldCase(U16("a")), FoldCase(U16("b")));
}

TEST(MakeSetupRules, DirectoriesReckonedAsOnWindows) {
  // C:\Users\ (9), the user name (40), \AppData\Local\Programs\ (24), T.
  EXPECT_EQ(ReckonDirectory(DefaultDirectory(SetupScope::User, "T")).Length, 74u);
  // 24 is the length of C:\Program Files (x86)\T: 22 units for the folder and 2 for \T.
  EXPECT_EQ(ReckonDirectory(DefaultDirectory(SetupScope::Machine, "T")).Length, 24u);
  EXPECT_EQ(ReckonDirectory("%programfiles%\\T").Length, 24u);  // names fold case
  EXPECT_EQ(ReckonDirectory("C:\\Grüße").Length, 8u);          // UTF-16 units
  // An unknown variable counts by its own text: 8 units for %MYROOT% and 2 for \T give 10.
  const ReckonedDirectory unknown = ReckonDirectory("%MYROOT%\\T");
  EXPECT_TRUE(unknown.StartsWithUnknown);
  ASSERT_EQ(unknown.UnknownVariables.size(), 1u);
  EXPECT_EQ(unknown.UnknownVariables[0], "%MYROOT%");
  EXPECT_EQ(unknown.Length, 10u);
  EXPECT_EQ(ReckonDirectory("C:\\100%").Reckoned, "C:\\100%");  // a lone % stays
}

TEST(MakeSetupRules, DirectoryForms) {
  // \x and C:x depend on the current drive or folder, and %HOMEPATH% holds a path without a drive.
  // A bare root is refused, also when it comes from %SystemDrive%; an unknown variable gets the
  // benefit of the doubt.
  const std::pair<const char*, bool> cases[] = {
      {"C:\\x", true},        {"c:/x", true},        {"\\\\server\\share\\x", true},
      {"%MYROOT%", true},     {"%ProgramFiles%\\T", true}, {"my app", false},
      {"\\x", false},         {"C:x", false},        {"C:\\", false},
      {"D:\\\\", false},      {"%SystemDrive%\\", false}, {"%HOMEPATH%\\x", false},
  };
  for (const auto& [directory, good] : cases)
    EXPECT_EQ(DirectoryFormProblem(ReckonDirectory(directory)).empty(), good) << directory;
}

TEST(MakeSetupRules, PathBudgetCountsFilesAndFolders) {
  // Below 74 units and a separator, a file of 183 ends at 258 and a folder of 172 at 247. The
  // classic Windows limits are 260 and 248 with the terminating null, so a file has one more unit
  // to give, which the flag turns into 184.
  const PathBudget budget = BudgetBelow(74, false);
  EXPECT_EQ(budget.File, 183u);
  EXPECT_EQ(budget.Folder, 172u);
  EXPECT_EQ(BudgetBelow(74, true).File, 184u);
  // Both names meet their limit exactly: 100 + 1 + 71 = 172 for the folder and 2 + 181 = 183 for
  // the file.
  const std::string folder172 = std::string(100, 'g') + "/" + std::string(71, 'g');
  const std::string file183 = "d/" + std::string(181, 'f');
  const auto fits = Items({{folder172.c_str(), true}, {(folder172 + "/x").c_str(), false},
                           {file183.c_str(), false}});
  EXPECT_EQ(CheckBudget(fits, budget).OverCount, 0u);
  // A short file in a folder that is one too long: the folder is what fails.
  const std::string folder173 = folder172 + "g";
  // The file's 175 units are within 183, but its parent has 173 where 172 are allowed. The report
  // names the file as the item, while its length and flag describe the folder.
  const auto over = Items({{(folder173 + "/x").c_str(), false}, {"a.txt", false}});
  const BudgetReport report = CheckBudget(over, budget);
  EXPECT_EQ(report.OverCount, 1u);
  ASSERT_NE(report.Longest, nullptr);
  EXPECT_EQ(report.Longest->Name, U16(folder173 + "/x"));
  EXPECT_TRUE(report.LongestIsFolder);
  EXPECT_EQ(report.LongestLength, 173u);
}

TEST(MakeSetupRules, NamesThatDifferOnlyInCase) {
  // Neither folder is an item of its own: the clash is found in the parents of the two files and
  // reported once.
  const auto folders = CaseCollisions(Items({{"Bin/a.txt", false}, {"bin/b.txt", false}}));
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].first, u"Bin");
  EXPECT_EQ(folders[0].second, u"bin");
  EXPECT_EQ(CaseCollisions(Items({{"Ä.txt", false}, {"ä.txt", false}})).size(), 1u);
  // The folder a comes up as a parent and as an item, but with one spelling, so nothing collides.
  EXPECT_TRUE(CaseCollisions(Items({{"a/x", false}, {"a/y", false}, {"a", true}})).empty());
}

TEST(MakeSetupRules, RunNamesAFileOfTheArchive) {
  const auto items = Items({{"bin", true}, {"bin/My App.exe", false}, {"docs/r.txt", false},
                            {"Grüße/Ä.exe", false}});
  struct Case {
    const char* Run;
    const char* Stored;  // null: refused with Reason
    const char* Reason;
  };
  // Dots and doubled separators are resolved before the lookup, and the result has the archive's
  // spelling. A path that climbs above the root is refused even if it leads back to bin later.
  // docs is no item, just the parent of one, and still counts as a folder.
  const Case cases[] = {
      {"bin/My App.exe", "bin\\My App.exe", nullptr},
      {"BIN\\my app.EXE", "bin\\My App.exe", nullptr},
      {"./bin/../bin//My App.exe", "bin\\My App.exe", nullptr},
      {"grüße/ä.EXE", "Grüße\\Ä.exe", nullptr},
      {"bin/MyApp.exe", nullptr, "names no file"},
      {"a/..\\../evil.exe", nullptr, "leaves the destination"},
      {"bin\\..\\..\\bin\\My App.exe", nullptr, "leaves the destination"},
      {"..", nullptr, "leaves the destination"},
      {"\\bin\\My App.exe", nullptr, "not a path relative"},
      {"C:bin\\My App.exe", nullptr, "not a path relative"},
      {"bin", nullptr, "names a folder"},
      {"docs", nullptr, "names a folder"},
      {"", nullptr, "not a path relative"},
  };
  for (const Case& c : cases) {
    std::string stored, reason;
    const bool found = FindRunItem(items, c.Run, '\\', &stored, &reason);
    EXPECT_EQ(found, c.Stored != nullptr) << c.Run << ": " << reason;
    if (c.Stored) EXPECT_EQ(stored, c.Stored) << c.Run;
    else EXPECT_NE(reason.find(c.Reason), std::string::npos) << c.Run << ": " << reason;
  }
  std::string stored, reason;
  // The separator argument shapes the result alone: backslashes in the path asked for are still
  // understood.
  ASSERT_TRUE(FindRunItem(items, "bin\\My App.exe", '/', &stored, &reason));
  EXPECT_EQ(stored, "bin/My App.exe");  // the Linux stub's separator
}

TEST(MakeSetupRules, ExecutionLevelRewrittenInPlace) {
  // The 12 spaces are room for the longer name: requireAdministrator has 20 letters and asInvoker
  // 9, so 11 spaces are used up and one is left before uiAccess. With the size unchanged, no
  // offset in the image moves.
  const std::string tag = "<requestedExecutionLevel level=\"asInvoker\"            uiAccess";
  std::string image = "MZ..." + tag + "...";
  const size_t size = image.size();
  std::string user = image;
  ASSERT_TRUE(SetExecutionLevel(&user, ExecutionLevel::AsInvoker));
  EXPECT_EQ(user, image);
  ASSERT_TRUE(SetExecutionLevel(&image, ExecutionLevel::RequireAdministrator));
  EXPECT_EQ(image.size(), size);
  EXPECT_NE(image.find("level=\"requireAdministrator\" uiAccess"), std::string::npos);
  // Found twice, or not at all: the stub is not one this code knows.
  std::string twice = tag + tag;
  EXPECT_FALSE(SetExecutionLevel(&twice, ExecutionLevel::RequireAdministrator));
  EXPECT_EQ(twice, tag + tag);
  // With one space instead of twelve the tag is not recognised, even for the level it already has.
  std::string none = "<requestedExecutionLevel level=\"asInvoker\" uiAccess";
  EXPECT_FALSE(SetExecutionLevel(&none, ExecutionLevel::AsInvoker));
}

}  // namespace
}  // namespace unpack7z_tool
