// The destination folder as the script names it (UTF-16) and as the
// library takes it (8-bit, in the ANSI code page, at most 259 bytes).
#pragma once

#include <windows.h>

#include <string>

namespace unpack7z_nsis {

// The path without trailing separators, a drive's root ("C:\") excepted.
std::wstring WithoutTrailingSeparator(std::wstring path);

// Creates the folder with every missing parent; 0 or the system's error.
DWORD CreateDirectories(const std::wstring& path);

// The existing folder's path in the ANSI code page. A path that code page
// cannot spell is given in its short (8.3) form, which it always can when
// the volume keeps short names. False when neither fits 259 bytes.
bool NarrowPath(const std::wstring& path, std::string* narrow);

}  // namespace unpack7z_nsis
