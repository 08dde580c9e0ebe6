// The test controls of the stand-in, compiled only into its test build
// (UNPACK7Z_STAND_IN_CONTROLS), never into libunpack7z.so.
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <utility>

#include "posix_internal.h"
#include "posix_test_controls.h"

#ifndef UNPACK7Z_STAND_IN_CONTROLS
#error "test_controls.cpp belongs to the stand-in's test build only"
#endif

using namespace unpack7z::posix;

// ---- HIDDEN and SYSTEM bits, and failing closes ----

namespace {

// The only attribute bits the map stores; SetBitsOf masks off the rest.
constexpr DWORD kHiddenSystem = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

// Bits by file identity, so every spelling of a path finds them.
struct HiddenSystemFiles {
  // Guards Bits; hold it for every lookup, change or clear.
  std::mutex Lock;
  // Keyed by device and inode. A file with neither bit has no entry.
  std::map<std::pair<dev_t, ino_t>, DWORD> Bits;
};

// A function-local static, so it is built on first use and concurrent first calls are harmless.
HiddenSystemFiles& TheHiddenSystemFiles() {
  static HiddenSystemFiles files;
  return files;
}

DWORD BitsOf(const struct stat& info) {
  HiddenSystemFiles& files = TheHiddenSystemFiles();
  std::lock_guard<std::mutex> hold(files.Lock);
  const auto found = files.Bits.find({info.st_dev, info.st_ino});
  return found == files.Bits.end() ? 0 : found->second;
}

void SetBitsOf(const struct stat& info, DWORD attributes) {
  HiddenSystemFiles& files = TheHiddenSystemFiles();
  std::lock_guard<std::mutex> hold(files.Lock);
  // Clearing both bits removes the entry instead of storing 0. For example, READONLY | HIDDEN
  // (0x3) is stored as 0x2, while READONLY alone (0x1) erases the entry.
  if ((attributes & kHiddenSystem) == 0)
    files.Bits.erase({info.st_dev, info.st_ino});
  else
    files.Bits[{info.st_dev, info.st_ino}] = attributes & kHiddenSystem;
}

// Holds the pending error of FailNextClose until TakeCloseError collects it.
std::atomic<DWORD> closeError{NO_ERROR};

}  // namespace

Controls& unpack7z::posix::TheControls() {
  static Controls controls;
  return controls;
}

namespace unpack7z::posix_test {

// The four cluster figures are not reset: GetDiskFreeSpaceA reads them only while HasClusters is
// true, and SetClusters rewrites all four before setting it. A new control needs its default
// restored here as well as in Controls.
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
  {
    HiddenSystemFiles& files = TheHiddenSystemFiles();
    std::lock_guard<std::mutex> hold(files.Lock);
    files.Bits.clear();
  }
  closeError = NO_ERROR;
}

void SetVersionQueryError(DWORD error) { TheControls().VersionQueryError = error; }
void SetPlatformId(DWORD platformId) { TheControls().PlatformId = platformId; }
void SetAnsiCodePage(UINT codePage) { TheControls().AnsiCodePage = codePage; }
void SetOemCodePage(UINT codePage) { TheControls().OemCodePage = codePage; }
void SetLocaleQueryFails(bool fails) { TheControls().LocaleQueryFails = fails; }
void SetFileApisAnsi(bool ansi) { TheControls().FileApisAnsi = ansi; }

void SetFreeSpace(uint64_t bytes) {
  // The value goes in before the flag, so a thread that sees HasFreeSpace set by this call does
  // not read the older figure.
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
  // Set last, for the same reason as in SetFreeSpace: the four figures must be in place once the
  // flag is seen.
  c.HasClusters = true;
}

void HideDiskFreeSpaceEx(bool hidden) { TheControls().DiskFreeSpaceExHidden = hidden; }
void SetDiskFreeSpaceExError(DWORD error) { TheControls().DiskFreeSpaceExError = error; }
unsigned DiskFreeSpaceExCalls() { return TheControls().DiskFreeSpaceExCalls.load(); }
unsigned DiskFreeSpaceCalls() { return TheControls().DiskFreeSpaceCalls.load(); }

void SetLargestReservation(size_t bytes) { TheControls().LargestReservation = bytes; }

}  // namespace unpack7z::posix_test

namespace unpack7z::posix {

// A descriptor that fstat rejects counts as having no bits; the failure is not reported.
DWORD HiddenSystemBits(int fd) {
  struct stat info;
  return fstat(fd, &info) == 0 ? BitsOf(info) : 0;
}

// stat follows symbolic links, so a link reports the bits of its target.
DWORD HiddenSystemBitsOfPath(const char* nativePath) {
  struct stat info;
  return stat(nativePath, &info) == 0 ? BitsOf(info) : 0;
}

// Replaces both bits, so passing 0 clears them. Does nothing if fstat fails.
void SetHiddenSystemBitsOf(int fd, DWORD attributes) {
  struct stat info;
  if (fstat(fd, &info) == 0) SetBitsOf(info, attributes);
}

// Reading and clearing are one atomic step, so two closes at the same time cannot both take the
// error.
DWORD TakeCloseError() { return closeError.exchange(NO_ERROR); }

}  // namespace unpack7z::posix

namespace unpack7z::posix_test {

// The file must exist already: if stat fails, nothing is recorded and the test is not told.
void SetHiddenSystemBits(const char* path, DWORD attributes) {
  struct stat info;
  if (stat(path, &info) == 0) SetBitsOf(info, attributes);
}

// Holds one error, not a queue: a second call before a close replaces the first, and NO_ERROR
// cancels it.
void FailNextClose(DWORD error) { closeError = error; }

}  // namespace unpack7z::posix_test
