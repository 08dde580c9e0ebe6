/*
 * Turns a folder's coders into stages that run until their unpack size has gone to the sink.
 * FindCoderMethod picks a table entry, whose Create function checks the coder's properties and
 * builds the stage; Run then loops, pulling input ranges and pushing pieces. Decoders and buffers
 * are allocated inside Run, so a stage that is built but not yet running holds little memory.
 * Stages share no state, and a failed Put ends Run at once with the sink's own status.
 */
#include "sevenzip/coder_stages.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "sevenzip/codecs/bcj2_decoder.h"
#include "sevenzip/codecs/bcj_x86.h"
#include "sevenzip/codecs/lzma_decoder.h"

namespace unpack7z {

StageStatus StageResult(CodecStatus status) {
  switch (status) {
    case CodecStatus::Ok: return StageStatus::Complete;
    case CodecStatus::CorruptData: return StageStatus::CorruptData;
    case CodecStatus::Unsupported: return StageStatus::Unsupported;
    case CodecStatus::OutOfMemory: return StageStatus::OutOfMemory;
    case CodecStatus::InputFailed: return StageStatus::InputUnavailable;
  }
  // Reached only by a value outside the enumerators; with no default case above, compilers can
  // still warn when a new enumerator is left unmapped.
  return StageStatus::CorruptData;
}

namespace {

// Largest piece a stage hands on at once: small enough for prompt progress
// and cancellation, large enough that per-piece costs vanish.
constexpr size_t kPieceSize = 1u << 20;
// The buffer of a filter stage, which copies its input in: a quarter MiB
// gives the same speed as a whole one for a quarter of the memory.
constexpr size_t kFilterBufferSize = 256 * 1024;

// Gives null when the allocation fails, so callers must test the pointer. T is
// default-initialized, so plain members without an initializer hold no defined value until the
// object's own setup runs.
template <typename T>
std::unique_ptr<T> MakeNothrow() {
  return std::unique_ptr<T>(new (std::nothrow) T);
}

class CopyStage final : public ICoderStage {
 public:
  StageStatus Run(std::span<IByteSource* const> inputs, IStageSink& sink,
                  uint64_t outSize) override {
    uint64_t remaining = outSize;
    uint64_t consumed = 0;
    while (remaining > 0) {
      const uint8_t* begin;
      const uint8_t* end;
      if (!inputs[0]->Fill(&begin, &end)) return StageStatus::InputUnavailable;
      if (begin == end) return StageStatus::CorruptData;  // the packed stream ended early
      // One input range may need several Puts. With 2.5 MiB remaining and a 3 MiB range, the
      // pieces are 1, 1 and 0.5 MiB, and the last 0.5 MiB of the range is left unused.
      while (begin != end && remaining > 0) {
        const size_t n = static_cast<size_t>(
            std::min<uint64_t>({remaining, static_cast<uint64_t>(end - begin), kPieceSize}));
        // Counted before the Put so that the figure the sink receives includes the piece it is
        // given.
        consumed += n;
        if (StageStatus s = sink.Put(begin, n, &consumed); s != StageStatus::Complete) return s;
        begin += n;
        remaining -= n;
      }
    }
    return StageStatus::Complete;
  }
};

class LzmaStage final : public ICoderStage {
 public:
  explicit LzmaStage(const LzmaProperties& properties) : properties_(properties) {}

  StageStatus Run(std::span<IByteSource* const> inputs, IStageSink& sink,
                  uint64_t outSize) override {
    auto decoder = MakeNothrow<LzmaDecoder>();
    if (!decoder) return StageStatus::OutOfMemory;
    if (CodecStatus s = decoder->Init(properties_, outSize); s != CodecStatus::Ok)
      return StageResult(s);
    // The decoder was told outSize in Init and decides itself when the stream is done, so no
    // remaining count is kept here.
    while (!decoder->Finished()) {
      const uint8_t* out;
      size_t produced;
      if (CodecStatus s = decoder->Decode(*inputs[0], kPieceSize, &out, &produced);
          s != CodecStatus::Ok)
        return StageResult(s);
      // Success without output before the end would repeat forever, so it counts as damage.
      if (produced == 0) return StageStatus::CorruptData;
      const uint64_t consumed = decoder->InputConsumed();
      if (StageStatus s = sink.Put(out, produced, &consumed); s != StageStatus::Complete) return s;
    }
    return StageStatus::Complete;
  }

 private:
  LzmaProperties properties_;
};

class BcjX86Stage final : public ICoderStage {
 public:
  StageStatus Run(std::span<IByteSource* const> inputs, IStageSink& sink,
                  uint64_t outSize) override {
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kFilterBufferSize]);
    if (!buffer) return StageStatus::OutOfMemory;
    BcjX86State state;
    uint32_t position = 0;  // stream offset of buffer[0]; the filter works modulo 2^32
    uint64_t remaining = outSize;
    size_t fill = 0;  // bytes in buffer, a held-back tail first
    const uint8_t* begin = nullptr;
    const uint8_t* end = nullptr;
    bool inputEnded = false;
    while (remaining > 0) {
      while (fill < kFilterBufferSize && !inputEnded) {
        // The source is asked again only once its range is used up, because a new Fill may
        // invalidate the old range. A range that does not fit keeps its rest in begin and end for
        // the next round.
        if (begin == end) {
          if (!inputs[0]->Fill(&begin, &end)) return StageStatus::InputUnavailable;
          if (begin == end) {
            inputEnded = true;
            break;
          }
        }
        const size_t n = std::min(static_cast<size_t>(end - begin), kFilterBufferSize - fill);
        // Copied because the filter rewrites bytes in place and the range belongs to the source.
        std::memcpy(buffer.get() + fill, begin, n);
        begin += n;
        fill += n;
      }
      if (fill == 0) return StageStatus::CorruptData;  // input shorter than the unpack size
      // Only the first ready bytes are final; the rest may be an instruction cut by the buffer
      // end. If fill is 262144 and ready is 262140, four bytes move to the front, fill becomes 4
      // and position grows by 262140, so the tail is filtered again at its true offset.
      size_t ready = BcjX86Decode(state, position, buffer.get(), fill);
      // At the end the tail that cannot hold a whole instruction passes as is.
      if (inputEnded) ready = fill;
      // Input may run past the unpack size; the surplus is dropped here.
      const size_t out = static_cast<size_t>(std::min<uint64_t>(ready, remaining));
      if (out > 0) {
        if (StageStatus s = sink.Put(buffer.get(), out, nullptr); s != StageStatus::Complete) return s;
      }
      remaining -= out;
      std::memmove(buffer.get(), buffer.get() + ready, fill - ready);
      fill -= ready;
      position += static_cast<uint32_t>(ready);
      // Once input has ended the whole buffer is flushed, so bytes still owed can never arrive.
      if (inputEnded && remaining > 0 && fill == 0) return StageStatus::CorruptData;
    }
    return StageStatus::Complete;
  }
};

class Bcj2Stage final : public ICoderStage {
 public:
  StageStatus Run(std::span<IByteSource* const> inputs, IStageSink& sink,
                  uint64_t outSize) override {
    auto decoder = MakeNothrow<Bcj2Decoder>();
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kFilterBufferSize]);
    if (!decoder || !buffer) return StageStatus::OutOfMemory;
    if (CodecStatus s = decoder->Init(); s != CodecStatus::Ok) return StageResult(s);
    uint64_t remaining = outSize;
    while (remaining > 0) {
      // Capping the request at remaining keeps the decoder from producing more than the unpack
      // size.
      const size_t want = static_cast<size_t>(std::min<uint64_t>(remaining, kFilterBufferSize));
      size_t produced = 0;
      // The four sources go in the coder's in-stream order, and the decoder draws on each at its
      // own pace.
      if (CodecStatus s = decoder->Decode(*inputs[0], *inputs[1], *inputs[2], *inputs[3],
                                          buffer.get(), want, &produced);
          s != CodecStatus::Ok)
        return StageResult(s);
      if (produced == 0) return StageStatus::CorruptData;
      if (StageStatus s = sink.Put(buffer.get(), produced, nullptr); s != StageStatus::Complete) return s;
      remaining -= produced;
    }
    return StageStatus::Complete;
  }
};

HRESULT CreateCopy(const CoderInfo&, uint64_t, std::unique_ptr<ICoderStage>* stage) {
  stage->reset(new (std::nothrow) CopyStage);
  return *stage ? S_OK : E_OUTOFMEMORY;
}

HRESULT CreateLzma(const CoderInfo& coder, uint64_t, std::unique_ptr<ICoderStage>* stage) {
  // Parsed before the allocation, so refused properties leave the caller's pointer untouched.
  LzmaProperties properties;
  if (ParseLzmaProperties(coder.Properties.data(), coder.Properties.size(), &properties) !=
      CodecStatus::Ok)
    return E_INVALIDARG;
  stage->reset(new (std::nothrow) LzmaStage(properties));
  return *stage ? S_OK : E_OUTOFMEMORY;
}

HRESULT CreateBcjX86(const CoderInfo& coder, uint64_t, std::unique_ptr<ICoderStage>* stage) {
  // A start offset property is legal for branch filters but 7z writers never
  // store one; refuse rather than decode wrongly.
  if (!coder.Properties.empty()) return E_INVALIDARG;
  stage->reset(new (std::nothrow) BcjX86Stage);
  return *stage ? S_OK : E_OUTOFMEMORY;
}

HRESULT CreateBcj2(const CoderInfo& coder, uint64_t, std::unique_ptr<ICoderStage>* stage) {
  if (!coder.Properties.empty()) return E_INVALIDARG;
  stage->reset(new (std::nothrow) Bcj2Stage);
  return *stage ? S_OK : E_OUTOFMEMORY;
}

// Stages index their inputs unchecked and rely on the stream count here, which the folder planner
// compares with the coder's before anything runs.
constexpr CoderMethod kCoderMethods[] = {
    {kMethodCopy, 1, CreateCopy},
    {kMethodLzma, 1, CreateLzma},
    {kMethodBcjX86, 1, CreateBcjX86},
    {kMethodBcj2, 4, CreateBcj2},
};

}  // namespace

// The result points into a constant table, so it stays valid for the whole program and is not the
// caller's to free.
const CoderMethod* FindCoderMethod(MethodId id) {
  for (const auto& method : kCoderMethods)
    if (method.Id == id) return &method;
  return nullptr;
}

}  // namespace unpack7z
