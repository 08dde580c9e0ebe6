#include "deflate/deflate_decoder.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/cold_code.h"

namespace unpack7z {

namespace {

// A table entry, 32 bits:
//   bits 0-4   code length (the bits a symbol takes, sub-table part included)
//   bits 5-7   kind
//   bits 8-12  extra bits of a length or distance; a link's sub-table bits
//   bits 16-31 a literal's byte, a length's or distance's base, a link's
//              offset from the table's start
enum EntryKind : uint32_t {
  kLiteral = 0,
  kMatch = 1,  // a length (literal/length table) or a distance
  kEndOfBlock = 2,
  kInvalid = 3,  // a slot no code reaches, or a code out of range
  kLink = 4,
};

constexpr uint32_t MakeEntry(EntryKind kind, unsigned extra, unsigned value) {
  return uint32_t{kind} << 5 | uint32_t{extra} << 8 | uint32_t{value} << 16;
}
constexpr unsigned EntryLength(uint32_t e) { return e & 31; }
constexpr unsigned EntryKindOf(uint32_t e) { return (e >> 5) & 7; }
constexpr unsigned EntryExtra(uint32_t e) { return (e >> 8) & 31; }
constexpr unsigned EntryValue(uint32_t e) { return e >> 16; }

constexpr unsigned kMaxCodeLength = 15;
constexpr unsigned kNumLiteralSymbols = 288;  // 286 and 287 take part in codes, never in data
constexpr unsigned kNumDistanceSymbols = 32;  // 30 and 31: Deflate64 only
constexpr unsigned kNumCodeLengthSymbols = 19;
constexpr unsigned kLiteralBits = 10;
constexpr unsigned kDistanceBits = 8;
constexpr unsigned kCodeLengthBits = 7;
// Sub-tables: at most one per symbol, each at most 2^(15 - primary bits).
constexpr size_t kLiteralTableSize =
    (size_t{1} << kLiteralBits) + kNumLiteralSymbols * (size_t{1} << (kMaxCodeLength - kLiteralBits));
constexpr size_t kDistanceTableSize = (size_t{1} << kDistanceBits) +
    kNumDistanceSymbols * (size_t{1} << (kMaxCodeLength - kDistanceBits));
constexpr size_t kCodeLengthTableSize = size_t{1} << kCodeLengthBits;
constexpr size_t kTableStorageSize =
    2 * kLiteralTableSize + 2 * kDistanceTableSize + kCodeLengthTableSize;

constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistanceBase[32] = {
    1,    2,    3,    4,    5,    7,     9,     13,    17,    25,    33,
    49,   65,   97,   129,  193,  257,   385,   513,   769,   1025,  1537,
    2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr uint8_t kDistanceExtra[32] = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
                                        7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
constexpr uint8_t kCodeLengthOrder[kNumCodeLengthSymbols] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                             11, 4,  12, 3, 13, 2, 14, 1, 15};

// What each symbol of the literal/length alphabet means.
uint32_t LiteralSymbolEntry(unsigned symbol, DeflateMode mode) {
  if (symbol < 256) return MakeEntry(kLiteral, 0, symbol);
  if (symbol == 256) return MakeEntry(kEndOfBlock, 0, 0);
  if (symbol > 285) return MakeEntry(kInvalid, 0, 0);
  if (symbol == 285 && mode == DeflateMode::Deflate64) return MakeEntry(kMatch, 16, 3);
  return MakeEntry(kMatch, kLengthExtra[symbol - 257], kLengthBase[symbol - 257]);
}

uint32_t DistanceSymbolEntry(unsigned symbol, DeflateMode mode) {
  if (symbol >= 30 && mode == DeflateMode::Deflate) return MakeEntry(kInvalid, 0, 0);
  return MakeEntry(kMatch, kDistanceExtra[symbol], kDistanceBase[symbol]);
}

uint32_t CodeLengthSymbolEntry(unsigned symbol, DeflateMode) {
  return MakeEntry(kLiteral, 0, symbol);
}

unsigned ReverseBits(unsigned code, unsigned length) {
  unsigned reversed = 0;
  for (unsigned i = 0; i < length; ++i, code >>= 1) reversed = reversed << 1 | (code & 1);
  return reversed;
}

// Builds the lookup table of the canonical code with these code lengths
// (each at most 15). False for an over-subscribed code, or an incomplete one
// other than a single code of length 1 (which an encoder writes for a lone
// symbol) or, where `allowEmpty`, no codes at all. Slots no code reaches
// hold kInvalid.
UNPACK7Z_KEEP_FAST bool BuildTable(const uint8_t* lengths, unsigned count,
                uint32_t (*symbolEntry)(unsigned, DeflateMode), DeflateMode mode, bool allowEmpty,
                DeflateDecoder::HuffmanTable* table) {
  unsigned counts[kMaxCodeLength + 1] = {};
  for (unsigned s = 0; s < count; ++s) ++counts[lengths[s]];
  counts[0] = 0;
  unsigned numCodes = 0;
  unsigned maxLength = 0;
  int left = 1;  // code space not yet taken, in units of the current length
  for (unsigned len = 1; len <= kMaxCodeLength; ++len) {
    left = left * 2 - static_cast<int>(counts[len]);
    if (left < 0) return false;
    numCodes += counts[len];
    if (counts[len] != 0) maxLength = len;
  }
  if (numCodes == 0 ? !allowEmpty : left > 0 && !(numCodes == 1 && maxLength == 1)) return false;

  const unsigned primaryBits = table->PrimaryBits;
  const size_t primarySize = size_t{1} << primaryBits;
  uint32_t* const entries = table->Entries;
  const uint32_t invalid = MakeEntry(kInvalid, 0, 0);
  std::fill(entries, entries + primarySize, invalid);
  table->MaxLength = maxLength;

  unsigned nextCode[kMaxCodeLength + 1];
  unsigned code = 0;
  for (unsigned len = 1; len <= kMaxCodeLength; ++len) {
    code = (code + counts[len - 1]) << 1;
    nextCode[len] = code;
  }
  const unsigned subBits = maxLength > primaryBits ? maxLength - primaryBits : 0;
  size_t nextSub = primarySize;
  for (unsigned s = 0; s < count; ++s) {
    const unsigned len = lengths[s];
    if (len == 0) continue;
    const unsigned reversed = ReverseBits(nextCode[len]++, len);
    const uint32_t entry = symbolEntry(s, mode) | len;
    if (len <= primaryBits) {
      for (size_t i = reversed; i < primarySize; i += size_t{1} << len) entries[i] = entry;
      continue;
    }
    uint32_t& link = entries[reversed & (primarySize - 1)];
    if (EntryKindOf(link) != kLink) {
      link = MakeEntry(kLink, subBits, static_cast<unsigned>(nextSub));
      std::fill(entries + nextSub, entries + nextSub + (size_t{1} << subBits), invalid);
      nextSub += size_t{1} << subBits;
    }
    uint32_t* sub = entries + EntryValue(link);
    for (size_t i = reversed >> primaryBits; i < (size_t{1} << subBits);
         i += size_t{1} << (len - primaryBits))
      sub[i] = entry;
  }
  return true;
}

inline uint32_t Lookup(const uint32_t* entries, unsigned primaryBits, uint64_t bits) {
  uint32_t e = entries[bits & ((uint64_t{1} << primaryBits) - 1)];
  if (EntryKindOf(e) == kLink)
    e = entries[EntryValue(e) + ((bits >> primaryBits) & ((uint64_t{1} << EntryExtra(e)) - 1))];
  return e;
}

inline uint64_t LoadLittleEndian64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];  // compilers make this one load
  return v;
}

// Copies a match whose source starts `distance` bytes back. May write up to
// 15 bytes past out + length, which the buffer's slack holds.
inline void CopyMatch(uint8_t* out, size_t distance, size_t length) {
  const uint8_t* src = out - distance;
  uint8_t* const end = out + length;
  if (distance >= 16) {
    do {
      std::memcpy(out, src, 16);
      out += 16;
      src += 16;
    } while (out < end);
  } else if (distance >= 8) {
    do {
      std::memcpy(out, src, 8);
      out += 8;
      src += 8;
    } while (out < end);
  } else if (distance == 1) {
    std::memset(out, *src, length);
  } else {
    for (size_t i = 0; i < length; ++i) out[i] = src[i];
  }
}

// Output made between two moves of the window: a quarter MiB keeps the
// buffer small, and moving 32 or 64 KiB per piece costs next to nothing.
constexpr size_t kPieceSize = size_t{256} << 10;
constexpr size_t kSlack = 64;

}  // namespace

UNPACK7Z_COLD Status DeflateDecoder::Init(DeflateMode mode, uint64_t unpackSize) {
  mode_ = mode;
  unpackSize_ = unpackSize;
  phase_ = Phase::BlockHeader;
  finalBlock_ = false;
  storedLeft_ = 0;
  pendingLength_ = pendingDistance_ = 0;
  history_ = mode == DeflateMode::Deflate64 ? size_t{1} << 16 : size_t{1} << 15;
  const size_t capacity = static_cast<size_t>(
      std::min<uint64_t>(unpackSize, history_ + kPieceSize));
  if (!buffer_ || capacity_ < capacity) {
    buffer_.reset(new (std::nothrow) uint8_t[capacity + kSlack]);
    if (!buffer_) {
      capacity_ = 0;
      return status_ = Status::OutOfMemory;
    }
  }
  capacity_ = capacity;
  pos_ = 0;
  base_ = 0;
  if (!tableStorage_) {
    tableStorage_.reset(new (std::nothrow) uint32_t[kTableStorageSize]);
    if (!tableStorage_) return status_ = Status::OutOfMemory;
  }
  uint32_t* storage = tableStorage_.get();
  dynamicLiterals_ = {storage, kLiteralBits, 0};
  fixedLiterals_ = {storage + kLiteralTableSize, kLiteralBits, 0};
  dynamicDistances_ = {storage + 2 * kLiteralTableSize, kDistanceBits, 0};
  fixedDistances_ = {storage + 2 * kLiteralTableSize + kDistanceTableSize, kDistanceBits, 0};
  fixedBuilt_ = false;
  bitBuffer_ = 0;
  bitCount_ = 0;
  ptr_ = end_ = nullptr;
  fetched_ = 0;
  inputEnded_ = false;
  return status_ = Status::Ok;
}

bool DeflateDecoder::EnsureBits(IByteSource& source, unsigned n) {
  while (bitCount_ < n) {
    if (ptr_ == end_) {
      if (inputEnded_) return true;
      if (!source.Fill(&ptr_, &end_)) {
        ptr_ = end_ = nullptr;
        return false;
      }
      fetched_ += static_cast<uint64_t>(end_ - ptr_);
      if (ptr_ == end_) {
        inputEnded_ = true;
        return true;
      }
    }
    if (end_ - ptr_ >= 8) {
      bitBuffer_ |= LoadLittleEndian64(ptr_) << bitCount_;
      ptr_ += (63 - bitCount_) >> 3;
      bitCount_ |= 56;
    } else {
      bitBuffer_ |= uint64_t{*ptr_++} << bitCount_;
      bitCount_ += 8;
    }
  }
  return true;
}

Status DeflateDecoder::ReadBits(IByteSource& source, unsigned n, uint32_t* value) {
  if (!EnsureBits(source, n)) return Status::InputFailed;
  if (bitCount_ < n) return Status::Truncated;
  *value = static_cast<uint32_t>(bitBuffer_ & ((uint64_t{1} << n) - 1));
  bitBuffer_ >>= n;
  bitCount_ -= n;
  return Status::Ok;
}

Status DeflateDecoder::DecodeSlow(IByteSource& source, const HuffmanTable& table,
                                  uint32_t* entry) {
  if (!EnsureBits(source, kMaxCodeLength)) return Status::InputFailed;
  const uint32_t e = Lookup(table.Entries, table.PrimaryBits, bitBuffer_);
  // Past the end of the input the lookup saw zero bits: a code that needs
  // them, or a slot they lead to, says only that the input is short.
  if (EntryKindOf(e) == kInvalid)
    return inputEnded_ && bitCount_ < table.MaxLength ? Status::Truncated : Status::Damaged;
  if (EntryLength(e) > bitCount_) return Status::Truncated;
  bitBuffer_ >>= EntryLength(e);
  bitCount_ -= EntryLength(e);
  *entry = e;
  return Status::Ok;
}

Status DeflateDecoder::Decode(IByteSource& source, size_t maxOut, const uint8_t** out,
                              size_t* produced) {
  *produced = 0;
  *out = buffer_.get() + pos_;
  if (status_ != Status::Ok) return status_;
  if (Finished()) return Status::Ok;
  if (pos_ == capacity_) {
    // Keep the window, make room for the next piece.
    std::memmove(buffer_.get(), buffer_.get() + pos_ - history_, history_);
    base_ += pos_ - history_;
    pos_ = history_;
  }
  const size_t start = pos_;
  const size_t limit = pos_ + static_cast<size_t>(std::min<uint64_t>(
      {capacity_ - pos_, static_cast<uint64_t>(maxOut), unpackSize_ - total()}));
  if (Status s = Run(source, limit); s != Status::Ok) return status_ = s;
  *out = buffer_.get() + start;
  *produced = pos_ - start;
  return Status::Ok;
}

Status DeflateDecoder::Run(IByteSource& source, size_t limit) {
  while (pos_ < limit) {
    Status s = Status::Ok;
    switch (phase_) {
      case Phase::BlockHeader:
        if (finalBlock_) return Status::Damaged;  // the stream ended before the unpack size
        s = ReadBlockHeader(source);
        break;
      case Phase::Stored:
        s = CopyStored(source, limit);
        break;
      case Phase::Huffman:
        s = RunHuffman(source, limit);
        break;
    }
    if (s != Status::Ok) return s;
  }
  return Status::Ok;
}

UNPACK7Z_COLD Status DeflateDecoder::ReadBlockHeader(IByteSource& source) {
  uint32_t header;
  if (Status s = ReadBits(source, 3, &header); s != Status::Ok) return s;
  finalBlock_ = (header & 1) != 0;
  switch (header >> 1) {
    case 0: {  // stored: LEN and its complement NLEN, from the next byte boundary
      bitBuffer_ >>= bitCount_ & 7;
      bitCount_ &= ~7u;
      uint32_t lengths;
      if (Status s = ReadBits(source, 32, &lengths); s != Status::Ok) return s;
      if ((lengths & 0xFFFF) != (~lengths >> 16)) return Status::Damaged;
      storedLeft_ = lengths & 0xFFFF;
      phase_ = Phase::Stored;
      return Status::Ok;
    }
    case 1:
      if (!fixedBuilt_) {
        uint8_t lengths[kNumLiteralSymbols];
        std::fill(lengths, lengths + 144, 8);
        std::fill(lengths + 144, lengths + 256, 9);
        std::fill(lengths + 256, lengths + 280, 7);
        std::fill(lengths + 280, lengths + 288, 8);
        BuildTable(lengths, kNumLiteralSymbols, LiteralSymbolEntry, mode_, false, &fixedLiterals_);
        std::fill(lengths, lengths + kNumDistanceSymbols, 5);
        BuildTable(lengths, kNumDistanceSymbols, DistanceSymbolEntry, mode_, false,
                   &fixedDistances_);
        fixedBuilt_ = true;
      }
      literals_ = fixedLiterals_;
      distances_ = fixedDistances_;
      phase_ = Phase::Huffman;
      return Status::Ok;
    case 2:
      if (Status s = ReadDynamicTables(source); s != Status::Ok) return s;
      literals_ = dynamicLiterals_;
      distances_ = dynamicDistances_;
      phase_ = Phase::Huffman;
      return Status::Ok;
    default:
      return Status::Damaged;  // block type 3 is reserved
  }
}

UNPACK7Z_COLD Status DeflateDecoder::ReadDynamicTables(IByteSource& source) {
  uint32_t counts;
  if (Status s = ReadBits(source, 14, &counts); s != Status::Ok) return s;
  const unsigned numLiterals = (counts & 31) + 257;      // up to 288
  const unsigned numDistances = ((counts >> 5) & 31) + 1;  // up to 32
  const unsigned numCodeLengths = (counts >> 10) + 4;

  uint8_t codeLengthLengths[kNumCodeLengthSymbols] = {};
  for (unsigned i = 0; i < numCodeLengths; ++i) {
    uint32_t len;
    if (Status s = ReadBits(source, 3, &len); s != Status::Ok) return s;
    codeLengthLengths[kCodeLengthOrder[i]] = static_cast<uint8_t>(len);
  }
  HuffmanTable codeLengthTable{tableStorage_.get() + 2 * kLiteralTableSize + 2 * kDistanceTableSize,
                               kCodeLengthBits, 0};
  if (!BuildTable(codeLengthLengths, kNumCodeLengthSymbols, CodeLengthSymbolEntry, mode_, false,
                  &codeLengthTable))
    return Status::Damaged;

  // Literal/length and distance code lengths, as one sequence: a repeat may
  // run from one into the other.
  uint8_t lengths[kNumLiteralSymbols + kNumDistanceSymbols];
  const unsigned total = numLiterals + numDistances;
  for (unsigned i = 0; i < total;) {
    uint32_t entry;
    if (Status s = DecodeSlow(source, codeLengthTable, &entry); s != Status::Ok) return s;
    const unsigned symbol = EntryValue(entry);
    if (symbol < 16) {
      lengths[i++] = static_cast<uint8_t>(symbol);
      continue;
    }
    uint8_t value = 0;
    uint32_t repeat;
    Status s;
    if (symbol == 16) {  // the previous length, 3-6 times
      if (i == 0) return Status::Damaged;
      value = lengths[i - 1];
      s = ReadBits(source, 2, &repeat);
      repeat += 3;
    } else if (symbol == 17) {  // zeros, 3-10 times
      s = ReadBits(source, 3, &repeat);
      repeat += 3;
    } else {  // zeros, 11-138 times
      s = ReadBits(source, 7, &repeat);
      repeat += 11;
    }
    if (s != Status::Ok) return s;
    if (repeat > total - i) return Status::Damaged;
    std::fill(lengths + i, lengths + i + repeat, value);
    i += repeat;
  }
  if (lengths[256] == 0) return Status::Damaged;  // no end-of-block code
  if (!BuildTable(lengths, numLiterals, LiteralSymbolEntry, mode_, false, &dynamicLiterals_) ||
      !BuildTable(lengths + numLiterals, numDistances, DistanceSymbolEntry, mode_, true,
                  &dynamicDistances_))
    return Status::Damaged;
  return Status::Ok;
}

Status DeflateDecoder::CopyStored(IByteSource& source, size_t limit) {
  uint8_t* const buf = buffer_.get();
  // Whole bytes the bit buffer has already taken in come first.
  while (storedLeft_ > 0 && pos_ < limit && bitCount_ >= 8) {
    buf[pos_++] = static_cast<uint8_t>(bitBuffer_);
    bitBuffer_ >>= 8;
    bitCount_ -= 8;
    --storedLeft_;
  }
  if (bitCount_ == 0) bitBuffer_ = 0;  // drop the bytes loaded ahead: they are read below
  while (storedLeft_ > 0 && pos_ < limit) {
    if (ptr_ == end_) {
      if (inputEnded_) return Status::Truncated;
      if (!source.Fill(&ptr_, &end_)) {
        ptr_ = end_ = nullptr;
        return Status::InputFailed;
      }
      fetched_ += static_cast<uint64_t>(end_ - ptr_);
      if (ptr_ == end_) {
        inputEnded_ = true;
        return Status::Truncated;
      }
    }
    const size_t n = std::min({static_cast<size_t>(storedLeft_), limit - pos_,
                               static_cast<size_t>(end_ - ptr_)});
    std::memcpy(buf + pos_, ptr_, n);
    ptr_ += n;
    pos_ += n;
    storedLeft_ -= static_cast<uint32_t>(n);
  }
  if (storedLeft_ == 0) {
    phase_ = Phase::BlockHeader;
  } else if (total() == unpackSize_) {
    return Status::Damaged;  // the block runs past the unpack size
  }
  return Status::Ok;
}

// Copies what fits of a match below `limit` and keeps the rest pending.
Status DeflateDecoder::EmitMatch(size_t length, size_t distance, size_t limit) {
  if (distance > pos_) return Status::Damaged;  // before the start of the output
  const size_t room = limit - pos_;
  if (length > room) {
    if (length - room > unpackSize_ - (total() + room)) return Status::Damaged;  // past the end
    CopyMatch(buffer_.get() + pos_, distance, room);
    pos_ += room;
    pendingLength_ = length - room;
    pendingDistance_ = distance;
    return Status::Ok;
  }
  CopyMatch(buffer_.get() + pos_, distance, length);
  pos_ += length;
  return Status::Ok;
}

// One symbol through the careful path: input may come in any pieces and end
// at any point.
Status DeflateDecoder::SlowSymbol(IByteSource& source, size_t limit) {
  uint32_t e;
  if (Status s = DecodeSlow(source, literals_, &e); s != Status::Ok) return s;
  switch (EntryKindOf(e)) {
    case kLiteral:
      buffer_[pos_++] = static_cast<uint8_t>(EntryValue(e));
      return Status::Ok;
    case kEndOfBlock:
      phase_ = Phase::BlockHeader;
      return Status::Ok;
    case kMatch:
      break;
    default:
      return Status::Damaged;
  }
  uint32_t extra;
  if (Status s = ReadBits(source, EntryExtra(e), &extra); s != Status::Ok) return s;
  const size_t length = EntryValue(e) + extra;
  if (Status s = DecodeSlow(source, distances_, &e); s != Status::Ok) return s;
  if (EntryKindOf(e) != kMatch) return Status::Damaged;
  if (Status s = ReadBits(source, EntryExtra(e), &extra); s != Status::Ok) return s;
  return EmitMatch(length, EntryValue(e) + size_t{extra}, limit);
}

Status DeflateDecoder::RunHuffman(IByteSource& source, size_t limit) {
  if (pendingLength_ > 0) {
    const size_t n = std::min(pendingLength_, limit - pos_);
    CopyMatch(buffer_.get() + pos_, pendingDistance_, n);
    pos_ += n;
    pendingLength_ -= n;
    if (pendingLength_ > 0) return Status::Ok;
  }
  uint8_t* const buf = buffer_.get();
  const uint32_t* const lit = literals_.Entries;
  const uint32_t* const dist = distances_.Entries;
  while (pos_ < limit) {
    if (end_ - ptr_ < 16) {
      if (Status s = SlowSymbol(source, limit); s != Status::Ok) return s;
      if (phase_ != Phase::Huffman || pendingLength_ > 0) return Status::Ok;
      continue;
    }
    // The fast path: the range holds more than one symbol's input (at most
    // 60 bits, two refills of at most 8 bytes each), so no check for its end.
    uint64_t bits = bitBuffer_;
    unsigned count = bitCount_;
    const uint8_t* in = ptr_;
    const uint8_t* const inFastEnd = end_ - 16;
    uint8_t* out = buf + pos_;
    uint8_t* const outEnd = buf + limit;
    Status status = Status::Ok;
    do {
      bits |= LoadLittleEndian64(in) << count;
      in += (63 - count) >> 3;
      count |= 56;
      uint32_t e = Lookup(lit, kLiteralBits, bits);
      bits >>= EntryLength(e);
      count -= EntryLength(e);
      if (EntryKindOf(e) == kLiteral) {
        *out++ = static_cast<uint8_t>(EntryValue(e));
        // At least 41 bits are left: room for a second literal's code.
        if (out == outEnd) break;
        e = Lookup(lit, kLiteralBits, bits);
        if (EntryKindOf(e) != kLiteral) continue;
        bits >>= EntryLength(e);
        count -= EntryLength(e);
        *out++ = static_cast<uint8_t>(EntryValue(e));
        continue;
      }
      if (EntryKindOf(e) != kMatch) {
        if (EntryKindOf(e) == kEndOfBlock) {
          phase_ = Phase::BlockHeader;
        } else {
          status = Status::Damaged;
        }
        break;
      }
      unsigned extra = EntryExtra(e);
      const size_t length = EntryValue(e) + static_cast<size_t>(bits & ((uint64_t{1} << extra) - 1));
      bits >>= extra;
      count -= extra;
      bits |= LoadLittleEndian64(in) << count;
      in += (63 - count) >> 3;
      count |= 56;
      e = Lookup(dist, kDistanceBits, bits);
      if (EntryKindOf(e) != kMatch) {
        status = Status::Damaged;
        break;
      }
      bits >>= EntryLength(e);
      count -= EntryLength(e);
      extra = EntryExtra(e);
      const size_t distance =
          EntryValue(e) + static_cast<size_t>(bits & ((uint64_t{1} << extra) - 1));
      bits >>= extra;
      count -= extra;
      if (distance > static_cast<size_t>(out - buf)) {
        status = Status::Damaged;
        break;
      }
      if (length > static_cast<size_t>(outEnd - out)) {
        pos_ = static_cast<size_t>(out - buf);
        status = EmitMatch(length, distance, limit);
        out = buf + pos_;
        break;
      }
      CopyMatch(out, distance, length);
      out += length;
    } while (out < outEnd && in <= inFastEnd);
    bitBuffer_ = bits;
    bitCount_ = count;
    ptr_ = in;
    pos_ = static_cast<size_t>(out - buf);
    if (status != Status::Ok) return status;
    if (phase_ != Phase::Huffman || pendingLength_ > 0) return Status::Ok;
  }
  return Status::Ok;
}

}  // namespace unpack7z
