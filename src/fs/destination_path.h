// Item names become paths below the destination directory, and directories
// are created along a path.
#pragma once

#include <windows.h>

#include <cstddef>

namespace unpack7z {

inline constexpr size_t kPathCapacity = MAX_PATH;  // characters, terminator included

// Joins the destination directory and an item name into out[kPathCapacity].
// Returns the length (index of the terminating NUL), or -1 when the name is
// refused: a component of exactly "..", an empty destination directory, or
// a result that would not fit with room for the separator and terminator
// that directory-chain creation appends. Nothing is written past out.
int JoinDestinationPathA(const char* destinationDirectory, const char* name, char* out);
int JoinDestinationPathW(const char* destinationDirectory, const WCHAR* name, WCHAR* out);

// Creates every directory along path[0..position) from the shortest prefix to
// the longest; results are ignored. Writes a separator at `position` and a
// NUL after it, so the buffer needs position + 2 characters.
void CreateDirectoryChainA(char* path, size_t position);
void CreateDirectoryChainW(WCHAR* path, size_t position);

// Turns a UTF-16 item name into an 8-bit name in GetNarrowCodePage(), into
// out[kPathCapacity]. Returns false when it does not fit.
bool NarrowItemName(const char16_t* name, char* out);

// Creates a directory item's directory and every missing directory above it.
// Returns true when the directory exists afterwards.
bool CreateItemDirectory(const char16_t* name, const char* destinationDirectory);

}  // namespace unpack7z
