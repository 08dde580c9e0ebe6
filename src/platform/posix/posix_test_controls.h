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
// Supported: CP_UTF8 (the default for both) and 1252.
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

// VirtualAlloc fails to reserve more than `bytes` of address space, as a
// 32-bit process may. Default SIZE_MAX.
void SetLargestReservation(size_t bytes);

// Calls made so far to GetDiskFreeSpaceExA and GetDiskFreeSpaceA.
unsigned DiskFreeSpaceExCalls();
unsigned DiskFreeSpaceCalls();

}  // namespace unpack7z::posix_test
