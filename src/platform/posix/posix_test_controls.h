// Test-only controls of the POSIX stand-in for Win32.
//
// Tests use these to put the stand-in in the states a real Windows system
// may be in (an old platform, another code page, a full disk, a kernel
// without GetDiskFreeSpaceExA). The library never calls them, and only the
// stand-in's test build (test_controls.cpp) has them: libunpack7z.so holds
// the defaults as constants. Every control is process-wide; Reset restores
// the defaults the stand-in starts with.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace unpack7z::posix_test {

// Restores every default below and clears the call counters.
void Reset();

// GetVersionExA fails with `error` (NO_ERROR: it answers). Default NO_ERROR.
void SetVersionQueryError(DWORD error);
// The dwPlatformId GetVersionExA reports. Default VER_PLATFORM_WIN32_NT.
void SetPlatformId(DWORD platformId);

// What CP_ACP means and what GetLocaleInfoA answers for
// LOCALE_IDEFAULTANSICODEPAGE; likewise CP_OEMCP and LOCALE_IDEFAULTCODEPAGE.
// Supported: CP_UTF8 (the default for both), 1252, and 932 (Shift JIS) for
// ASCII, the half-width katakana and the few double-byte characters in
// kCp932Pairs (code_pages.cpp), several of whose trail bytes are 0x5C.
void SetAnsiCodePage(UINT codePage);
void SetOemCodePage(UINT codePage);
// GetLocaleInfoA fails for every query.
void SetLocaleQueryFails(bool fails);
// What AreFileApisANSI answers. Default TRUE. 8-bit paths are read in the
// ANSI code page when TRUE and in the OEM code page otherwise.
void SetFileApisAnsi(bool ansi);

// Free bytes that GetDiskFreeSpaceExA reports (free to caller, total and
// total free alike) for any path that exists, in place of statvfs's figures.
void SetFreeSpace(uint64_t bytes);
// What GetDiskFreeSpaceA reports for any path that exists.
void SetClusters(DWORD sectorsPerCluster, DWORD bytesPerSector, DWORD freeClusters,
                 DWORD totalClusters);
// GetProcAddress does not find GetDiskFreeSpaceExA.
void HideDiskFreeSpaceEx(bool hidden);
// GetDiskFreeSpaceExA fails with `error` for every path (NO_ERROR: it works).
void SetDiskFreeSpaceExError(DWORD error);

// Gives an existing file the HIDDEN and SYSTEM bits of `attributes` (the
// others are ignored); GetFileAttributes reports them. As on Windows,
// CreateFile with CREATE_ALWAYS over such a file fails with
// ERROR_ACCESS_DENIED unless its flags ask for the same bits, and a file
// it replaces takes the bits its flags ask for. `path` is a POSIX path.
void SetHiddenSystemBits(const char* path, DWORD attributes);

// The next CloseHandle of a file fails with `error` and leaves the handle
// open, as a late write error reported at close does; a later CloseHandle
// closes it.
void FailNextClose(DWORD error);

// VirtualAlloc fails to reserve more than `bytes` of address space, as a
// 32-bit process may. Default SIZE_MAX.
void SetLargestReservation(size_t bytes);

// Calls made so far to GetDiskFreeSpaceExA and GetDiskFreeSpaceA.
unsigned DiskFreeSpaceExCalls();
unsigned DiskFreeSpaceCalls();

}  // namespace unpack7z::posix_test
