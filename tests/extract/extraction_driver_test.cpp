// ExtractAllFiles over crafted archives: the order items are created in,
// item orders other writers produce, and statuses that tell the truth.
#include <gtest/gtest.h>

#include <fstream>
#include <utility>

#include "support/extraction_harness.h"
#include "support/fake_host.h"
#include "support/fixtures.h"
#include "support/sevenzip_writer.h"
#ifndef _WIN32
#include "posix_test_controls.h"
#endif

namespace unpack7z {
namespace {

namespace fs = std::filesystem;
using test::ArchivePlan;
using test::Extraction;
using test::FakeHost;
using test::HostOperation;

// A missing file gives an empty string just as an empty one does. Comparing with non-empty text
// therefore proves the file exists, while expected-empty files are checked through their size or
// type instead.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Out is the destination path whether or not the run made it, so callers can test for its absence
// and look at what lies beside it through parent_path().
struct Outcome {
  int32_t Status;
  fs::path Out;
};

// Writes the archive, opens it and extracts it into dir/out, made first
// unless `makeDestination` is false.
Outcome ExtractPlan(const ArchivePlan& plan, const char* tag, FakeHost* host = nullptr,
                    bool makeDestination = true) {
  const auto dir = MakeTempDir(tag);
  test::WriteFileBytes(dir / "archive.7z", test::WriteArchive(plan));
  Extraction extraction(dir / "archive.7z");
  // EXPECT and not ASSERT: gtest's fatal assertions return without a value, which a function
  // returning Outcome does not allow. After a failed Init the extraction is still attempted and
  // the test is already marked as failed.
  EXPECT_EQ(extraction.Init(), Success);
  const auto out = dir / "out";
  if (makeDestination) fs::create_directory(out);
  // Without a host both the callback and the disk space handler are null, so these runs also show
  // that extraction works with neither.
  const int32_t status = extraction.Extract(out, host ? host->Callback() : nullptr,
                                            host ? host->DiskSpaceHandler() : nullptr);
  return {status, out};
}

TEST(ExtractionDriver, DirectoriesAndEmptyFilesOnlyMakeNoHostCall) {
  ArchivePlan plan;
  plan.AddEmptyFile(u"late/inside.txt");  // listed before its directory
  plan.AddDirectory(u"late");
  // Only the leaf is listed, so a and a/b have to be made on the way to a/b/c.
  plan.AddDirectory(u"a/b/c");
  plan.AddEmptyFile(u"top.txt");
  FakeHost host;
  const auto result = ExtractPlan(plan, "dirs", &host);
  EXPECT_EQ(result.Status, Success);
  EXPECT_TRUE(fs::is_directory(result.Out / "a/b/c"));
  EXPECT_TRUE(fs::is_regular_file(result.Out / "late/inside.txt"));
  EXPECT_EQ(fs::file_size(result.Out / "top.txt"), 0u);
  // With no packed data in the plan, neither a total size is announced nor a cancellation poll
  // made, although files and directories were created.
  EXPECT_TRUE(host.Calls().empty());
}

TEST(ExtractionDriver, AnArchiveWithoutItemsCreatesNothing) {
  ArchivePlan plan;
  FakeHost host;
  const auto result = ExtractPlan(plan, "noitems", &host);
  EXPECT_EQ(result.Status, Success);
  EXPECT_TRUE(fs::is_empty(result.Out));
  EXPECT_TRUE(host.Calls().empty());
  // Nor is a missing destination made for it.
  const auto missing = ExtractPlan(plan, "noitems", nullptr, false);
  EXPECT_EQ(missing.Status, Success);
  EXPECT_FALSE(fs::exists(missing.Out));
}

// Archives of chosen files list no directories: each file's missing parents,
// the destination included, are made before the file.
TEST(ExtractionDriver, FilesGetTheirParentDirectories) {
  ArchivePlan plan;
  plan.AddEmptyFile(u"empty/in/here.txt");
  plan.AddFile(u"a/b/c/deep.txt", "deep");
  plan.AddFile(u"top.txt", "top");
  // Backslashes separate directories too: this item must land as a/b/side.txt, next to the
  // directory that a/b/c/deep.txt needs.
  plan.AddFile(u"a\\b\\side.txt", "side");
  plan.NewCopyFolder();
  plan.AddFile(u"z/first-empty.txt", "");  // opens a folder that has bytes
  plan.AddFile(u"z/y/x.txt", "x");
  // The same plan runs twice. The second pass starts without the destination itself, so the first
  // item created has to bring it into being along with its own parents.
  for (const bool makeDestination : {true, false}) {
    SCOPED_TRACE(makeDestination ? "destination exists" : "destination missing");
    const auto result = ExtractPlan(plan, "parents", nullptr, makeDestination);
    ASSERT_EQ(result.Status, Success);
    EXPECT_EQ(fs::file_size(result.Out / "empty/in/here.txt"), 0u);
    EXPECT_EQ(ReadText(result.Out / "a/b/c/deep.txt"), "deep");
    EXPECT_EQ(ReadText(result.Out / "top.txt"), "top");
    EXPECT_EQ(ReadText(result.Out / "a/b/side.txt"), "side");
    EXPECT_EQ(fs::file_size(result.Out / "z/first-empty.txt"), 0u);
    EXPECT_EQ(ReadText(result.Out / "z/y/x.txt"), "x");
  }
}

#ifndef _WIN32
// Installing again over an earlier install whose files are hidden or system
// (a desktop.ini): Windows refuses to overwrite them plainly, as the
// stand-in's controls play it. They are replaced and keep those bits.
TEST(ExtractionDriver, ReinstallsOverHiddenAndSystemFiles) {
  // The controls are shared by the whole process. They are cleared before the test, so nothing
  // left over affects it, and again at its end, so the bits set here do not reach later tests.
  posix_test::Reset();
  ArchivePlan plan;
  plan.AddFile(u"desktop.ini", "[.ShellClassInfo]");
  plan.AddEmptyFile(u"sub/hidden-empty");
  plan.AddFile(u"sub/state.dat", "new");
  const auto dir = MakeTempDir("reinstall");
  test::WriteFileBytes(dir / "archive.7z", test::WriteArchive(plan));
  const auto out = dir / "out";
  fs::create_directories(out / "sub");
  // One entry for each way a file gets written: data with both bits, an item without data, and
  // data with the system bit alone.
  const std::pair<const char*, DWORD> earlier[] = {
      {"desktop.ini", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM},
      {"sub/hidden-empty", FILE_ATTRIBUTE_HIDDEN},
      {"sub/state.dat", FILE_ATTRIBUTE_SYSTEM},
  };
  for (const auto& [name, bits] : earlier) {
    // The temporary stream closes at the end of this statement, so the bits are set on a finished
    // file and do not stand in the way of its own creation.
    std::ofstream(out / name) << "earlier install";
    posix_test::SetHiddenSystemBits((out / name).string().c_str(), bits);
  }
  Extraction extraction(dir / "archive.7z");
  ASSERT_EQ(extraction.Init(), Success);
  EXPECT_EQ(extraction.Extract(out), Success);
  EXPECT_EQ(ReadText(out / "desktop.ini"), "[.ShellClassInfo]");
  EXPECT_EQ(fs::file_size(out / "sub/hidden-empty"), 0u);
  EXPECT_EQ(ReadText(out / "sub/state.dat"), "new");
  for (const auto& [name, bits] : earlier)
    EXPECT_EQ(GetFileAttributesA((out / name).string().c_str()), bits) << name;
  posix_test::Reset();
}
#endif

// The join's refusals come first: a refused item makes no directory, not even
// the destination.
TEST(ExtractionDriver, ARefusedNameMakesNoDirectory) {
  // Data files, empty files and directories each get a case, because an item of any of these kinds
  // could otherwise make "new" or the destination before its name is refused.
  std::vector<std::function<void(ArchivePlan&)>> refused = {
      [](ArchivePlan& p) { p.AddFile(u"new/../../outside.txt", "no"); },
      [](ArchivePlan& p) { p.AddEmptyFile(u"new/../../outside.txt"); },
      [](ArchivePlan& p) { p.AddDirectory(u"new/../../outside"); },
  };
#ifdef _WIN32
  // Names that only Windows gives a special meaning: a console device with an extension, and a
  // component with a drive colon. Elsewhere they are ordinary file names, so the cases are built
  // only there.
  refused.push_back([](ArchivePlan& p) { p.AddFile(u"new/CONOUT$.txt", "no"); });
  refused.push_back([](ArchivePlan& p) { p.AddEmptyFile(u"new/C:x"); });
#endif
  for (size_t i = 0; i < refused.size(); ++i) {
    SCOPED_TRACE(i);
    ArchivePlan plan;
    refused[i](plan);
    // The destination is left unmade on purpose; if it existed beforehand, a directory created too
    // early could not be told from it.
    const auto result = ExtractPlan(plan, "refusedparents", nullptr, false);
    EXPECT_EQ(result.Status, ExtractionFailed);
    EXPECT_FALSE(fs::exists(result.Out));
    // Only the archive lies beside the destination.
    EXPECT_EQ(std::distance(fs::directory_iterator(result.Out.parent_path()), {}), 1);
  }
}

TEST(ExtractionDriver, EmptyItemsInsideAFoldersRunAreCreated) {
  ArchivePlan plan;
  plan.AddFile(u"a.txt", "alpha");
  plan.AddEmptyFile(u"between.txt");   // no data, but inside the folder's run
  plan.AddFile(u"zero.txt", "");       // data of size 0, not the folder's first
  plan.AddFile(u"b.txt", "beta");
  plan.NewCopyFolder();
  plan.AddFile(u"first-empty.txt", "");  // opens a folder that has bytes
  plan.AddFile(u"c.txt", "gamma");
  plan.NewCopyFolder();
  plan.AddFile(u"only-empty.txt", "");   // a folder without bytes
  plan.NewCopyFolder();
  plan.AddFile(u"d.txt", "delta");
  FakeHost host;
  const auto result = ExtractPlan(plan, "runs", &host);
  ASSERT_EQ(result.Status, Success);
  EXPECT_EQ(ReadText(result.Out / "a.txt"), "alpha");
  EXPECT_EQ(ReadText(result.Out / "b.txt"), "beta");
  EXPECT_EQ(ReadText(result.Out / "c.txt"), "gamma");
  EXPECT_EQ(ReadText(result.Out / "d.txt"), "delta");
  for (const char* name : {"between.txt", "zero.txt", "first-empty.txt", "only-empty.txt"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(fs::is_regular_file(result.Out / name));
    EXPECT_EQ(fs::file_size(result.Out / name), 0u);
  }
  ASSERT_EQ(host.CountOf(HostOperation::SetTotalSize), 1u);
  // The announced total is the sum of the unpacked sizes: alpha 5, beta 4, gamma 5 and delta 5
  // make 19. The four empty items add nothing, and the total is announced once, not once per
  // folder.
  EXPECT_EQ(host.CallsOf(HostOperation::SetTotalSize)[0].Value, 19u);
}

// A folder the decoder refuses: an AES coder over bytes that are not checked.
test::WriterFolder EncryptedFolder(uint64_t size) {
  test::WriterFolder folder;
  folder.Graph.Coders = {{kMethodAes, 1, 1, {}}};
  folder.Graph.UnpackSizes = {size};
  folder.PackedData = {std::vector<uint8_t>(size, 0x55)};
  folder.StreamSizes = {size};
  // No CRC is stored, so the failure of this folder cannot come from a checksum and has to come
  // from the coder.
  folder.StreamCrcs = {std::nullopt};
  return folder;
}

TEST(ExtractionDriver, AFailingFolderStopsTheRunAndEarlierFilesStay) {
  ArchivePlan plan;
  plan.AddFile(u"one.txt", "first folder");
  plan.AddFolder(EncryptedFolder(16));
  // Names the one stream of the folder added just before; the folder carries the sizes and bytes,
  // the item only the name.
  plan.AddStreamItem(u"secret.bin");
  plan.NewCopyFolder();
  plan.AddFile(u"three.txt", "third folder");
  const auto result = ExtractPlan(plan, "encrypted");
  EXPECT_EQ(result.Status, ExtractionFailed);
  EXPECT_EQ(ReadText(result.Out / "one.txt"), "first folder");
  // The refused folder delivers no byte, and its file is not even created. The third folder is
  // sound, so its missing file shows that the run stopped and did not skip ahead.
  EXPECT_FALSE(fs::exists(result.Out / "secret.bin"));
  EXPECT_FALSE(fs::exists(result.Out / "three.txt"));
}

TEST(ExtractionDriver, ACrcMismatchFailsAndTheNextFolderIsNotDecoded) {
  ArchivePlan plan;
  plan.AddFile(u"bad.txt", "some bytes");
  // Replaces the checksum that the plan holds for this stream while the packed bytes stay as they
  // were. The data thus unpacks correctly and only the comparison at the file's end fails.
  plan.Folders.back().StreamCrcs[0] = 0x12345678;
  plan.NewCopyFolder();
  plan.AddFile(u"next.txt", "next");
  const auto result = ExtractPlan(plan, "crc");
  EXPECT_EQ(result.Status, ExtractionFailed);
  EXPECT_EQ(ReadText(result.Out / "bad.txt"), "some bytes");  // kept as written
  EXPECT_FALSE(fs::exists(result.Out / "next.txt"));
}

// An item without data that cannot be created is remembered as a failure, but the folders are
// still unpacked: data.txt must be complete although the status is ExtractionFailed. A failing
// data folder, by contrast, ends the run.
TEST(ExtractionDriver, ItemsThatCannotBeCreatedFailTheRunButNotTheOthers) {
  struct Case {
    const char* name;
    std::function<void(ArchivePlan&)> add;
  };
  const Case cases[] = {
      {"dotdot directory", [](ArchivePlan& s) { s.AddDirectory(u"../escape"); }},
      {"dotdot empty file", [](ArchivePlan& s) { s.AddEmptyFile(u"a/../../escape"); }},
      {"empty file below a file", [](ArchivePlan& s) { s.AddEmptyFile(u"file.txt/e"); }},
      {"directory where a file is", [](ArchivePlan& s) { s.AddDirectory(u"file.txt"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ArchivePlan plan;
    // Needed by the last two cases, which want a file and a directory under the same name; the
    // dotdot cases do not touch it.
    plan.AddEmptyFile(u"file.txt");
    c.add(plan);
    plan.AddFile(u"data.txt", "data");
    const auto result = ExtractPlan(plan, "refused");
    EXPECT_EQ(result.Status, ExtractionFailed);
    EXPECT_EQ(ReadText(result.Out / "data.txt"), "data");
    // Both dotdot names would resolve to this path: out/../escape directly, and out/a/../../escape
    // after going down one level and up two.
    EXPECT_FALSE(fs::exists(result.Out.parent_path() / "escape"));
  }
}

TEST(ExtractionDriver, ARefusedDataItemFailsTheRun) {
  ArchivePlan plan;
  plan.AddFile(u"../outside.txt", "no");
  const auto result = ExtractPlan(plan, "refuseddata");
  EXPECT_EQ(result.Status, ExtractionFailed);
  EXPECT_FALSE(fs::exists(result.Out.parent_path() / "outside.txt"));
}

TEST(ExtractionDriver, AnEmptyDestinationFailsBeforeAnythingIsCreated) {
  ArchivePlan plan;
  plan.AddDirectory(u"d");
  plan.AddFile(u"f", "x");
  const auto dir = MakeTempDir("nodest");
  test::WriteFileBytes(dir / "archive.7z", test::WriteArchive(plan));
  Extraction extraction(dir / "archive.7z");
  ASSERT_EQ(extraction.Init(), Success);
  FakeHost host;
  ExtractionRequest& request = extraction.Request();
  // Ends the string at its first character, which makes the destination empty while the rest of
  // the request stays as Init left it. ExtractAllFiles is then called directly on that request.
  request.DestinationDirectory[0] = '\0';
  request.Callback = host.Callback();
  EXPECT_EQ(ExtractAllFiles(&request), ExtractionFailed);
  EXPECT_TRUE(host.Calls().empty());
}

}  // namespace
}  // namespace unpack7z
