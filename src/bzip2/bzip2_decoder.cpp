#include "bzip2/bzip2_decoder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <new>

#include "common/cold_code.h"

namespace unpack7z {
namespace {

constexpr unsigned kMaxCodeLength = 20;
constexpr unsigned kMinTables = 2;
constexpr unsigned kMaxTables = 6;
constexpr unsigned kGroupSize = 50;
// A block of 900000 bytes needs at most 900001 symbols, so 18001 selectors;
// writers may send more, which are read and never used.
constexpr uint32_t kMaxUsedSelectors = kBzip2MaxBlockSize / kGroupSize + 2;
constexpr unsigned kMaxAlphabet = 258;
constexpr size_t kOutBufferSize = 256 * 1024;

// Slicing-by-8 tables of the most-significant-bit-first CRC.
struct CrcTables {
  uint32_t t[8][256];
  CrcTables() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i << 24;
      for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
      t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i)
      for (int k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
  }
};
const CrcTables kCrc;

// A canonical Huffman code: codes of up to kFastBits bits are found by one
// look-up, longer ones by their length's range.
struct HuffmanTable {
  static constexpr unsigned kFastBits = 10;
  uint16_t fast[1u << kFastBits];  // symbol << 5 | length; 0 for a longer or unused code
  uint32_t first[kMaxCodeLength + 2];  // first code of each length
  uint32_t count[kMaxCodeLength + 2];
  uint32_t offset[kMaxCodeLength + 2];  // index in `sorted` of each length's first symbol
  uint16_t sorted[kMaxAlphabet];
  unsigned maxLength;

  // False for lengths that claim more codes than there are (an ambiguous
  // code). An incomplete code is allowed; its unused codes are Damaged.
  bool Build(const uint8_t* lengths, unsigned alphabetSize) {
    std::memset(count, 0, sizeof(count));
    maxLength = 0;
    for (unsigned s = 0; s < alphabetSize; ++s) {
      ++count[lengths[s]];
      maxLength = std::max<unsigned>(maxLength, lengths[s]);
    }
    uint32_t code = 0;
    uint32_t index = 0;
    for (unsigned len = 1; len <= kMaxCodeLength; ++len) {
      first[len] = code;
      offset[len] = index;
      if (code + count[len] > (1u << len)) return false;
      code = (code + count[len]) << 1;
      index += count[len];
    }
    uint32_t next[kMaxCodeLength + 2];
    std::memcpy(next, offset, sizeof(next));
    for (unsigned s = 0; s < alphabetSize; ++s) sorted[next[lengths[s]]++] = static_cast<uint16_t>(s);
    std::memset(fast, 0, sizeof(fast));
    for (unsigned len = 1; len <= kFastBits; ++len) {
      for (uint32_t i = 0; i < count[len]; ++i) {
        const uint32_t c = first[len] + i;
        const uint16_t entry = static_cast<uint16_t>(sorted[offset[len] + i] << 5 | len);
        const uint32_t spread = 1u << (kFastBits - len);
        for (uint32_t j = 0; j < spread; ++j) fast[(c << (kFastBits - len)) + j] = entry;
      }
    }
    return true;
  }

  // The symbol at the front of `peek` (the next kMaxCodeLength bits), and
  // its length in *length; -1 for a code no symbol has.
  int Decode(uint32_t peek, unsigned* length) const {
    const uint16_t entry = fast[peek >> (kMaxCodeLength - kFastBits)];
    if (entry != 0) {
      *length = entry & 31;
      return entry >> 5;
    }
    for (unsigned len = kFastBits + 1; len <= maxLength; ++len) {
      const uint32_t c = peek >> (kMaxCodeLength - len);
      if (c - first[len] < count[len]) {
        *length = len;
        return sorted[offset[len] + c - first[len]];
      }
    }
    return -1;
  }
};

// The MTF list: byte j of the list is byte j % 8 (the low one first) of word
// j / 8. Moving a byte to the front shifts whole words one byte up, each
// word read and written in place, so that the next move's reads find what
// this one wrote whole (unaligned overlapping copies stall there).
class MtfList {
 public:
  explicit MtfList(const uint8_t* bytes, unsigned count) {
    std::memset(words_, 0, sizeof(words_));
    for (unsigned j = 0; j < count; ++j) words_[j / 8] |= uint64_t{bytes[j]} << (j % 8 * 8);
  }
  uint8_t Front() const { return static_cast<uint8_t>(words_[0]); }

  // Returns byte `index` (< 256) and moves it to the front.
  uint8_t Take(unsigned index) {
    const unsigned last = index / 8;
    const unsigned shift = index % 8 * 8;
    const uint64_t top = words_[last];
    const uint8_t b = static_cast<uint8_t>(top >> shift);
    if (last >= 2) {
      // Far down the list, rarer: one copy moves the bytes before it.
      uint8_t* const bytes = reinterpret_cast<uint8_t*>(words_);
      std::memmove(bytes + 1, bytes, index);
      bytes[0] = b;
      return b;
    }
    uint64_t carry = b;
    if (last == 1) {
      const uint64_t v = words_[0];
      words_[0] = v << 8 | carry;
      carry = v >> 56;
    }
    // In the last word the bytes above `index` stay.
    const uint64_t moved = shift == 56 ? ~uint64_t{0} : (uint64_t{1} << (shift + 8)) - 1;
    words_[last] = (top & ~moved) | ((top << 8 | carry) & moved);
    return b;
  }

 private:
  uint64_t words_[32];
};

// The CRC after `count` copies of `b`.
uint32_t CrcRepeat(uint32_t crc, uint8_t b, unsigned count) {
  uint8_t copies[255];
  std::memset(copies, b, count);
  return Bzip2CrcUpdate(crc, copies, count);
}

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// The first i in [from, size - 3) where bytes i..i+3 are equal; size when
// there is none. Eight places at a time: a zero byte of
// (w ^ w1) | (w ^ w2) | (w ^ w3) marks one, and the lowest marked byte is
// exact (borrows only run upwards).
size_t FindFourEqual(const uint8_t* bytes, size_t from, size_t size) {
  static_assert(std::endian::native == std::endian::little, "the lowest byte comes first");
  constexpr uint64_t kOnes = 0x0101010101010101u;
  size_t i = from;
  for (; i + 11 <= size; i += 8) {
    const uint64_t w = Load64(bytes + i);
    const uint64_t x = (w ^ Load64(bytes + i + 1)) | (w ^ Load64(bytes + i + 2)) |
                       (w ^ Load64(bytes + i + 3));
    const uint64_t zero = (x - kOnes) & ~x & (kOnes << 7);
    if (zero != 0) return i + static_cast<size_t>(std::countr_zero(zero)) / 8;
  }
  for (; i + 4 <= size; ++i)
    if (bytes[i] == bytes[i + 1] && bytes[i] == bytes[i + 2] && bytes[i] == bytes[i + 3]) return i;
  return size;
}

// The CRC register after what `bytes` stands for once the first run coding
// is undone: plain stretches by slicing, each count as its copies.
uint32_t RunExpandedCrc(uint32_t crc, const uint8_t* bytes, size_t size) {
  size_t from = 0;
  for (;;) {
    const size_t run = FindFourEqual(bytes, from, size);
    if (run + 4 >= size) return Bzip2CrcUpdate(crc, bytes + from, size - from);
    crc = Bzip2CrcUpdate(crc, bytes + from, run + 4 - from);
    crc = CrcRepeat(crc, bytes[run], bytes[run + 4]);
    from = run + 5;
  }
}

// Undoing the transform walks the table row by row from the origin, each
// step waiting for an entry from far away in the table. So two walks go side
// by side: one writing the bytes from the front, one writing from the back,
// reversed, each from its start row until it reaches its stop row, the
// start of the part of the block that follows its own. When one is done
// while much is left, a new walk starts at a row not yet visited, which lies
// on the other's way, and takes over the rest of it. The parts are put in
// order at the end. For a damaged block (a table of several cycles) the
// walks stop when the bytes are full, and the CRC tells.
constexpr uint32_t kVisited = 0x80000000u;  // entries hold row << 8 | byte, rows < 2^20
constexpr uint32_t kMinSplit = 4096;         // a shorter rest is left to one walk
constexpr unsigned kMaxPieces = 32;

struct Walk {
  uint32_t Row;    // to read next
  uint32_t Stop;   // where the walk ends
  uint32_t Start;  // where it began
  uint32_t Begin;  // where its first byte went
};

struct Piece {
  uint32_t Start;
  uint32_t Stop;
  uint32_t Begin;  // in the bytes: [Begin, Begin + Size)
  uint32_t Size;
  bool Reversed;
};

inline uint32_t Step(uint32_t* links, uint32_t row, uint8_t* byte) {
  const uint32_t entry = links[row];
  links[row] = entry | kVisited;
  *byte = static_cast<uint8_t>(entry);
  return (entry & ~kVisited) >> 8;
}

// A row no walk has read, probed at pseudo-random places; n when none was
// found.
uint32_t FindUnvisited(const uint32_t* links, uint32_t n, uint32_t* seed) {
  for (int probe = 0; probe < 64; ++probe) {
    *seed = *seed * 1664525u + 1013904223u;
    const uint32_t row = static_cast<uint32_t>((uint64_t{*seed} * n) >> 32);
    if (!(links[row] & kVisited)) return row;
  }
  return n;
}

// Writes the n (>= 2) bytes of the block that starts at row `origin` of
// `links`, whose entries it marks visited and whose memory it then uses to
// put the parts in order.
void WalkInPieces(uint32_t* links, uint8_t* bytes, uint32_t n, uint32_t origin) {
  Piece pieces[kMaxPieces];
  unsigned numPieces = 0;
  uint32_t seed = n ^ origin;
  uint32_t head = 0, tail = n;  // bytes[0, head) and bytes[tail, n) are written
  const uint32_t second = origin == 0 ? n - 1 : 0;  // any row but the origin
  Walk front{origin, second, origin, 0};
  Walk back{second, origin, second, n};
  auto endFront = [&] { pieces[numPieces++] = {front.Start, front.Stop, front.Begin, head - front.Begin, false}; };
  auto endBack = [&] { pieces[numPieces++] = {back.Start, back.Stop, tail, back.Begin - tail, true}; };
  for (;;) {
    while (tail - head >= 2 && front.Row != front.Stop && back.Row != back.Stop) {
      front.Row = Step(links, front.Row, &bytes[head++]);
      back.Row = Step(links, back.Row, &bytes[--tail]);
    }
    const bool frontDone = front.Row == front.Stop;
    const bool backDone = back.Row == back.Stop;
    const bool split = !(frontDone && backDone) && tail - head >= kMinSplit &&
                       numPieces + 2 < kMaxPieces;
    const uint32_t next = split ? FindUnvisited(links, n, &seed) : n;
    if (next == n) {
      while (head < tail && front.Row != front.Stop) front.Row = Step(links, front.Row, &bytes[head++]);
      while (head < tail && back.Row != back.Stop) back.Row = Step(links, back.Row, &bytes[--tail]);
      endFront();
      endBack();
      break;
    }
    if (frontDone) {
      endFront();
      front = {next, back.Stop, next, head};
      back.Stop = next;
    } else {
      endBack();
      back = {next, front.Stop, next, tail};
      front.Stop = next;
    }
  }
  if (head != tail) return;  // damaged: the CRC will not match
  if (numPieces == 2 && pieces[0].Start == origin && pieces[0].Stop == pieces[1].Start) {
    std::reverse(bytes + tail, bytes + n);
    return;
  }
  // The parts in the block's order, from the origin on, into the table's
  // memory, which the walks no longer need, and back.
  uint8_t* const ordered = reinterpret_cast<uint8_t*>(links);
  uint32_t row = origin, at = 0;
  for (unsigned k = 0; k < numPieces; ++k) {
    const Piece* piece = nullptr;
    for (unsigned j = 0; j < numPieces && !piece; ++j)
      if (pieces[j].Start == row) piece = &pieces[j];
    if (!piece || piece->Size > n - at) return;
    const uint8_t* from = bytes + piece->Begin;
    if (piece->Reversed) {
      std::reverse_copy(from, from + piece->Size, ordered + at);
    } else {
      std::memcpy(ordered + at, from, piece->Size);
    }
    at += piece->Size;
    row = piece->Stop;
  }
  if (at == n) std::memcpy(bytes, ordered, n);
}

}  // namespace

uint32_t Bzip2CrcUpdate(uint32_t crc, const uint8_t* data, size_t size) {
  const auto& t = kCrc.t;
  while (size >= 8) {
    crc ^= uint32_t{data[0]} << 24 | uint32_t{data[1]} << 16 | uint32_t{data[2]} << 8 | data[3];
    crc = t[7][crc >> 24] ^ t[6][(crc >> 16) & 0xFF] ^ t[5][(crc >> 8) & 0xFF] ^ t[4][crc & 0xFF] ^
          t[3][data[4]] ^ t[2][data[5]] ^ t[1][data[6]] ^ t[0][data[7]];
    data += 8;
    size -= 8;
  }
  while (size-- > 0) crc = (crc << 8) ^ t[0][(crc >> 24) ^ *data++];
  return crc;
}

void Bzip2BitReader::Refill(unsigned n) {
  while (count_ < n) {
    if (ptr_ == end_) {
      if (ended_ || failed_ || !source_) return;
      if (!source_->Fill(&ptr_, &end_)) {
        failed_ = true;
        ptr_ = end_ = nullptr;
        return;
      }
      if (ptr_ == end_) {
        ended_ = true;
        return;
      }
    }
    while (count_ <= 56 && ptr_ != end_) {
      buffer_ = buffer_ << 8 | *ptr_++;
      count_ += 8;
    }
  }
}

UNPACK7Z_COLD Status ReadBzip2StreamHeader(Bzip2BitReader& bits, uint32_t* maxBlockSize) {
  const uint32_t signature = bits.Bits(24);
  const uint32_t level = bits.Bits(8);
  if (bits.Overrun()) return bits.ShortStatus();
  if (signature != 0x425A68 || level < '1' || level > '9') return Status::Damaged;
  *maxBlockSize = (level - '0') * kBzip2LevelUnit;
  return Status::Ok;
}

UNPACK7Z_COLD Status Bzip2Links::Reserve(uint32_t size) {
  if (capacity_ >= size) return Status::Ok;
  links_.reset();  // the old table goes first: the two never coexist
  links_.reset(new (std::nothrow) uint32_t[size]);
  capacity_ = links_ ? size : 0;
  return links_ ? Status::Ok : Status::OutOfMemory;
}

UNPACK7Z_COLD Status Bzip2Block::Reserve(uint32_t maxSize) {
  if (capacity_ >= maxSize) return Status::Ok;
  bytes_.reset();
  bytes_.reset(new (std::nothrow) uint8_t[maxSize]);
  if (!selectors_) selectors_.reset(new (std::nothrow) uint8_t[kMaxUsedSelectors]);
  if (!bytes_ || !selectors_) {
    bytes_.reset();
    capacity_ = 0;
    return Status::OutOfMemory;
  }
  capacity_ = maxSize;
  return Status::Ok;
}

Status Bzip2Block::Read(Bzip2BitReader& bits, uint32_t maxSize) {
  size_ = 0;
  storedCrc_ = bits.Bits(32);
  const uint32_t randomised = bits.Bits(1);
  origin_ = bits.Bits(24);
  if (bits.Overrun()) return bits.ShortStatus();
  if (randomised) return Status::Unsupported;
  if (maxSize > capacity_) return Status::OutOfMemory;
  if (Status s = ReadTables(bits); s != Status::Ok) return s;
  return ReadSymbols(bits, maxSize);
}

UNPACK7Z_COLD_READER Status Bzip2Block::ReadTables(Bzip2BitReader& bits) {
  // The bytes the block uses: 16 groups of 16, a bit for each used group.
  const uint32_t groups = bits.Bits(16);
  numUsed_ = 0;
  for (unsigned g = 0; g < 16; ++g) {
    if (!(groups & (0x8000u >> g))) continue;
    const uint32_t used = bits.Bits(16);
    for (unsigned b = 0; b < 16; ++b)
      if (used & (0x8000u >> b)) byteMap_[numUsed_++] = static_cast<uint8_t>(g * 16 + b);
  }
  if (bits.Overrun()) return bits.ShortStatus();
  if (numUsed_ == 0) return Status::Damaged;
  alphabetSize_ = numUsed_ + 2;

  numTables_ = bits.Bits(3);
  numSelectors_ = bits.Bits(15);
  if (bits.Overrun()) return bits.ShortStatus();
  if (numTables_ < kMinTables || numTables_ > kMaxTables || numSelectors_ == 0)
    return Status::Damaged;

  // Selectors: MTF indices over the tables, each in unary.
  uint8_t order[kMaxTables];
  for (unsigned t = 0; t < numTables_; ++t) order[t] = static_cast<uint8_t>(t);
  for (uint32_t i = 0; i < numSelectors_; ++i) {
    unsigned j = 0;
    while (bits.Bits(1)) {
      if (++j >= numTables_) return bits.Overrun() ? bits.ShortStatus() : Status::Damaged;
    }
    if (bits.Overrun()) return bits.ShortStatus();
    const uint8_t table = order[j];
    for (; j > 0; --j) order[j] = order[j - 1];
    order[0] = table;
    if (i < kMaxUsedSelectors) selectors_[i] = table;
  }
  numSelectors_ = std::min(numSelectors_, kMaxUsedSelectors);

  // Code lengths: a start of 5 bits, then per symbol steps of +-1.
  for (unsigned t = 0; t < numTables_; ++t) {
    unsigned length = bits.Bits(5);
    for (unsigned s = 0; s < alphabetSize_; ++s) {
      for (;;) {
        if (length < 1 || length > kMaxCodeLength)
          return bits.Overrun() ? bits.ShortStatus() : Status::Damaged;
        if (!bits.Bits(1)) break;
        length = bits.Bits(1) ? length - 1 : length + 1;
      }
      lengths_[t][s] = static_cast<uint8_t>(length);
    }
    if (bits.Overrun()) return bits.ShortStatus();
  }
  return Status::Ok;
}

Status Bzip2Block::ReadSymbols(Bzip2BitReader& bits, uint32_t maxSize) {
  std::array<HuffmanTable, kMaxTables> tables;
  for (unsigned t = 0; t < numTables_; ++t)
    if (!tables[t].Build(lengths_[t], alphabetSize_)) return Status::Damaged;

  const unsigned endOfBlock = numUsed_ + 1;
  MtfList front(byteMap_, numUsed_);
  uint8_t* const column = bytes_.get();
  // Counted here, where the bytes come one by one, rather than in a pass of
  // their own before the transform is undone.
  std::memset(counts_, 0, sizeof(counts_));
  uint32_t n = 0;
  uint32_t group = 0;
  unsigned groupLeft = 0;
  const HuffmanTable* table = nullptr;
  uint32_t run = 0;
  unsigned runShift = 0;
  auto bad = [&bits] { return bits.Overrun() ? bits.ShortStatus() : Status::Damaged; };

  for (;;) {
    if (groupLeft == 0) {
      if (group >= numSelectors_) return bad();
      table = &tables[selectors_[group++]];
      groupLeft = kGroupSize;
    }
    --groupLeft;
    bits.Need(kMaxCodeLength);
    unsigned length;
    const int symbol = table->Decode(bits.Peek(kMaxCodeLength), &length);
    if (symbol < 0) return bad();
    bits.Skip(length);

    if (symbol <= 1) {  // RUNA, RUNB: a digit of the run length, base 2, from 1
      if (runShift > 20) return bad();
      run += static_cast<uint32_t>(symbol + 1) << runShift;
      ++runShift;
      if (run > maxSize) return bad();
      continue;
    }
    if (run > 0) {
      if (run > maxSize - n) return bad();
      std::memset(column + n, front.Front(), run);
      counts_[front.Front()] += run;
      n += run;
      run = 0;
      runShift = 0;
    }
    if (static_cast<unsigned>(symbol) == endOfBlock) break;
    if (n >= maxSize) return bad();
    const unsigned index = static_cast<unsigned>(symbol) - 1;
    const uint8_t b = front.Take(index);
    column[n++] = b;
    ++counts_[b];
  }
  if (bits.Overrun()) return bits.ShortStatus();
  if (origin_ >= n) return Status::Damaged;
  size_ = n;
  return Status::Ok;
}

uint32_t Bzip2Block::Unpermute(Bzip2Links& table) {
  uint32_t* const links = table.Data();
  uint8_t* const bytes = bytes_.get();
  uint32_t start[256];
  std::memcpy(start, counts_, sizeof(start));
  uint32_t sum = 0;
  for (uint32_t& s : start) {
    const uint32_t c = s;
    s = sum;
    sum += c;
  }
  // Row j of the sorted rotations is followed by row i, whose last byte is
  // the block's next: entry j holds both, so the walk reads one entry per
  // byte. The transformed bytes are not needed after this pass, and the
  // block's bytes take their place.
  for (uint32_t i = 0; i < size_; ++i) {
    const uint32_t b = bytes[i];
    links[start[b]++] = i << 8 | b;
  }
  if (size_ > 1) WalkInPieces(links, bytes, size_, origin_);
  return ~RunExpandedCrc(0xFFFFFFFFu, bytes, size_);
}

size_t Bzip2RunExpander::Expand(uint8_t* out, size_t room) {
  size_t produced = 0;
  for (;;) {
    if (repeatLeft_ > 0) {
      const size_t n = std::min<size_t>(repeatLeft_, room - produced);
      std::memset(out + produced, last_, n);
      produced += n;
      repeatLeft_ -= static_cast<uint32_t>(n);
    }
    if (produced == room || next_ == end_) break;
    if (runLength_ == 4) {  // the count after four equal bytes
      repeatLeft_ = *next_++;
      runLength_ = 0;
      continue;
    }
    if (runLength_ >= 2) {  // inside a run: byte by byte until it ends or makes four
      const uint8_t b = *next_++;
      runLength_ = b == last_ ? runLength_ + 1 : 1;
      last_ = b;
      out[produced++] = b;
      continue;
    }
    // Bytes as they are, copied whole up to the next four equal ones (the
    // last byte out may be the first of them), as far as there is room.
    const uint8_t* const base = runLength_ == 1 ? next_ - 1 : next_;
    const uint8_t* const window = std::min(end_, next_ + (room - produced));
    const size_t avail = static_cast<size_t>(window - base);
    const size_t four = FindFourEqual(base, 0, avail);
    const uint8_t* const stop = four + 4 <= avail ? base + four + 4 : window;
    const size_t take = static_cast<size_t>(stop - next_);
    std::memcpy(out + produced, next_, take);
    produced += take;
    next_ = stop;
    // The run the copy ends in; none reaches back past `base`, and only
    // the one found makes four.
    unsigned equal = 1;
    while (equal < 4 && static_cast<size_t>(next_ - base) > equal &&
           next_[-static_cast<ptrdiff_t>(equal) - 1] == next_[-1])
      ++equal;
    last_ = next_[-1];
    runLength_ = equal;
  }
  return produced;
}

Status Bzip2StreamReader::Next(Bzip2Block& block, bool* haveBlock) {
  *haveBlock = false;
  for (;;) {
    if (!inStream_) {
      // Another stream may follow; the input may also end here.
      if (!firstStream_ && bits_.AtEnd()) return bits_.Failed() ? Status::InputFailed : Status::Ok;
      if (Status s = ReadBzip2StreamHeader(bits_, &maxBlockSize_); s != Status::Ok) return s;
      firstStream_ = false;
      inStream_ = true;
      combinedCrc_ = 0;
    }
    const uint64_t magic = uint64_t{bits_.Bits(24)} << 24 | bits_.Bits(24);
    if (bits_.Overrun()) return bits_.ShortStatus();
    if (magic == kBzip2BlockMagic) {
      if (Status s = block.Reserve(maxBlockSize_); s != Status::Ok) return s;
      if (Status s = block.Read(bits_, maxBlockSize_); s != Status::Ok) return s;
      combinedCrc_ = Bzip2CombineCrc(combinedCrc_, block.StoredCrc());
      *haveBlock = true;
      return Status::Ok;
    }
    if (magic != kBzip2EndMagic) return Status::Damaged;
    const uint32_t stored = bits_.Bits(32);
    if (bits_.Overrun()) return bits_.ShortStatus();
    if (stored != combinedCrc_) return Status::Damaged;
    bits_.AlignToByte();
    inStream_ = false;
  }
}

UNPACK7Z_COLD Status Bzip2Decoder::Init() {
  out_.reset(new (std::nothrow) uint8_t[kOutBufferSize]);
  if (!out_) return status_ = Status::OutOfMemory;
  reader_ = Bzip2StreamReader();
  emitting_ = finished_ = false;
  status_ = Status::Ok;
  return Status::Ok;
}

Status Bzip2Decoder::Decode(IByteSource& source, size_t maxOut, const uint8_t** out,
                            size_t* produced) {
  *produced = 0;
  *out = out_.get();
  if (status_ != Status::Ok) return status_;
  if (!out_) return Fail(Status::OutOfMemory);
  if (maxOut == 0) return Status::Ok;
  reader_.Attach(&source);
  while (!finished_) {
    if (!emitting_) {
      if (Status s = NextBlock(); s != Status::Ok) return Fail(s);
      continue;
    }
    const size_t n = expander_.Expand(out_.get(), std::min(maxOut, kOutBufferSize));
    if (expander_.Done()) {
      // Read on now, so that the last bytes come with Finished(); a failure
      // there waits for the next call, after them.
      emitting_ = false;
      const Status s = NextBlock();
      if (s != Status::Ok) {
        Fail(s);
        if (n == 0) return s;
      }
    }
    if (n > 0) {
      *produced = n;
      return Status::Ok;
    }
  }
  return Status::Ok;
}

Status Bzip2Decoder::NextBlock() {
  bool haveBlock;
  if (Status s = reader_.Next(block_, &haveBlock); s != Status::Ok) return s;
  if (!haveBlock) {
    finished_ = true;
    return Status::Ok;
  }
  if (Status s = links_.Reserve(block_.Size()); s != Status::Ok) return s;
  // A damaged block's bytes never go out.
  if (block_.Unpermute(links_) != block_.StoredCrc()) return Status::Damaged;
  expander_.Begin(block_.Bytes(), block_.Size());
  emitting_ = true;
  return Status::Ok;
}

}  // namespace unpack7z
