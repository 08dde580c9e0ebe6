/*
 * Looks the method up, has its table entry create the stage, and runs that stage from a
 * MemoryByteSource into a CollectingSink; an unknown method or a refused Create ends the run early
 * with empty output.
 */
#include "support/stage_runner.h"

#include <memory>
#include <utility>

#include "common/byte_source.h"
#include "folder/coder_methods.h"

namespace unpack7z::test {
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
  CollectingSink sink;
  run.Outcome = stage->Run(inputs, sink, outSize);
  // Taken whatever Run answered, so a test can also look at what a failing stage put before it
  // stopped.
  run.Output = std::move(sink.Output);
  return run;
}

}  // namespace unpack7z::test
