// Files and directories of the stand-in.
//
// Share modes, security attributes, flags and templates are ignored: POSIX
// has no mandatory sharing, and the library asks only for plain files. Of
// the attribute flags only HIDDEN and SYSTEM count, where the test controls
// model them.
// Windows refuses to open a read-only file for writing even for an
// administrator, while POSIX lets root write anything; the stand-in follows
// Windows and treats a file with no write permission bit as read-only.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "posix_internal.h"

using namespace unpack7z::posix;

namespace {

// 100-ns ticks from 1601-01-01 to 1970-01-01.
constexpr uint64_t kUnixEpochTicks = 116444736000000000ull;
constexpr uint64_t kTicksPerSecond = 10000000ull;
// Largest transfer handed to one read(2) or write(2).
constexpr size_t kMaxTransfer = size_t{1} << 30;

int FdOf(HANDLE handle) {
  auto value = reinterpret_cast<intptr_t>(handle);
  return value >= 0 && value <= INT32_MAX ? static_cast<int>(value) : -1;
}

HANDLE HandleOf(int fd) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd)); }

BOOL FailWith(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// A descriptor opened without the access a transfer needs reports EBADF;
// Windows calls that ERROR_ACCESS_DENIED.
DWORD TransferError(int fd, int error, DWORD ioError) {
  if (error == EBADF && fcntl(fd, F_GETFL) != -1) return ERROR_ACCESS_DENIED;
  return error == EIO ? ioError : ErrorFromErrno(error);
}

HANDLE OpenFailed(DWORD error) {
  SetLastError(error);
  return INVALID_HANDLE_VALUE;
}

HANDLE CreateFileNative(const NativePath& path, DWORD access, DWORD disposition, DWORD flags) {
  if (!path.Ok) return INVALID_HANDLE_VALUE;
  const bool write = (access & GENERIC_WRITE) != 0;
  const bool read = (access & GENERIC_READ) != 0;
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING ||
      (disposition == TRUNCATE_EXISTING && !write))
    return OpenFailed(ERROR_INVALID_PARAMETER);
  const int openFlags = (write ? (read ? O_RDWR : O_WRONLY) : O_RDONLY) | O_CLOEXEC;
  const bool mayCreate =
      disposition == CREATE_NEW || disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS;
  const bool truncate = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
  const char* name = path.Get();

  // Creating exclusively first tells a new file from an existing one without
  // a race, which ERROR_ALREADY_EXISTS needs. A file that vanishes between
  // the two opens sends the loop round again.
  DWORD error = ERROR_FILE_NOT_FOUND;
  for (int attempt = 0; attempt < 16; ++attempt) {
    if (mayCreate) {
      int fd = open(name, openFlags | O_CREAT | O_EXCL, 0666);
      if (fd >= 0) {
        SetHiddenSystemBitsOf(fd, flags);
        SetLastError(NO_ERROR);
        return HandleOf(fd);
      }
      if (errno == EINTR) continue;
      if (errno == ENOENT || errno == ENOTDIR) return OpenFailed(ERROR_PATH_NOT_FOUND);
      if (errno != EEXIST) return OpenFailed(ErrorFromErrno(errno));
      if (disposition == CREATE_NEW) return OpenFailed(ERROR_FILE_EXISTS);
    }
    int fd = open(name, openFlags);
    if (fd < 0) {
      if (errno == EINTR) continue;
      error = errno == ENOENT ? NotFoundError(name) : ErrorFromErrno(errno);
      if (errno == ENOENT && mayCreate) continue;
      return OpenFailed(error);
    }
    struct stat info;
    if (fstat(fd, &info) != 0) {
      error = ErrorFromErrno(errno);
      close(fd);
      return OpenFailed(error);
    }
    // Windows opens no directory without backup semantics, and no
    // read-only file for writing.
    if (S_ISDIR(info.st_mode) || (write && S_ISREG(info.st_mode) && (info.st_mode & 0222) == 0)) {
      close(fd);
      return OpenFailed(ERROR_ACCESS_DENIED);
    }
    // Nor does it replace a hidden or system file unless asked for the same
    // bits; the file it replaces takes the bits asked for.
    constexpr DWORD kHiddenSystem = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    if (disposition == CREATE_ALWAYS) {
      const DWORD existing = HiddenSystemBits(fd);
      if ((existing & ~flags & kHiddenSystem) != 0) {
        close(fd);
        return OpenFailed(ERROR_ACCESS_DENIED);
      }
      if (existing != 0 || (flags & kHiddenSystem) != 0) SetHiddenSystemBitsOf(fd, flags);
    }
    if (truncate && S_ISREG(info.st_mode)) {
      int result;
      do result = ftruncate(fd, 0);
      while (result != 0 && errno == EINTR);
      if (result != 0) {
        error = ErrorFromErrno(errno);
        close(fd);
        return OpenFailed(error);
      }
    }
    SetLastError(mayCreate ? ERROR_ALREADY_EXISTS : NO_ERROR);
    return HandleOf(fd);
  }
  return OpenFailed(error);
}

// 0 and all ones leave a time unchanged, as SetFileTime on NT reads them.
timespec ToTimespec(const FILETIME* time) {
  timespec result{0, UTIME_OMIT};
  if (time == nullptr) return result;
  uint64_t ticks = (uint64_t{time->dwHighDateTime} << 32) | time->dwLowDateTime;
  if (ticks == 0 || ticks == UINT64_MAX) return result;
  if (ticks >= kUnixEpochTicks) {
    uint64_t since = ticks - kUnixEpochTicks;
    result.tv_sec = static_cast<time_t>(since / kTicksPerSecond);
    result.tv_nsec = static_cast<long>(since % kTicksPerSecond * 100);
  } else {
    uint64_t before = kUnixEpochTicks - ticks;
    uint64_t seconds = (before + kTicksPerSecond - 1) / kTicksPerSecond;
    result.tv_sec = -static_cast<time_t>(seconds);
    result.tv_nsec = static_cast<long>((seconds * kTicksPerSecond - before) * 100);
  }
  return result;
}

FILETIME ToFiletime(const timespec& time) {
  int64_t ticks = static_cast<int64_t>(kUnixEpochTicks) +
                  static_cast<int64_t>(time.tv_sec) * static_cast<int64_t>(kTicksPerSecond) +
                  time.tv_nsec / 100;
  uint64_t value = ticks < 0 ? 0 : static_cast<uint64_t>(ticks);
  return FILETIME{static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
}

BOOL CreateDirectoryNative(const NativePath& path) {
  if (!path.Ok) return FALSE;
  if (mkdir(path.Get(), 0777) == 0) return TRUE;
  if (errno == ENOENT || errno == ENOTDIR) return FailWith(ERROR_PATH_NOT_FOUND);
  return FailWith(ErrorFromErrno(errno));
}

DWORD GetFileAttributesNative(const NativePath& path) {
  if (!path.Ok) return INVALID_FILE_ATTRIBUTES;
  struct stat info;
  if (stat(path.Get(), &info) != 0) {
    SetLastError(errno == ENOENT ? NotFoundError(path.Get()) : ErrorFromErrno(errno));
    return INVALID_FILE_ATTRIBUTES;
  }
  if (S_ISDIR(info.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
  const DWORD attributes = ((info.st_mode & 0222) == 0 ? FILE_ATTRIBUTE_READONLY : 0) |
                           HiddenSystemBitsOfPath(path.Get());
  return attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
}

}  // namespace

HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD, LPSECURITY_ATTRIBUTES, DWORD disposition,
                   DWORD flags, HANDLE) {
  return CreateFileNative(NativePath(name), access, disposition, flags);
}

HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD, LPSECURITY_ATTRIBUTES, DWORD disposition,
                   DWORD flags, HANDLE) {
  return CreateFileNative(NativePath(name), access, disposition, flags);
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED) {
  if (read != nullptr) *read = 0;
  int fd = FdOf(file);
  if (fd < 0) return FailWith(ERROR_INVALID_HANDLE);
  auto* bytes = static_cast<unsigned char*>(buffer);
  DWORD done = 0;
  while (done < toRead) {
    ssize_t n = ::read(fd, bytes + done, std::min<size_t>(toRead - done, kMaxTransfer));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (read != nullptr) *read = done;
      return FailWith(TransferError(fd, errno, ERROR_READ_FAULT));
    }
    if (n == 0) break;
    done += static_cast<DWORD>(n);
  }
  if (read != nullptr) *read = done;
  return TRUE;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED) {
  if (written != nullptr) *written = 0;
  int fd = FdOf(file);
  if (fd < 0) return FailWith(ERROR_INVALID_HANDLE);
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  DWORD done = 0;
  while (done < toWrite) {
    ssize_t n = ::write(fd, bytes + done, std::min<size_t>(toWrite - done, kMaxTransfer));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (written != nullptr) *written = done;
      return FailWith(TransferError(fd, errno, ERROR_WRITE_FAULT));
    }
    done += static_cast<DWORD>(n);
  }
  if (written != nullptr) *written = done;
  return TRUE;
}

DWORD SetFilePointer(HANDLE file, LONG distanceLow, PLONG distanceHigh, DWORD method) {
  int fd = FdOf(file);
  if (fd < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return INVALID_SET_FILE_POINTER;
  }
  const uint64_t high = distanceHigh != nullptr ? static_cast<uint32_t>(*distanceHigh) : 0;
  const int64_t distance =
      distanceHigh != nullptr
          ? static_cast<int64_t>((high << 32) | static_cast<uint32_t>(distanceLow))
          : int64_t{distanceLow};
  int64_t base;
  if (method == FILE_BEGIN) {
    base = 0;
  } else if (method == FILE_CURRENT) {
    base = lseek(fd, 0, SEEK_CUR);
  } else if (method == FILE_END) {
    struct stat info;
    base = fstat(fd, &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  if (base < 0) {
    SetLastError(ErrorFromErrno(errno));
    return INVALID_SET_FILE_POINTER;
  }
  if (distance > 0 && base > INT64_MAX - distance) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  int64_t target = base + distance;
  if (target < 0) {
    SetLastError(ERROR_NEGATIVE_SEEK);
    return INVALID_SET_FILE_POINTER;
  }
  if (lseek(fd, target, SEEK_SET) < 0) {
    SetLastError(ErrorFromErrno(errno));
    return INVALID_SET_FILE_POINTER;
  }
  if (distanceHigh != nullptr)
    *distanceHigh = static_cast<LONG>(static_cast<uint64_t>(target) >> 32);
  auto low = static_cast<DWORD>(target);
  // The caller cannot tell this position from a failure but by the last error.
  if (low == INVALID_SET_FILE_POINTER) SetLastError(NO_ERROR);
  return low;
}

BOOL SetEndOfFile(HANDLE file) {
  int fd = FdOf(file);
  if (fd < 0) return FailWith(ERROR_INVALID_HANDLE);
  off_t position = lseek(fd, 0, SEEK_CUR);
  if (position < 0) return FailWith(ErrorFromErrno(errno));
  int result;
  do result = ftruncate(fd, position);
  while (result != 0 && errno == EINTR);
  if (result != 0) return FailWith(errno == EBADF || errno == EINVAL ? ERROR_ACCESS_DENIED
                                                                      : ErrorFromErrno(errno));
  return TRUE;
}

BOOL SetFileTime(HANDLE file, const FILETIME*, const FILETIME* lastAccess,
                 const FILETIME* lastWrite) {
  int fd = FdOf(file);
  if (fd < 0) return FailWith(ERROR_INVALID_HANDLE);
  const timespec times[2] = {ToTimespec(lastAccess), ToTimespec(lastWrite)};
  if (futimens(fd, times) != 0) return FailWith(ErrorFromErrno(errno));
  return TRUE;
}

BOOL GetFileTime(HANDLE file, LPFILETIME creation, LPFILETIME lastAccess, LPFILETIME lastWrite) {
  int fd = FdOf(file);
  if (fd < 0) return FailWith(ERROR_INVALID_HANDLE);
  struct stat info;
  if (fstat(fd, &info) != 0) return FailWith(ErrorFromErrno(errno));
  // POSIX keeps no creation time; the status-change time is the nearest.
  if (creation != nullptr) *creation = ToFiletime(info.st_ctim);
  if (lastAccess != nullptr) *lastAccess = ToFiletime(info.st_atim);
  if (lastWrite != nullptr) *lastWrite = ToFiletime(info.st_mtim);
  return TRUE;
}

BOOL CloseHandle(HANDLE object) {
  int fd = FdOf(object);
  if (fd < 0) return FailWith(ERROR_INVALID_HANDLE);
  if (const DWORD error = TakeCloseError(); error != NO_ERROR) return FailWith(error);
  // close(2) releases the descriptor even when it reports an error, so only
  // a bad descriptor counts as a failure: a retried close must never hit a
  // descriptor that has since been handed out again.
  if (close(fd) != 0 && errno == EBADF) return FailWith(ERROR_INVALID_HANDLE);
  return TRUE;
}

BOOL CreateDirectoryA(LPCSTR path, LPSECURITY_ATTRIBUTES) {
  return CreateDirectoryNative(NativePath(path));
}

BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES) {
  return CreateDirectoryNative(NativePath(path));
}

DWORD GetFileAttributesA(LPCSTR path) { return GetFileAttributesNative(NativePath(path)); }

DWORD GetFileAttributesW(LPCWSTR path) { return GetFileAttributesNative(NativePath(path)); }
