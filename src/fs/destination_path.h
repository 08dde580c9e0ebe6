// Item names become paths below the destination directory, and items'
// directories and files are created there.
#pragma once

#include <windows.h>

#include <cstddef>

#include "common/status.h"
#include "fs/destination_file.h"
#include "fs/path_capacity.h"

namespace unpack7z {

// Either separates the components of an item's name or of a path.
template <typename Char>
constexpr bool IsSeparator(Char c) {
  return c == Char('\\') || c == Char('/');
}

// Joins the destination directory and an item name into out[kPathCapacity]:
// the directory, a backslash unless it already ends in one, and the name
// with every '/' turned into '\'. Returns the length (index of the
// terminating NUL), or -1 when the name is refused: a component of exactly
// ".." (either separator delimits components), on Windows a colon or a
// component that names a device (CON, PRN, AUX, NUL, COM0-9, LPT0-9,
// CONIN$, CONOUT$, with any extension), an empty destination directory, or
// a result longer than kMaxJoinedPathLength. Nothing is written past out; a
// refusal leaves it empty.
//
// The wide form reads the 8-bit directory in the code page of the 8-bit file
// functions (ANSI or OEM, as AreFileApisANSI says), so both forms name the
// same directory; a directory that does not convert is refused.
int JoinDestinationPathA(const char* destinationDirectory, const char* name, char* out);
int JoinDestinationPathW(const char* destinationDirectory, const WCHAR* name, WCHAR* out);

// Creates every directory along path[0..position) from the shortest prefix to
// the longest: each prefix that ends before a separator ('\' or '/', one at
// the very start included), then the whole path. Results are ignored. Writes
// a backslash at `position` and a NUL after it, so the buffer of
// kPathCapacity characters needs position + 2 of them; a longer position
// does nothing.
void CreateDirectoryChainA(char* path, size_t position);
void CreateDirectoryChainW(WCHAR* path, size_t position);

// Turns a UTF-16 item name into an 8-bit name in GetNarrowCodePage(), into
// out[kPathCapacity]. Returns false (out empty) when it does not convert or
// does not fit.
bool NarrowItemName(const char16_t* name, char* out);

// Creates a directory item's directory and every missing directory above it,
// the destination directory included, with the wide or 8-bit functions as
// UseWideFileApi says. Returns Ok when the directory exists afterwards;
// NameRefused for a refused name; otherwise the system's error.
Result CreateItemDirectory(const char16_t* name, const char* destinationDirectory);

// Creates (CREATE_ALWAYS) an item's file below the destination directory
// into `file`, with the wide or 8-bit functions as UseWideFileApi says.
// Missing directories above it, the destination directory included, are
// made as for a directory item. Returns Ok; NameRefused, with no directory
// made, for a refused name; the system's error when the file cannot be
// created.
Result CreateItemFile(CDestinationFile& file, const char16_t* name,
                      const char* destinationDirectory);

}  // namespace unpack7z
