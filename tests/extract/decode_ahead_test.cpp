// Decoding ahead: the buffer's placement, the replay of a recorded folder,
// and whole extractions on more than one CPU against the serial path (the
// same run on a thread limited to one CPU): the same files, statuses and
// host calls, in the same order and on the same threads, when the host
// stops the run at any call, when a later folder is damaged, and when
// memory for decoding ahead is short.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "api/extraction_context.h"
#include "common/byte_order.h"
#include "common/crc32.h"
#include "common/memory_budget.h"
#include "extract/decode_ahead.h"
#include "folder/block_workers.h"
#include "folder/coder_methods.h"
#include "platform/processors.h"
#include "support/allocation_failures.h"
#include "support/extraction_harness.h"
#include "support/fake_host.h"
#include "support/fixtures.h"
#include "support/memory_stream.h"
#ifndef _WIN32
#include "posix_test_controls.h"
#include "support/one_cpu.h"
#endif

namespace unpack7z {
namespace {

namespace fs = std::filesystem;
using test::FakeHost;
using test::HostOperation;

TEST(DecodeAhead, ArenaPlacesInOrderAndWraps) {
  FifoArena arena;
  ASSERT_TRUE(arena.Allocate(100));
  uint8_t* base = arena.Take(0);
  arena.ReleaseOldest();
  ASSERT_TRUE(arena.Empty());
  EXPECT_FALSE(arena.Fits(101));
  ASSERT_TRUE(arena.Fits(60));
  EXPECT_EQ(arena.Take(60), base);
  ASSERT_TRUE(arena.Fits(40));
  EXPECT_EQ(arena.Take(30), base + 60);
  EXPECT_FALSE(arena.Fits(11)) << "10 left at the end, none at the start";
  arena.ReleaseOldest();  // the first 60 are free again
  ASSERT_TRUE(arena.Fits(60));
  EXPECT_EQ(arena.Take(50), base) << "too little at the end: from the start";
  EXPECT_FALSE(arena.Fits(11)) << "between the newest and the oldest: 10";
  EXPECT_EQ(arena.Take(10), base + 50);
  arena.ReleaseOldest();
  arena.ReleaseOldest();
  EXPECT_TRUE(arena.Fits(50)) << "in use: 50 to 60; before it from the start";
  EXPECT_FALSE(arena.Fits(51));
  arena.ReleaseOldest();
  EXPECT_TRUE(arena.Empty());
  EXPECT_TRUE(arena.Fits(100));
}

// An output stream and progress sink that log what they are given.
class LoggingTarget final : public ISequentialOutStream, public IProgressSink {
 public:
  HRESULT QueryInterface(const GUID&, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT Write(const void* data, uint32_t size, uint32_t* processed) override {
    if (Log.size() == FailAt) return E_ABORT;
    // Takes at most 3 bytes a call, as a stream may.
    const uint32_t taken = std::min<uint32_t>(size, 3);
    Log.push_back("w:" + std::string(static_cast<const char*>(data), taken));
    *processed = taken;
    return S_OK;
  }
  HRESULT ReportProgress(const uint64_t* inSize, const uint64_t* outSize) override {
    if (Log.size() == FailAt) return E_ABORT;
    Log.push_back("p:" + (inSize ? std::to_string(*inSize) : std::string("-")) + "/" +
                  std::to_string(*outSize));
    return S_OK;
  }
  std::vector<std::string> Log;
  size_t FailAt = SIZE_MAX;
};

TEST(DecodeAhead, ReplayMakesTheRecordedCallsAndStopsAtTheFirstRefusal) {
  std::string bytes = "abcdefgh";
  DecodedFolder decoded;
  decoded.Direct = false;
  decoded.Bytes = reinterpret_cast<uint8_t*>(bytes.data());
  decoded.Capacity = decoded.Size = bytes.size();
  decoded.Calls = {{RecordedCall::Kind::Write, false, 5, 0, 0},
                   {RecordedCall::Kind::Progress, true, 0, 7, 5},
                   {RecordedCall::Kind::Write, false, 3, 0, 0},
                   {RecordedCall::Kind::Progress, false, 0, 0, 8}};
  decoded.Outcome = Status::Damaged;

  LoggingTarget all;
  EXPECT_EQ(ReplayRecordedCalls(decoded, 0, decoded.Calls.size(), &all, &all), Status::Ok);
  EXPECT_EQ(all.Log, (std::vector<std::string>{"w:abc", "w:de", "p:7/5", "w:fgh", "p:-/8"}));

  LoggingTarget fromThird;
  EXPECT_EQ(ReplayRecordedCalls(decoded, 2, 4, &fromThird, &fromThird), Status::Ok);
  EXPECT_EQ(fromThird.Log, (std::vector<std::string>{"w:fgh", "p:-/8"}));

  for (size_t failAt : {size_t{1}, size_t{2}}) {
    SCOPED_TRACE(failAt);
    LoggingTarget refusing;
    refusing.FailAt = failAt;  // a write's second piece, then a progress report
    EXPECT_EQ(ReplayRecordedCalls(decoded, 0, decoded.Calls.size(), &refusing, &refusing),
              Status::Cancelled);
    EXPECT_EQ(refusing.Log.size(), failAt);
  }
}

#ifndef _WIN32

// ---- whole extractions, serial and decoding ahead ----

struct HostCallSeen {
  HostOperation Operation;
  uint64_t Value;
  bool OnCaller;  // else on a decoding thread
  friend bool operator==(const HostCallSeen&, const HostCallSeen&) = default;
};

std::ostream& operator<<(std::ostream& out, const HostCallSeen& call) {
  return out << test::HostOperationName(call.Operation) << "(" << call.Value << ")"
             << (call.OnCaller ? " on the caller" : " on a decoding thread");
}

struct RunSeen {
  int32_t Status = -1;
  std::vector<HostCallSeen> Calls;
  std::map<std::string, std::string> Tree;  // path: contents, or "<dir>"
};

std::map<std::string, std::string> ReadTree(const fs::path& root) {
  std::map<std::string, std::string> tree;
  if (!fs::exists(root)) return tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).generic_string();
    if (entry.is_directory()) {
      tree[name] = "<dir>";
    } else {
      std::ifstream in(entry.path(), std::ios::binary);
      tree[name] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return tree;
}

size_t ThreadCount() {
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/task"), {}));
}

// A joined thread may stay listed for a moment after its join returns; one
// that was never joined stays.
bool ThreadsBackTo(size_t count) {
  for (int wait = 0; wait < 200 && ThreadCount() != count; ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return ThreadCount() == count;
}

// What a run's ExtractAllFiles alone allocates: the sizes it allocates are
// kept in `Recorded` when set, and the first allocation of `FailSize` bytes
// fails when it is not 0 (only the first: a buffer kept from folder to
// folder grows through sizes that depend on the folders a decoder met, so
// the serial path may meet a size later that it did not meet on one CPU).
// Runs so watched extract into `Out` (made afresh), whose name's length is
// then the same for every run.
struct AllocationWatch {
  std::vector<uint64_t>* Recorded = nullptr;
  uint64_t FailSize = 0;
  fs::path Out;
};

// Extracts `archive` into a fresh directory with a recording host that
// `script` sets up; with `oneCpu`, on a thread limited to one CPU, where
// nothing is decoded ahead.
RunSeen Extract(const fs::path& archive, bool oneCpu,
                const std::function<void(FakeHost&)>& script = {}, AllocationWatch watch = {}) {
  RunSeen seen;
  const auto out = watch.Out.empty() ? MakeTempDir(oneCpu ? "serial" : "ahead") / "out" : watch.Out;
  if (!watch.Out.empty()) fs::remove_all(out);
  const auto body = [&] {
    FakeHost host;
    if (script) script(host);
    test::Extraction extraction(archive);
    ASSERT_EQ(extraction.Init(), Success);
    const size_t threadsBefore = ThreadCount();
    if (watch.Recorded) test::RecordAllocationSizes();
    if (watch.FailSize != 0) test::FailAllocationsOfSize(watch.FailSize, 1);
    seen.Status = extraction.Extract(out, host.Callback(), host.DiskSpaceHandler());
    if (watch.FailSize != 0) test::StopFailingAllocations();
    if (watch.Recorded) *watch.Recorded = test::StopRecordingAllocationSizes();
    EXPECT_TRUE(ThreadsBackTo(threadsBefore)) << "a thread outlived ExtractAllFiles";
    for (const auto& call : host.Calls())
      seen.Calls.push_back({call.Operation, call.Value, call.Thread == std::this_thread::get_id()});
  };
  if (oneCpu) {
    test::RunOnOneCpu(body);
  } else {
    body();
  }
  seen.Tree = ReadTree(out);
  return seen;
}

void ExpectSameRun(const RunSeen& ahead, const RunSeen& serial) {
  EXPECT_EQ(ahead.Status, serial.Status);
  EXPECT_EQ(ahead.Calls, serial.Calls);
  EXPECT_TRUE(ahead.Tree == serial.Tree) << "the files differ";
}

bool Have7zz() { return std::system("7zz i > /dev/null 2>&1") == 0; }

// Text the way LZMA sees text: words from a small vocabulary.
std::string Words(std::mt19937& random, size_t size) {
  static const char* const kWords[] = {"folder ", "stream ", "decode ", "ahead ",  "buffer ",
                                       "thread ", "write ",  "file ",   "memory ", "bound\n"};
  std::string text;
  while (text.size() < size) text += kWords[random() % 10];
  text.resize(size);
  return text;
}

// A non-solid LZMA archive made by 7zz of `count` small files of varied
// sizes, among them an empty one, a directory, folders larger than what is
// decoded ahead (one of over a MiB, with progress inside it), and its
// extraction by `7zz x` beside it, in `dir`/ref.
fs::path MakeNonSolid(const fs::path& dir, int count) {
  const auto payload = dir / "payload";
  fs::create_directories(payload / "sub" / "deeper");
  fs::create_directories(payload / "empty-dir");
  std::mt19937 random(7);
  for (int i = 0; i < count; ++i) {
    size_t size = 200 + (static_cast<size_t>(i) * 7919) % 30000;
    if (i == 3) size = 0;
    if (i == count / 3) size = 200 * 1024;       // past a pipe block
    if (i == 2 * count / 3) size = 1300 * 1024;  // progress inside the folder
    const auto name = (i % 3 == 0 ? payload / "sub" : i % 3 == 1 ? payload / "sub/deeper" : payload) /
                      ("f" + std::to_string(100 + i) + ".txt");
    std::ofstream(name, std::ios::binary) << Words(random, size);
  }
  const auto archive = dir / "nonsolid.7z";
  const std::string make = "cd '" + payload.string() +
                           "' && 7zz a -t7z -bd -bso0 -bsp0 -ms=off -m0=LZMA -mf=off '" +
                           archive.string() + "' . > /dev/null";
  const std::string reference =
      "7zz x -y -bd -bso0 -bsp0 '-o" + (dir / "ref").string() + "' '" + archive.string() + "'";
  EXPECT_EQ(std::system(make.c_str()), 0);
  EXPECT_EQ(std::system(reference.c_str()), 0);
  return archive;
}

class DecodeAheadRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Have7zz()) GTEST_SKIP() << "no 7zz";
    posix_test::Reset();
  }
  void TearDown() override {
    test::StopFailingAllocations();
    posix_test::Reset();
  }
};

// With no free space reported every file is put to the host first, so the
// disk-space questions are in the sequences too.
void AgreeToLowSpace(FakeHost& host) {
  host.AnswerAlways(HostOperation::ConfirmLowDiskSpace, 1);
}

TEST_F(DecodeAheadRuns, SameFilesAndHostCallsAsTheSerialPath) {
  const auto dir = MakeTempDir("ahead_same");
  std::vector<std::pair<fs::path, fs::path>> archives = {
      {MakeNonSolid(dir, 40), dir / "ref"}};
  if (const auto fixtures = FixtureDir(); !fixtures.empty())
    for (const char* name : {"nonsolid", "lzma2_nonsolid", "ppmd_nonsolid"})
      if (fs::exists(fixtures / (std::string(name) + ".7z")))
        archives.push_back({fixtures / (std::string(name) + ".7z"), fixtures / (std::string(name) + ".ref")});
  for (const bool lowSpace : {false, true}) {
    posix_test::SetFreeSpace(lowSpace ? 0 : UINT64_MAX / 2);
    for (const auto& [archive, reference] : archives) {
      SCOPED_TRACE(archive.filename().string() + (lowSpace ? ", space short" : ""));
      const RunSeen serial = Extract(archive, true, AgreeToLowSpace);
      const RunSeen ahead = Extract(archive, false, AgreeToLowSpace);
      EXPECT_EQ(serial.Status, Success);
      ExpectSameRun(ahead, serial);
      EXPECT_TRUE(ahead.Tree == ReadTree(reference)) << "not what 7zz x extracts";
    }
  }
}

// The host stops the run at each of its calls in turn: by its poll, by its
// progress answer, or by refusing a file when space is short.
TEST_F(DecodeAheadRuns, StopAtEveryHostCallAsTheSerialPathStops) {
  const auto dir = MakeTempDir("ahead_stop");
  const auto archive = MakeNonSolid(dir, 14);
  posix_test::SetFreeSpace(0);
  const RunSeen full = Extract(archive, true, AgreeToLowSpace);
  ASSERT_EQ(full.Status, Success);
  const struct {
    HostOperation Operation;
    uint32_t Stop;
  } stops[] = {{HostOperation::IsCancelRequested, 1},
               {HostOperation::SetCompletedSize, 1},
               {HostOperation::ConfirmLowDiskSpace, 0}};
  for (const auto& stop : stops) {
    const size_t calls = static_cast<size_t>(
        std::count_if(full.Calls.begin(), full.Calls.end(),
                      [&](const HostCallSeen& call) { return call.Operation == stop.Operation; }));
    ASSERT_GT(calls, 3u);
    for (size_t at = 0; at < calls; ++at) {
      SCOPED_TRACE(std::string(test::HostOperationName(stop.Operation)) + " " + std::to_string(at));
      const auto script = [&](FakeHost& host) {
        AgreeToLowSpace(host);
        std::vector<uint32_t> answers(at, stop.Stop ? 0 : 1);
        answers.push_back(stop.Stop);
        host.Script(stop.Operation, answers, stop.Stop ? 0 : 1);
      };
      const RunSeen serial = Extract(archive, true, script);
      const RunSeen ahead = Extract(archive, false, script);
      EXPECT_NE(serial.Status, Success);
      ExpectSameRun(ahead, serial);
    }
  }
}

std::vector<uint8_t> ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Damage in a folder that is decoded ahead while the ones before it are
// written: the earlier files are written, then the run fails as the serial
// path fails, at the same host call.
TEST_F(DecodeAheadRuns, DamageInALaterFolderFailsAsTheSerialPathFails) {
  const auto dir = MakeTempDir("ahead_damage");
  const auto archive = MakeNonSolid(dir, 24);
  const std::vector<uint8_t> bytes = ReadBytes(archive);
  ArchiveDatabase db;
  {
    test::Extraction extraction(archive);
    ASSERT_EQ(extraction.Init(), Success);
    db = std::move(extraction.Request().Context->Database);
  }
  ASSERT_GT(db.Folders.size(), 10u);
  for (const size_t folder : {size_t{1}, size_t{6}, db.Folders.size() - 1}) {
    for (const bool inTheMiddle : {false, true}) {
      SCOPED_TRACE("folder " + std::to_string(folder) + (inTheMiddle ? ", middle" : ", start"));
      const uint64_t start =
          db.DataStartPosition + db.PackStreamStart[db.FolderFirstPackStream[folder]];
      const uint64_t size = db.PackSizes[db.FolderFirstPackStream[folder]];
      std::vector<uint8_t> damaged = bytes;
      // The start: the LZMA stream's first byte must be 0. The middle:
      // bytes that decode to something else, or to nothing.
      if (inTheMiddle) {
        for (uint64_t k = size / 2; k < std::min<uint64_t>(size, size / 2 + 16); ++k)
          damaged[start + k] ^= 0xA5;
      } else {
        damaged[start] = 0xFF;
      }
      const auto file = dir / ("damaged-" + std::to_string(folder) + ".7z");
      std::ofstream(file, std::ios::binary)
          .write(reinterpret_cast<const char*>(damaged.data()), damaged.size());
      const RunSeen serial = Extract(file, true);
      const RunSeen ahead = Extract(file, false);
      EXPECT_EQ(serial.Status, ExtractionFailed);
      ExpectSameRun(ahead, serial);
    }
  }
}

// Folders of 100 KB that each declare a PPMd model of 48 MiB, as another
// writer or a hostile file may: with a budget of 64 MiB, which keeps one
// model's room for the serial path, no folder is decoded ahead; with room
// for them, some are. Either way the run is the serial one.
TEST_F(DecodeAheadRuns, FoldersWhoseModelsDoNotFitTheBudgetAreNotDecodedAhead) {
  const auto dir = MakeTempDir("ahead_budget");
  const auto payload = dir / "payload";
  fs::create_directories(payload);
  std::mt19937 random(11);
  for (int i = 0; i < 12; ++i)
    std::ofstream(payload / ("f" + std::to_string(10 + i) + ".txt"), std::ios::binary)
        << Words(random, 100 * 1000);
  const auto made = dir / "ppmd-made.7z";
  const std::string make = "cd '" + payload.string() +
                           "' && 7zz a -t7z -bd -bso0 -bsp0 -ms=off -mhc=off -m0=PPMd:mem=48m '" +
                           made.string() + "' . > /dev/null";
  ASSERT_EQ(std::system(make.c_str()), 0);
  // 7zz fits the model to the files; the header is made to declare 48 MiB,
  // which decodes alike, the model never filling.
  std::vector<uint8_t> bytes = ReadBytes(made);
  ASSERT_GT(bytes.size(), 32u);
  const uint64_t headerStart = 32 + LoadLittleEndian64(bytes.data() + 12);
  size_t patched = 0;
  for (size_t at = static_cast<size_t>(headerStart); at + 9 <= bytes.size(); ++at) {
    if (bytes[at] != 0x03 || bytes[at + 1] != 0x04 || bytes[at + 2] != 0x01 || bytes[at + 3] != 5)
      continue;
    StoreLittleEndian32(bytes.data() + at + 5, 48u << 20);
    ++patched;
  }
  ASSERT_EQ(patched, 12u);
  StoreLittleEndian32(bytes.data() + 28, Crc32(bytes.data() + headerStart,
                                               bytes.size() - static_cast<size_t>(headerStart)));
  StoreLittleEndian32(bytes.data() + 8, Crc32(bytes.data() + 12, 20));
  const auto archive = dir / "ppmd.7z";
  std::ofstream(archive, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ArchiveDatabase db;
  {
    test::Extraction extraction(archive);
    ASSERT_EQ(extraction.Init(), Success);
    db = std::move(extraction.Request().Context->Database);
  }
  ASSERT_EQ(db.Folders.size(), 12u);
  uint64_t largest = 0;
  for (const Folder& folder : db.Folders) {
    ASSERT_TRUE(DecodesAhead(folder));
    largest = std::max(largest, FolderMemoryUse(folder));
  }
  ASSERT_GT(largest, uint64_t{48} << 20);

  int32_t firstItem = 0;
  while (db.ItemFolder[firstItem] < 0) ++firstItem;
  for (const uint64_t limit : {uint64_t{64} << 20, uint64_t{1} << 30}) {
    SCOPED_TRACE("budget of " + std::to_string(limit >> 20) + " MiB");
    RefPtr<test::MemoryInStream> stream = test::MemoryInStream::Create(bytes);
    std::mutex lock;
    MemoryBudget budget(limit, largest);
    DecodeAhead ahead(db, PlannedFolderOrder(db, firstItem), stream.get(), &lock, nullptr,
                      kDecodeAheadBytes, 2, &budget);
    ASSERT_TRUE(ahead.Start());
    size_t decodedAhead = 0;
    for (const int32_t folder : PlannedFolderOrder(db, firstItem)) {
      std::unique_ptr<DecodedFolder> decoded = ahead.Take(folder);
      EXPECT_FALSE(decoded->OutOfMemory);
      if (!decoded->Direct) {
        ++decodedAhead;
        EXPECT_TRUE(decoded->Outcome.Ok());
      }
      ahead.Return(std::move(decoded));
    }
    ahead.Stop();
    EXPECT_EQ(budget.Claimed(), kDecodeAheadBytes) << "the buffer's claim alone stays";
    if (limit < largest * 2) {
      EXPECT_EQ(decodedAhead, 0u);
    } else if (HelperThreadsFor(0, 1) > 0) {
      EXPECT_GT(decodedAhead, 0u);
    }
  }
  ExpectSameRun(Extract(archive, false), Extract(archive, true));
}

// Each allocation that only decoding ahead makes (its buffer, a folder's
// record, the record's growth, a decoder ahead and its window, a thread)
// failing in turn: the run is the serial one, to the same host calls and
// files, never a failure.
TEST_F(DecodeAheadRuns, EachAllocationOfDecodingAheadFallsBackToTheSerialPath) {
  if (!test::AllocationFailuresAvailable()) GTEST_SKIP() << "no allocation failures";
  const auto dir = MakeTempDir("ahead_each");
  const auto archive = MakeNonSolid(dir, 24);
  std::vector<uint64_t> serialSizes, aheadSizes;
  const RunSeen serial = Extract(archive, true, {}, {&serialSizes, 0, dir / "out"});
  const RunSeen ahead = Extract(archive, false, {}, {&aheadSizes, 0, dir / "out"});
  ASSERT_EQ(serial.Status, Success);
  ExpectSameRun(ahead, serial);
  std::vector<uint64_t> beside;
  std::set_difference(aheadSizes.begin(), aheadSizes.end(), serialSizes.begin(),
                      serialSizes.end(), std::back_inserter(beside));
  ASSERT_FALSE(beside.empty());
  for (const uint64_t size : beside) {
    SCOPED_TRACE("allocations of " + std::to_string(size) + " bytes fail");
    ExpectSameRun(Extract(archive, false, {}, {nullptr, size, dir / "out"}), serial);
  }
}

// No memory for the buffer: nothing is decoded ahead, and nothing fails.
// No memory for one folder's window: its ahead decode fails for want of
// memory, so it is decoded in its turn, which fails there as the serial
// path fails, after the files before it.
TEST_F(DecodeAheadRuns, MemoryShortForDecodingAheadChangesNothing) {
  if (!test::AllocationFailuresAvailable()) GTEST_SKIP() << "no allocation failures";
  const auto dir = MakeTempDir("ahead_memory");
  const auto archive = MakeNonSolid(dir, 24);
  {
    SCOPED_TRACE("no buffer");
    test::FailAllocationsOfSize(kDecodeAheadBytes);
    const RunSeen serial = Extract(archive, true);
    const RunSeen ahead = Extract(archive, false);
    test::StopFailingAllocations();
    EXPECT_EQ(serial.Status, Success);
    ExpectSameRun(ahead, serial);
    EXPECT_TRUE(ahead.Tree == ReadTree(dir / "ref"));
  }
  {
    SCOPED_TRACE("no window for f105.txt");
    // A small folder's window is its unpack size and two copy slacks.
    const uint64_t size = fs::file_size(dir / "payload/f105.txt");
    test::FailAllocationsOfSize(size + 2 * 16);
    const RunSeen serial = Extract(archive, true);
    const RunSeen ahead = Extract(archive, false);
    test::StopFailingAllocations();
    EXPECT_EQ(serial.Status, ExtractionFailed);
    EXPECT_FALSE(serial.Tree.count("f105.txt"));
    ExpectSameRun(ahead, serial);
  }
}

#endif

}  // namespace
}  // namespace unpack7z
