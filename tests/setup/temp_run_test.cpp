// Running from a temporary folder: which programs may be named, and how
// their command line is made from the author's arguments and the user's.
#include "temp_run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using unpack7z_setup::ClassifyTempProgram;
using unpack7z_setup::TempProgramKind;

TEST(TempRun, ProgramsThatMayBeNamed) {
  struct Case {
    const char* Program;
    bool IsItem;
    TempProgramKind Expected;
  } cases[] = {
      {"setup.exe", true, TempProgramKind::ArchiveItem},
      {"bin/setup.exe", true, TempProgramKind::ArchiveItem},
      {"msiexec.exe", false, TempProgramKind::SystemProgram},
      {"msiexec", false, TempProgramKind::SystemProgram},
      {"bin/setup.exe", false, TempProgramKind::Refused},  // a path, but not an item
      {"C:\\Windows\\System32\\msiexec.exe", false, TempProgramKind::Refused},
      {"..\\evil.exe", false, TempProgramKind::Refused},
      {"..", false, TempProgramKind::Refused},
      {"a?.exe", false, TempProgramKind::Refused},
      {"", false, TempProgramKind::Refused},
      {"", true, TempProgramKind::Refused},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ClassifyTempProgram(c.Program, c.IsItem), c.Expected) << c.Program;
}

TEST(TempRun, PlaceholdersExpandWhereTheyStand) {
  const std::string tmp = "C:\\Users\\A B\\Temp\\setup-1", src = "D:\\dl";
  EXPECT_EQ(unpack7z_setup::ExpandPlaceholders<std::string>(
                "/i \"{tmp}\\app.msi\" SOURCE={src} {tmp}{src} {other} {tmp", tmp, src),
            "/i \"" + tmp + "\\app.msi\" SOURCE=" + src + " " + tmp + src + " {other} {tmp");
  EXPECT_EQ(unpack7z_setup::ExpandPlaceholders<std::string>("", tmp, src), "");
}

TEST(TempRun, CommandLineWordsKeepTheirQuotes) {
  struct Case {
    const char* Line;
    std::vector<std::string> Words;
  } cases[] = {
      {"setup.exe", {}},
      {"\"C:\\dl\\my setup.exe\"   /qn  ", {"/qn"}},
      {"\"C:\\dl\\my setup.exe\"/S", {}},  // the name's closing quote does not end it
      {"setup.exe /S \"/D=C:\\a b\" PROP=\"x y\"\t/l*v log.txt",
       {"/S", "\"/D=C:\\a b\"", "PROP=\"x y\"", "/l*v", "log.txt"}},
      {"setup.exe \"unclosed quote", {"\"unclosed quote"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(unpack7z_setup::SplitCommandLineWords<std::string>(c.Line), c.Words) << c.Line;
}

}  // namespace
