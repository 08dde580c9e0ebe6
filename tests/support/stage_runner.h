// Runs one coder stage, built through the method table, outside any folder:
// its input handed over in pieces of a chosen size, its output collected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/status.h"
#include "folder/coder_methods.h"
#include "folder/folder.h"

namespace unpack7z::test {

// Keeps what a stage puts; from the `failAt`th call on answers `refusal`.
class CollectingSink final : public IStageSink {
 public:
  explicit CollectingSink(size_t failAt = SIZE_MAX, Status refusal = Status::OutputFailed)
      : failAt_(failAt), refusal_(refusal) {}
  Status Put(const uint8_t* data, size_t size, const uint64_t*) override {
    if (Calls++ >= failAt_) return refusal_;
    Output.insert(Output.end(), data, data + size);
    return Status::Ok;
  }
  std::vector<uint8_t> Output;
  size_t Calls = 0;

 private:
  size_t failAt_;
  Status refusal_;
};

struct StageRun {
  Status Outcome = Status::Ok;
  std::vector<uint8_t> Output;
};

// Builds the stage for `method` with `properties` and runs it for `outSize`
// bytes over `input`, which it receives in pieces of `piece` bytes (0: all
// at once). Outcome is Create's status when the stage is refused.
StageRun RunCoderStage(MethodId method, const std::vector<uint8_t>& properties,
                       const std::vector<uint8_t>& input, size_t piece, uint64_t outSize);

}  // namespace unpack7z::test
