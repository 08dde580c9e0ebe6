// Which thread decodes a folder: coders whose streams between them fit a
// pipe block take turns on one thread, on one CPU as on many; the output's
// writes (and with them the host's polls) never come from the caller's
// thread. The packed reads and the output writes note their threads, which
// shows where the coders ran.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "folder/coder_pipe.h"
#include "folder/folder_decoder.h"
#include "platform/processors.h"
#include "support/one_cpu.h"
#include "support/status_printing.h"


namespace unpack7z {
namespace {

using ThreadSet = std::set<std::thread::id>;

class ArchiveBytes final : public ISeekableInStream {
 public:
  explicit ArchiveBytes(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  HRESULT QueryInterface(const GUID&, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT Read(void* data, uint32_t size, uint32_t* processed) override {
    readers.insert(std::this_thread::get_id());  // reads come under the decoder's lock
    const size_t n = position_ >= bytes_.size()
                         ? 0
                         : std::min<size_t>(size, bytes_.size() - static_cast<size_t>(position_));
    if (n) std::memcpy(data, bytes_.data() + position_, n);
    position_ += n;
    if (processed) *processed = static_cast<uint32_t>(n);
    return S_OK;
  }
  HRESULT Seek(int64_t offset, uint32_t, uint64_t* newPosition) override {
    position_ = static_cast<uint64_t>(offset);
    if (newPosition) *newPosition = position_;
    return S_OK;
  }
  ThreadSet readers;

 private:
  const std::vector<uint8_t>& bytes_;
  uint64_t position_ = 0;
};

class Output final : public ISequentialOutStream {
 public:
  HRESULT QueryInterface(const GUID&, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT Write(const void* data, uint32_t size, uint32_t* processed) override {
    std::lock_guard<std::mutex> lock(mutex_);
    writers.insert(std::this_thread::get_id());
    const auto* p = static_cast<const uint8_t*>(data);
    bytes.insert(bytes.end(), p, p + size);
    if (processed) *processed = size;
    return S_OK;
  }
  std::vector<uint8_t> bytes;
  ThreadSet writers;

 private:
  std::mutex mutex_;
};

class Progress final : public IProgressSink {
 public:
  HRESULT QueryInterface(const GUID&, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT ReportProgress(const uint64_t*, const uint64_t* outSize) override {
    reporters.insert(std::this_thread::get_id());
    if (outSize) outSizes.push_back(*outSize);
    return S_OK;
  }
  ThreadSet reporters;
  std::vector<uint64_t> outSizes;
};

std::vector<uint8_t> Pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  return bytes;
}

// n Copy coders in a chain, coder 0 making the output and coder n-1
// reading the packed stream.
Folder CopyChain(size_t n, uint64_t size) {
  Folder folder;
  for (size_t i = 0; i < n; ++i) {
    CoderInfo coder;
    coder.Method = kMethodCopy;
    folder.Coders.push_back(coder);
    folder.UnpackSizes.push_back(size);
  }
  for (uint32_t i = 0; i + 1 < n; ++i) folder.BindPairs.push_back({i, i + 1});
  folder.PackedStreams.push_back(static_cast<uint32_t>(n - 1));
  return folder;
}

struct Placement {
  ThreadSet Readers, Writers, Reporters;
};

// Decodes a chain of `coders` Copy coders over `size` bytes with `decoder`
// and checks the bytes and the progress; where the work ran, for the caller
// to judge.
Placement DecodeChain(CFolderDecoder& decoder, size_t coders, size_t size) {
  const auto data = Pattern(size);
  ArchiveBytes archive(data);
  Output out;
  Progress progress;
  const uint64_t packSize = size;
  EXPECT_EQ(decoder.DecodeFolder(&archive, 0, &packSize, CopyChain(coders, size), &out,
                                 &progress, nullptr),
            Status::Ok);
  EXPECT_TRUE(out.bytes == data);
  EXPECT_FALSE(progress.outSizes.empty());
  if (!progress.outSizes.empty()) EXPECT_EQ(progress.outSizes.back(), size);
  EXPECT_TRUE(std::is_sorted(progress.outSizes.begin(), progress.outSizes.end()));
  return {archive.readers, out.writers, progress.reporters};
}

// The coders of a folder whose bound streams all fit a pipe block run on
// the thread that writes the output, which reads the packed stream too; one
// byte more and each coder has a thread of its own. The output's writes
// and the progress stay where they always are.
TEST(HandOff, CodersTakeTurnsWhenTheirStreamsFitABlock) {
  const auto caller = std::this_thread::get_id();
  CFolderDecoder decoder(true);
  for (size_t coders : {2, 3, 5}) {
    for (size_t size : {size_t{1}, size_t{1000}, HeldStream::kCapacity, HeldStream::kCapacity + 1,
                        3 * HeldStream::kCapacity + 5}) {
      SCOPED_TRACE(testing::Message() << coders << " coders, " << size << " bytes");
      const Placement where = DecodeChain(decoder, coders, size);
      ASSERT_EQ(where.Writers.size(), 1u);
      ASSERT_EQ(where.Readers.size(), 1u);
      const bool inTurn = size <= HeldStream::kCapacity;
      EXPECT_EQ(*where.Readers.begin() == *where.Writers.begin(), inTurn);
      EXPECT_NE(*where.Writers.begin(), caller);
      EXPECT_EQ(where.Reporters, ThreadSet{caller});
    }
  }
}

#ifndef _WIN32
// With one CPU to run on, folders are placed as on many: a small folder on
// one thread of the decoder, a large one with its writer beside it, coders
// that need a pipeline on threads of their own; the writes stay off the
// caller's thread and the progress on it, so the host's calls come from
// the same threads in the same pieces. Here on a thread confined to one CPU.
TEST(HandOff, OnOneCpuFoldersArePlacedAsOnMany) {
  test::RunOnOneCpu([] {
    const auto caller = std::this_thread::get_id();
    CFolderDecoder decoder(true);
    struct Case {
      size_t Coders, Size;
      bool OneThread;
    };
    const Case cases[] = {
        {1, 100, true},
        {1, 3 * CoderPipe::kBlockSize + 7, false},  // the writer beside it
        {3, 1000, true},
        {3, 3 * CoderPipe::kBlockSize + 7, false},
        {1, 10, true},  // and back, with the pool's threads idle
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.Coders << " coders, " << c.Size << " bytes");
      const Placement where = DecodeChain(decoder, c.Coders, c.Size);
      ASSERT_EQ(where.Writers.size(), 1u);
      EXPECT_EQ(where.Readers == where.Writers, c.OneThread);
      EXPECT_EQ(where.Writers.count(caller), 0u);
      EXPECT_EQ(where.Reporters, ThreadSet{caller});
    }
  });
}
#endif

}  // namespace
}  // namespace unpack7z
