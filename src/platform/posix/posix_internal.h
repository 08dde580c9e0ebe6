// Shared pieces of the POSIX stand-in: the state its test controls steer,
// errno translation and path conversion.
#pragma once

#include <windows.h>

#include <atomic>
#include <climits>
#include <cstdint>

namespace unpack7z::posix {

// The stand-in's answers that tests may change (posix_test_controls.h).
struct Controls {
  std::atomic<DWORD> VersionQueryError{NO_ERROR};
  std::atomic<DWORD> PlatformId{VER_PLATFORM_WIN32_NT};
  std::atomic<UINT> AnsiCodePage{CP_UTF8};
  std::atomic<UINT> OemCodePage{CP_UTF8};
  std::atomic<bool> LocaleQueryFails{false};
  std::atomic<bool> FileApisAnsi{true};
  std::atomic<bool> HasFreeSpace{false};
  std::atomic<uint64_t> FreeSpace{0};
  std::atomic<bool> HasClusters{false};
  std::atomic<DWORD> SectorsPerCluster{0};
  std::atomic<DWORD> BytesPerSector{0};
  std::atomic<DWORD> FreeClusters{0};
  std::atomic<DWORD> TotalClusters{0};
  std::atomic<bool> DiskFreeSpaceExHidden{false};
  std::atomic<DWORD> DiskFreeSpaceExError{NO_ERROR};
  std::atomic<unsigned> DiskFreeSpaceExCalls{0};
  std::atomic<unsigned> DiskFreeSpaceCalls{0};
};
Controls& TheControls();

// CP_ACP and CP_OEMCP resolved to the code page they stand for.
UINT ResolveCodePage(UINT codePage);
// The code page the 8-bit file functions read paths in.
UINT FileApiCodePage();

// The Win32 error closest to an errno value.
DWORD ErrorFromErrno(int error);
// ERROR_FILE_NOT_FOUND when the parent directory of `nativePath` exists,
// ERROR_PATH_NOT_FOUND otherwise, as Windows tells the two apart.
DWORD NotFoundError(const char* nativePath);

// A path ready for a system call: UTF-8 with '/' separators. Conversion
// failures set the last error and leave Ok false.
class CNativePath {
 public:
  explicit CNativePath(LPCSTR path);
  explicit CNativePath(LPCWSTR path);

  bool Ok = false;
  const char* Get() const { return Text; }

 private:
  bool FromUtf16(LPCWSTR path, int length);
  char Text[PATH_MAX];
};

}  // namespace unpack7z::posix
