// How long a destination path may be: the one limit that path building and
// file opening share.
#pragma once

#include <windows.h>

#include <cstddef>

namespace unpack7z {

inline constexpr size_t kPathCapacity = MAX_PATH;  // characters, terminator included
// Longest joined path: directory-chain creation appends a separator and a
// terminator to it, and both must still fit the buffer.
inline constexpr size_t kMaxJoinedPathLength = kPathCapacity - 2;

}  // namespace unpack7z
