// CRC-32 (ISO 3309 / ITU-T V.42, reflected, polynomial 0xEDB88320): the one
// zlib computes. One implementation serves the header reader and the folder
// output stream.
#pragma once

#include <cstddef>
#include <cstdint>

namespace unpack7z {

// 256 entries: entry i is i shifted right eight times, each shift followed by
// an XOR with 0xEDB88320 when the bit shifted out was 1. Built at load.
extern const uint32_t* const Crc32Table;

// Folds bytes into a register (start with 0xFFFFFFFF; the CRC is the
// complement of the final register). Gives the same register values as the
// byte-at-a-time loop, only faster.
uint32_t Crc32Update(uint32_t crcRegister, const void* data, size_t size);

// The two ways behind Crc32Update, open to tests so that each runs whatever
// the CPU picks: slicing-by-8 tables (everywhere), and carry-less folding
// over 64-byte blocks (null where the build or the CPU lacks PCLMULQDQ).
using Crc32Function = uint32_t (*)(uint32_t crcRegister, const void* data, size_t size);
uint32_t Crc32UpdateWithTables(uint32_t crcRegister, const void* data, size_t size);
Crc32Function Crc32FoldingUpdate();

// CRC-32 of a whole buffer.
inline uint32_t Crc32(const void* data, size_t size) {
  return ~Crc32Update(0xFFFFFFFFu, data, size);
}

}  // namespace unpack7z
