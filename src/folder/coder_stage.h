// The interface of a coder as a stage of a pipeline: each pulls its inputs
// through IByteSource and pushes exactly its unpack size to a sink. Stages
// know nothing of threads; the folder decoder runs each on its own. Which
// methods have stages is the method table's (folder/coder_methods.h).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "folder/folder.h"
#include "common/byte_source.h"
#include "common/memory_budget.h"
#include "common/status.h"

namespace unpack7z {

// Where a stage's output goes: a pipe to the next coder or the folder's
// output stream. Ok, or the status that stops the stage: OutputClosed when
// the consumer needs no more, OutputFailed when the bytes could not be
// taken (the sink has recorded why).
class IStageSink {
 public:
  // `inputConsumed` is the stage's consumed input so far, when it knows it.
  virtual Status Put(const uint8_t* data, size_t size, const uint64_t* inputConsumed) = 0;

 protected:
  ~IStageSink() = default;
};

class ICoderStage {
 public:
  virtual ~ICoderStage() = default;
  // Produces exactly `outSize` bytes into `sink` from `inputs` (one per
  // packed-side stream of the coder). Returns Ok, the sink's status, or
  // the stage's own: Truncated when an input ends before the unpack size
  // is reached.
  virtual Status Run(std::span<IByteSource* const> inputs, IStageSink& sink,
                     uint64_t outSize) = 0;
  // True for a stage whose own helper threads decode ahead while its thread
  // hands output on: as the folder's last coder it writes the output itself,
  // without a writer thread and pipe beside it.
  virtual bool DecodesAheadOfItsOutput() const { return false; }

  // The budget that the stage's work beside its serial decode (blocks in
  // flight on helper threads) is declared to; null: no limit but the
  // stage's own. Borrowed; set before Run.
  void UseBudget(MemoryBudget* budget) { budget_ = budget; }

 protected:
  MemoryBudget* budget_ = nullptr;
};

}  // namespace unpack7z
