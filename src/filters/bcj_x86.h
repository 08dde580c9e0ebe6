// The x86 branch converter (BCJ), decoding direction. The encoder turned the
// relative operands of E8 (call) and E9 (jmp) into absolute addresses so that
// repeated calls to one target compress better; this turns them back.
#pragma once

#include <cstddef>
#include <cstdint>

namespace unpack7z {

struct BcjX86State {
  // Bit k tells whether the byte 3 - k places before the next unprocessed
  // byte was an E8/E9 left unconverted; such neighbours decide whether an
  // opcode is converted at all. Starts at 0.
  uint32_t PrevMask = 0;
};

// Converts buf[0, size) in place; `position` is the stream offset of buf[0]
// (only its low 32 bits matter). Returns how many leading bytes are final.
// The rest, fewer than 5, must be presented again at the start of the next
// call, with more data; at the end of the stream they are final as they are.
// Never touches bytes outside buf[0, size).
size_t BcjX86Decode(BcjX86State& state, uint32_t position, uint8_t* buf, size_t size);

}  // namespace unpack7z
