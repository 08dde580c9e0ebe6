// The Delta filter, decoding direction: each byte was stored as its
// difference from the byte `distance` places before it (1..256), so that
// samples of fixed width (audio, tables) compress better.
#pragma once

#include <cstddef>
#include <cstdint>

namespace unpack7z {

struct DeltaState {
  uint8_t History[256] = {};  // the last 256 bytes, ring indexed by Position
  uint8_t Position = 0;
};

// The coder property: one byte, distance - 1. Returns 0 for anything else.
unsigned ParseDeltaDistance(const uint8_t* data, size_t size);

// Decodes buf[0, size) in place; all of it is final.
void DeltaDecode(DeltaState& state, unsigned distance, uint8_t* buf, size_t size);

}  // namespace unpack7z
