// Encoders for the codec tests and benchmarks, written from the formats'
// rules: a range encoder, the x86 BCJ encoder and a BCJ2 encoder. Test code
// only; header-only so that bench/ can use them without GoogleTest.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lzma/range_decoder.h"

namespace unpack7z::codec_test {

using Bytes = std::vector<uint8_t>;

// The counterpart of RangeDecoder.
class RangeEncoder {
 public:
  void EncodeBit(Prob* p, unsigned bit) {
    const uint32_t bound = (range_ >> kProbBits) * *p;
    if (bit == 0) {
      range_ = bound;
      *p = static_cast<Prob>(*p + ((kProbOne - *p) >> kProbMoveBits));
    } else {
      low_ += bound;
      range_ -= bound;
      *p = static_cast<Prob>(*p - (*p >> kProbMoveBits));
    }
    Normalize();
  }

  void EncodeDirect(uint32_t value, unsigned bits) {
    while (bits-- != 0) {
      range_ >>= 1;
      if ((value >> bits) & 1) low_ += range_;
      Normalize();
    }
  }

  void EncodeTree(Prob* p, unsigned bits, uint32_t value) {
    uint32_t m = 1;
    while (bits-- != 0) {
      const unsigned bit = (value >> bits) & 1;
      EncodeBit(p + m, bit);
      m = (m << 1) | bit;
    }
  }

  void EncodeReverseTree(Prob* p, unsigned bits, uint32_t value) {
    uint32_t m = 1;
    for (unsigned i = 0; i < bits; ++i) {
      const unsigned bit = (value >> i) & 1;
      EncodeBit(p + m, bit);
      m = (m << 1) | bit;
    }
  }

  // Flushes; the encoder is spent.
  Bytes Finish() {
    for (int i = 0; i < 5; ++i) ShiftLow();
    return std::move(out_);
  }

 private:
  void Normalize() {
    while (range_ < kRangeTop) {
      range_ <<= 8;
      ShiftLow();
    }
  }

  // Emits the top byte of low_, holding back runs of FF that a carry may
  // still turn into 00.
  void ShiftLow() {
    if (static_cast<uint32_t>(low_) < 0xFF000000u || (low_ >> 32) != 0) {
      const uint8_t carry = static_cast<uint8_t>(low_ >> 32);
      uint8_t pending = cache_;
      do {
        out_.push_back(static_cast<uint8_t>(pending + carry));
        pending = 0xFF;
      } while (--cacheSize_ != 0);
      cache_ = static_cast<uint8_t>(low_ >> 24);
    }
    ++cacheSize_;
    low_ = (low_ & 0x00FFFFFFu) << 8;
  }

  uint64_t low_ = 0;
  uint32_t range_ = 0xFFFFFFFFu;
  uint8_t cache_ = 0;
  uint64_t cacheSize_ = 1;
  Bytes out_;
};

inline bool IsOperandTop(uint32_t b) { return b == 0 || b == 0xFF; }

// The x86 BCJ encoder over a whole buffer; the last 4 bytes stay as they are.
inline void BcjX86EncodeAll(Bytes& buf) {
  if (buf.size() < 5) return;
  uint32_t mask = 0;  // bit k: byte (i - 3 + k) was an unconverted opcode
  size_t last = 0;
  for (size_t i = 0; i + 4 < buf.size(); ++i) {
    if ((buf[i] & 0xFE) != 0xE8) continue;
    const size_t gap = i - last;
    mask = gap > 2 ? 0 : mask >> gap;
    last = i + 1;
    const bool ambiguous =
        mask != 0 && (mask > 4 || mask == 3 || IsOperandTop(buf[i + (mask >> 1) + 1]));
    if (ambiguous || !IsOperandTop(buf[i + 4])) {
      mask = (mask >> 1) | 4;
      continue;
    }
    uint32_t v = buf[i + 1] | buf[i + 2] << 8 | buf[i + 3] << 16 | uint32_t{buf[i + 4]} << 24;
    const uint32_t from = static_cast<uint32_t>(i) + 5;
    v += from;
    if (mask != 0) {
      const unsigned shift = (mask & 6) << 2;
      if (IsOperandTop((v >> shift) & 0xFF)) {
        v ^= (uint32_t{0x100} << shift) - 1;
        v += from;
      }
    }
    buf[i + 1] = static_cast<uint8_t>(v);
    buf[i + 2] = static_cast<uint8_t>(v >> 8);
    buf[i + 3] = static_cast<uint8_t>(v >> 16);
    buf[i + 4] = static_cast<uint8_t>(0u - ((v >> 24) & 1));
    mask = 0;
    last = i + 5;
    i += 4;
  }
}

struct Bcj2Streams {
  Bytes Main, Call, Jump, Rc;
};

inline bool IsBcj2Branch(uint32_t prev, uint32_t b) {
  return (b & 0xFE) == 0xE8 || (prev == 0x0F && (b & 0xF0) == 0x80);
}

// A BCJ2 encoder: converts an operand whose top byte is 00 or FF (so both
// bit values occur), and gives a branch opcode in the last byte a bit only
// when `bitAfterLastOpcode`, as decoders must cope with either.
inline Bcj2Streams Bcj2Encode(const Bytes& in, bool bitAfterLastOpcode) {
  Bcj2Streams s;
  RangeEncoder rc;
  Prob probs[258];
  std::fill_n(probs, 258, kProbInit);
  uint32_t prev = 0;
  for (size_t i = 0; i < in.size();) {
    const uint32_t b = in[i++];
    s.Main.push_back(static_cast<uint8_t>(b));
    if (!IsBcj2Branch(prev, b)) {
      prev = b;
      continue;
    }
    Prob* p = probs + (b == 0xE8 ? prev : b == 0xE9 ? 256 : 257);
    if (i == in.size() && !bitAfterLastOpcode) break;
    if (i + 4 > in.size() || !IsOperandTop(in[i + 3])) {
      rc.EncodeBit(p, 0);
      prev = b;
      continue;
    }
    rc.EncodeBit(p, 1);
    const uint32_t rel = in[i] | in[i + 1] << 8 | in[i + 2] << 16 | uint32_t{in[i + 3]} << 24;
    const uint32_t target = rel + static_cast<uint32_t>(i) + 4;
    Bytes& side = b == 0xE8 ? s.Call : s.Jump;
    for (int shift = 24; shift >= 0; shift -= 8) side.push_back(static_cast<uint8_t>(target >> shift));
    prev = in[i + 3];
    i += 4;
  }
  s.Rc = rc.Finish();
  return s;
}

}  // namespace unpack7z::codec_test
