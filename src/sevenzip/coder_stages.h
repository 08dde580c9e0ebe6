// The coders a folder can hold, as stages of a pipeline: each pulls its
// inputs through IByteSource and pushes exactly its unpack size to a sink.
// Stages know nothing of threads; the folder decoder runs each on its own.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "decoding/archive_database.h"
#include "sevenzip/codecs/byte_source.h"
#include "sevenzip/codecs/codec_status.h"

namespace unpack7z {

// Where a stage's output goes: a pipe to the next coder or the folder's
// output stream. A result other than S_OK stops the stage with that result.
class IStageSink {
 public:
  // `inputConsumed` is the stage's consumed input so far, when it knows it.
  virtual HRESULT Put(const uint8_t* data, size_t size, const uint64_t* inputConsumed) = 0;

 protected:
  ~IStageSink() = default;
};

class ICoderStage {
 public:
  virtual ~ICoderStage() = default;
  // Produces exactly `outSize` bytes into `sink` from `inputs` (one per
  // packed-side stream of the coder). Returns S_OK, the sink's failure, or
  // the stage's own (see StageResult).
  virtual HRESULT Run(std::span<IByteSource* const> inputs, IStageSink& sink,
                      uint64_t outSize) = 0;
};

// The one mapping from codec outcomes to results. An input that fails to
// fill has already recorded its reason with the folder (see folder_results.h).
HRESULT StageResult(CodecStatus status);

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
