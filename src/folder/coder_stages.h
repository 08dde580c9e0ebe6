// The coders a folder can hold, as stages of a pipeline: each pulls its
// inputs through IByteSource and pushes exactly its unpack size to a sink.
// Stages know nothing of threads; the folder decoder runs each on its own.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "folder/folder.h"
#include "codecs/byte_source.h"
#include "common/status.h"

namespace unpack7z {

// How a stage, or a sink it feeds, ended. The folder decoder alone turns
// these into the folder's result.
enum class StageStatus {
  Complete,          // the whole unpack size went to the sink
  CorruptData,       // damaged data, or an input shorter than it must be
  Unsupported,       // properties the codec refuses
  OutOfMemory,       // a buffer could not be had
  InputUnavailable,  // an input failed to fill: the folder is being torn
                     // down, or a packed read failed (its reason is kept)
  OutputNotWanted,   // the consumer of this stage's output has all it needs
  OutputFailed,      // the folder's output stream or the progress sink
                     // refused (its result is kept with the folder)
};

// Where a stage's output goes: a pipe to the next coder or the folder's
// output stream. A status other than Complete stops the stage with it.
class IStageSink {
 public:
  // `inputConsumed` is the stage's consumed input so far, when it knows it.
  virtual StageStatus Put(const uint8_t* data, size_t size, const uint64_t* inputConsumed) = 0;

 protected:
  ~IStageSink() = default;
};

class ICoderStage {
 public:
  virtual ~ICoderStage() = default;
  // Produces exactly `outSize` bytes into `sink` from `inputs` (one per
  // packed-side stream of the coder). Returns Complete, the sink's status,
  // or the stage's own.
  virtual StageStatus Run(std::span<IByteSource* const> inputs, IStageSink& sink,
                          uint64_t outSize) = 0;
};

// The one mapping from codec outcomes to stage statuses.
StageStatus StageResult(Status status);

struct CoderMethod {
  MethodId Id;
  uint32_t NumInStreams;
  // Checks the properties and builds the stage; E_NOTIMPL or E_INVALIDARG
  // (refused properties) or E_OUTOFMEMORY otherwise.
  HRESULT (*Create)(const CoderInfo& coder, uint64_t outSize, std::unique_ptr<ICoderStage>* stage);
};

// The table of supported methods; null for any other (AES included).
const CoderMethod* FindCoderMethod(MethodId id);

}  // namespace unpack7z
