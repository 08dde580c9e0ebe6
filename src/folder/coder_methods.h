// The method table: for each method the library decodes, how to check its
// properties and build its stage, and the memory its serial decode takes.
#pragma once

#include <cstdint>
#include <memory>

#include "folder/coder_stage.h"
#include "folder/folder.h"
#include "common/status.h"

namespace unpack7z {

struct CoderMethod {
  MethodId Id;
  uint32_t NumInStreams;
  // Checks the properties and builds the stage: Ok, Unsupported (refused
  // properties) or OutOfMemory.
  Status (*Create)(const CoderInfo& coder, uint64_t outSize, std::unique_ptr<ICoderStage>* stage);
  // The most the stage takes to decode `outSize` bytes on its own thread
  // with these properties (window, model, tables, buffers), declared before
  // it is taken; properties Create would refuse count as nothing.
  uint64_t (*MemoryUse)(const CoderInfo& coder, uint64_t outSize);
};

// The table of supported methods; null for any other (AES included).
const CoderMethod* FindCoderMethod(MethodId id);

// What decoding `folder` serially takes: every coder's MemoryUse and the
// pipes between them and to the output. Unsupported coders count nothing.
uint64_t FolderMemoryUse(const Folder& folder);

}  // namespace unpack7z
