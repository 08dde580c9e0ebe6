// Stepping through 8-bit paths by character. In a double-byte code page
// (932, 936, 949, 950) the trail byte of a character may be 0x5C: 「ソ」 is
// 0x83 0x5C in code page 932. Read byte by byte, that byte is a backslash,
// and a path would be cut inside the character; the system reads it as part
// of the character, so every 8-bit path walk steps by character.
#pragma once

#include <windows.h>

#include <cstddef>

namespace unpack7z {

// The code page the 8-bit file functions read paths in (CP_ACP or CP_OEMCP,
// as AreFileApisANSI says).
inline UINT NarrowPathCodePage() { return AreFileApisANSI() ? CP_ACP : CP_OEMCP; }

// Bytes of the character that starts at `text` (not at its terminator):
// 2 for a lead byte followed by another byte, 1 otherwise. Lead bytes are
// never below 0x80, so ASCII costs no system call.
inline size_t NarrowCharLength(UINT codePage, const char* text) {
  const auto byte = static_cast<BYTE>(*text);
  return byte >= 0x80 && text[1] != '\0' && IsDBCSLeadByteEx(codePage, byte) ? 2 : 1;
}

}  // namespace unpack7z
