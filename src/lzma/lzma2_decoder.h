// The LZMA2 decoder: a sequence of chunks, each LZMA-coded or stored, over
// one LZMA window. A control byte starts every chunk:
//
//   0x00        end of the stream
//   0x01        stored chunk, after a dictionary reset
//   0x02        stored chunk
//   0x03..0x7F  invalid
//   0x80..0xFF  LZMA chunk; bits 5-6 say what it resets (0: nothing, 1: the
//               state, 2: the state and new properties, 3: all that and the
//               dictionary), bits 0-4 are bits 16-20 of its unpacked size - 1
//
// then, big-endian, the unpacked size - 1 (16 bits; a stored chunk's whole
// size - 1), for an LZMA chunk the packed size - 1 (16 bits), and for resets
// 2 and 3 the lc/lp/pb byte (lc + lp <= 4). Every LZMA chunk starts its range
// coder anew.
//
// The same guarantees as LzmaDecoder: the data is untrusted, the window
// follows the output rather than the declared sizes, and failures are final.
// The decoder owns a window and an LZMA symbol decoder: LZMA chunks go
// through the symbol decoder, stored chunks straight into the window.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/byte_source.h"
#include "common/status.h"
#include "lzma/lz_window.h"
#include "lzma/lzma_decoder.h"

namespace unpack7z {

// The dictionary size that the coder property byte `b` stands for:
// (2 | (b & 1)) << (b / 2 + 11) bytes, and 4 GiB - 1 for 40; 0 for a byte
// above 40, which has no meaning.
uint32_t Lzma2DictionarySize(uint8_t b);

// The coder property: one byte, at most 40. Unsupported for any other size
// or value.
Status ParseLzma2Properties(const uint8_t* data, size_t size, uint32_t* dictionarySize);

class Lzma2Decoder {
 public:
  Lzma2Decoder() = default;
  Lzma2Decoder(const Lzma2Decoder&) = delete;
  Lzma2Decoder& operator=(const Lzma2Decoder&) = delete;

  // Prepares to decode a stream of exactly `unpackSize` bytes.
  Status Init(uint32_t dictionarySize, uint64_t unpackSize);
  // The same for a stream of `unpackSize` (> 0) bytes decoded straight into
  // `output`, of unpackSize + LzWindow::kOutputSlack bytes, which must
  // outlive the decoding: Decode's pieces lie there in order from its start
  // (a stream of one dictionary reset, at its start; the decoder holds no
  // window of its own).
  Status InitInto(uint32_t dictionarySize, size_t unpackSize, uint8_t* output);

  // As LzmaDecoder::Decode. Truncated when the input ends before the
  // stream does; Damaged also for a chunk sequence that breaks
  // the rules: an invalid control byte, an LZMA chunk before properties or a
  // state reset, a first chunk without a dictionary reset, a chunk that runs
  // past unpackSize, or an end of stream before it. Input after the last
  // byte needed (the end byte) is never read.
  Status Decode(IByteSource& source, size_t maxOut, const uint8_t** out, size_t* produced);

  bool Finished() const { return total_ == unpackSize_; }
  uint64_t InputConsumed() const { return fetched_ - static_cast<uint64_t>(end_ - ptr_); }

 private:
  // The view of the current LZMA chunk's packed bytes that the symbol
  // decoder reads.
  class ChunkSource final : public IByteSource {
   public:
    explicit ChunkSource(Lzma2Decoder& owner) : owner_(owner) {}
    bool Fill(const uint8_t** begin, const uint8_t** end) override;
    uint32_t Left = 0;  // packed bytes of the chunk not yet handed out
    IByteSource* Outer = nullptr;

   private:
    Lzma2Decoder& owner_;
  };

  enum class Phase { Control, Lzma, Stored };

  void Restart(uint64_t unpackSize);
  bool NextBytes(IByteSource& source);  // false: the source failed
  Status ReadHeader(IByteSource& source);
  Status SkipChunkRest(IByteSource& source);
  Status DecodeStored(IByteSource& source, size_t maxOut, const uint8_t** out, size_t* stored);

  LzWindow window_;
  LzmaSymbolDecoder symbols_{window_};
  ChunkSource chunk_{*this};
  Phase phase_ = Phase::Control;
  // The lowest control byte an LZMA chunk may have, which says the resets
  // it must bring: 0xE0 (the dictionary) until the first dictionary reset,
  // which a stored chunk may bring too; 0xC0 (new properties) after a stored
  // chunk's dictionary reset; then 0x80. A stored chunk without a reset
  // leaves it as it was.
  unsigned lowestLzmaControl_ = 0xE0;
  uint8_t header_[6];
  size_t headerLen_ = 0;
  uint64_t chunkLeft_ = 0;  // unpacked bytes of the current chunk still to come
  uint64_t total_ = 0;
  uint64_t unpackSize_ = 0;

  // The unread part of the source's last range.
  const uint8_t* ptr_ = nullptr;
  const uint8_t* end_ = nullptr;
  uint64_t fetched_ = 0;
  bool inputEnded_ = false;
  Status status_ = Status::Ok;
};

}  // namespace unpack7z
