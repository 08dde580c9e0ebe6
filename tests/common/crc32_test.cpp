#include "common/crc32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace unpack7z {
namespace {

// The definition: one byte at a time through the table.
uint32_t ByteAtATime(uint32_t crc, const uint8_t* p, size_t size) {
  while (size--) crc = Crc32Table[(crc ^ *p++) & 0xFF] ^ (crc >> 8);
  return crc;
}

std::vector<uint8_t> NoiseBytes(size_t size) {
  std::vector<uint8_t> bytes(size);
  uint32_t state = 0x2545F491u;
  for (auto& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<uint8_t>(state >> 24);
  }
  return bytes;
}

TEST(Crc32, MatchesTheKnownCheckValues) {
  EXPECT_EQ(Crc32("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(Crc32("", 0), 0u);
  const std::vector<uint8_t> zeros(4096, 0);
  EXPECT_EQ(Crc32(zeros.data(), zeros.size()), 0xC71C0011u);
}

struct Crc32Path {
  const char* Name;
  Crc32Function Update;
};

// Each way Crc32Update may take, whichever this CPU makes it take. Folding
// needs PCLMULQDQ, which every x86-64 CPU of the last decade has.
std::vector<Crc32Path> Paths() {
  std::vector<Crc32Path> paths = {{"tables", &Crc32UpdateWithTables},
                                  {"as chosen", &Crc32Update}};
  if (Crc32Function folding = Crc32FoldingUpdate()) paths.push_back({"folding", folding});
  return paths;
}

// The fast paths (eight bytes per step, and carry-less folding over 64-byte
// blocks where the CPU has it) start, stop and carry a register at every
// length and alignment exactly as the definition does.
TEST(Crc32, EveryPathAgreesWithTheDefinitionAtEveryLengthAndAlignment) {
  const std::vector<uint8_t> bytes = NoiseBytes(4096 + 64);
  for (const Crc32Path& path : Paths()) {
    SCOPED_TRACE(path.Name);
    for (size_t offset = 0; offset < 16; ++offset) {
      for (size_t size = 0; size <= 600; ++size) {
        const uint32_t start = static_cast<uint32_t>(size * 0x9E3779B9u + offset);
        ASSERT_EQ(path.Update(start, bytes.data() + offset, size),
                  ByteAtATime(start, bytes.data() + offset, size))
            << "offset " << offset << ", size " << size;
      }
    }
    for (size_t size : {1023u, 1024u, 1025u, 4095u, 4096u}) {
      EXPECT_EQ(path.Update(0xFFFFFFFFu, bytes.data() + 3, size),
                ByteAtATime(0xFFFFFFFFu, bytes.data() + 3, size))
          << "size " << size;
    }
  }
}

TEST(Crc32, PiecesGiveTheSameRegisterAsTheWhole) {
  const std::vector<uint8_t> bytes = NoiseBytes(100000);
  const uint32_t whole = ByteAtATime(0xFFFFFFFFu, bytes.data(), bytes.size());
  for (const Crc32Path& path : Paths()) {
    SCOPED_TRACE(path.Name);
    EXPECT_EQ(path.Update(0xFFFFFFFFu, bytes.data(), bytes.size()), whole);
    uint32_t pieces = 0xFFFFFFFFu;
    size_t done = 0;
    for (size_t piece = 1; done < bytes.size(); piece = piece * 3 + 1) {
      const size_t n = std::min(piece, bytes.size() - done);
      pieces = path.Update(pieces, bytes.data() + done, n);
      done += n;
    }
    EXPECT_EQ(pieces, whole);
  }
}

}  // namespace
}  // namespace unpack7z
