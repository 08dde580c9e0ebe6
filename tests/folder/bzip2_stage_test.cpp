// The BZip2 stage as the folder decoder runs it: the threaded path over
// streams of many blocks, its failures and its early ends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/byte_source.h"
#include "folder/bzip2_stage.h"
#include "support/fixtures.h"

#include <fstream>
#include <iterator>

namespace unpack7z {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Keeps what it is given; from the `failAt`th call on answers `refusal`.
class CollectingSink final : public IStageSink {
 public:
  explicit CollectingSink(size_t failAt = SIZE_MAX, Status refusal = Status::OutputFailed)
      : failAt_(failAt), refusal_(refusal) {}
  Status Put(const uint8_t* data, size_t size, const uint64_t*) override {
    if (calls_++ >= failAt_) return refusal_;
    Output.insert(Output.end(), data, data + size);
    return Status::Ok;
  }
  Bytes Output;

 private:
  size_t failAt_;
  Status refusal_;
  size_t calls_ = 0;
};

Status RunStage(const Bytes& packed, uint64_t outSize, IStageSink& sink, size_t chunk = 0) {
  std::unique_ptr<ICoderStage> stage;
  CoderInfo coder;
  coder.Method = kMethodBzip2;
  EXPECT_EQ(CreateBzip2Stage(coder, outSize, &stage), Status::Ok);
  MemoryByteSource source(packed.data(), packed.size(), chunk);
  IByteSource* inputs[] = {&source};
  return stage->Run(inputs, sink, outSize);
}

TEST(Bzip2Stage, RefusesProperties) {
  std::unique_ptr<ICoderStage> stage;
  CoderInfo coder;
  coder.Method = kMethodBzip2;
  coder.Properties.push_back(9);
  EXPECT_EQ(CreateBzip2Stage(coder, 1, &stage), Status::Unsupported);
}

// Streams of several blocks (level 9 over 2 MB; three streams back to back).
TEST(Bzip2Stage, ManyBlocks) {
  const auto dir = FixtureDir();
  if (dir.empty()) GTEST_SKIP() << "no fixtures";
  for (const char* name : {"level9", "streams", "level1", "runs"}) {
    const Bytes packed = ReadAll(dir / "bzip2" / (std::string(name) + ".bz2"));
    const Bytes raw = ReadAll(dir / "bzip2" / (std::string(name) + ".raw"));
    ASSERT_FALSE(packed.empty());
    for (size_t chunk : {size_t{0}, size_t{4093}}) {
      CollectingSink sink;
      EXPECT_EQ(RunStage(packed, raw.size(), sink, chunk), Status::Ok) << name;
      EXPECT_TRUE(sink.Output == raw) << name;
    }
    // The folder's size must be the stream's.
    CollectingSink shorter, longer;
    EXPECT_EQ(RunStage(packed, raw.size() - 1, shorter), Status::Damaged) << name;
    EXPECT_EQ(RunStage(packed, raw.size() + 1, longer), Status::Damaged) << name;
  }
}

// Damage in a later block: the blocks before it go out, then the failure;
// a sink that refuses ends the run at once. Either way every thread is
// joined before Run returns (the sanitizer builds see any that is not).
TEST(Bzip2Stage, DamageAndRefusal) {
  const auto dir = FixtureDir();
  if (dir.empty()) GTEST_SKIP() << "no fixtures";
  const Bytes packed = ReadAll(dir / "bzip2" / "level9.bz2");
  const Bytes raw = ReadAll(dir / "bzip2" / "level9.raw");
  for (size_t at : {packed.size() / 3, packed.size() * 3 / 4, packed.size() - 3}) {
    Bytes damaged = packed;
    damaged[at] ^= 0x04;
    CollectingSink sink;
    EXPECT_EQ(RunStage(damaged, raw.size(), sink), Status::Damaged) << at;
    ASSERT_LE(sink.Output.size(), raw.size());
    EXPECT_TRUE(std::equal(sink.Output.begin(), sink.Output.end(), raw.begin())) << at;
  }
  for (size_t keep : {size_t{10}, packed.size() / 2, packed.size() - 1}) {
    const Bytes cut(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(keep));
    CollectingSink sink;
    EXPECT_EQ(RunStage(cut, raw.size(), sink), Status::Truncated) << keep;
  }
  for (size_t failAt : {0, 1, 3}) {
    CollectingSink sink(failAt);
    EXPECT_EQ(RunStage(packed, raw.size(), sink), Status::OutputFailed) << failAt;
  }
}

// A consumer that has all it needs closes the output: the stage stops there
// and passes that on, not as a failure of its own.
TEST(Bzip2Stage, OutputClosedEndsTheRun) {
  const auto dir = FixtureDir();
  if (dir.empty()) GTEST_SKIP() << "no fixtures";
  const Bytes packed = ReadAll(dir / "bzip2" / "level9.bz2");
  const Bytes raw = ReadAll(dir / "bzip2" / "level9.raw");
  for (size_t closeAt : {0, 2}) {
    CollectingSink sink(closeAt, Status::OutputClosed);
    EXPECT_EQ(RunStage(packed, raw.size(), sink), Status::OutputClosed) << closeAt;
    EXPECT_TRUE(std::equal(sink.Output.begin(), sink.Output.end(), raw.begin())) << closeAt;
  }
}

}  // namespace
}  // namespace unpack7z
