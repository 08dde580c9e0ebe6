#include "filters/delta_filter.h"

namespace unpack7z {

unsigned ParseDeltaDistance(const uint8_t* data, size_t size) {
  return size == 1 ? unsigned{data[0]} + 1 : 0;
}

void DeltaDecode(DeltaState& state, unsigned distance, uint8_t* buf, size_t size) {
  uint8_t position = state.Position;
  for (size_t i = 0; i < size; ++i) {
    // History starts as zeros: the first bytes are their own differences.
    buf[i] = static_cast<uint8_t>(buf[i] + state.History[static_cast<uint8_t>(position - distance)]);
    state.History[position++] = buf[i];
  }
  state.Position = position;
}

}  // namespace unpack7z
