// The folder decoder: coder graphs, results passed up unchanged, threads.
#include "folder/folder_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "codecs/codec_samples.h"

#include "folder/folder_test_streams.h"
#include "support/status_printing.h"

namespace unpack7z {
namespace {

using test::BytesInStream;
using test::CollectingOutStream;
using test::Coder;
using test::CopyChain;
using test::RecordingProgress;

// A linear congruential generator with a fixed seed: every call gives the same bytes, and a
// shorter pattern is a prefix of a longer one, which lets tests compare the output of a small
// folder with the start of a large buffer. The top byte of x is taken because the low bits of such
// a generator repeat after short periods (the lowest just alternates). The unsigned arithmetic
// wraps modulo 2^32, and the first byte comes out as 0xD3.
std::vector<uint8_t> Pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  uint32_t x = 12345;
  for (auto& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return bytes;
}

// Builds a new decoder for each call, so no thread or state carries over from one case to the
// next; tests of reuse keep a decoder of their own instead. Only the pointer of packSizes is
// passed on, so the caller must supply at least one size for each packed stream of the folder.
Result Decode(const std::vector<uint8_t>& archive, uint64_t start,
              const std::vector<uint64_t>& packSizes, const Folder& folder,
              CollectingOutStream& out, IProgressSink* progress = nullptr) {
  BytesInStream in(archive);
  CFolderDecoder decoder(true);
  return decoder.DecodeFolder(&in, start, packSizes.data(), folder, &out, progress, nullptr);
}

TEST(FolderDecoder, CopyChainsDeliverEveryByteOnceOnAWorkerThread) {
  // The odd 17 bytes keep the size off any power-of-two block boundary, so the last piece is a
  // partial one.
  const auto data = Pattern(3 * 1024 * 1024 + 17);
  // Filler ahead of the packed stream: a decoder that ignored the start offset of 100 would
  // deliver 0xEE bytes and fail the comparison.
  std::vector<uint8_t> archive(100, 0xEE);
  archive.insert(archive.end(), data.begin(), data.end());
  for (size_t coders : {1, 2, 4}) {
    SCOPED_TRACE(coders);
    CollectingOutStream out;
    RecordingProgress progress;
    ASSERT_EQ(Decode(archive, 100, {data.size()}, CopyChain(coders, data.size()), out, &progress),
              Status::Ok);
    EXPECT_EQ(out.bytes, data);
    for (auto id : out.threads) EXPECT_NE(id, std::this_thread::get_id());
    ASSERT_FALSE(progress.outSizes.empty());
    EXPECT_EQ(progress.outSizes.back(), data.size());
    // Sorted allows equal neighbours: progress may repeat a size but never go back.
    EXPECT_TRUE(std::is_sorted(progress.outSizes.begin(), progress.outSizes.end()));
    for (auto id : progress.threads) EXPECT_EQ(id, std::this_thread::get_id());
  }
}

// An extraction keeps one decoder for all its folders: the threads of the
// first folder serve the next ones, whatever their graphs and sizes, and
// the output of a large folder goes through a writer thread of its own.
TEST(FolderDecoder, OneDecoderServesFolderAfterFolderOnItsOwnThreads) {
  const auto data = Pattern(400 * 1024);
  // One input stream serves all thirty folders, and each starts again at offset 0, so the decoder
  // has to position its reads itself and not go on from where the last folder stopped.
  BytesInStream in(data);
  CFolderDecoder decoder(true);
  std::vector<std::thread::id> smallFolderWriters;
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE(i);
    // Every fifth folder (i = 4, 9, ... 29) is the large one of 409,600 bytes; the others have
    // 1000 + i. As the coder count cycles by three, the six large folders meet chains of 2, 1, 3,
    // 2, 1 and 3 coders.
    const uint64_t size = i % 5 == 4 ? data.size() : 1000 + i;
    CollectingOutStream out;
    RecordingProgress progress;
    ASSERT_EQ(decoder.DecodeFolder(&in, 0, &size, CopyChain(1 + i % 3, size), &out, &progress,
                                   nullptr),
              Status::Ok);
    EXPECT_TRUE(std::equal(out.bytes.begin(), out.bytes.end(), data.begin()));
    // The comparison above covers only as many bytes as came out, so a short output would pass it;
    // this check catches that.
    EXPECT_EQ(out.bytes.size(), size);
    for (auto id : out.threads) EXPECT_NE(id, std::this_thread::get_id());
    for (auto id : progress.threads) EXPECT_EQ(id, std::this_thread::get_id());
    // Large folders are left out because their writes come from a separate writer thread, which
    // need not be the one the small folders use.
    if (size != data.size())
      smallFolderWriters.insert(smallFolderWriters.end(), out.threads.begin(), out.threads.end());
  }
  // The coder that makes a small folder's output writes it, on the same
  // thread every time.
  ASSERT_FALSE(smallFolderWriters.empty());
  EXPECT_EQ(std::count(smallFolderWriters.begin(), smallFolderWriters.end(), smallFolderWriters[0]),
            static_cast<std::ptrdiff_t>(smallFolderWriters.size()));
}

// Output work runs where a small folder's output is written, between
// folders, and its progress reports reach the calling thread; its result
// comes back as it is.
TEST(FolderDecoder, OutputWorkRunsOnTheSmallFoldersWriterThread) {
  // Notes its thread and what the progress sink answered, then writes three bytes whatever that
  // answer was. The refusal is thus seen by the work alone, and Answer is the only result it gives
  // back.
  struct Work final : IOutputWork {
    CollectingOutStream* Out = nullptr;
    Result Answer;
    std::thread::id Thread;
    HRESULT Reported = S_OK;
    Result Run(IProgressSink* progress) override {
      Thread = std::this_thread::get_id();
      const uint64_t done = 3;
      Reported = progress->ReportProgress(nullptr, &done);
      uint32_t processed = 0;
      Out->Write("abc", 3, &processed);
      return Answer;
    }
  };
  const auto data = Pattern(1000);
  BytesInStream in(data);
  CFolderDecoder decoder(true);
  const uint64_t size = data.size();
  CollectingOutStream folderOut;
  // A plain small folder first, to learn which thread writes small outputs; the work below must
  // run on that same thread.
  ASSERT_EQ(decoder.DecodeFolder(&in, 0, &size, CopyChain(1, size), &folderOut, nullptr, nullptr),
            Status::Ok);
  for (const Result answer : {Result(Status::Ok), Result(Status::Damaged)}) {
    Work work;
    CollectingOutStream out;
    RecordingProgress progress;
    // The first report is refused, and the refusal must travel from the calling thread back to the
    // worker, where Reported changes from S_OK to E_ABORT.
    progress.stopAt = 1;
    work.Out = &out;
    work.Answer = answer;
    // The work's own answer is expected even though its report was refused: here a refusal does
    // not replace the result, unlike in DecodeFolder.
    EXPECT_EQ(decoder.RunOutputWork(work, &progress), answer);
    EXPECT_EQ(work.Thread, folderOut.threads.at(0));
    EXPECT_EQ(work.Reported, E_ABORT);
    EXPECT_EQ(progress.threads, std::vector<std::thread::id>{std::this_thread::get_id()});
    EXPECT_EQ(progress.outSizes, std::vector<uint64_t>{3});
    EXPECT_EQ(out.bytes.size(), 3u);
  }
}

TEST(FolderDecoder, OutputTakingOneByteAtATimeStillGetsEverything) {
  const auto data = Pattern(5000);
  CollectingOutStream out;
  // Each write takes one byte of what it is offered, so the decoder must go by the processed count
  // and offer the rest again, 5000 times in all.
  out.maxPerWrite = 1;
  ASSERT_EQ(Decode(data, 0, {data.size()}, CopyChain(2, data.size()), out), Status::Ok);
  EXPECT_EQ(out.bytes, data);
}

TEST(FolderDecoder, RefusesBrokenGraphsAndUnknownMethods) {
  const auto data = Pattern(64);
  // Damaged is expected where the graph contradicts itself or lacks a part, Unsupported where the
  // graph holds but a method, its properties or its number of inputs is not accepted.
  struct Case {
    const char* name;
    Folder folder;
    Status expected;
  };
  std::vector<Case> cases;
  cases.push_back({"no coders", Folder{}, Status::Damaged});
  {
    Folder f = CopyChain(1, 64);
    f.Coders[0].Method = kMethodAes;
    cases.push_back({"encrypted", f, Status::Unsupported});
  }
  {
    Folder f = CopyChain(1, 64);
    f.Coders[0].Method = kMethodSwap4;
    cases.push_back({"swap4", f, Status::Unsupported});
  }
  {
    Folder f = CopyChain(2, 64);
    f.PackedStreams = {0};  // in-stream 0 is already fed by the bind pair
    cases.push_back({"stream bound twice", f, Status::Damaged});
  }
  {
    Folder f = CopyChain(2, 64);
    f.BindPairs = {{0, 1}};
    f.BindPairs.push_back({1, 0});  // each coder feeds the other
    // With the packed stream gone each input is fed exactly once, so the loop is the fault under
    // test and not a stream bound twice.
    f.PackedStreams.clear();
    cases.push_back({"cycle", f, Status::Damaged});
  }
  {
    Folder f = CopyChain(2, 64);
    f.BindPairs.clear();  // two outputs, one input unfed
    cases.push_back({"unbound", f, Status::Damaged});
  }
  {
    Folder f = CopyChain(1, 64);
    f.UnpackSizes.clear();
    cases.push_back({"sizes missing", f, Status::Damaged});
  }
  {
    Folder f = CopyChain(1, 64);
    // LZMA's first property byte must be below 9 * 5 * 5 = 225, so 0xFF is refused; the dictionary
    // size after it, 65,536 in little-endian order, is a valid one.
    f.Coders[0] = Coder(kMethodLzma, 1, {0xFF, 0, 0, 1, 0});
    cases.push_back({"lzma properties refused", f, Status::Unsupported});
  }
  {
    Folder f = CopyChain(1, 64);
    // BCJ2 joins four input streams, so a coder that declares one cannot be run.
    f.Coders[0] = Coder(kMethodBcj2, 1);
    cases.push_back({"bcj2 with one input", f, Status::Unsupported});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CollectingOutStream out;
    // Four sizes are given for every case, more than any of these folders has packed streams, so
    // no case fails for want of a pack size.
    EXPECT_EQ(Decode(data, 0, {64, 64, 64, 64}, c.folder, out), c.expected);
    // Refusal has to come before the first write, leaving the output untouched.
    EXPECT_TRUE(out.bytes.empty());
  }
}

TEST(FolderDecoder, TruncatedPackedStreamIsTruncated) {
  const auto data = Pattern(1000);
  for (size_t coders : {1, 3}) {
    // The folder claims 2000 packed bytes where the archive holds 1000. With three coders the
    // shortage met by the first must reach the caller through the other two as Truncated, not as
    // some other failure.
    CollectingOutStream out;
    EXPECT_EQ(Decode(data, 0, {2000}, CopyChain(coders, 2000), out), Status::Truncated);
  }
}

TEST(FolderDecoder, ResultsOfOutputAndProgressPassUp) {
  const auto data = Pattern(4 * 1024 * 1024);
  // The cast gives the list a single element type, as the plain literal is unsigned.
  for (HRESULT failure : {E_ABORT, E_FAIL, static_cast<HRESULT>(0x80070070)}) {
    const Result expected = ResultFromHresult(failure);
    for (size_t coders : {1, 3}) {
      CollectingOutStream out;
      // The output fails a quarter of the way through the 4 MiB, while the coders still have data
      // to pass on; with three of them, those waiting on each other must be released for the call
      // to return.
      out.failAfter = 1024 * 1024;
      out.failWith = failure;
      EXPECT_EQ(Decode(data, 0, {data.size()}, CopyChain(coders, data.size()), out), expected);

      // The progress sink answers `failure` to its first report.
      const auto decodeRefusingFirstReport = [&](const std::vector<uint8_t>& bytes,
                                                 CollectingOutStream& sink,
                                                 RecordingProgress& progress) {
        progress.stopAt = 1;
        progress.answer = failure;
        return Decode(bytes, 0, {bytes.size()}, CopyChain(coders, bytes.size()), sink, &progress);
      };
      CollectingOutStream out2;
      RecordingProgress progress;
      EXPECT_EQ(decodeRefusingFirstReport(data, out2, progress), expected);
      // Strictly less: the refusal must stop the decoding midway, not merely change the result at
      // the end.
      EXPECT_LT(out2.bytes.size(), data.size());

      // A folder smaller than a progress step has only its final report,
      // made after every byte is out: a refusal there still decides.
      const auto small = Pattern(1000);
      CollectingOutStream out3;
      RecordingProgress last;
      EXPECT_EQ(decodeRefusingFirstReport(small, out3, last), expected);
      EXPECT_EQ(out3.bytes, small);
      EXPECT_EQ(last.outSizes, std::vector<uint64_t>{small.size()});
    }
  }
}

#ifdef UNPACK7Z_HAVE_LIBLZMA
TEST(FolderDecoder, LzmaThroughCopyAndDamage) {
  std::vector<uint8_t> data;
  // As 7 and 1000 share no factor, the numbers run through all 1000 values before repeating. The
  // text thus recurs every 21,890 bytes, twenty times over, and the whole 437,800 bytes fit the 1
  // MiB dictionary.
  for (int i = 0; i < 20000; ++i) {
    const std::string line = "line " + std::to_string(i * 7 % 1000) + " of some text\n";
    data.insert(data.end(), line.begin(), line.end());
  }
  const LzmaProperties props{3, 0, 2, 1u << 20};
  const auto packed = codec_test::LiblzmaEncode(data, props, 6);
  const uint32_t dict = props.DictionarySize;
  // The five-byte LZMA property block: Lc, Lp and Pb packed into one byte, then the dictionary
  // size in little-endian order. With Lc 3, Lp 0 and Pb 2 the first byte is (2 * 5 + 0) * 9 + 3 =
  // 93, and 1 << 20 gives 0, 0, 16, 0.
  const std::vector<uint8_t> properties = {
      static_cast<uint8_t>((props.Pb * 5 + props.Lp) * 9 + props.Lc), static_cast<uint8_t>(dict),
      static_cast<uint8_t>(dict >> 8), static_cast<uint8_t>(dict >> 16),
      static_cast<uint8_t>(dict >> 24)};

  Folder folder = CopyChain(2, data.size());
  // Coder 1 is the one that reads the packed stream, since the bind pair feeds coder 0; LZMA
  // therefore goes here, and its output passes through the Copy coder.
  folder.Coders[1] = Coder(kMethodLzma, 1, properties);
  CollectingOutStream out;
  ASSERT_EQ(Decode(packed, 0, {packed.size()}, folder, out), Status::Ok);
  EXPECT_EQ(out.bytes, data);

  // Cut short, the stream fails as cut short or (where the decoder cannot
  // tell the end of its input from damage) as damaged.
  CollectingOutStream cut;
  // The pack size is halved along with the bytes, so the input ends where the folder says it does
  // and only the LZMA data itself is incomplete.
  const Result cutResult =
      Decode(std::vector<uint8_t>(packed.begin(), packed.begin() + packed.size() / 2), 0,
             {packed.size() / 2}, folder, cut);
  EXPECT_TRUE(cutResult == Status::Truncated || cutResult == Status::Damaged);
}
#endif

}  // namespace
}  // namespace unpack7z
