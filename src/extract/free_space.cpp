#include "extract/free_space.h"

#include <atomic>
#include <cstddef>
#include <cstring>

#include "fs/destination_path.h"
#include "fs/narrow_characters.h"

namespace unpack7z {
namespace {

// Resolved on first use. Every thread that resolves it stores the same
// target, so concurrent first uses are harmless.
std::atomic<DiskFreeSpaceQuery> QueryDiskFreeSpace{&ResolveDiskFreeSpaceQuery};

constexpr size_t kWorkingSize = MAX_PATH;

struct PathRoot {
  bool Unc = false;
  // Where the walk up the path stops; -1 for a relative path.
  ptrdiff_t Separator = -1;
};

PathRoot FindRoot(const char* path, size_t length, PathStyle style) {
  PathRoot root;
  const bool leading = length >= 1 && IsSeparator(path[0]);
  if (style == PathStyle::Posix) {
    if (leading) root.Separator = 0;
    return root;
  }
  // A UNC path keeps its server: its root is the first separator after the
  // leading pair (always there once the trailing backslash is added).
  if (leading && length >= 2 && IsSeparator(path[1])) {
    root.Unc = true;
    size_t i = 2;
    while (i < length && !IsSeparator(path[i])) ++i;
    root.Separator = static_cast<ptrdiff_t>(i);  // at `length`: the backslash to be added
    return root;
  }
  if (leading) {
    root.Separator = 0;  // the current drive's root, as in \a\b
  } else if (length >= 3 && path[1] == ':' && IsSeparator(path[2])) {
    root.Separator = 2;
  }
  return root;
}

// The directory a relative path starts from: the current directory of the
// drive it names, or the current directory.
const char* CurrentDirectoryOf(const char* path, PathStyle style, char (&drive)[3]) {
  if (style == PathStyle::Windows && path[0] != '\0' && path[1] == ':') {
    drive[0] = path[0];
    drive[1] = ':';
    drive[2] = '\0';
    return drive;
  }
  return ".";
}

bool QueryFreeBytes(const char* path, uint64_t* freeBytes) {
  ULARGE_INTEGER available;
  available.QuadPart = 0;
  if (!GetDiskFreeSpaceQuery()(path, &available, nullptr, nullptr)) return false;
  *freeBytes = available.QuadPart;
  return true;
}

}  // namespace

bool HasEnoughFreeSpace(const char* directory, uint64_t size, PathStyle style) {
  if (directory == nullptr) return false;
  // Room for the directory, the backslash a UNC path may gain and the
  // terminator; a longer directory cannot hold any extracted file anyway.
  const size_t length = strnlen(directory, kWorkingSize);
  if (length + 2 > kWorkingSize) return false;
  char path[kWorkingSize];
  std::memcpy(path, directory, length + 1);
  // The path's shape for the separator tests below: the path with every
  // trail byte of a double-byte character blanked, since one may be 0x5C.
  char shape[kWorkingSize];
  const UINT codePage = NarrowPathCodePage();
  for (size_t i = 0; i <= length;) {
    const size_t units = NarrowCharLength(codePage, path + i);
    shape[i] = path[i];
    if (units == 2) shape[i + 1] = 'x';
    i += units;
  }

  const PathRoot root = FindRoot(shape, length, style);
  ptrdiff_t end = static_cast<ptrdiff_t>(length) - 1;  // last character; -1 when empty
  if (root.Unc) {
    if (!IsSeparator(shape[end])) {
      path[++end] = '\\';
      path[end + 1] = '\0';
      shape[end] = '\\';
    }
  } else if (end > 0 && IsSeparator(shape[end])) {
    path[end--] = '\0';  // C:\dir\ becomes C:\dir and C:\ becomes C:, but / stays /
  }

  uint64_t freeBytes = 0;
  while (!QueryFreeBytes(path, &freeBytes)) {
    if (end >= 0 && IsSeparator(shape[end])) --end;
    while (end > 0 && !IsSeparator(shape[end])) --end;
    if (root.Separator < 0) {
      // A relative path climbs while it has separators, then asks for the
      // directory it starts from.
      if (end > 0) {
        path[end--] = '\0';
        continue;
      }
      char drive[3];
      const char* start = CurrentDirectoryOf(path, style, drive);
      if (length == 0 || std::strcmp(path, start) == 0) return false;
      if (!QueryFreeBytes(start, &freeBytes)) return false;
      break;
    }
    if (end < root.Separator) return false;
    if (root.Unc || end == root.Separator) {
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
