#include "common/crc32.h"

#include <array>
#include <cstring>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <cpuid.h>
#include <immintrin.h>
#define UNPACK7Z_CRC32_CLMUL 1
#endif

namespace unpack7z {
namespace {

constexpr uint32_t kPolynomial = 0xEDB88320u;  // reflected

// Slicing-by-8: eight derived tables let the loop fold eight bytes per step
// with the same register values as the byte-at-a-time definition.
struct Crc32Tables {
  std::array<std::array<uint32_t, 256>, 8> t{};

  Crc32Tables() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t r = i;
      for (int k = 0; k < 8; ++k) r = (r >> 1) ^ ((r & 1) ? kPolynomial : 0);
      t[0][i] = r;
    }
    for (uint32_t i = 0; i < 256; ++i)
      for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  }
};

const Crc32Tables kTables;

uint32_t Crc32UpdateTables(uint32_t crc, const uint8_t* p, size_t size) {
  const auto& t = kTables.t;
  while (size && (reinterpret_cast<uintptr_t>(p) & 7)) {
    crc = t[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    --size;
  }
  while (size >= 8) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
    lo ^= crc;  // little-endian targets only (x86, x86-64)
    crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
          t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    p += 8;
    size -= 8;
  }
  while (size--) crc = t[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
  return crc;
}

#ifdef UNPACK7Z_CRC32_CLMUL

// Folding with carry-less multiplication, for CPUs with PCLMULQDQ.
//
// Bytes are read as polynomials the way the reflected CRC reads them: the
// first byte holds the highest powers, and bit 0 of a byte is its highest.
// Loaded little-endian, bit j of a 64-bit lane stands for x^(63-j); in a
// 128-bit block the low lane carries the higher powers. A carry-less product
// of two such lanes stands for their product times x, so the constant that
// moves a lane on by n bits is x^(n-1) mod P.
//
// The CRC with register r over bytes d equals the CRC with register 0 over d
// with r XORed into its first four bytes, and the CRC with register 0 only
// depends on the bytes' polynomial modulo P (at a given length). Folding
// keeps four 128-bit blocks whose polynomial, placed where they stand, is
// congruent to all that was read; they are then folded into one block,
// which the tables finish together with the bytes that are left.

// x^n mod P with bit d standing for x^d (normal, not reflected, order).
constexpr uint32_t PowerModP(unsigned n) {
  constexpr uint32_t kNormal = 0x04C11DB7u;  // P without its x^32 term
  uint32_t r = 1;
  for (unsigned i = 0; i < n; ++i) r = (r & 0x80000000u) ? (r << 1) ^ kNormal : r << 1;
  return r;
}

// A polynomial of degree below 32 as the reflected 64-bit lane stands for it.
constexpr uint64_t ReflectedLane(uint32_t poly) {
  uint64_t lane = 0;
  for (unsigned d = 0; d < 32; ++d)
    if (poly >> d & 1) lane |= uint64_t{1} << (63 - d);
  return lane;
}

// Moves a block on by `bits`: its low lane (the higher powers, 64 more than
// its high lane) is multiplied by x^(bits+63), its high lane by x^(bits-1).
struct FoldConstant {
  uint64_t Low, High;
};
constexpr FoldConstant FoldBy(unsigned bits) {
  return {ReflectedLane(PowerModP(bits + 63)), ReflectedLane(PowerModP(bits - 1))};
}

constexpr FoldConstant kFold512 = FoldBy(512);
constexpr FoldConstant kFold384 = FoldBy(384);
constexpr FoldConstant kFold256 = FoldBy(256);
constexpr FoldConstant kFold128 = FoldBy(128);

__attribute__((target("pclmul,sse2"))) inline __m128i Load(const FoldConstant& k) {
  return _mm_set_epi64x(static_cast<long long>(k.High), static_cast<long long>(k.Low));
}

__attribute__((target("pclmul,sse2"))) inline __m128i Fold(__m128i block, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(block, k, 0x00), _mm_clmulepi64_si128(block, k, 0x11));
}

// Needs size >= 64.
__attribute__((target("pclmul,sse2"))) uint32_t Crc32UpdateClmul(uint32_t crc, const uint8_t* p,
                                                                  size_t size) {
  __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
  __m128i b2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
  __m128i b3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48));
  b0 = _mm_xor_si128(b0, _mm_cvtsi32_si128(static_cast<int>(crc)));
  p += 64;
  size -= 64;

  const __m128i k512 = Load(kFold512);
  while (size >= 64) {
    b0 = _mm_xor_si128(Fold(b0, k512), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    b1 = _mm_xor_si128(Fold(b1, k512), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)));
    b2 = _mm_xor_si128(Fold(b2, k512), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)));
    b3 = _mm_xor_si128(Fold(b3, k512), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)));
    p += 64;
    size -= 64;
  }

  __m128i block = _mm_xor_si128(_mm_xor_si128(Fold(b0, Load(kFold384)), Fold(b1, Load(kFold256))),
                                _mm_xor_si128(Fold(b2, Load(kFold128)), b3));
  const __m128i k128 = Load(kFold128);
  while (size >= 16) {
    block = _mm_xor_si128(Fold(block, k128), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    p += 16;
    size -= 16;
  }

  uint8_t folded[16];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(folded), block);
  return Crc32UpdateTables(Crc32UpdateTables(0, folded, sizeof folded), p, size);
}

bool CpuHasClmul() {
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  return (ecx & bit_PCLMUL) != 0 && (edx & bit_SSE2) != 0;
}

const bool kUseClmul = CpuHasClmul();

#endif  // UNPACK7Z_CRC32_CLMUL

}  // namespace

const uint32_t* const Crc32Table = kTables.t[0].data();

uint32_t Crc32Update(uint32_t crc, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
#ifdef UNPACK7Z_CRC32_CLMUL
  // The folding starts from four whole blocks.
  if (kUseClmul && size >= 64) return Crc32UpdateClmul(crc, p, size);
#endif
  return Crc32UpdateTables(crc, p, size);
}

uint32_t Crc32UpdateWithTables(uint32_t crc, const void* data, size_t size) {
  return Crc32UpdateTables(crc, static_cast<const uint8_t*>(data), size);
}

Crc32Function Crc32FoldingUpdate() {
#ifdef UNPACK7Z_CRC32_CLMUL
  if (kUseClmul) {
    return [](uint32_t crc, const void* data, size_t size) {
      const auto* p = static_cast<const uint8_t*>(data);
      return size >= 64 ? Crc32UpdateClmul(crc, p, size) : Crc32UpdateTables(crc, p, size);
    };
  }
#endif
  return nullptr;
}

}  // namespace unpack7z
