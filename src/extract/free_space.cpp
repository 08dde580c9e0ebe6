#include "extract/free_space.h"

#include <atomic>
#include <cstddef>
#include <cstring>

namespace unpack7z {
namespace {

// Resolved on first use. Every thread that resolves it stores the same
// target, so concurrent first uses are harmless.
std::atomic<DiskFreeSpaceQuery> QueryDiskFreeSpace{&ResolveDiskFreeSpaceQuery};

constexpr size_t kWorkingSize = MAX_PATH;

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Where the walk up the path must stop. A UNC path keeps its server: its
// root separator is the first one after the leading pair. A drive path has
// it after the colon, and a path that starts with a separator (a POSIX path,
// or a path from the root of the current drive) at index 0. A relative path
// has none (-1): it is queried once, as it is.
ptrdiff_t FindRootSeparator(const char* path, size_t length, bool unc) {
  if (unc) {
    for (size_t i = 2; i < length; ++i)
      if (IsSeparator(path[i])) return static_cast<ptrdiff_t>(i);
    return -1;
  }
  if (length >= 1 && IsSeparator(path[0])) return 0;
  if (length >= 3 && path[1] == ':' && IsSeparator(path[2])) return 2;
  return -1;
}

bool QueryFreeBytes(const char* path, uint64_t* freeBytes) {
  ULARGE_INTEGER available;
  available.QuadPart = 0;
  if (!GetDiskFreeSpaceQuery()(path, &available, nullptr, nullptr)) return false;
  *freeBytes = available.QuadPart;
  return true;
}

}  // namespace

bool HasEnoughFreeSpace(const char* directory, uint64_t size) {
  if (directory == nullptr) return false;
  // Room for the directory, the backslash a UNC path may gain and the
  // terminator; a longer directory cannot hold any extracted file anyway.
  const size_t length = strnlen(directory, kWorkingSize);
  if (length + 2 > kWorkingSize) return false;
  char path[kWorkingSize];
  std::memcpy(path, directory, length + 1);

  const bool unc = length >= 2 && path[0] == '\\' && path[1] == '\\';
  const ptrdiff_t root = FindRootSeparator(path, length, unc);
  ptrdiff_t end = static_cast<ptrdiff_t>(length) - 1;  // last character; -1 when empty
  if (unc) {
    if (!IsSeparator(path[end])) {
      path[++end] = '\\';
      path[end + 1] = '\0';
    }
  } else if (end > 0 && IsSeparator(path[end])) {
    path[end--] = '\0';  // C:\dir\ becomes C:\dir and C:\ becomes C:, but / stays /
  }

  uint64_t freeBytes = 0;
  while (!QueryFreeBytes(path, &freeBytes)) {
    if (root < 0) return false;
    if (end >= 0 && IsSeparator(path[end])) --end;
    while (end > 0 && !IsSeparator(path[end])) --end;
    if (end < root) return false;
    if (unc || end == root) {
      path[end + 1] = '\0';  // a UNC path keeps its trailing backslash, C:\ its root
    } else {
      path[end--] = '\0';
    }
  }
  return size < freeBytes;
}

DiskFreeSpaceQuery GetDiskFreeSpaceQuery() { return QueryDiskFreeSpace.load(); }

void SetDiskFreeSpaceQuery(DiskFreeSpaceQuery query) {
  QueryDiskFreeSpace.store(query != nullptr ? query : &ResolveDiskFreeSpaceQuery);
}

BOOL WINAPI ResolveDiskFreeSpaceQuery(LPCSTR directory, PULARGE_INTEGER freeToCaller,
                                      PULARGE_INTEGER total, PULARGE_INTEGER totalFree) {
  // Systems before GetDiskFreeSpaceExA only count clusters; some export it
  // but answer ERROR_CALL_NOT_IMPLEMENTED.
  const HMODULE kernel = GetModuleHandleA("KERNEL32");
  const FARPROC found = kernel != nullptr ? GetProcAddress(kernel, "GetDiskFreeSpaceExA") : nullptr;
  if (found != nullptr) {
    const auto extended =
        reinterpret_cast<DiskFreeSpaceQuery>(reinterpret_cast<void (*)()>(found));
    const BOOL result = extended(directory, freeToCaller, total, totalFree);
    if (result || GetLastError() != ERROR_CALL_NOT_IMPLEMENTED) {
      QueryDiskFreeSpace.store(extended);
      return result;
    }
  }
  QueryDiskFreeSpace.store(&DiskFreeSpaceFromClusters);
  return DiskFreeSpaceFromClusters(directory, freeToCaller, total, totalFree);
}

BOOL WINAPI DiskFreeSpaceFromClusters(LPCSTR directory, PULARGE_INTEGER freeToCaller,
                                      PULARGE_INTEGER total, PULARGE_INTEGER totalFree) {
  DWORD sectorsPerCluster, bytesPerSector, freeClusters, totalClusters;
  const BOOL result = GetDiskFreeSpaceA(directory, &sectorsPerCluster, &bytesPerSector,
                                        &freeClusters, &totalClusters);
  if (!result) return result;
  const uint32_t clusterSize = sectorsPerCluster * bytesPerSector;
  const uint64_t freeBytes = uint64_t{freeClusters} * clusterSize;
  const uint64_t totalBytes = uint64_t{totalClusters} * clusterSize;
  if (freeToCaller != nullptr) freeToCaller->QuadPart = freeBytes;
  if (totalFree != nullptr) totalFree->QuadPart = freeBytes;
  if (total != nullptr) total->QuadPart = totalBytes;
  return result;
}

}  // namespace unpack7z
