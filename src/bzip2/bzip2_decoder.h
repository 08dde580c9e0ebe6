// The BZip2 decoder: one or more bzip2 streams back to back, each
//
//   "BZh" and a level digit '1'..'9' (blocks of at most 100000 x level bytes)
//   blocks: the 48-bit magic 0x314159265359, the block's CRC, a randomised
//           flag, the 24-bit origin pointer, the byte map, 2..6 Huffman
//           tables with their MTF-coded selectors, then the symbols
//           (MTF indices with RUNA/RUNB runs of the front byte)
//   the 48-bit end magic 0x177245385090 and the stream's combined CRC,
//   then padding to a byte.
//
// Everything is bit-aligned and read most significant bit first. A block
// undoes, in turn, the Huffman coding, the MTF and zero-run coding, the
// Burrows-Wheeler transform (from the origin pointer) and the first run
// coding (four equal bytes, then a count of more). Every block's CRC and
// every stream's combined CRC is checked.
//
// Randomised blocks, which only bzip2 versions before 0.9.5 wrote, are
// refused as Unsupported.
//
// The pieces work on their own too, so that blocks can be decoded on
// several threads once their starts are known (see folder/bzip2_stage).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/byte_source.h"
#include "common/status.h"

namespace unpack7z {

inline constexpr uint64_t kBzip2BlockMagic = 0x314159265359;
inline constexpr uint64_t kBzip2EndMagic = 0x177245385090;
inline constexpr uint32_t kBzip2LevelUnit = 100000;
inline constexpr uint32_t kBzip2MaxBlockSize = 9 * kBzip2LevelUnit;

// The CRC-32 of bzip2: polynomial 0x04C11DB7, most significant bit first.
// Start with 0xFFFFFFFF; the CRC is the complement of the final register.
uint32_t Bzip2CrcUpdate(uint32_t crcRegister, const uint8_t* data, size_t size);

// Reads bits most significant first from an IByteSource, pulling more
// whenever it runs dry. Past the end it reads zeros and remembers that it
// did (Overrun), so a decoder checks once per step instead of per bit.
class Bzip2BitReader {
 public:
  void Attach(IByteSource* source) { source_ = source; }

  // Makes at least `n` (<= 32) bits available when the input has them.
  void Need(unsigned n) {
    if (count_ >= n) return;
    if (end_ - ptr_ >= 8) {
      // Whole bytes up to a full register in one load; count_ < 32, so at
      // least four of them and no shift by 64.
      const unsigned take = (63 - count_) / 8;
      buffer_ = buffer_ << (take * 8) | LoadBigEndian64(ptr_) >> (64 - take * 8);
      ptr_ += take;
      count_ += take * 8;
      return;
    }
    Refill(n);
  }
  uint32_t Peek(unsigned n) const {
    // Bits the input no longer has read as zeros.
    return count_ >= n ? static_cast<uint32_t>(buffer_ >> (count_ - n)) & Mask(n)
                       : static_cast<uint32_t>(buffer_ << (n - count_)) & Mask(n);
  }
  void Skip(unsigned n) {
    if (n > count_) {
      overrun_ = true;
      consumed_ += count_;
      count_ = 0;
      return;
    }
    count_ -= n;
    consumed_ += n;
  }
  uint32_t Bits(unsigned n) {
    Need(n);
    const uint32_t v = Peek(n);
    Skip(n);
    return v;
  }
  // Drops the bits up to the next byte boundary of the input.
  void AlignToByte() { Skip(static_cast<unsigned>((8 - consumed_ % 8) % 8)); }
  // True when nothing is left: no buffered bit and an empty source.
  bool AtEnd() {
    Need(1);
    return count_ == 0;
  }

  bool Overrun() const { return overrun_; }
  bool Failed() const { return failed_; }
  // The status of a read that ran short: the source's failure or Truncated.
  Status ShortStatus() const { return failed_ ? Status::InputFailed : Status::Truncated; }
  uint64_t BitsConsumed() const { return consumed_; }

 private:
  static uint32_t Mask(unsigned n) { return n >= 32 ? 0xFFFFFFFFu : (1u << n) - 1; }
  static uint64_t LoadBigEndian64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | p[i];  // one load and a byte swap, once optimised
    return v;
  }
  void Refill(unsigned n);

  IByteSource* source_ = nullptr;
  const uint8_t* ptr_ = nullptr;
  const uint8_t* end_ = nullptr;
  uint64_t buffer_ = 0;  // the low count_ bits are unread
  unsigned count_ = 0;
  uint64_t consumed_ = 0;
  bool ended_ = false;
  bool failed_ = false;
  bool overrun_ = false;
};

// The table that undoing a block's Burrows-Wheeler transform needs: four
// bytes per byte of the block. Kept apart from the block, so that blocks
// waiting their turn hold only their bytes, and sized to the blocks it
// serves.
class Bzip2Links {
 public:
  // Makes room for a block of `size` bytes; OutOfMemory when it cannot.
  Status Reserve(uint32_t size);
  uint32_t* Data() const { return links_.get(); }
  uint32_t Capacity() const { return capacity_; }

 private:
  std::unique_ptr<uint32_t[]> links_;
  uint32_t capacity_ = 0;
};

// One block: read (after its magic), then unpermuted into its bytes before
// the first run coding, in place. Its buffers are kept from block to block.
class Bzip2Block {
 public:
  Bzip2Block() = default;
  Bzip2Block(const Bzip2Block&) = delete;
  Bzip2Block& operator=(const Bzip2Block&) = delete;

  // Makes room for blocks of `maxSize` bytes; OutOfMemory when it cannot.
  Status Reserve(uint32_t maxSize);

  // Reads the block that follows a block magic, of at most `maxSize` bytes
  // (<= the reserved size). Damaged for tables, selectors or symbols that
  // break the format, an origin pointer outside the block or a block larger
  // than maxSize; Unsupported for a randomised block; the reader's short
  // status when the input ends inside the block.
  Status Read(Bzip2BitReader& bits, uint32_t maxSize);

  // Undoes the Burrows-Wheeler transform into Bytes(), after a successful
  // Read, with `links` reserved to at least Size(). Returns the CRC of what
  // the block stands for once its first run coding is undone, to compare
  // with StoredCrc(): computed in the same walk, whose cache misses leave
  // time for it.
  uint32_t Unpermute(Bzip2Links& links);

  // After Read, the transformed bytes; after Unpermute, the block's.
  const uint8_t* Bytes() const { return bytes_.get(); }
  uint32_t Size() const { return size_; }
  uint32_t StoredCrc() const { return storedCrc_; }

 private:
  Status ReadTables(Bzip2BitReader& bits);
  Status ReadSymbols(Bzip2BitReader& bits, uint32_t maxSize);

  std::unique_ptr<uint8_t[]> bytes_;
  std::unique_ptr<uint8_t[]> selectors_;
  uint32_t capacity_ = 0;
  uint32_t size_ = 0;
  uint32_t origin_ = 0;
  uint32_t storedCrc_ = 0;
  unsigned numTables_ = 0;
  uint32_t numSelectors_ = 0;
  unsigned alphabetSize_ = 0;
  uint8_t byteMap_[256] = {};
  uint32_t counts_[256] = {};  // of each byte in the transformed block, from Read
  unsigned numUsed_ = 0;
  uint8_t lengths_[6][258] = {};
};

// Undoes the first run coding of a block's bytes, resumably: after four equal
// bytes the next one counts further copies (0..255).
class Bzip2RunExpander {
 public:
  void Begin(const uint8_t* bytes, uint32_t size) {
    next_ = bytes;
    end_ = bytes + size;
    repeatLeft_ = 0;
    last_ = -1;
    runLength_ = 0;
  }
  // Writes up to `room` bytes to `out`; returns how many. Zero only when
  // the block is used up.
  size_t Expand(uint8_t* out, size_t room);
  bool Done() const { return next_ == end_ && repeatLeft_ == 0; }

 private:
  const uint8_t* next_ = nullptr;
  const uint8_t* end_ = nullptr;
  uint32_t repeatLeft_ = 0;
  int last_ = -1;
  unsigned runLength_ = 0;
};

// The combined CRC of a stream after a block of CRC `blockCrc`.
inline uint32_t Bzip2CombineCrc(uint32_t combined, uint32_t blockCrc) {
  return ((combined << 1) | (combined >> 31)) ^ blockCrc;
}

// Walks a packed stream's structure: stream headers, block magics, end
// markers and the streams' combined CRCs (from the blocks' stored CRCs; each
// block's own CRC is checked by whoever expands it).
class Bzip2StreamReader {
 public:
  void Attach(IByteSource* source) { bits_.Attach(source); }

  // Reads the next block into `block` (reserved to the stream's block size)
  // and sets *haveBlock; false once the last stream has ended with the
  // input. Damaged for a broken header, magic or end marker, a combined CRC
  // mismatch, or bytes after a stream that do not start another.
  Status Next(Bzip2Block& block, bool* haveBlock);

  uint64_t InputConsumed() const { return bits_.BitsConsumed() / 8; }

 private:
  Bzip2BitReader bits_;
  bool inStream_ = false;
  bool firstStream_ = true;
  uint32_t maxBlockSize_ = 0;
  uint32_t combinedCrc_ = 0;
};

// A whole packed stream, decoded on the calling thread.
class Bzip2Decoder {
 public:
  Bzip2Decoder() = default;
  Bzip2Decoder(const Bzip2Decoder&) = delete;
  Bzip2Decoder& operator=(const Bzip2Decoder&) = delete;

  // OutOfMemory when the output buffer cannot be had; the block's buffers
  // are taken when a stream header declares their size.
  Status Init();

  // Hands out the next up to `maxOut` decoded bytes in *out (valid until the
  // next call). Finished() turns true with the call that hands out the last
  // bytes (the decoder reads on to the end first). Damaged for anything
  // that breaks the format, a CRC mismatch included, and for bytes after the
  // last stream that do not start another; Truncated when the input ends
  // early. A failure is final.
  Status Decode(IByteSource& source, size_t maxOut, const uint8_t** out, size_t* produced);

  // The last stream ended and the input with it.
  bool Finished() const { return finished_; }
  uint64_t InputConsumed() const { return reader_.InputConsumed(); }

 private:
  Status Fail(Status status) { return status_ = status; }
  Status NextBlock();

  Bzip2StreamReader reader_;
  Bzip2Block block_;
  Bzip2Links links_;
  Bzip2RunExpander expander_;
  std::unique_ptr<uint8_t[]> out_;
  bool emitting_ = false;
  bool finished_ = false;
  Status status_ = Status::Ok;
};

// Reads a stream header "BZh1".."BZh9"; the block size limit in *maxBlockSize.
Status ReadBzip2StreamHeader(Bzip2BitReader& bits, uint32_t* maxBlockSize);

}  // namespace unpack7z
