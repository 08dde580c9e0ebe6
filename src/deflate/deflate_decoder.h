// The Deflate decoder (raw deflate, no zlib or gzip wrapper), and its
// Deflate64 variant: a 64 KiB window, length code 285 as base 3 with 16
// extra bits, and distance codes 30 and 31 (32769-65536, 14 extra bits).
//
// A stream is a sequence of blocks, each stored, fixed-Huffman or
// dynamic-Huffman, the last one flagged final. Bits are read from the least
// significant end of each byte; Huffman codes come most significant bit
// first, so the tables are indexed by bit-reversed codes.
//
// The data is untrusted: a damaged stream ends in Damaged, an input that
// ends early in Truncated, and failures are final.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/byte_source.h"
#include "common/status.h"

namespace unpack7z {

enum class DeflateMode { Deflate, Deflate64 };

class DeflateDecoder {
 public:
  DeflateDecoder() = default;
  DeflateDecoder(const DeflateDecoder&) = delete;
  DeflateDecoder& operator=(const DeflateDecoder&) = delete;

  // Prepares to decode a stream of exactly `unpackSize` bytes. The buffer
  // holds the window and one piece of output (256 KiB, less for
  // a smaller unpackSize). OutOfMemory when it cannot be had.
  Status Init(DeflateMode mode, uint64_t unpackSize);

  // Decodes up to maxOut (> 0) more bytes, pulling input from `source`, which
  // must be the same source on every call of one stream. On Ok,
  // [*out, *out + *produced) are the new bytes, valid until the next call;
  // *produced is 0 only when Finished().
  //
  // Damaged for a malformed stream: a bad Huffman table, a code the table
  // does not hold, a length or distance code out of range, a distance before
  // the start of the output, a stored block whose length check fails, a
  // match past unpackSize, or a final block that ends before unpackSize.
  // Truncated when the input ends first. Once unpackSize bytes are out the
  // decoder stops: what follows (the final block's end code, padding bits)
  // is not read. InputFailed when a Fill failed. Failures are final.
  Status Decode(IByteSource& source, size_t maxOut, const uint8_t** out, size_t* produced);

  bool Finished() const { return total() == unpackSize_; }

  // Compressed bytes consumed so far, for progress.
  uint64_t InputConsumed() const {
    return fetched_ - static_cast<uint64_t>(end_ - ptr_) - bitCount_ / 8;
  }

  // A Huffman lookup table: a primary table indexed by the next
  // `PrimaryBits` bits, whose entries for longer codes link to sub-tables.
  struct HuffmanTable {
    uint32_t* Entries = nullptr;
    unsigned PrimaryBits = 0;
    unsigned MaxLength = 0;  // of the longest code; 0 for an empty table
  };

 private:
  enum class Phase { BlockHeader, Stored, Huffman };

  uint64_t total() const { return base_ + pos_; }

  Status Run(IByteSource& source, size_t limit);
  Status ReadBlockHeader(IByteSource& source);
  Status ReadDynamicTables(IByteSource& source);
  Status CopyStored(IByteSource& source, size_t limit);
  Status RunHuffman(IByteSource& source, size_t limit);
  Status SlowSymbol(IByteSource& source, size_t limit);
  Status DecodeSlow(IByteSource& source, const HuffmanTable& table, uint32_t* entry);
  Status EmitMatch(size_t length, size_t distance, size_t limit);

  // Pulls input until bitCount_ >= n or the input has ended; false when a
  // Fill failed.
  bool EnsureBits(IByteSource& source, unsigned n);
  Status ReadBits(IByteSource& source, unsigned n, uint32_t* value);

  DeflateMode mode_ = DeflateMode::Deflate;
  uint64_t unpackSize_ = 0;
  Phase phase_ = Phase::BlockHeader;
  bool finalBlock_ = false;
  uint32_t storedLeft_ = 0;
  size_t pendingLength_ = 0;  // of a match cut short by the output limit
  size_t pendingDistance_ = 0;

  // Output: the window then the piece being made, in one buffer. When it is
  // full the last window's worth moves to the front.
  std::unique_ptr<uint8_t[]> buffer_;
  size_t capacity_ = 0;
  size_t history_ = 0;  // the window size: the bytes kept when the buffer moves
  size_t pos_ = 0;
  uint64_t base_ = 0;  // stream position of buffer_[0]

  // The Huffman tables of the current block, and the fixed ones, made once.
  std::unique_ptr<uint32_t[]> tableStorage_;
  HuffmanTable literals_;
  HuffmanTable distances_;
  HuffmanTable fixedLiterals_;
  HuffmanTable fixedDistances_;
  HuffmanTable dynamicLiterals_;
  HuffmanTable dynamicDistances_;
  bool fixedBuilt_ = false;

  // Bits not yet used, the oldest in the low end. Bits above bitCount_ are
  // zero or the next input bytes' own bits (a wide refill loads ahead).
  uint64_t bitBuffer_ = 0;
  unsigned bitCount_ = 0;
  const uint8_t* ptr_ = nullptr;  // the unread part of the source's last range
  const uint8_t* end_ = nullptr;
  uint64_t fetched_ = 0;
  bool inputEnded_ = false;
  Status status_ = Status::Ok;
};

}  // namespace unpack7z
