// The signature search of SevenZipReader::Open.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "archive/archive_reader.h"
#include "support/memory_stream.h"
#include "support/status_printing.h"
#include "support/sevenzip_writer.h"

namespace unpack7z {
namespace {

using test::MemoryInStream;

// How far past the stream's position a signature may start, 1 MiB.
constexpr uint64_t kLimit = 0x100000;
// The size of the blocks the search reads, 64 KiB. Cases below are placed relative to it because
// the last block may reach past the limit.
constexpr size_t kBlock = 0x10000;

std::vector<uint8_t> SmallArchive() {
  test::ArchivePlan plan;
  plan.AddFile(u"a.txt", "alpha");
  return test::WriteArchive(plan);
}

// `filler` bytes of 0x37 ('7', so every byte is a candidate), then `tail`.
std::vector<uint8_t> After(size_t filler, const std::vector<uint8_t>& tail) {
  std::vector<uint8_t> bytes(filler, 0x37);
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  return bytes;
}

// The first argument is taken by value, so the caller's vector stays as it was.
std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A stub that holds the six signature bytes with a start header that does
// not check out.
std::vector<uint8_t> StubWithFalseSignature() {
  std::vector<uint8_t> stub(100, 0x90);
  stub.insert(stub.end(), std::begin(test::kSevenZipSignature), std::end(test::kSevenZipSignature));
  // The false signature sits at offset 100. Forty bytes after it are more than the 26 that
  // complete a start header, so the candidate fails on its contents and not for want of data. The
  // whole stub is 146 bytes long.
  stub.insert(stub.end(), 40, 0x00);
  return stub;
}

struct OpenCase {
  const char* Name;
  std::vector<uint8_t> Bytes;
  uint64_t StartPosition;  // where the stream stands when Open is called
  Status Expected;
  // Looked at for cases that expect Ok; the others leave it at 0.
  uint64_t SignaturePosition;
  bool NeedsWholeBlocks = false;  // depends on reads of 64 KiB coming back whole
};

TEST(ReaderOpenTest, FindsSignatureWithinTheLimit) {
  const std::vector<uint8_t> archive = SmallArchive();
  std::vector<uint8_t> badHeader = archive;
  badHeader[9] ^= 0x01;  // start header CRC
  // A signature is found up to the limit, and also beyond it if the block already read contains
  // it. The 64 bytes kept free at the end of that block leave room for a whole 32-byte start
  // header. The 31-byte case is one byte short of that.
  const OpenCase cases[] = {
      {"at the start", archive, 0, Status::Ok, 0},
      {"at exactly the limit", After(kLimit, archive), 0, Status::Ok, kLimit},
      {"in the block read last, past the limit", After(kLimit + kBlock - 64, archive), 0, Status::Ok,
       kLimit + kBlock - 64, true},
      {"beyond the last block read", After(kLimit + kBlock, archive), 0, Status::NotFound, 0},
      {"five bytes", std::vector<uint8_t>(archive.begin(), archive.begin() + 5), 0, Status::NotFound, 0},
      {"signature without a whole start header",
       std::vector<uint8_t>(archive.begin(), archive.begin() + 31), 0, Status::NotFound, 0},
      {"empty stream", {}, 0, Status::NotFound, 0},
      {"start header CRC wrong", badHeader, 0, Status::NotFound, 0},
      {"stub with a false signature, then the archive", Concat(StubWithFalseSignature(), archive), 0,
       Status::Ok, StubWithFalseSignature().size()},
      {"false signature in a stub, archive beyond the limit",
       Concat(StubWithFalseSignature(), After(kLimit + kBlock, archive)), 0, Status::NotFound, 0},
      {"search starts at the stream's position", After(5000, archive), 5000, Status::Ok, 5000},
      {"limit counts from the stream's position", After(5000 + kLimit, archive), 5000, Status::Ok,
       5000 + kLimit},
      {"archive before the stream's position is not seen", Concat(archive, After(64, {})), 1,
       Status::NotFound, 0},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Reads of 4093 bytes do not line up with the 64 KiB blocks, so signatures and start headers
    // also get split between two reads.
    for (uint32_t maxRead : {0xFFFFFFFFu, 4093u}) {
      // With short reads the search may stop before it has seen the rest of the last block, so the
      // result past the limit is not fixed.
      if (c.NeedsWholeBlocks && maxRead < kBlock) continue;
      RefPtr<MemoryInStream> stream = MemoryInStream::Create(c.Bytes);
      stream->MaxReadSize = maxRead;
      stream->Position = c.StartPosition;
      SevenZipReader reader;
      ASSERT_EQ(reader.Open(stream.get(), &kLimit), c.Expected);
      if (c.Expected != Status::Ok) {
        EXPECT_EQ(stream->RefCount, 1u);  // no reference kept
        continue;
      }
      EXPECT_EQ(reader.SignaturePosition(), c.SignaturePosition);
      // Open leaves the stream right behind the six signature bytes.
      EXPECT_EQ(stream->Position, c.SignaturePosition + 6);
      // One reference is held by this test and one by the opened reader, which Close gives back.
      EXPECT_EQ(stream->RefCount, 2u);
      reader.Close();
      EXPECT_EQ(stream->RefCount, 1u);
    }
  }
}

TEST(ReaderOpenTest, ReadsNoFurtherThanTheLimitAllows) {
  // Eight times the limit, with a possible signature start at every byte, so nothing but the limit
  // ends the search.
  RefPtr<MemoryInStream> stream = MemoryInStream::Create(std::vector<uint8_t>(8 * kLimit, 0x37));
  SevenZipReader reader;
  ASSERT_EQ(reader.Open(stream.get(), &kLimit), Status::NotFound);
  // 0x100000 + 0x10000 = 0x110000 bytes: the limit and one block more.
  EXPECT_EQ(stream->BytesRead, kLimit + kBlock);
}

TEST(ReaderOpenTest, PassesStreamFailuresUp) {
  // There is a good archive at 3 * 64 KiB, but reads fail from 64 KiB on. The search must report
  // that failure and not turn it into NotFound.
  RefPtr<MemoryInStream> stream = MemoryInStream::Create(After(3 * kBlock, SmallArchive()));
  stream->FailReadsFrom = kBlock;
  SevenZipReader reader;
  // The memory stream fails with E_FAIL, which names no system error.
  EXPECT_EQ(reader.Open(stream.get(), &kLimit), Result::System(0));
  // A failed read must release the stream just as an unsuccessful search does.
  EXPECT_EQ(stream->RefCount, 1u);
}

}  // namespace
}  // namespace unpack7z
