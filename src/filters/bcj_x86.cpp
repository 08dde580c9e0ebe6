#include "filters/bcj_x86.h"

#include "common/byte_order.h"

namespace unpack7z {
namespace {

// The encoder converts an operand only when its top byte is 00 or FF, the
// top byte of a near, in-image displacement.
inline bool IsDisplacementTop(uint32_t b) { return ((b + 1) & 0xFE) == 0; }

}  // namespace

size_t BcjX86Decode(BcjX86State& state, uint32_t position, uint8_t* buf, size_t size) {
  if (size < 5) return 0;
  const size_t limit = size - 4;  // an opcode at i has its operand in buf[i + 1, i + 5)
  uint32_t mask = state.PrevMask & 7;
  size_t next = 0;  // first byte not yet examined; mask is relative to it

  for (;;) {
    size_t i = next;
    while (i < limit && (buf[i] & 0xFE) != 0xE8) ++i;
    if (i >= limit) break;

    // Bring the mask to i: bit 2 is now i - 1, bit 1 is i - 2, bit 0 is i - 3.
    const size_t gap = i - next;
    mask = gap > 2 ? 0 : mask >> gap;

    // An unconverted opcode just before this one, whose operand's top byte
    // (inside this operand) looks like a displacement, makes this one
    // ambiguous; so do two or more such neighbours.
    if (mask != 0 &&
        (mask > 4 || mask == 3 || IsDisplacementTop(buf[i + (mask >> 1) + 1]))) {
      mask = (mask >> 1) | 4;
      next = i + 1;
      continue;
    }
    if (!IsDisplacementTop(buf[i + 4])) {
      mask = (mask >> 1) | 4;
      next = i + 1;
      continue;
    }

    uint32_t v = LoadLittleEndian32(buf + i + 1);
    const uint32_t from = position + static_cast<uint32_t>(i) + 5;
    v -= from;
    if (mask != 0) {
      // The encoder kept the neighbour's top byte (one of this operand's low
      // bytes) from turning into 00/FF by a second, self-inverse step.
      const unsigned shift = (mask & 6) << 2;
      if (IsDisplacementTop(static_cast<uint8_t>(v >> shift))) {
        v ^= (uint32_t{0x100} << shift) - 1;
        v -= from;
      }
    }
    buf[i + 1] = static_cast<uint8_t>(v);
    buf[i + 2] = static_cast<uint8_t>(v >> 8);
    buf[i + 3] = static_cast<uint8_t>(v >> 16);
    buf[i + 4] = static_cast<uint8_t>(0u - ((v >> 24) & 1));
    mask = 0;
    next = i + 5;
  }

  if (next >= limit) {
    state.PrevMask = mask;
    return next;
  }
  const size_t gap = limit - next;
  state.PrevMask = gap > 2 ? 0 : mask >> gap;
  return limit;
}

}  // namespace unpack7z
