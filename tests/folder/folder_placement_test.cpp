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
#include "folder/folder_test_streams.h"
#include "platform/processors.h"
#include "support/one_cpu.h"
#include "support/status_printing.h"

namespace unpack7z {
namespace {

using test::ThreadSet;

std::vector<uint8_t> Pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  return bytes;
}

struct Placement {
  ThreadSet Readers, Writers, Reporters;
};

// Decodes a chain of `coders` Copy coders over `size` bytes with `decoder`
// and checks the bytes and the progress; where the work ran, for the caller
// to judge.
Placement DecodeChain(CFolderDecoder& decoder, size_t coders, size_t size) {
  const auto data = Pattern(size);
  test::BytesInStream archive(data);
  test::CollectingOutStream out;
  test::RecordingProgress progress;
  const uint64_t packSize = size;
  EXPECT_EQ(decoder.DecodeFolder(&archive, 0, &packSize, test::CopyChain(coders, size), &out,
                                 &progress, nullptr),
            Status::Ok);
  EXPECT_TRUE(out.bytes == data);
  EXPECT_FALSE(progress.outSizes.empty());
  if (!progress.outSizes.empty()) EXPECT_EQ(progress.outSizes.back(), size);
  EXPECT_TRUE(std::is_sorted(progress.outSizes.begin(), progress.outSizes.end()));
  return {archive.readers, out.Writers(), progress.Reporters()};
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
