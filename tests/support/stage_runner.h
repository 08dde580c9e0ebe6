// Runs one coder stage, built through the method table, outside any folder:
// its input handed over in pieces of a chosen size, its output collected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/status.h"
#include "folder/folder.h"

namespace unpack7z::test {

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
