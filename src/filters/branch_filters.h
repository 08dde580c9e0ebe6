// The branch converters of other processors, decoding direction. Each
// encoder turned the relative target of a call (and, for ARM64 and RISC-V,
// of an address computation) into an absolute one, so that repeated targets
// compress better; these turn them back.
//
// Every converter works in place on buf[0, size), where `position` is the
// stream offset of buf[0] (modulo 2^32), and returns how many leading bytes
// are final. The rest, fewer than an instruction (or an instruction pair),
// must be presented again at the start of the next call; at the end of the
// stream they are final as they are. None touches bytes outside the buffer,
// and none keeps state between calls.
#pragma once

#include <cstddef>
#include <cstdint>

namespace unpack7z {

size_t ArmDecode(uint32_t position, uint8_t* buf, size_t size);      // ARM BL, 4-byte aligned
size_t ArmThumbDecode(uint32_t position, uint8_t* buf, size_t size); // Thumb BL pairs
size_t Arm64Decode(uint32_t position, uint8_t* buf, size_t size);    // BL and ADRP
size_t PowerPcDecode(uint32_t position, uint8_t* buf, size_t size);  // big-endian bl
size_t SparcDecode(uint32_t position, uint8_t* buf, size_t size);    // call
size_t Ia64Decode(uint32_t position, uint8_t* buf, size_t size);     // br.call in bundles
size_t RiscVDecode(uint32_t position, uint8_t* buf, size_t size);    // JAL, AUIPC pairs

}  // namespace unpack7z
