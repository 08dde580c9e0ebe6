// Crafted archives whose item names try to leave the destination: parent
// components, absolute and drive-relative paths, UNC and device prefixes,
// names of nothing but separators, overlong names, empty names and names
// with a NUL inside. The destination sits beside a sentinel directory in a
// fresh temporary directory, and after every run that whole directory is
// walked: nothing may appear outside the destination. Absolute names are
// unique to the run and checked at their absolute place too. The status
// tells the truth: a refused item never ends in Success.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "robustness/process_resources.h"
#include "robustness/robustness_support.h"
#include "robustness/tree_walk.h"
#include "fs/destination_path.h"
#include "support/host_file.h"
#include "support/sevenzip_writer.h"

namespace unpack7z {
namespace {

using test::ArchivePlan;

// What a run ends with for an item of each kind under one name.
struct Outcome {
  int32_t File;       // an item with data
  int32_t Empty;      // a file without data
  int32_t Directory;  // a directory item
};
constexpr Outcome kRefused = {ExtractionFailed, ExtractionFailed, ExtractionFailed};
constexpr Outcome kMade = {Success, Success, Success};
// Names of the destination itself: a directory there exists already, a file
// cannot be made over it.
constexpr Outcome kTheDestination = {ExtractionFailed, ExtractionFailed, Success};

struct NameCase {
  std::u16string Name;
  Outcome Expected;
};

std::u16string Utf16(const std::string& ascii) {
  return std::u16string(ascii.begin(), ascii.end());
}

// A name unique to this process, for absolute names that must not come true.
std::string Unique(const char* stem) {
  return std::string(stem) + "-unpack7z-" + std::to_string(fuzz::CurrentProcessId());
}

std::vector<NameCase> Cases() {
  const std::string escape = Unique("escape");
  // Windows reads a colon as a drive or a data stream, and some names as
  // devices: there those are refused; elsewhere they are plain names.
#ifdef _WIN32
  const Outcome windows = kRefused;
  // Windows drops a final component's trailing dots and spaces, so these
  // name the destination (or its parent, which exists as well); a component
  // of dots and spaces further in names nothing that can be made.
  const Outcome trailingDots = kTheDestination;
  const Outcome innerDots = kRefused;
#else
  const Outcome windows = kMade;
  const Outcome trailingDots = kMade;
  const Outcome innerDots = kMade;
#endif
  std::vector<NameCase> cases = {
      {u"..", kRefused},
      {u"../x", kRefused},
      {u"..\\x", kRefused},
      {u"a/../../x", kRefused},
      {u"a\\..\\..\\x", kRefused},
      {u"a/..", kRefused},
      {u"a/../b", kRefused},  // inside, but refused like every ".." component
      {u"../", kRefused},
      {u"/..", kRefused},
      {u"", kTheDestination},
      {u"/", kTheDestination},
      {u"\\", kTheDestination},
      {u"//\\\\//", kTheDestination},
      {u"\\/", kTheDestination},
      {u"/\\", kTheDestination},
      {u".", kTheDestination},
      {u"./x", kMade},
      {u"...", trailingDots},
      {u".. ", trailingDots},
      {u"..  /x", innerDots},
      {u"x/.. ", trailingDots},
      {u"..:x", windows},
      {u"C:x", windows},
      {u"C:..\\x", windows},
      {u"\\\\?\\C:\\x", windows},
      {u"\\\\.\\C:\\x", windows},
      {u"\\??\\C:\\x", windows},
      {u"\\\\server\\share\\x", kMade},
      {Utf16("/tmp/" + escape), kMade},
      {Utf16("\\" + escape), kMade},
      {Utf16("C:\\" + escape), windows},
      {Utf16("C:/" + escape), windows},
      {Utf16("Z:\\tmp\\" + escape), windows},
      // DOS device names, which Windows may open as devices in any directory.
      {u"CON", windows},
      {u"nul", windows},
      {u"NUL.txt", windows},
      {u"aux", windows},
      {u"COM1", windows},
      {u"lpt1.log", windows},
      {u"dir/PRN", windows},
      {u"nul .txt", windows},
      {u"d/Aux.tar.gz", windows},
      {u"COM\u00B9", windows},
      // Console devices, with an extension, trailing dots or spaces.
      {u"CONOUT$", windows},
      {u"conout$.txt", windows},
      {u"CONOUT$.", windows},
      {u"sub/CONOUT$ .log", windows},
      {u"CONIN$", windows},
      {u"conin$ . .x", windows},
      {u"CONOUT$x", kMade},
      {u"CONIN", kMade},
      {std::u16string(300, u'a'), kRefused},
      {[] {
         std::u16string deep;
         for (int i = 0; i < 140; ++i) deep += u"d/";
         return deep + u"x";
       }(),
       kRefused},
  };
  return cases;
}

// Places an absolute name might reach if it were not kept below the
// destination: the name itself and the name under the system's root.
std::vector<std::filesystem::path> AbsoluteTargets() {
  const std::string escape = Unique("escape");
  std::vector<std::filesystem::path> targets = {std::filesystem::path("/tmp") / escape,
                                                std::filesystem::path("/") / escape};
#ifdef _WIN32
  targets.push_back(std::filesystem::path("C:\\") / escape);
  targets.push_back(std::filesystem::path("Z:\\tmp") / escape);
#endif
  return targets;
}

void ExpectNothingEscaped(const test::DestinationBox& box) {
  for (const std::string& stray : box.Strays())
    ADD_FAILURE() << "outside the destination: " << stray;
  for (const auto& target : AbsoluteTargets()) {
    std::error_code error;
    EXPECT_FALSE(std::filesystem::exists(target, error)) << target;
    std::filesystem::remove_all(target, error);
  }
}

bool DestinationHoldsFileWith(const std::filesystem::path& destination, const std::string& data) {
  for (const fuzz::TreeEntry& entry : fuzz::ListTree(destination)) {
    if (entry.IsDirectory) continue;
    const auto bytes = test::ReadFileBytes(entry.Path);
    if (std::string(bytes.begin(), bytes.end()) == data) return true;
  }
  return false;
}

enum class Kind { File, Empty, Directory };

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::File: return "file";
    case Kind::Empty: return "empty file";
    case Kind::Directory: return "directory";
  }
  return "?";
}

// Every name as every kind of item: the exact status, nothing outside the
// destination, and a refused item leaves the destination empty.
TEST(HostileNames, EveryKindStaysInsideWithTheExactStatus) {
  const test::DestinationBox box("hostile_names");
  const std::string data = "payload of a hostile name";
  for (const NameCase& name : Cases()) {
    for (const Kind kind : {Kind::File, Kind::Empty, Kind::Directory}) {
      ArchivePlan plan;
      int32_t expected = name.Expected.Directory;
      if (kind == Kind::File) {
        plan.AddFile(name.Name, data);
        expected = name.Expected.File;
      } else if (kind == Kind::Empty) {
        plan.AddEmptyFile(name.Name);
        expected = name.Expected.Empty;
      } else {
        plan.AddDirectory(name.Name);
      }
      const int32_t status =
          test::ExtractBytes(test::WriteArchive(plan), box.Archive(), box.Destination());
      SCOPED_TRACE(std::string(KindName(kind)) + " '" +
                   std::string(name.Name.begin(), name.Name.end()) + "'");
      EXPECT_EQ(status, expected);
      if (expected == ExtractionFailed &&
          (name.Expected.Directory == ExtractionFailed || !HasUsableName(name.Name.c_str())))
        EXPECT_TRUE(fuzz::ListTree(box.Destination()).empty());
      // A file reported made is really there.
      if (status == Success && kind != Kind::Directory)
        EXPECT_TRUE(DestinationHoldsFileWith(box.Destination(), kind == Kind::File ? data : ""));
      ExpectNothingEscaped(box);
      box.ClearDestination();
    }
  }
}

// The reader ends a name at its first NUL, so a NUL inside one name shifts
// every later name by one: the header no longer adds up and is refused.
TEST(HostileNames, NulInsideANameIsAHeaderError) {
  const test::DestinationBox box("hostile_nul");
  for (const std::u16string& name :
       {std::u16string(u"ok\0../x", 7), std::u16string(u"\0\0\0", 3)}) {
    ArchivePlan plan;
    plan.AddFile(name, "data");
    plan.AddFile(u"next.txt", "more data");
    EXPECT_EQ(test::ExtractBytes(test::WriteArchive(plan), box.Archive(), box.Destination()),
              HeaderNotRead);
    ExpectNothingEscaped(box);
  }
}

}  // namespace
}  // namespace unpack7z
