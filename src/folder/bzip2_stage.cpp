#include "folder/bzip2_stage.h"

#include <algorithm>
#include <new>

#include "codecs/bzip2_decoder.h"

namespace unpack7z {
namespace {

constexpr size_t kPieceSize = 1u << 20;

// Decodes the stream on the stage's own thread.
StageStatus RunSerial(IByteSource& input, IStageSink& sink, uint64_t outSize) {
  std::unique_ptr<Bzip2Decoder> decoder(new (std::nothrow) Bzip2Decoder);
  if (!decoder) return StageStatus::OutOfMemory;
  if (Status s = decoder->Init(); s != Status::Ok) return StageResult(s);
  uint64_t remaining = outSize;
  for (;;) {
    const uint8_t* out;
    size_t produced;
    // Past the unpack size the decoder still reads on, to check the last
    // block's and the stream's CRCs; output there means a longer stream.
    const size_t want = static_cast<size_t>(std::clamp<uint64_t>(remaining, 1, kPieceSize));
    if (Status s = decoder->Decode(input, want, &out, &produced); s != Status::Ok)
      return StageResult(s);
    if (produced == 0) return remaining == 0 ? StageStatus::Complete : StageStatus::CorruptData;
    if (remaining == 0) return StageStatus::CorruptData;
    remaining -= produced;
    const uint64_t consumed = decoder->InputConsumed();
    if (StageStatus s = sink.Put(out, produced, &consumed); s != StageStatus::Complete) return s;
  }
}

class Bzip2Stage final : public ICoderStage {
 public:
  StageStatus Run(std::span<IByteSource* const> inputs, IStageSink& sink,
                  uint64_t outSize) override {
    return RunSerial(*inputs[0], sink, outSize);
  }
};

}  // namespace

HRESULT CreateBzip2Stage(const CoderInfo& coder, uint64_t, std::unique_ptr<ICoderStage>* stage) {
  if (!coder.Properties.empty()) return E_INVALIDARG;
  stage->reset(new (std::nothrow) Bzip2Stage);
  return *stage ? S_OK : E_OUTOFMEMORY;
}

}  // namespace unpack7z
