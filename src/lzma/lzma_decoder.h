// The LZMA decoder, as 7z uses it: raw LZMA1 data whose unpacked size is known
// from the header, with or without an end marker after the last byte. It is
// two pieces, as LZMA2 needs them apart: the window (LzWindow) and the
// symbol decoder, which decodes range-coded symbols into the window.
//
// The compressed data is untrusted: damaged input ends in Damaged (or
// Truncated where the input ran out), never in a read or write outside the
// decoder's buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/byte_source.h"
#include "lzma/lz_window.h"
#include "lzma/range_decoder.h"
#include "common/status.h"

namespace unpack7z {

struct LzmaProperties {
  unsigned Lc;  // literal context bits, 0..8
  unsigned Lp;  // literal position bits, 0..4
  unsigned Pb;  // position bits, 0..4
  uint32_t DictionarySize;
};

// The byte that packs lc, lp and pb as (pb * 5 + lp) * 9 + lc, which LZMA's
// properties and LZMA2's chunk headers share. Sets out's Lc, Lp and Pb;
// false for a byte above (4 * 5 + 4) * 9 + 8.
bool ParseLcLpPb(uint8_t byte, LzmaProperties* out);

// Parses the 5-byte coder properties: the lc/lp/pb byte, then the
// dictionary size, little-endian. Returns Unsupported for fewer than 5 bytes
// or for lc > 8, lp > 4 or pb > 4; extra bytes are ignored.
Status ParseLzmaProperties(const uint8_t* data, size_t size, LzmaProperties* out);

// Decodes LZMA symbols (literals, matches, repeats) into a window. A chunk
// format drives it through the resets below and Decode, and nothing else.
class LzmaSymbolDecoder {
 public:
  explicit LzmaSymbolDecoder(LzWindow& window) : window_(window) {}
  LzmaSymbolDecoder(const LzmaSymbolDecoder&) = delete;
  LzmaSymbolDecoder& operator=(const LzmaSymbolDecoder&) = delete;

  // Probabilities for literal coders of lc + lp <= maxLcLp (at most 12).
  // OutOfMemory, or Unsupported for a larger maxLcLp.
  Status Allocate(unsigned maxLcLp);
  // New lc/lp/pb; Unsupported when out of range or above Allocate's maxLcLp.
  Status SetProperties(const LzmaProperties& props);
  // Fresh probabilities, state and distances.
  void ResetState();
  // Starts a range-coded stream of `size` more output bytes, read from a
  // source that ends with it: the range coder starts anew, the state carries
  // on. Decode stops at the stream's end (Finished()), and a match running
  // past it is Damaged.
  void BeginStream(uint64_t size);

  // Decodes up to maxOut (> 0) more bytes into the window, pulling input from
  // `source`, which must be the same source for the whole stream (the decoder
  // keeps the unread rest of what it last handed out). On Ok,
  // [*out, *out + *produced) are the new bytes, contiguous in the window;
  // *produced is less than maxOut at the window's wrap point or the end of
  // the stream, and 0 only when Finished().
  //
  // Returns Damaged for damaged data: an end marker before the stream's
  // end, a match reaching before the start of the output or past the
  // stream's end, or a first byte that is not 0; Truncated when the input
  // ends before the stream does. Bytes after the last one needed (an end
  // marker right at the end, padding) are never read. InputFailed when a
  // Fill failed. After a failure the decoder must be reset by its owner.
  Status Decode(IByteSource& source, size_t maxOut, const uint8_t** out, size_t* produced);

  bool Finished() const { return window_.Position() == streamEnd_; }

  // Compressed bytes consumed so far in this stream, for progress.
  uint64_t InputConsumed() const {
    return fetched_ - static_cast<uint64_t>(inEnd_ - inNext_) - spillLen_;
  }

  // The most input one symbol can take: 2 bits for match/rep, 10 for the
  // length, 6 for the distance slot, 4 refills over 26 direct bits and 4 for
  // the aligned bits; every other path takes less. One byte per coded bit.
  static constexpr size_t kMaxSymbolInput = 26;

 private:
  Status ReadInitBytes(IByteSource& source);
  Status DecodeFromSpill(IByteSource& source, size_t limit);
  Status Run(const uint8_t*& in, const uint8_t* inFastEnd, size_t limit);
  void CopyPending(size_t limit);

  LzWindow& window_;

  // Probabilities, then the literal coders, 0x300 per context.
  std::unique_ptr<Prob[]> probs_;
  size_t probsInUse_ = 0;
  unsigned maxLcLp_ = 0;
  unsigned lc_ = 0, lpMask_ = 0, pbMask_ = 0;

  uint64_t streamEnd_ = 0;  // window Position() at which the stream ends
  uint32_t range_ = 0, code_ = 0;
  uint32_t state_ = 0;
  uint32_t rep0_ = 0, rep1_ = 0, rep2_ = 0, rep3_ = 0;
  uint32_t pendingLen_ = 0;  // bytes of the last match not yet copied

  // Input: the unread part of what the source last handed out, and a spill
  // buffer that carries a symbol's bytes across the boundary between two
  // such pieces.
  const uint8_t* inNext_ = nullptr;
  const uint8_t* inEnd_ = nullptr;
  uint64_t fetched_ = 0;
  size_t spillLen_ = 0;
  bool inputEnded_ = false;
  bool rcReady_ = false;
  uint8_t spill_[2 * kMaxSymbolInput];
};

// Raw LZMA1: one window, one symbol decoder, one stream.
class LzmaDecoder {
 public:
  LzmaDecoder() = default;
  LzmaDecoder(const LzmaDecoder&) = delete;
  LzmaDecoder& operator=(const LzmaDecoder&) = delete;

  // Prepares to decode a stream of exactly `unpackSize` bytes, in a window
  // as LzWindow::Init sizes it. Returns OutOfMemory when buffers cannot be
  // had (here or when the window grows in Decode), Unsupported for
  // properties out of range.
  Status Init(const LzmaProperties& props, uint64_t unpackSize);

  // As LzmaSymbolDecoder::Decode; the bytes stay valid until the next call.
  // Any failure is final: later calls return it again.
  Status Decode(IByteSource& source, size_t maxOut, const uint8_t** out, size_t* produced);

  bool Finished() const { return symbols_.Finished(); }
  // Compressed bytes consumed so far, for progress.
  uint64_t InputConsumed() const { return symbols_.InputConsumed(); }

 private:
  LzWindow window_;
  LzmaSymbolDecoder symbols_{window_};
  Status status_ = Status::Ok;
};

}  // namespace unpack7z
