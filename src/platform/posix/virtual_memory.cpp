// Reserved and committed memory of the stand-in: mmap without access
// reserves, mprotect commits, munmap releases.
#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

#include "posix_internal.h"

using namespace unpack7z::posix;

namespace {

size_t PageSize() {
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

LPVOID FailAlloc(DWORD error) {
  SetLastError(error);
  return nullptr;
}

// A reservation is mapped one page larger than asked, and that first page,
// before the address handed out, holds the size munmap needs at release
// (Win32 releases by base address alone).
LPVOID Reserve(SIZE_T size) {
  const size_t page = PageSize();
  if (size == 0 || size > SIZE_MAX - 2 * page) return FailAlloc(ERROR_INVALID_PARAMETER);
  if (size > TheControls().LargestReservation.load()) return FailAlloc(ERROR_NOT_ENOUGH_MEMORY);
  const size_t mapped = page + (size + page - 1) / page * page;
  void* base = mmap(nullptr, mapped, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) return FailAlloc(ErrorFromErrno(errno));
  if (mprotect(base, page, PROT_READ | PROT_WRITE) != 0) {
    const int error = errno;
    munmap(base, mapped);
    return FailAlloc(ErrorFromErrno(error));
  }
  *static_cast<size_t*>(base) = mapped;
  return static_cast<char*>(base) + page;
}

// Like Windows, commits every page the range touches.
LPVOID Commit(LPVOID address, SIZE_T size) {
  if (address == nullptr || size == 0) return FailAlloc(ERROR_INVALID_PARAMETER);
  const size_t page = PageSize();
  const uintptr_t begin = reinterpret_cast<uintptr_t>(address) / page * page;
  const uintptr_t end = (reinterpret_cast<uintptr_t>(address) + size + page - 1) / page * page;
  if (mprotect(reinterpret_cast<void*>(begin), end - begin, PROT_READ | PROT_WRITE) != 0)
    return FailAlloc(errno == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : ErrorFromErrno(errno));
  return address;
}

}  // namespace

LPVOID VirtualAlloc(LPVOID address, SIZE_T size, DWORD allocationType, DWORD protect) {
  if (allocationType == MEM_RESERVE && protect == PAGE_NOACCESS && address == nullptr)
    return Reserve(size);
  if (allocationType == MEM_COMMIT && protect == PAGE_READWRITE) return Commit(address, size);
  return FailAlloc(ERROR_INVALID_PARAMETER);
}

BOOL VirtualFree(LPVOID address, SIZE_T size, DWORD freeType) {
  if (address == nullptr || size != 0 || freeType != MEM_RELEASE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  void* base = static_cast<char*>(address) - PageSize();
  if (munmap(base, *static_cast<size_t*>(base)) != 0) {
    SetLastError(ErrorFromErrno(errno));
    return FALSE;
  }
  return TRUE;
}
