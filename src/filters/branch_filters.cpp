#include "filters/branch_filters.h"

#include "common/byte_order.h"

namespace unpack7z {
// BL: a 24-bit word offset from the instruction's address + 8, opcode byte EB.
size_t ArmDecode(uint32_t position, uint8_t* buf, size_t size) {
  size_t i = 0;
  for (; i + 4 <= size; i += 4) {
    if (buf[i + 3] != 0xEB) continue;
    uint32_t v = (uint32_t{buf[i + 2]} << 16 | uint32_t{buf[i + 1]} << 8 | buf[i]) << 2;
    v = (v - (position + static_cast<uint32_t>(i) + 8)) >> 2;
    buf[i] = static_cast<uint8_t>(v);
    buf[i + 1] = static_cast<uint8_t>(v >> 8);
    buf[i + 2] = static_cast<uint8_t>(v >> 16);
  }
  return i;
}

// Thumb BL: two halfwords F000-F7FF and F800-FFFF with 11 bits of a 22-bit
// halfword offset each, from the address + 4; halfword aligned.
size_t ArmThumbDecode(uint32_t position, uint8_t* buf, size_t size) {
  size_t i = 0;
  for (; i + 4 <= size; i += 2) {
    if ((buf[i + 1] & 0xF8) != 0xF0 || (buf[i + 3] & 0xF8) != 0xF8) continue;
    uint32_t v = (uint32_t{buf[i + 1]} & 7) << 19 | uint32_t{buf[i]} << 11 |
                 (uint32_t{buf[i + 3]} & 7) << 8 | buf[i + 2];
    v = ((v << 1) - (position + static_cast<uint32_t>(i) + 4)) >> 1;
    buf[i + 1] = static_cast<uint8_t>(0xF0 | ((v >> 19) & 7));
    buf[i] = static_cast<uint8_t>(v >> 11);
    buf[i + 3] = static_cast<uint8_t>(0xF8 | ((v >> 8) & 7));
    buf[i + 2] = static_cast<uint8_t>(v);
    i += 2;
  }
  return i;
}

// BL (26-bit word offset) and ADRP (21-bit page offset; converted only within
// +-512 MiB, where the encoder converted it, so that other values pass).
size_t Arm64Decode(uint32_t position, uint8_t* buf, size_t size) {
  size_t i = 0;
  for (; i + 4 <= size; i += 4) {
    uint32_t instr = LoadLittleEndian32(buf + i);
    const uint32_t pc = position + static_cast<uint32_t>(i);
    if ((instr >> 26) == 0x25) {
      instr = 0x94000000u | ((instr - (pc >> 2)) & 0x03FFFFFFu);
      StoreLittleEndian32(buf + i, instr);
    } else if ((instr & 0x9F000000u) == 0x90000000u) {
      uint32_t v = ((instr >> 29) & 3) | ((instr >> 3) & 0x001FFFFCu);
      if (((v + 0x00020000u) & 0x001C0000u) != 0) continue;
      v -= pc >> 12;
      instr &= 0x9000001Fu;
      instr |= (v & 3) << 29;
      instr |= (v & 0x0003FFFCu) << 3;
      instr |= (0u - (v & 0x00020000u)) & 0x00E00000u;
      StoreLittleEndian32(buf + i, instr);
    }
  }
  return i;
}

// bl: big-endian, opcode 18 with AA = 0 and LK = 1, a 24-bit word offset.
size_t PowerPcDecode(uint32_t position, uint8_t* buf, size_t size) {
  size_t i = 0;
  for (; i + 4 <= size; i += 4) {
    if ((buf[i] >> 2) != 0x12 || (buf[i + 3] & 3) != 1) continue;
    const uint32_t v = ((uint32_t{buf[i]} & 3) << 24 | uint32_t{buf[i + 1]} << 16 |
                        uint32_t{buf[i + 2]} << 8 | (uint32_t{buf[i + 3]} & ~3u)) -
                       (position + static_cast<uint32_t>(i));
    buf[i] = static_cast<uint8_t>(0x48 | ((v >> 24) & 3));
    buf[i + 1] = static_cast<uint8_t>(v >> 16);
    buf[i + 2] = static_cast<uint8_t>(v >> 8);
    buf[i + 3] = static_cast<uint8_t>((buf[i + 3] & 3) | v);
  }
  return i;
}

// call: big-endian, a 30-bit word displacement, converted when its top bits
// make it a +-8 MiB one.
size_t SparcDecode(uint32_t position, uint8_t* buf, size_t size) {
  size_t i = 0;
  for (; i + 4 <= size; i += 4) {
    if (!((buf[i] == 0x40 && (buf[i + 1] & 0xC0) == 0x00) ||
          (buf[i] == 0x7F && (buf[i + 1] & 0xC0) == 0xC0)))
      continue;
    uint32_t v = ((LoadBigEndian32(buf + i) << 2) - (position + static_cast<uint32_t>(i))) >> 2;
    v = (((0u - ((v >> 22) & 1)) << 22) & 0x3FFFFFFFu) | (v & 0x3FFFFFu) | 0x40000000u;
    StoreBigEndian32(buf + i, v);
  }
  return i;
}

// 16-byte bundles: a 5-bit template, then three 41-bit slots. The template
// says which slots may hold a branch unit instruction; of those, IP-relative
// calls (opcode 5, btype 0) carry a 21-bit bundle offset.
size_t Ia64Decode(uint32_t position, uint8_t* buf, size_t size) {
  static constexpr uint8_t kBranchSlots[32] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                               0, 0, 0, 0, 0, 4, 4, 6, 6, 0, 0,
                                               7, 7, 4, 4, 0, 0, 4, 4, 0, 0};
  size_t i = 0;
  for (; i + 16 <= size; i += 16) {
    const uint32_t slots = kBranchSlots[buf[i] & 0x1F];
    for (unsigned slot = 0; slot < 3; ++slot) {
      if (((slots >> slot) & 1) == 0) continue;
      const unsigned bitPos = 5 + 41 * slot;
      const size_t bytePos = bitPos >> 3;
      const unsigned bitRes = bitPos & 7;
      uint64_t instruction = 0;
      for (unsigned j = 0; j < 6; ++j)
        instruction |= uint64_t{buf[i + bytePos + j]} << (8 * j);
      uint64_t norm = instruction >> bitRes;
      if (((norm >> 37) & 0xF) != 0x5 || ((norm >> 9) & 0x7) != 0) continue;
      uint32_t v = static_cast<uint32_t>((norm >> 13) & 0xFFFFF);
      v |= (static_cast<uint32_t>(norm >> 36) & 1) << 20;
      v = ((v << 4) - (position + static_cast<uint32_t>(i))) >> 4;
      norm &= ~(uint64_t{0x8FFFFF} << 13);
      norm |= uint64_t{v & 0xFFFFF} << 13;
      norm |= uint64_t{v & 0x100000} << (36 - 20);
      instruction &= (uint64_t{1} << bitRes) - 1;
      instruction |= norm << bitRes;
      for (unsigned j = 0; j < 6; ++j)
        buf[i + bytePos + j] = static_cast<uint8_t>(instruction >> (8 * j));
    }
  }
  return i;
}

// JAL with rd = x1 or x5, and AUIPC with the instruction after it. The
// encoder stored a JAL target in a plain bit order; an AUIPC pair whose
// second instruction uses AUIPC's rd as its base became an AUIPC x2 with the
// second's low 20 bits, then the absolute address big-endian; an AUIPC x0/x2
// that could be mistaken for such a pair had its words swapped around
// ("fake" pairs) so that decoding restores it.
size_t RiscVDecode(uint32_t position, uint8_t* buf, size_t size) {
  if (size < 8) return 0;
  const size_t last = size - 8;
  size_t i = 0;
  for (; i <= last; i += 2) {
    uint32_t inst = buf[i];
    if (inst == 0xEF) {
      const uint32_t b1 = buf[i + 1];
      if ((b1 & 0x0D) != 0) continue;
      const uint32_t b2 = buf[i + 2];
      const uint32_t b3 = buf[i + 3];
      uint32_t addr = (b1 & 0xF0) << 13 | b2 << 9 | b3 << 1;
      addr -= position + static_cast<uint32_t>(i);
      buf[i + 1] = static_cast<uint8_t>((b1 & 0x0F) | ((addr >> 8) & 0xF0));
      buf[i + 2] = static_cast<uint8_t>(((addr >> 16) & 0x0F) | ((addr >> 7) & 0x10) |
                                        ((addr << 4) & 0xE0));
      buf[i + 3] = static_cast<uint8_t>(((addr >> 4) & 0x7F) | ((addr >> 13) & 0x80));
      i += 4 - 2;
      continue;
    }
    if ((inst & 0x7F) != 0x17) continue;
    inst = LoadLittleEndian32(buf + i);
    uint32_t inst2;
    if ((inst & 0xE80) != 0) {
      // rd is neither x0 nor x2: a "fake" pair, or no pair at all.
      inst2 = LoadLittleEndian32(buf + i + 4);
      if ((((inst << 8) ^ (inst2 - 3)) & 0xF8003) != 0) {
        i += 6 - 2;
        continue;
      }
      const uint32_t addr = (inst & 0xFFFFF000u) + (inst2 >> 20);
      inst = 0x17 | (2 << 7) | (inst2 << 12);
      inst2 = addr;
    } else {
      // rd is x0 or x2: a converted pair whose base register sits in the
      // top bits, or no pair.
      const uint32_t rs1 = inst >> 27;
      if (static_cast<uint32_t>((inst - 0x3117) << 18) >= (rs1 & 0x1D)) {
        i += 4 - 2;
        continue;
      }
      uint32_t addr = LoadBigEndian32(buf + i + 4);
      addr -= position + static_cast<uint32_t>(i);
      inst2 = (inst >> 12) | (addr << 20);
      // The low 12 bits are added sign-extended: round the upper part.
      inst = 0x17 | (rs1 << 7) | ((addr + 0x800) & 0xFFFFF000u);
    }
    StoreLittleEndian32(buf + i, inst);
    StoreLittleEndian32(buf + i + 4, inst2);
    i += 8 - 2;
  }
  return i;
}

}  // namespace unpack7z
