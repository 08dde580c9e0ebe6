// The LZMA decoder, as 7z uses it: raw LZMA1 data whose unpacked size is known
// from the header, with or without an end marker after the last byte.
//
// The compressed data is untrusted: damaged input ends in Damaged, never
// in a read or write outside the decoder's buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/reserved_memory.h"
#include "codecs/byte_source.h"
#include "common/status.h"
#include "codecs/range_decoder.h"

namespace unpack7z {

struct LzmaProperties {
  unsigned Lc;  // literal context bits, 0..8
  unsigned Lp;  // literal position bits, 0..4
  unsigned Pb;  // position bits, 0..4
  uint32_t DictionarySize;
};

// Parses the 5-byte coder properties: (pb * 5 + lp) * 9 + lc, then the
// dictionary size, little-endian. Returns Unsupported for fewer than 5 bytes
// or for lc > 8, lp > 4 or pb > 4; extra bytes are ignored.
Status ParseLzmaProperties(const uint8_t* data, size_t size, LzmaProperties* out);

class LzmaDecoder {
 public:
  LzmaDecoder();
  ~LzmaDecoder();
  LzmaDecoder(const LzmaDecoder&) = delete;
  LzmaDecoder& operator=(const LzmaDecoder&) = delete;

  // Prepares to decode a stream of exactly `unpackSize` bytes. The window
  // holds min(DictionarySize, unpackSize) bytes (the dictionary counted as at
  // least 4 KiB) plus a few bytes of slack. Its address space is reserved
  // whole and committed from 1 MiB at most in steps as the output reaches
  // the end of what is committed, so memory follows the data, not the
  // declared sizes, and the window never moves. Where the address space
  // cannot be reserved (a 32-bit process, a dictionary of gigabytes) the
  // window is a heap block that grows by copying instead. Buffers are kept
  // across Init calls. Returns OutOfMemory when they
  // cannot be had (here or when the window grows in Decode), Unsupported for
  // properties out of range.
  Status Init(const LzmaProperties& props, uint64_t unpackSize);

  // Decodes up to maxOut (> 0) more bytes, pulling input from `source`, which
  // must be the same source on every call of one stream (the decoder keeps
  // the unread rest of its last range). On Ok, [*out, *out + *produced) are
  // the new bytes, contiguous in the window and valid until the next call;
  // *produced is less than maxOut at the window's wrap point or the end of
  // output, and 0 only when Finished().
  //
  // Returns Damaged for damaged data: a stream that ends early (an end
  // marker before unpackSize bytes, or input exhausted), a match reaching
  // before the start of the output or past unpackSize, or a first byte that
  // is not 0. Bytes after the last one needed (an end marker right at
  // unpackSize, padding) are never read. InputFailed when a Fill failed. Any
  // failure is final: later calls return it again.
  Status Decode(IByteSource& source, size_t maxOut, const uint8_t** out, size_t* produced);

  bool Finished() const { return total() == unpackSize_; }

  // The pieces of Init, for LZMA2, which resets the decoder chunk by chunk.
  // InitWindow sizes the window as Init does, for literal coders of
  // lc + lp <= maxLcLp, and leaves the decoder needing every reset below.
  Status InitWindow(uint32_t dictionarySize, uint64_t unpackSize, unsigned maxLcLp);
  // Forgets the history: no distance reaches before this point, and
  // positions (for pb and lp) count from it.
  void ResetDictionary();
  // New lc/lp/pb; lc + lp must not exceed InitWindow's maxLcLp.
  Status SetProperties(unsigned lc, unsigned lp, unsigned pb);
  // Fresh probabilities, state and distances.
  void ResetState();
  // Starts a range-coded chunk of `size` more bytes, read from a source
  // that ends with the chunk: the range coder starts anew, the state
  // carries on. Decode then stops at the chunk's end (Finished()), and a
  // match running past it is Damaged.
  void BeginChunk(uint64_t size);
  // Starts a stored chunk of `size` bytes, put in with StoreBytes.
  void BeginStoredChunk(uint64_t size) { unpackSize_ = total() + size; }
  // Appends up to `size` bytes of a stored chunk to the window (fewer at the
  // window's wrap point or the chunk's end); [*out, *out + *stored) are
  // those bytes in the window, valid until the next call.
  Status StoreBytes(const uint8_t* data, size_t size, const uint8_t** out, size_t* stored);

  // Compressed bytes consumed so far, for progress.
  uint64_t InputConsumed() const {
    return fetched_ - static_cast<uint64_t>(chunkEnd_ - chunkPtr_) - spillLen_;
  }

  // The most input one symbol can take: 2 bits for match/rep, 10 for the
  // length, 6 for the distance slot, 4 refills over 26 direct bits and 4 for
  // the aligned bits; every other path takes less. One byte per coded bit.
  static constexpr size_t kMaxSymbolInput = 26;

 private:
  uint64_t total() const { return cycleBase_ + pos_; }
  Status PrepareOutput(size_t maxOut, size_t* limit);
  Status ReadInitBytes(IByteSource& source);
  Status GrowWindow();
  bool ProvideWindow(size_t size);
  Status DecodeFromSpill(IByteSource& source, size_t limit);
  Status Run(const uint8_t*& in, const uint8_t* inFastEnd, size_t limit);
  void CopyPending(size_t limit);

  // Probabilities, then the literal coders, 0x300 per context.
  std::unique_ptr<Prob[]> probs_;
  size_t probsCapacity_ = 0;
  size_t probsInUse_ = 0;
  unsigned maxLcLp_ = 0;
  unsigned lc_ = 0, lpMask_ = 0, pbMask_ = 0;

  // The window is a ring of ringSize_ bytes: dictLimit_ bytes of history plus
  // slack that lets match copies run in 16-byte steps past their end. Until
  // it has grown to that size it never wraps. window_ points into reserved_
  // or, where no reservation could be had, into heapWindow_.
  CReservedMemory reserved_;
  std::unique_ptr<uint8_t[]> heapWindow_;
  uint8_t* window_ = nullptr;
  size_t windowCapacity_ = 0;  // bytes usable at window_
  size_t ringSize_ = 0;
  size_t dictLimit_ = 0;     // longest valid distance
  size_t pos_ = 0;           // write position in the ring
  uint64_t cycleBase_ = 0;   // output position of ring index 0
  uint64_t unpackSize_ = 0;

  uint32_t range_ = 0, code_ = 0;
  uint32_t state_ = 0;
  uint32_t rep0_ = 0, rep1_ = 0, rep2_ = 0, rep3_ = 0;
  uint32_t pendingLen_ = 0;  // bytes of the last match not yet copied

  // Input: the unread part of the source's last range, and a spill buffer
  // that carries a symbol's bytes across the boundary between two ranges.
  const uint8_t* chunkPtr_ = nullptr;
  const uint8_t* chunkEnd_ = nullptr;
  uint64_t fetched_ = 0;
  size_t spillLen_ = 0;
  bool inputEnded_ = false;
  bool rcReady_ = false;
  uint8_t spill_[2 * kMaxSymbolInput];

  Status status_ = Status::Ok;
};

}  // namespace unpack7z
