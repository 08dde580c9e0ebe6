#include "support/stage_runner.h"

#include <memory>

#include "common/byte_source.h"
#include "folder/coder_stages.h"

namespace unpack7z::test {
namespace {

class CollectingSink final : public IStageSink {
 public:
  explicit CollectingSink(std::vector<uint8_t>& out) : out_(out) {}
  Status Put(const uint8_t* data, size_t size, const uint64_t*) override {
    out_.insert(out_.end(), data, data + size);
    return Status::Ok;
  }

 private:
  std::vector<uint8_t>& out_;
};

}  // namespace

StageRun RunCoderStage(MethodId method, const std::vector<uint8_t>& properties,
                       const std::vector<uint8_t>& input, size_t piece, uint64_t outSize) {
  StageRun run;
  const CoderMethod* entry = FindCoderMethod(method);
  if (!entry) {
    run.Outcome = Status::Unsupported;
    return run;
  }
  CoderInfo coder;
  coder.Method = method;
  coder.NumInStreams = entry->NumInStreams;
  for (uint8_t byte : properties) coder.Properties.push_back(byte);
  std::unique_ptr<ICoderStage> stage;
  run.Outcome = entry->Create(coder, outSize, &stage);
  if (run.Outcome != Status::Ok) return run;
  MemoryByteSource source(input.data(), input.size(), piece);
  IByteSource* const inputs[] = {&source};
  CollectingSink sink(run.Output);
  run.Outcome = stage->Run(inputs, sink, outSize);
  return run;
}

}  // namespace unpack7z::test
