// The free-space guard: does the destination's volume have room for a file?
#pragma once

#include <windows.h>

#include <cstdint>

namespace unpack7z {

using DiskFreeSpaceQuery = BOOL(WINAPI*)(LPCSTR directory, PULARGE_INTEGER freeToCaller,
                                         PULARGE_INTEGER total, PULARGE_INTEGER totalFree);

// How a directory path is read when the walk climbs it.
//   Windows: '\' and '/' both separate. A UNC path (two separators first)
//     stops at the separator after the server and is queried with a
//     trailing backslash; a drive path stops at its root (C:\, queried as
//     C: when given so); a path from the current drive's root (\a\b) stops
//     at that root.
//   Posix: a leading separator is the root; nothing else is special.
// In both, a relative path climbs to the directory it starts from: "." (or
// "C:", the current directory of drive C, for a drive-relative C:dir\sub).
enum class PathStyle { Windows, Posix };
#ifdef _WIN32
inline constexpr PathStyle kNativePathStyle = PathStyle::Windows;
#else
inline constexpr PathStyle kNativePathStyle = PathStyle::Posix;
#endif

// True when the volume holding `directory` (may be null: false) has more
// bytes free for the caller than `size`. A directory that does not exist yet
// is answered from its nearest existing ancestor, read as `style` says. A
// directory longer than MAX_PATH - 2 characters gets false. Every failure
// answers false.
bool HasEnoughFreeSpace(const char* directory, uint64_t size, PathStyle style);
inline bool HasEnoughFreeSpace(const char* directory, uint64_t size) {
  return HasEnoughFreeSpace(directory, size, kNativePathStyle);
}

// The process-wide query, resolved on first use; safe from any thread.
DiskFreeSpaceQuery GetDiskFreeSpaceQuery();
// Test hook: installs a query (null restores the unresolved state).
void SetDiskFreeSpaceQuery(DiskFreeSpaceQuery query);

BOOL WINAPI ResolveDiskFreeSpaceQuery(LPCSTR directory, PULARGE_INTEGER freeToCaller,
                                      PULARGE_INTEGER total, PULARGE_INTEGER totalFree);
BOOL WINAPI DiskFreeSpaceFromClusters(LPCSTR directory, PULARGE_INTEGER freeToCaller,
                                      PULARGE_INTEGER total, PULARGE_INTEGER totalFree);

}  // namespace unpack7z
