// The binary range decoder shared by LZMA and BCJ2: 11-bit adaptive
// probabilities that move by 1/32 of the distance to the bound they step
// towards, and 32-bit range and code registers refilled a byte at a time.
//
// The decoder is a plain value so that the hot loops keep Range and Code in
// registers: copy it into a local, decode, store it back.
#pragma once

#include <cstdint>

#if defined(__GNUC__)
#define UNPACK7Z_FORCE_INLINE [[gnu::always_inline]] inline
#elif defined(_MSC_VER)
#define UNPACK7Z_FORCE_INLINE __forceinline
#else
#define UNPACK7Z_FORCE_INLINE inline
#endif

namespace unpack7z {

using Prob = uint16_t;

inline constexpr unsigned kProbBits = 11;
inline constexpr uint32_t kProbOne = 1u << kProbBits;  // probability 1.0
inline constexpr Prob kProbInit = kProbOne / 2;
inline constexpr unsigned kProbMoveBits = 5;
inline constexpr uint32_t kRangeTop = 1u << 24;  // refill below this
inline constexpr unsigned kRangeInitBytes = 5;

// Hides where a value comes from, so that the optimiser cannot see that a
// mask is all zeros or all ones and turn the arithmetic on it back into
// branches, which mispredict on every other bit of a literal.
UNPACK7Z_FORCE_INLINE uint32_t HideFromOptimizer(uint32_t value) {
#if defined(__GNUC__)
  __asm__("" : "+r"(value));
#endif
  return value;
}

struct RangeDecoder {
  uint32_t Range;
  uint32_t Code;

  // The encoder emits a leading 0 byte (its initial carry cache) and then
  // four bytes that fill Code.
  void Init(const uint8_t* first5) {
    Range = 0xFFFFFFFFu;
    Code = 0;
    for (unsigned i = 0; i < kRangeInitBytes; ++i) Code = (Code << 8) | first5[i];
  }

  bool NeedsByte() const { return Range < kRangeTop; }
  void ShiftIn(uint8_t byte) {
    Range <<= 8;
    Code = (Code << 8) | byte;
  }

  // Normalises before each bit rather than after, so a stream's last bit
  // never asks for a byte past what the encoder's flush wrote. Each bit takes
  // at most one byte: after a refill Range >= 2^26, and one bit shrinks it by
  // at most a factor of 2^11 / 31.
  UNPACK7Z_FORCE_INLINE void Normalize(const uint8_t*& in) {
    if (Range < kRangeTop) ShiftIn(*in++);
  }

  // The same without a branch, for the bits inside a symbol's tree, where
  // a refill follows the data and mispredicts about every time it happens.
  // Reads *in even when no byte is taken: callers keep a byte readable there.
  UNPACK7Z_FORCE_INLINE void NormalizeNoBranch(const uint8_t*& in) {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    const uint32_t range8 = Range << 8;
    const uint32_t code8 = (Code << 8) | *in;
    __asm__("cmpl %[top], %[range]\n\t"
            "cmovbl %[range8], %[range]\n\t"
            "cmovbl %[code8], %[code]\n\t"
            "adc $0, %[in]"
            : [range] "+r"(Range), [code] "+r"(Code), [in] "+r"(in)
            : [range8] "r"(range8), [code8] "r"(code8), [top] "i"(kRangeTop)
            : "cc");
#else
    Normalize(in);
#endif
  }

  // Decodes one bit with a branch; for the bits that steer the decoder
  // (literal or match, kind of match), which are well predicted.
  // Normalisation is the caller's.
  UNPACK7Z_FORCE_INLINE unsigned DecodeBitNoNorm(Prob* p) {
    const uint32_t prob = *p;
    const uint32_t bound = (Range >> kProbBits) * prob;
    if (Code < bound) {
      Range = bound;
      *p = static_cast<Prob>(prob + ((kProbOne - prob) >> kProbMoveBits));
      return 0;
    }
    Range -= bound;
    Code -= bound;
    *p = static_cast<Prob>(prob - (prob >> kProbMoveBits));
    return 1;
  }

  UNPACK7Z_FORCE_INLINE unsigned DecodeBit(Prob* p, const uint8_t*& in) {
    Normalize(in);
    return DecodeBitNoNorm(p);
  }

  // Decodes one bit without a branch on its value; for the bits of symbols
  // (literals, lengths, distances), which a branch predictor cannot guess.
  // `prob` is *p, loaded by the caller. Returns the bit as a mask: all ones
  // for 1, 0 for 0, which callers use to select without another step.
  //   bit 0: p += (2048 - p) >> 5  ==  p - ((p - 2017) >> 5), shifting arithmetically
  //   bit 1: p -= p >> 5           ==  p - ((p - 0) >> 5)
  UNPACK7Z_FORCE_INLINE uint32_t DecodeBitMask(Prob* p, uint32_t prob, const uint8_t*& in) {
    NormalizeNoBranch(in);
    const uint32_t bound = (Range >> kProbBits) * prob;
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    // cmov keeps the select off the chain from one bit to the next; sbb turns
    // the same comparison into the mask.
    uint32_t range = Range - bound;
    uint32_t zeroMask;
    __asm__("cmpl %[bound], %[code]\n\t"
            "cmovbl %[bound], %[range]\n\t"
            "sbbl %[zeroMask], %[zeroMask]"
            : [range] "+r"(range), [zeroMask] "=r"(zeroMask)
            : [bound] "r"(bound), [code] "r"(Code)
            : "cc");
    Range = range;
    const uint32_t mask = ~zeroMask;
#else
    const uint32_t mask = HideFromOptimizer(0u - static_cast<uint32_t>(Code >= bound));
    Range = bound + ((Range - 2 * bound) & mask);
#endif
    Code -= bound & mask;
    const uint32_t target = ~mask & (kProbOne - ((1u << kProbMoveBits) - 1));
    *p = static_cast<Prob>(prob - static_cast<uint32_t>(
                                      static_cast<int32_t>(prob - target) >> kProbMoveBits));
    return mask;
  }
  // The same, also choosing the next bit's probability: *next becomes prob1
  // for a 1 and prob0 for a 0. The choice takes the comparison's flags, as
  // Range's does, rather than the mask, which would come a step later: in a
  // tree it is the next bit's multiplication that waits for it.
  // `child` (2 * node in a tree) becomes 2 * node + bit, from the carry.
  UNPACK7Z_FORCE_INLINE uint32_t DecodeBitMaskNext(Prob* p, uint32_t prob, uint32_t prob0,
                                                   uint32_t prob1, uint32_t* next,
                                                   uint32_t& child, const uint8_t*& in) {
    NormalizeNoBranch(in);
    const uint32_t bound = (Range >> kProbBits) * prob;
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    // Code too is chosen by the flags, as a refill puts it on the chain.
    uint32_t range = Range - bound;
    uint32_t code = Code;
    const uint32_t codeLess = Code - bound;
    uint32_t zeroMask;
#if defined(__x86_64__)
    // sbb keeps the carry, so the second one adds 1 - carry, the bit.
    __asm__("cmpl %[bound], %[code]\n\t"
            "cmovbl %[bound], %[range]\n\t"
            "cmovael %[prob1], %[prob0]\n\t"
            "cmovael %[codeLess], %[code]\n\t"
            "sbbl %[zeroMask], %[zeroMask]\n\t"
            "sbbl $-1, %[child]"
            : [range] "+r"(range), [zeroMask] "=r"(zeroMask), [prob0] "+r"(prob0),
              [code] "+r"(code), [child] "+r"(child)
            : [bound] "r"(bound), [prob1] "r"(prob1), [codeLess] "r"(codeLess)
            : "cc");
#else
    // i686 has no register to spare for child in the asm.
    __asm__("cmpl %[bound], %[code]\n\t"
            "cmovbl %[bound], %[range]\n\t"
            "cmovael %[prob1], %[prob0]\n\t"
            "cmovael %[codeLess], %[code]\n\t"
            "sbbl %[zeroMask], %[zeroMask]"
            : [range] "+r"(range), [zeroMask] "=r"(zeroMask), [prob0] "+r"(prob0),
              [code] "+r"(code)
            : [bound] "r"(bound), [prob1] "r"(prob1), [codeLess] "r"(codeLess)
            : "cc");
    child += 1 + zeroMask;
#endif
    Range = range;
    Code = code;
    const uint32_t mask = ~zeroMask;
    *next = prob0;
#else
    const uint32_t mask = HideFromOptimizer(0u - static_cast<uint32_t>(Code >= bound));
    Range = bound + ((Range - 2 * bound) & mask);
    Code -= bound & mask;
    *next = prob0 ^ ((prob0 ^ prob1) & mask);
    child -= mask;
#endif
    const uint32_t target = ~mask & (kProbOne - ((1u << kProbMoveBits) - 1));
    *p = static_cast<Prob>(prob - static_cast<uint32_t>(
                                      static_cast<int32_t>(prob - target) >> kProbMoveBits));
    return mask;
  }

  // One step down a bit tree from node m (> 0) of `tree`: m becomes
  // 2m + bit and prob the probability at that child.
  UNPACK7Z_FORCE_INLINE void DecodeTreeStep(Prob* tree, uint32_t& m, uint32_t& prob,
                                            const uint8_t*& in) {
    uint32_t child = 2 * m;
    DecodeBitMaskNext(tree + m, prob, tree[child], tree[child + 1], &prob, child, in);
    m = child;
  }

  // The same, returning the bit as 0 or 1.
  UNPACK7Z_FORCE_INLINE uint32_t DecodeBitFlat(Prob* p, uint32_t prob, const uint8_t*& in) {
    return DecodeBitMask(p, prob, in) & 1;
  }
  UNPACK7Z_FORCE_INLINE uint32_t DecodeBitFlat(Prob* p, const uint8_t*& in) {
    return DecodeBitFlat(p, *p, in);
  }

  // A bit tree of Bits levels, most significant bit first; p[1] is the root.
  // Both children's probabilities are loaded while the bit is being decided,
  // which keeps the load latency off the chain from one bit to the next.
  template <unsigned Bits>
  UNPACK7Z_FORCE_INLINE uint32_t DecodeTree(Prob* p, const uint8_t*& in) {
    uint32_t m = 1;
    uint32_t prob = p[1];
    for (unsigned i = 1; i < Bits; ++i) DecodeTreeStep(p, m, prob, in);
    m = 2 * m - DecodeBitMask(p + m, prob, in);
    return m - (1u << Bits);
  }

  // The same tree read least significant bit first.
  UNPACK7Z_FORCE_INLINE uint32_t DecodeReverseTree(Prob* p, unsigned bits, const uint8_t*& in) {
    uint32_t m = 1;
    uint32_t value = 0;
    uint32_t prob = p[1];
    for (unsigned i = 1; i < bits; ++i) {
      DecodeTreeStep(p, m, prob, in);
      value |= (m & 1) << (i - 1);
    }
    return value | DecodeBitFlat(p + m, prob, in) << (bits - 1);
  }

  // Bits of probability 1/2, most significant first (0 < bits < 32).
  UNPACK7Z_FORCE_INLINE uint32_t DecodeDirect(unsigned bits, const uint8_t*& in) {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    // Code is chosen by the comparison's flags, and the carry, set for a 0,
    // is shifted into the inverted value: two steps per bit from Code to
    // Code.
    const uint32_t all = (1u << bits) - 1;
    uint32_t zeros = 0;
    do {
      NormalizeNoBranch(in);
      Range >>= 1;
      uint32_t code = Code;
      const uint32_t codeLess = Code - Range;
      __asm__("cmpl %[range], %[code]\n\t"
              "cmovael %[codeLess], %[code]\n\t"
              "adcl %[zeros], %[zeros]"
              : [code] "+r"(code), [zeros] "+r"(zeros)
              : [range] "r"(Range), [codeLess] "r"(codeLess)
              : "cc");
      Code = code;
    } while (--bits != 0);
    return zeros ^ all;
#else
    uint32_t value = 0;
    do {
      Normalize(in);
      Range >>= 1;
      Code -= Range;
      // Code wrapped below zero exactly when the bit is 0.
      const uint32_t zeroMask = 0u - (Code >> 31);
      Code += Range & zeroMask;
      value = (value << 1) + (zeroMask + 1);
    } while (--bits != 0);
    return value;
#endif
  }
};

}  // namespace unpack7z
