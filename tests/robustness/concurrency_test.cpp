// Two records extracted at once on two threads, each with its own host
// objects (the ThreadSanitizer build proves the absence of races; every
// build checks the results), and a stop answered at every host-call point
// in turn, each leaving no thread and no open descriptor behind.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "robustness/process_resources.h"
#include "robustness/robustness_support.h"
#include "support/extraction_harness.h"
#include "support/fake_host.h"
#include "support/fixtures.h"
#include "support/host_file.h"
#include "support/sevenzip_writer.h"

#ifndef _WIN32
#include "posix_test_controls.h"
#endif

namespace unpack7z {
namespace {

using test::FakeHost;
using test::HostOperation;

// Three Copy folders of a few files each: many pieces, polls and reports.
std::vector<uint8_t> SeveralFoldersArchive() {
  test::ArchivePlan plan;
  plan.AddDirectory(u"d");
  for (int folder = 0; folder < 3; ++folder) {
    if (folder != 0) plan.NewCopyFolder();
    for (int file = 0; file < 3; ++file) {
      const std::string name = "d/f" + std::to_string(folder) + std::to_string(file) + ".txt";
      plan.AddFile(std::u16string(name.begin(), name.end()),
                   std::string(100 + 37 * file, static_cast<char>('a' + folder)))
          .LastWriteTime = 132000000000000000ull + 10000000ull * (3 * folder + file);
    }
  }
  plan.AddEmptyFile(u"d/empty.txt");
  return test::WriteArchive(plan);
}

// The archives both tests run: the crafted one, and the small 7zz archives
// (threads per coder, an LZMA-coded header) when the fixtures are there.
std::vector<std::filesystem::path> Archives(const std::filesystem::path& scratch) {
  const auto crafted = scratch / "several_folders.7z";
  test::WriteFileBytes(crafted, SeveralFoldersArchive());
  std::vector<std::filesystem::path> archives = {crafted};
  const auto fixtures = FixtureDir();
  if (!fixtures.empty())
    for (const char* name : {"tiny_lzma.7z", "tiny_bcj2.7z"})
      if (std::filesystem::exists(fixtures / name)) archives.push_back(fixtures / name);
  return archives;
}

TEST(Concurrency, TwoRecordsOnTwoThreadsGiveTheirOwnTrees) {
  const auto scratch = MakeTempDir("concurrency_pair");
  const auto archives = Archives(scratch);
  // The reference trees, one record at a time.
  std::vector<std::filesystem::path> references;
  for (size_t a = 0; a < archives.size(); ++a) {
    references.push_back(scratch / ("reference" + std::to_string(a)));
    ASSERT_EQ(test::ExtractFile(archives[a], references.back()), Success) << archives[a];
  }

  for (size_t a = 0; a < archives.size(); ++a) {
    const size_t b = (a + 1) % archives.size();
    for (int round = 0; round < 3; ++round) {
      const auto outA = scratch / ("a" + std::to_string(a) + "_" + std::to_string(round));
      const auto outB = scratch / ("b" + std::to_string(b) + "_" + std::to_string(round));
      FakeHost hostA, hostB;
      int32_t statusA = -1, statusB = -1;
      std::thread threadA([&] {
        statusA = test::ExtractFile(archives[a], outA, hostA.Callback(), hostA.DiskSpaceHandler());
      });
      std::thread threadB([&] {
        statusB = test::ExtractFile(archives[b], outB, hostB.Callback(), hostB.DiskSpaceHandler());
      });
      threadA.join();
      threadB.join();
      ASSERT_EQ(statusA, Success) << archives[a];
      ASSERT_EQ(statusB, Success) << archives[b];
      ExpectSameTree(outA, references[a], /*compareMtime=*/true);
      ExpectSameTree(outB, references[b], /*compareMtime=*/true);
      // Each host heard only its own record's total.
      ASSERT_EQ(hostA.CountOf(HostOperation::SetTotalSize), 1u);
      ASSERT_EQ(hostB.CountOf(HostOperation::SetTotalSize), 1u);
    }
  }
}

// Which thread makes which host call: the progress calls on the thread that
// called ExtractAllFiles, the polls and the disk-space questions on a
// decoding thread; never two at once. Small folders, whose coder writes its
// own output, and large ones, whose output has a writer thread of its own.
TEST(Concurrency, HostCallsArriveOnTheirThreadsOneAtATime) {
  const auto scratch = MakeTempDir("concurrency_threads");
  auto archives = Archives(scratch);
  const auto fixtures = FixtureDir();
  if (!fixtures.empty())
    for (const char* name : {"lzma.7z", "bcj2.7z", "nonsolid.7z"})
      if (std::filesystem::exists(fixtures / name)) archives.push_back(fixtures / name);
#ifndef _WIN32
  struct StandInDefaults {
    ~StandInDefaults() { posix_test::Reset(); }
  } restoreAtExit;
  posix_test::Reset();
  posix_test::SetFreeSpace(0);  // every file is put to the host first
#endif
  for (const auto& archive : archives) {
    SCOPED_TRACE(archive.filename().string());
    FakeHost host;
    host.AnswerAlways(HostOperation::ConfirmLowDiskSpace, 1);
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    host.OnCall([&](const test::HostCall&) {
      if (inside.fetch_add(1) != 0) overlapped = true;
      std::this_thread::yield();
      inside.fetch_sub(1);
    });
    const auto out = scratch / "out";
    ASSERT_EQ(test::ExtractFile(archive, out, host.Callback(), host.DiskSpaceHandler()), Success);
    std::filesystem::remove_all(out);
    EXPECT_FALSE(overlapped);
    EXPECT_GT(host.CountOf(HostOperation::SetCompletedSize), 0u);
    EXPECT_GT(host.CountOf(HostOperation::IsCancelRequested), 0u);
#ifndef _WIN32
    EXPECT_GT(host.CountOf(HostOperation::ConfirmLowDiskSpace), 0u);
#endif
    for (const auto& call : host.Calls()) {
      const bool onCaller = call.Operation == HostOperation::SetTotalSize ||
                            call.Operation == HostOperation::SetCompletedSize;
      EXPECT_EQ(call.Thread == std::this_thread::get_id(), onCaller)
          << test::HostOperationName(call.Operation) << " call " << call.Index;
    }
  }
}

struct StopPoint {
  HostOperation Operation;
  uint32_t Go;    // the answer that lets the extraction go on
  uint32_t Stop;  // the answer that stops it
};

TEST(Concurrency, StopAtEveryHostCallLeavesNothingBehind) {
  const auto scratch = MakeTempDir("concurrency_stop");
  std::vector<StopPoint> points = {{HostOperation::IsCancelRequested, 0, 1},
                                   {HostOperation::SetCompletedSize, 0, 1}};
#ifndef _WIN32
  // With no free space reported, every file is put to the host first.
  struct StandInDefaults {
    ~StandInDefaults() { posix_test::Reset(); }
  } restoreAtExit;
  posix_test::Reset();
  posix_test::SetFreeSpace(0);
  points.push_back({HostOperation::ConfirmLowDiskSpace, 1, 0});
#endif
  for (const auto& archive : Archives(scratch)) {
    for (const StopPoint& point : points) {
      // How many calls of the operation a whole run makes.
      FakeHost counting;
      counting.AnswerAlways(point.Operation, point.Go);
      if (point.Operation != HostOperation::ConfirmLowDiskSpace)
        counting.AnswerAlways(HostOperation::ConfirmLowDiskSpace, 1);
      const auto whole = scratch / "whole";
      ASSERT_EQ(test::ExtractFile(archive, whole, counting.Callback(), counting.DiskSpaceHandler()),
                Success)
          << archive;
      std::filesystem::remove_all(whole);
      const size_t calls = counting.CountOf(point.Operation);
      ASSERT_GT(calls, 0u) << test::HostOperationName(point.Operation);

      for (size_t k = 0; k < calls; ++k) {
        SCOPED_TRACE(archive.filename().string() + ": stop at " +
                     test::HostOperationName(point.Operation) + " call " + std::to_string(k));
        FakeHost host;
        host.Script(point.Operation, std::vector<uint32_t>(k, point.Go), point.Stop);
        if (point.Operation != HostOperation::ConfirmLowDiskSpace)
          host.AnswerAlways(HostOperation::ConfirmLowDiskSpace, 1);
        const auto out = scratch / ("stopped" + std::to_string(k));
        const fuzz::ProcessResources before = fuzz::CurrentProcessResources();
        EXPECT_EQ(test::ExtractFile(archive, out, host.Callback(), host.DiskSpaceHandler()),
                  ExtractionAborted);
        const fuzz::ProcessResources after = fuzz::SettledProcessResources(before);
        EXPECT_EQ(after.Threads, before.Threads);
        EXPECT_EQ(after.OpenDescriptors, before.OpenDescriptors);
        // Nothing is called once the stop has been answered.
        EXPECT_EQ(host.CountOf(point.Operation), k + 1);
        std::error_code error;
        std::filesystem::remove_all(out, error);
        EXPECT_FALSE(error) << error.message();  // on Windows an open handle would stop this
        if (HasFailure()) break;
      }
    }
  }
}

}  // namespace
}  // namespace unpack7z
