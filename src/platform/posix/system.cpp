// Volumes, modules and the system version of the stand-in.
#include <errno.h>
#include <sched.h>
#include <strings.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "posix_internal.h"

using namespace unpack7z::posix;

namespace {

// The one module the library looks into.
const char kKernel32 = 0;

// Returns FALSE so that a caller can set the last error and return in one statement.
BOOL FailWith(DWORD error) {
  SetLastError(error);
  return FALSE;
}

bool QueryVolume(LPCSTR directory, struct statvfs* info) {
  NativePath path(directory != nullptr ? directory : ".");
  if (!path.Ok) return false;
  if (statvfs(path.Get(), info) == 0) return true;
  SetLastError(errno == ENOENT ? NotFoundError(path.Get()) : ErrorFromErrno(errno));
  return false;
}

}  // namespace

BOOL GetDiskFreeSpaceExA(LPCSTR directory, PULARGE_INTEGER freeToCaller, PULARGE_INTEGER total,
                         PULARGE_INTEGER totalFree) {
  auto& controls = TheControls();
  ++controls.DiskFreeSpaceExCalls;
  // The forced error is tested before the path is looked at, so even a missing directory gives it,
  // and the call has been counted by then.
  if (DWORD error = controls.DiskFreeSpaceExError.load(); error != NO_ERROR) return FailWith(error);
  struct statvfs info;
  if (!QueryVolume(directory, &info)) return FALSE;
  // f_bavail is what an unprivileged caller may use, as Windows' quota-aware
  // free-to-caller figure.
  uint64_t available = uint64_t{info.f_bavail} * info.f_frsize;
  uint64_t size = uint64_t{info.f_blocks} * info.f_frsize;
  uint64_t free = uint64_t{info.f_bfree} * info.f_frsize;
  // The override applies only after statvfs has succeeded, so a path that does not exist still
  // fails with free space set.
  if (controls.HasFreeSpace.load()) available = size = free = controls.FreeSpace.load();
  if (freeToCaller != nullptr) freeToCaller->QuadPart = available;
  if (total != nullptr) total->QuadPart = size;
  if (totalFree != nullptr) totalFree->QuadPart = free;
  return TRUE;
}

BOOL GetDiskFreeSpaceA(LPCSTR root, LPDWORD sectorsPerCluster, LPDWORD bytesPerSector,
                       LPDWORD freeClusters, LPDWORD totalClusters) {
  auto& controls = TheControls();
  ++controls.DiskFreeSpaceCalls;
  struct statvfs info;
  if (!QueryVolume(root, &info)) return FALSE;
  DWORD sectors, sectorSize, freeCount, totalCount;
  if (controls.HasClusters.load()) {
    sectors = controls.SectorsPerCluster.load();
    sectorSize = controls.BytesPerSector.load();
    freeCount = controls.FreeClusters.load();
    totalCount = controls.TotalClusters.load();
  } else {
    const uint64_t blockSize = info.f_frsize;
    // Splits the block into 512-byte sectors where it divides evenly: 4096 gives 8 sectors of 512,
    // while 1000 gives 1 sector of 1000. Either way sectors times sector size is the block size,
    // which keeps the byte totals right.
    const bool whole = blockSize >= 512 && blockSize % 512 == 0;
    sectorSize = whole ? 512 : static_cast<DWORD>(blockSize);
    sectors = whole ? static_cast<DWORD>(blockSize / 512) : 1;
    // Block counts can exceed 32 bits. Clamping reports a huge volume as smaller than it is, where
    // a plain cast would wrap: 2^32 + 5 blocks would become 5.
    freeCount = static_cast<DWORD>(std::min<uint64_t>(info.f_bavail, UINT32_MAX));
    totalCount = static_cast<DWORD>(std::min<uint64_t>(info.f_blocks, UINT32_MAX));
  }
  if (sectorsPerCluster != nullptr) *sectorsPerCluster = sectors;
  if (bytesPerSector != nullptr) *bytesPerSector = sectorSize;
  if (freeClusters != nullptr) *freeClusters = freeCount;
  if (totalClusters != nullptr) *totalClusters = totalCount;
  return TRUE;
}

// The handle is just the address of kKernel32, which GetProcAddress compares against; nothing is
// loaded or reference-counted.
HMODULE GetModuleHandleA(LPCSTR moduleName) {
  if (moduleName != nullptr &&
      (strcasecmp(moduleName, "KERNEL32") == 0 || strcasecmp(moduleName, "KERNEL32.DLL") == 0))
    return const_cast<char*>(&kKernel32);
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

// Finds one function at most. FARPROC has a generic signature, so the caller must cast the result
// back to the real type of GetDiskFreeSpaceExA before calling it.
FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
  if (module != &kKernel32) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // Names below 0x10000 are ordinals; the stand-in exports none.
  if (reinterpret_cast<uintptr_t>(procName) >= 0x10000 &&
      std::strcmp(procName, "GetDiskFreeSpaceExA") == 0 &&
      !TheControls().DiskFreeSpaceExHidden.load())
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&GetDiskFreeSpaceExA));
  SetLastError(ERROR_PROC_NOT_FOUND);
  return nullptr;
}

BOOL GetVersionExA(LPOSVERSIONINFOA info) {
  if (info == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
  // The caller must set dwOSVersionInfoSize before the call. A larger size passes too, but only
  // the fields of OSVERSIONINFOA are written.
  if (info->dwOSVersionInfoSize < sizeof(OSVERSIONINFOA))
    return FailWith(ERROR_INSUFFICIENT_BUFFER);
  if (DWORD error = TheControls().VersionQueryError.load(); error != NO_ERROR)
    return FailWith(error);
  info->dwMajorVersion = 10;
  info->dwMinorVersion = 0;
  info->dwBuildNumber = 19045;
  info->dwPlatformId = TheControls().PlatformId.load();
  info->szCSDVersion[0] = '\0';
  return TRUE;
}

HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }

// Accepts only the pseudo-handle from GetCurrentProcess, and both outputs are required. They are
// written only on success.
BOOL GetProcessAffinityMask(HANDLE process, PDWORD_PTR processMask, PDWORD_PTR systemMask) {
  if (process != GetCurrentProcess() || processMask == nullptr || systemMask == nullptr)
    return FailWith(ERROR_INVALID_PARAMETER);
  constexpr int kBits = 8 * sizeof(DWORD_PTR);
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return FailWith(ErrorFromErrno(errno));
  DWORD_PTR mask = 0;
  // CPUs numbered kBits or higher have no bit in the mask and are left out.
  for (int cpu = 0; cpu < kBits; ++cpu)
    if (CPU_ISSET(cpu, &set)) mask |= DWORD_PTR{1} << cpu;
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  // Clamped to 1..kBits; a failed sysconf (-1) counts as one CPU. With 4 online the system mask
  // below is (1 << 4) - 1 = 0xF. A count of kBits takes the all-ones branch, because shifting by
  // the full width is undefined.
  const int count = online <= 0 ? 1 : online >= kBits ? kBits : static_cast<int>(online);
  *processMask = mask;
  *systemMask = count == kBits ? ~DWORD_PTR{0} : (DWORD_PTR{1} << count) - 1;
  return TRUE;
}
