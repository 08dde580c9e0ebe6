// The free-space guard: does the destination's volume have room for a file?
#pragma once

#include <windows.h>

#include <cstdint>

namespace unpack7z {

using DiskFreeSpaceQuery = BOOL(WINAPI*)(LPCSTR directory, PULARGE_INTEGER freeToCaller,
                                         PULARGE_INTEGER total, PULARGE_INTEGER totalFree);

// True when the volume holding `directory` (may be null: false) has more
// bytes free for the caller than `size`. A directory that does not exist yet
// is answered from its nearest existing ancestor: the walk climbs at '\' and
// '/' and stops at the root separator (after the UNC server name, after the
// drive's colon, or a leading separator as in a POSIX path). A relative path
// is queried once, as it is. A directory longer than MAX_PATH - 2 characters
// gets false. Every failure answers false.
bool HasEnoughFreeSpace(const char* directory, uint64_t size);

// The process-wide query, resolved on first use; safe from any thread.
DiskFreeSpaceQuery GetDiskFreeSpaceQuery();
// Test hook: installs a query (null restores the unresolved state).
void SetDiskFreeSpaceQuery(DiskFreeSpaceQuery query);

BOOL WINAPI ResolveDiskFreeSpaceQuery(LPCSTR directory, PULARGE_INTEGER freeToCaller,
                                      PULARGE_INTEGER total, PULARGE_INTEGER totalFree);
BOOL WINAPI DiskFreeSpaceFromClusters(LPCSTR directory, PULARGE_INTEGER freeToCaller,
                                      PULARGE_INTEGER total, PULARGE_INTEGER totalFree);

}  // namespace unpack7z
