// The BZip2 stage as the folder decoder runs it: the threaded path over
// streams of many blocks, its failures and its early ends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codecs/byte_source.h"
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

// Keeps what it is given; refuses from the `failAt`th call on.
class CollectingSink final : public IStageSink {
 public:
  explicit CollectingSink(size_t failAt = SIZE_MAX) : failAt_(failAt) {}
  StageStatus Put(const uint8_t* data, size_t size, const uint64_t*) override {
    if (calls_++ >= failAt_) return StageStatus::OutputFailed;
    Output.insert(Output.end(), data, data + size);
    return StageStatus::Complete;
  }
  Bytes Output;

 private:
  size_t failAt_;
  size_t calls_ = 0;
};

StageStatus RunStage(const Bytes& packed, uint64_t outSize, IStageSink& sink, size_t chunk = 0) {
  std::unique_ptr<ICoderStage> stage;
  CoderInfo coder;
  coder.Method = kMethodBzip2;
  EXPECT_EQ(CreateBzip2Stage(coder, outSize, &stage), S_OK);
  MemoryByteSource source(packed.data(), packed.size(), chunk);
  IByteSource* inputs[] = {&source};
  return stage->Run(inputs, sink, outSize);
}

TEST(Bzip2Stage, RefusesProperties) {
  std::unique_ptr<ICoderStage> stage;
  CoderInfo coder;
  coder.Method = kMethodBzip2;
  coder.Properties.push_back(9);
  EXPECT_EQ(CreateBzip2Stage(coder, 1, &stage), E_INVALIDARG);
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
      EXPECT_EQ(RunStage(packed, raw.size(), sink, chunk), StageStatus::Complete) << name;
      EXPECT_TRUE(sink.Output == raw) << name;
    }
    // The folder's size must be the stream's.
    CollectingSink shorter, longer;
    EXPECT_EQ(RunStage(packed, raw.size() - 1, shorter), StageStatus::CorruptData) << name;
    EXPECT_EQ(RunStage(packed, raw.size() + 1, longer), StageStatus::CorruptData) << name;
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
    EXPECT_EQ(RunStage(damaged, raw.size(), sink), StageStatus::CorruptData) << at;
    ASSERT_LE(sink.Output.size(), raw.size());
    EXPECT_TRUE(std::equal(sink.Output.begin(), sink.Output.end(), raw.begin())) << at;
  }
  for (size_t keep : {size_t{10}, packed.size() / 2, packed.size() - 1}) {
    const Bytes cut(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(keep));
    CollectingSink sink;
    EXPECT_EQ(RunStage(cut, raw.size(), sink), StageStatus::CorruptData) << keep;
  }
  for (size_t failAt : {0, 1, 3}) {
    CollectingSink sink(failAt);
    EXPECT_EQ(RunStage(packed, raw.size(), sink), StageStatus::OutputFailed) << failAt;
  }
}

}  // namespace
}  // namespace unpack7z
