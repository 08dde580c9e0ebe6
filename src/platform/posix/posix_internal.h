// Shared pieces of the POSIX stand-in: the answers its test controls steer,
// errno translation and path conversion.
#pragma once

#include <windows.h>

#include <atomic>
#include <climits>
#include <cstdint>

namespace unpack7z::posix {

// The stand-in's answers that tests may change (posix_test_controls.h).
// libunpack7z.so is built without UNPACK7Z_STAND_IN_CONTROLS: each answer
// is then a constant the compiler folds away, and the controls and their
// setters (test_controls.cpp) are not in it. The tests link a second build
// of the stand-in, with the define, in which each answer is an atomic.
#ifdef UNPACK7Z_STAND_IN_CONTROLS
template <typename T>
using Answer = std::atomic<T>;
#else
template <typename T>
struct Answer {
  T Value;
  constexpr T load() const { return Value; }
  void operator++() const {}  // call counters count nothing
};
#endif

struct Controls {
  Answer<DWORD> VersionQueryError{NO_ERROR};
  Answer<DWORD> PlatformId{VER_PLATFORM_WIN32_NT};
  Answer<UINT> AnsiCodePage{CP_UTF8};
  Answer<UINT> OemCodePage{CP_UTF8};
  Answer<bool> LocaleQueryFails{false};
  Answer<bool> FileApisAnsi{true};
  Answer<bool> HasFreeSpace{false};
  Answer<uint64_t> FreeSpace{0};
  Answer<bool> HasClusters{false};
  Answer<DWORD> SectorsPerCluster{0};
  Answer<DWORD> BytesPerSector{0};
  Answer<DWORD> FreeClusters{0};
  Answer<DWORD> TotalClusters{0};
  Answer<bool> DiskFreeSpaceExHidden{false};
  Answer<DWORD> DiskFreeSpaceExError{NO_ERROR};
  Answer<unsigned> DiskFreeSpaceExCalls{0};
  Answer<unsigned> DiskFreeSpaceCalls{0};
  Answer<size_t> LargestReservation{SIZE_MAX};
};

#ifdef UNPACK7Z_STAND_IN_CONTROLS
Controls& TheControls();
#else
inline const Controls& TheControls() {
  static constexpr Controls kDefaults{};
  return kDefaults;
}
#endif

// The modelled HIDDEN and SYSTEM bits of an open file or of a path, and
// setting them on an open file (posix_test_controls.h). Without the test
// controls no file has any.
#ifdef UNPACK7Z_STAND_IN_CONTROLS
DWORD HiddenSystemBits(int fd);
DWORD HiddenSystemBitsOfPath(const char* nativePath);
void SetHiddenSystemBitsOf(int fd, DWORD attributes);
// The error the next close is to fail with, once; NO_ERROR normally.
DWORD TakeCloseError();
#else
inline DWORD HiddenSystemBits(int) { return 0; }
inline DWORD HiddenSystemBitsOfPath(const char*) { return 0; }
inline void SetHiddenSystemBitsOf(int, DWORD) {}
inline DWORD TakeCloseError() { return NO_ERROR; }
#endif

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
class NativePath {
 public:
  explicit NativePath(LPCSTR path);
  explicit NativePath(LPCWSTR path);

  bool Ok = false;
  const char* Get() const { return Text; }

 private:
  bool FromUtf16(LPCWSTR path, int length);
  char Text[PATH_MAX];
};

}  // namespace unpack7z::posix
