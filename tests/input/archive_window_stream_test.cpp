// The window stream over a stretch of the host's file.
#include "input/archive_window_stream.h"

#include <gtest/gtest.h>

#include <numeric>

#include "support/fixtures.h"
#include "support/host_file.h"

namespace unpack7z {
namespace {

using test::HostFile;

class ArchiveWindowStreamTest : public ::testing::Test {
 protected:
  // A 1000-byte host file whose byte i is i mod 251; the window starts at
  // 100 and claims 300 bytes.
  void SetUp() override {
    std::vector<uint8_t> bytes(1000);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i % 251);
    path_ = MakeTempDir("window") / "host.bin";
    test::WriteFileBytes(path_, bytes);
    file_ = std::make_unique<HostFile>(path_);
    ASSERT_TRUE(file_->IsOpen());
    stream_.reset(new CArchiveWindowStream(file_->Raw(), kStart, kSize));
  }

  static constexpr uint64_t kStart = 100;
  static constexpr uint64_t kSize = 300;
  std::filesystem::path path_;
  std::unique_ptr<HostFile> file_;
  RefPtr<CArchiveWindowStream> stream_;
};

TEST_F(ArchiveWindowStreamTest, StartsAtTheWindowAndReadsIt) {
  uint64_t position = 1;
  ASSERT_EQ(stream_->Seek(0, kSeekCur, &position), S_OK);
  EXPECT_EQ(position, 0u);
  uint8_t byte = 0;
  uint32_t read = 0;
  ASSERT_EQ(stream_->Read(&byte, 1, &read), S_OK);
  EXPECT_EQ(read, 1u);
  EXPECT_EQ(byte, 100);
}

TEST_F(ArchiveWindowStreamTest, SeeksReportWindowRelativePositions) {
  struct Case {
    int64_t offset;
    uint32_t origin;
    uint64_t expected;
    int firstByte;  // byte read there, or -1 when the host file has ended
  };
  const Case cases[] = {
      {10, kSeekSet, 10, 110},
      {5, kSeekCur, 16, 116},  // after reading one byte at 10
      {-4, kSeekEnd, kSize - 4, (100 + 296) % 251},
      {0, kSeekEnd, kSize, 400 % 251},
      {7, 9, kSize + 7, 407 % 251},  // unknown origins count from the end
      {-50, kSeekSet, static_cast<uint64_t>(-50), 50},  // before the window: modulo 2^64
      {900, kSeekSet, 900, -1},  // past the host file's end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    uint64_t position = 0;
    ASSERT_EQ(stream_->Seek(c.offset, c.origin, &position), S_OK);
    EXPECT_EQ(position, c.expected);
    uint8_t byte = 0;
    uint32_t read = 99;
    ASSERT_EQ(stream_->Read(&byte, 1, &read), S_OK);
    if (c.firstByte < 0) {
      EXPECT_EQ(read, 0u);
    } else {
      EXPECT_EQ(read, 1u);
      EXPECT_EQ(byte, c.firstByte);
    }
  }
  // Before the start of the host file the move fails.
  EXPECT_EQ(stream_->Seek(-101, kSeekSet, nullptr), E_FAIL);
}

TEST_F(ArchiveWindowStreamTest, ReadsRunPastTheWindowUpToTheFilesEnd) {
  ASSERT_EQ(stream_->Seek(250, kSeekSet, nullptr), S_OK);
  std::vector<uint8_t> buffer(1000);
  uint32_t read = 0;
  ASSERT_EQ(stream_->Read(buffer.data(), 1000, &read), S_OK);
  EXPECT_EQ(read, 650u);  // beyond the window's 300 bytes, to the host file's end
  EXPECT_EQ(buffer[649], 999 % 251);
  ASSERT_EQ(stream_->Read(buffer.data(), 10, &read), S_OK);
  EXPECT_EQ(read, 0u);
}

// Its interfaces and counting are checked with the library's other counted
// objects (tests/api/counted_objects_test.cpp).
TEST_F(ArchiveWindowStreamTest, ReportsItsSizeThroughIStreamSize) {
  IStreamSize* size = nullptr;
  ASSERT_EQ(stream_->QueryInterface(IID_IStreamSize, reinterpret_cast<void**>(&size)), S_OK);
  uint64_t value = 0;
  ASSERT_EQ(size->GetSize(&value), S_OK);
  EXPECT_EQ(value, kSize);
  EXPECT_EQ(stream_->RefCount, 2u);
  size->Release();
}

TEST_F(ArchiveWindowStreamTest, WindowLongerThanTheFileReportsItsOwnSize) {
  RefPtr<CArchiveWindowStream> stream(new CArchiveWindowStream(file_->Raw(), 900, 1u << 30));
  uint64_t value = 0;
  ASSERT_EQ(stream->GetSize(&value), S_OK);
  EXPECT_EQ(value, 1u << 30);
}

TEST_F(ArchiveWindowStreamTest, ReleasingTheLastReferenceLeavesTheHandleOpen) {
  stream_.reset();
  EXPECT_EQ(file_->ReadAt(10, 2), (std::vector<uint8_t>{10, 11}));
}

}  // namespace
}  // namespace unpack7z
