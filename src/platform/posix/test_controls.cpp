// The test controls of the stand-in, compiled only into its test build
// (UNPACK7Z_STAND_IN_CONTROLS), never into libunpack7z.so.
#include "posix_internal.h"
#include "posix_test_controls.h"

#ifndef UNPACK7Z_STAND_IN_CONTROLS
#error "test_controls.cpp belongs to the stand-in's test build only"
#endif

using namespace unpack7z::posix;

Controls& unpack7z::posix::TheControls() {
  static Controls controls;
  return controls;
}

namespace unpack7z::posix_test {

void Reset() {
  Controls& c = TheControls();
  c.VersionQueryError = NO_ERROR;
  c.PlatformId = VER_PLATFORM_WIN32_NT;
  c.AnsiCodePage = CP_UTF8;
  c.OemCodePage = CP_UTF8;
  c.LocaleQueryFails = false;
  c.FileApisAnsi = true;
  c.HasFreeSpace = false;
  c.FreeSpace = 0;
  c.HasClusters = false;
  c.DiskFreeSpaceExHidden = false;
  c.DiskFreeSpaceExError = NO_ERROR;
  c.DiskFreeSpaceExCalls = 0;
  c.DiskFreeSpaceCalls = 0;
  c.LargestReservation = SIZE_MAX;
}

void SetVersionQueryError(DWORD error) { TheControls().VersionQueryError = error; }
void SetPlatformId(DWORD platformId) { TheControls().PlatformId = platformId; }
void SetAnsiCodePage(UINT codePage) { TheControls().AnsiCodePage = codePage; }
void SetOemCodePage(UINT codePage) { TheControls().OemCodePage = codePage; }
void SetLocaleQueryFails(bool fails) { TheControls().LocaleQueryFails = fails; }
void SetFileApisAnsi(bool ansi) { TheControls().FileApisAnsi = ansi; }

void SetFreeSpace(uint64_t bytes) {
  TheControls().FreeSpace = bytes;
  TheControls().HasFreeSpace = true;
}

void SetClusters(DWORD sectorsPerCluster, DWORD bytesPerSector, DWORD freeClusters,
                 DWORD totalClusters) {
  Controls& c = TheControls();
  c.SectorsPerCluster = sectorsPerCluster;
  c.BytesPerSector = bytesPerSector;
  c.FreeClusters = freeClusters;
  c.TotalClusters = totalClusters;
  c.HasClusters = true;
}

void HideDiskFreeSpaceEx(bool hidden) { TheControls().DiskFreeSpaceExHidden = hidden; }
void SetDiskFreeSpaceExError(DWORD error) { TheControls().DiskFreeSpaceExError = error; }
unsigned DiskFreeSpaceExCalls() { return TheControls().DiskFreeSpaceExCalls.load(); }
unsigned DiskFreeSpaceCalls() { return TheControls().DiskFreeSpaceCalls.load(); }

void SetLargestReservation(size_t bytes) { TheControls().LargestReservation = bytes; }

}  // namespace unpack7z::posix_test
