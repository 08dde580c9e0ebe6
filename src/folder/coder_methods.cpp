#include "folder/coder_methods.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "filters/bcj2_decoder.h"
#include "filters/bcj_x86.h"
#include "filters/branch_filters.h"
#include "deflate/deflate_decoder.h"
#include "filters/delta_filter.h"
#include "lzma/lzma_decoder.h"
#include "ppmd/ppmd_decoder.h"
#include "common/byte_order.h"
#include "folder/bzip2_stage.h"
#include "folder/coder_pipe.h"
#include "folder/lzma2_stage.h"
#include "bzip2/bzip2_decoder.h"
#include "lzma/lzma2_decoder.h"

namespace unpack7z {

namespace {

// Largest piece a stage hands on at once: small enough for prompt progress
// and cancellation, large enough that per-piece costs vanish.
constexpr size_t kPieceSize = 1u << 20;
// The buffer of a filter stage, which copies its input in: a quarter MiB
// gives the same speed as a whole one for a quarter of the memory.
constexpr size_t kFilterBufferSize = 256 * 1024;

template <typename T>
std::unique_ptr<T> MakeNothrow() {
  return std::unique_ptr<T>(new (std::nothrow) T);
}

class CopyStage final : public ICoderStage {
 public:
  Status Run(std::span<IByteSource* const> inputs, IStageSink& sink,
                  uint64_t outSize) override {
    uint64_t remaining = outSize;
    uint64_t consumed = 0;
    while (remaining > 0) {
      const uint8_t* begin;
      const uint8_t* end;
      if (!inputs[0]->Fill(&begin, &end)) return Status::InputFailed;
      if (begin == end) return Status::Truncated;  // the packed stream ended early
      while (begin != end && remaining > 0) {
        const size_t n = static_cast<size_t>(
            std::min<uint64_t>({remaining, static_cast<uint64_t>(end - begin), kPieceSize}));
        consumed += n;
        if (Status s = sink.Put(begin, n, &consumed); s != Status::Ok) return s;
        begin += n;
        remaining -= n;
      }
    }
    return Status::Ok;
  }
};

// Pushes a decoder's output (LZMA, LZMA2, PPMd, Deflate) on as it comes.
template <typename Decoder>
Status RunWindowDecoder(Decoder& decoder, IByteSource& input, IStageSink& sink) {
  while (!decoder.Finished()) {
    const uint8_t* out;
    size_t produced;
    if (Status s = decoder.Decode(input, kPieceSize, &out, &produced); s != Status::Ok) return s;
    if (produced == 0) return Status::Damaged;  // a decoder that stalls
    const uint64_t consumed = decoder.InputConsumed();
    if (Status s = sink.Put(out, produced, &consumed); s != Status::Ok) return s;
  }
  return Status::Ok;
}

class LzmaStage final : public ICoderStage {
 public:
  explicit LzmaStage(const LzmaProperties& properties) : properties_(properties) {}

  Status Run(std::span<IByteSource* const> inputs, IStageSink& sink,
                  uint64_t outSize) override {
    auto decoder = MakeNothrow<LzmaDecoder>();
    if (!decoder) return Status::OutOfMemory;
    if (Status s = decoder->Init(properties_, outSize); s != Status::Ok) return s;
    return RunWindowDecoder(*decoder, *inputs[0], sink);
  }

 private:
  LzmaProperties properties_;
};

class PpmdStage final : public ICoderStage {
 public:
  explicit PpmdStage(const PpmdProperties& properties) : properties_(properties) {}

  Status Run(std::span<IByteSource* const> inputs, IStageSink& sink,
             uint64_t outSize) override {
    auto decoder = MakeNothrow<PpmdDecoder>();
    if (!decoder) return Status::OutOfMemory;
    if (Status s = decoder->Init(properties_, outSize); s != Status::Ok) return s;
    return RunWindowDecoder(*decoder, *inputs[0], sink);
  }

 private:
  PpmdProperties properties_;
};

// The decoder and its buffers (about 400 KiB) are made when the stage is
// built, on the calling thread: they come from the main heap, where memory
// the header reading let go can serve them, rather than growing a heap of
// the coder thread's own; and a folder that cannot have them fails before
// any thread starts.
class DeflateStage final : public ICoderStage {
 public:
  explicit DeflateStage(std::unique_ptr<DeflateDecoder> decoder) : decoder_(std::move(decoder)) {}

  Status Run(std::span<IByteSource* const> inputs, IStageSink& sink, uint64_t) override {
    return RunWindowDecoder(*decoder_, *inputs[0], sink);
  }

 private:
  std::unique_ptr<DeflateDecoder> decoder_;  // Init for the coder's unpack size
};

// Runs an in-place converter over the stream as it arrives: each range the
// input gives (up to the buffer's room) goes behind the bytes held back, and
// the converter runs over them. A Converter has `size_t operator()(uint32_t
// position, uint8_t* buf, size_t size)`, returning how many leading bytes
// are final; the rest is presented again with more data, and passes as it
// is at the end of the stream.
template <typename Converter>
class ConverterStage final : public ICoderStage {
 public:
  ConverterStage(Converter converter, uint32_t startPosition)
      : converter_(converter), startPosition_(startPosition) {}

  Status Run(std::span<IByteSource* const> inputs, IStageSink& sink, uint64_t outSize) override {
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kFilterBufferSize]);
    if (!buffer) return Status::OutOfMemory;
    uint32_t position = startPosition_;  // of buffer[0]; the filters work modulo 2^32
    uint64_t remaining = outSize;
    size_t fill = 0;  // bytes in buffer, a held-back tail first
    const uint8_t* begin = nullptr;
    const uint8_t* end = nullptr;
    bool inputEnded = false;
    while (remaining > 0) {
      if (begin == end && !inputEnded) {
        if (!inputs[0]->Fill(&begin, &end)) return Status::InputFailed;
        inputEnded = begin == end;
      }
      const size_t n = std::min(static_cast<size_t>(end - begin), kFilterBufferSize - fill);
      // An ended input may hand out null pointers, and memcpy from null is
      // undefined even for no bytes.
      if (n > 0) {
        std::memcpy(buffer.get() + fill, begin, n);
        begin += n;
        fill += n;
      }
      if (fill == 0) return Status::Truncated;  // input shorter than the unpack size
      size_t ready = converter_(position, buffer.get(), fill);
      // At the end the tail that cannot hold a whole instruction passes as is.
      if (inputEnded) ready = fill;
      // A converter holds back less than one instruction; a full buffer with
      // nothing final would never move again.
      if (ready == 0 && fill == kFilterBufferSize) return Status::Damaged;
      const size_t out = static_cast<size_t>(std::min<uint64_t>(ready, remaining));
      if (out > 0) {
        if (Status s = sink.Put(buffer.get(), out, nullptr); s != Status::Ok) return s;
      }
      remaining -= out;
      std::memmove(buffer.get(), buffer.get() + ready, fill - ready);
      fill -= ready;
      position += static_cast<uint32_t>(ready);
    }
    return Status::Ok;
  }

 private:
  Converter converter_;
  uint32_t startPosition_;
};

struct X86Converter {
  BcjX86State State;
  size_t operator()(uint32_t position, uint8_t* buf, size_t size) {
    return BcjX86Decode(State, position, buf, size);
  }
};

using BranchFunction = size_t (*)(uint32_t position, uint8_t* buf, size_t size);
struct BranchConverter {
  BranchFunction Function;
  size_t operator()(uint32_t position, uint8_t* buf, size_t size) {
    return Function(position, buf, size);
  }
};

struct DeltaConverter {
  unsigned Distance;
  DeltaState State;
  size_t operator()(uint32_t, uint8_t* buf, size_t size) {
    DeltaDecode(State, Distance, buf, size);
    return size;
  }
};

class Bcj2Stage final : public ICoderStage {
 public:
  Status Run(std::span<IByteSource* const> inputs, IStageSink& sink,
                  uint64_t outSize) override {
    auto decoder = MakeNothrow<Bcj2Decoder>();
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kFilterBufferSize]);
    if (!decoder || !buffer) return Status::OutOfMemory;
    if (Status s = decoder->Init(); s != Status::Ok) return s;
    uint64_t remaining = outSize;
    while (remaining > 0) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(remaining, kFilterBufferSize));
      size_t produced = 0;
      if (Status s = decoder->Decode(*inputs[0], *inputs[1], *inputs[2], *inputs[3],
                                          buffer.get(), want, &produced);
          s != Status::Ok)
        return s;
      // Only the main input's end gives Ok with nothing.
      if (produced == 0) return Status::Truncated;
      if (Status s = sink.Put(buffer.get(), produced, nullptr); s != Status::Ok) return s;
      remaining -= produced;
    }
    return Status::Ok;
  }
};

Status CreateCopy(const CoderInfo&, uint64_t, std::unique_ptr<ICoderStage>* stage) {
  stage->reset(new (std::nothrow) CopyStage);
  return *stage ? Status::Ok : Status::OutOfMemory;
}

Status CreateLzma(const CoderInfo& coder, uint64_t, std::unique_ptr<ICoderStage>* stage) {
  LzmaProperties properties;
  if (ParseLzmaProperties(coder.Properties.data(), coder.Properties.size(), &properties) !=
      Status::Ok)
    return Status::Unsupported;
  stage->reset(new (std::nothrow) LzmaStage(properties));
  return *stage ? Status::Ok : Status::OutOfMemory;
}

Status CreatePpmd(const CoderInfo& coder, uint64_t, std::unique_ptr<ICoderStage>* stage) {
  PpmdProperties properties;
  if (ParsePpmdProperties(coder.Properties.data(), coder.Properties.size(), &properties) !=
      Status::Ok)
    return Status::Unsupported;
  stage->reset(new (std::nothrow) PpmdStage(properties));
  return *stage ? Status::Ok : Status::OutOfMemory;
}

template <DeflateMode Mode>
Status CreateDeflate(const CoderInfo&, uint64_t outSize, std::unique_ptr<ICoderStage>* stage) {
  auto decoder = MakeNothrow<DeflateDecoder>();
  if (!decoder) return Status::OutOfMemory;
  if (Status s = decoder->Init(Mode, outSize); s != Status::Ok) return s;
  stage->reset(new (std::nothrow) DeflateStage(std::move(decoder)));
  return *stage ? Status::Ok : Status::OutOfMemory;
}

template <typename Converter>
Status MakeConverterStage(Converter converter, uint32_t startPosition,
                           std::unique_ptr<ICoderStage>* stage) {
  stage->reset(new (std::nothrow) ConverterStage<Converter>(converter, startPosition));
  return *stage ? Status::Ok : Status::OutOfMemory;
}

// A branch converter's property, when there is one, is the stream's start
// address: four bytes, little-endian.
bool ParseStartPosition(const CoderInfo& coder, uint32_t* position) {
  const auto& p = coder.Properties;
  if (p.empty()) {
    *position = 0;
    return true;
  }
  if (p.size() != 4) return false;
  *position = LoadLittleEndian32(p.data());
  return true;
}

Status CreateBcjX86(const CoderInfo& coder, uint64_t, std::unique_ptr<ICoderStage>* stage) {
  uint32_t start;
  if (!ParseStartPosition(coder, &start)) return Status::Unsupported;
  return MakeConverterStage(X86Converter{}, start, stage);
}

template <BranchFunction Function>
Status CreateBranch(const CoderInfo& coder, uint64_t, std::unique_ptr<ICoderStage>* stage) {
  uint32_t start;
  if (!ParseStartPosition(coder, &start)) return Status::Unsupported;
  return MakeConverterStage(BranchConverter{Function}, start, stage);
}

Status CreateDelta(const CoderInfo& coder, uint64_t, std::unique_ptr<ICoderStage>* stage) {
  const unsigned distance = ParseDeltaDistance(coder.Properties.data(), coder.Properties.size());
  if (distance == 0) return Status::Unsupported;
  return MakeConverterStage(DeltaConverter{distance, {}}, 0, stage);
}

Status CreateBcj2(const CoderInfo& coder, uint64_t, std::unique_ptr<ICoderStage>* stage) {
  if (!coder.Properties.empty()) return Status::Unsupported;
  stage->reset(new (std::nothrow) Bcj2Stage);
  return *stage ? Status::Ok : Status::OutOfMemory;
}

// ---- memory each method's serial decode takes ----

// A decoder's own state and buffers beside its window or model: the LZMA
// probabilities at lc + lp = 4 are 24 KiB, PPMd's output and model objects
// less; 64 KiB covers each.
constexpr uint64_t kDecoderStateBytes = 64 * 1024;

// An LZ window as LzWindow sizes it: the dictionary, at most the output.
uint64_t WindowBytes(uint32_t dictionarySize, uint64_t outSize) {
  return std::min<uint64_t>(std::max<uint32_t>(dictionarySize, 4096), outSize);
}

uint64_t NoMemory(const CoderInfo&, uint64_t) { return 0; }

uint64_t FilterMemory(const CoderInfo&, uint64_t) { return kFilterBufferSize; }

uint64_t LzmaMemory(const CoderInfo& coder, uint64_t outSize) {
  LzmaProperties properties;
  if (ParseLzmaProperties(coder.Properties.data(), coder.Properties.size(), &properties) !=
      Status::Ok)
    return 0;
  return WindowBytes(properties.DictionarySize, outSize) +
         (uint64_t{0x600} << (properties.Lc + properties.Lp)) + kDecoderStateBytes;
}

uint64_t Lzma2Memory(const CoderInfo& coder, uint64_t outSize) {
  uint32_t dictionarySize;
  if (ParseLzma2Properties(coder.Properties.data(), coder.Properties.size(), &dictionarySize) !=
      Status::Ok)
    return 0;
  return WindowBytes(dictionarySize, outSize) + kDecoderStateBytes;
}

// The model is allocated whole as declared, whatever the output's size.
uint64_t PpmdMemory(const CoderInfo& coder, uint64_t) {
  PpmdProperties properties;
  if (ParsePpmdProperties(coder.Properties.data(), coder.Properties.size(), &properties) !=
      Status::Ok)
    return 0;
  return uint64_t{properties.MemorySize} + kDecoderStateBytes;
}

// The window and the piece after it, and the code tables.
uint64_t DeflateMemory(const CoderInfo&, uint64_t outSize) {
  return std::min<uint64_t>(outSize, (uint64_t{1} << 16) + kPieceSize) + kDecoderStateBytes;
}

// A block of at most 900 kB and its tables of four bytes per byte.
uint64_t Bzip2Memory(const CoderInfo&, uint64_t) {
  return uint64_t{kBzip2MaxBlockSize} * 5 + kDecoderStateBytes;
}

constexpr CoderMethod kCoderMethods[] = {
    {kMethodCopy, 1, CreateCopy, NoMemory},
    {kMethodLzma, 1, CreateLzma, LzmaMemory},
    {kMethodLzma2, 1, CreateLzma2Stage, Lzma2Memory},
    {kMethodPpmd, 1, CreatePpmd, PpmdMemory},
    {kMethodDeflate, 1, CreateDeflate<DeflateMode::Deflate>, DeflateMemory},
    {kMethodDeflate64, 1, CreateDeflate<DeflateMode::Deflate64>, DeflateMemory},
    {kMethodBcjX86, 1, CreateBcjX86, FilterMemory},
    {kMethodArm, 1, CreateBranch<ArmDecode>, FilterMemory},
    {kMethodArmThumb, 1, CreateBranch<ArmThumbDecode>, FilterMemory},
    {kMethodArm64, 1, CreateBranch<Arm64Decode>, FilterMemory},
    {kMethodPowerPc, 1, CreateBranch<PowerPcDecode>, FilterMemory},
    {kMethodSparc, 1, CreateBranch<SparcDecode>, FilterMemory},
    {kMethodIa64, 1, CreateBranch<Ia64Decode>, FilterMemory},
    {kMethodRiscV, 1, CreateBranch<RiscVDecode>, FilterMemory},
    {kMethodDelta, 1, CreateDelta, FilterMemory},
    {kMethodBcj2, 4, CreateBcj2, FilterMemory},
    {kMethodBzip2, 1, CreateBzip2Stage, Bzip2Memory},
};

}  // namespace

const CoderMethod* FindCoderMethod(MethodId id) {
  for (const auto& method : kCoderMethods)
    if (method.Id == id) return &method;
  return nullptr;
}

uint64_t FolderMemoryUse(const Folder& folder) {
  // A coder's unpack size is its output stream's; the folder's largest
  // bounds it, without reading the graph here.
  uint64_t largest = 0;
  for (uint64_t size : folder.UnpackSizes) largest = std::max(largest, size);
  uint64_t total = 0;
  for (const CoderInfo& coder : folder.Coders)
    if (const CoderMethod* method = FindCoderMethod(coder.Method))
      total += method->MemoryUse(coder, largest);
  // A pipe between each two coders, and one to the writer.
  total += uint64_t{folder.BindPairs.size() + 1} * CoderPipe::kBlockSize * CoderPipe::kBlockCount;
  return total;
}

}  // namespace unpack7z
