#include "read_only_file.h"

#include <algorithm>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace unpack7z_setup {

#ifdef _WIN32

ReadOnlyFile::~ReadOnlyFile() {
  if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
}

bool ReadOnlyFile::Open(const char* path) {
  handle_ = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
  return handle_ != INVALID_HANDLE_VALUE && LearnSize();
}

bool ReadOnlyFile::Open(const wchar_t* path) {
  handle_ = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
  return handle_ != INVALID_HANDLE_VALUE && LearnSize();
}

bool ReadOnlyFile::IsOpen() const { return handle_ != INVALID_HANDLE_VALUE; }

Unpack7zFileHandle ReadOnlyFile::Handle() const { return handle_; }

bool ReadOnlyFile::LearnSize() {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(handle_, &size)) return false;
  size_ = static_cast<uint64_t>(size.QuadPart);
  return true;
}

bool ReadOnlyFile::ReadAt(uint64_t position, void* buffer, size_t size) {
  LARGE_INTEGER to;
  to.QuadPart = static_cast<LONGLONG>(position);
  if (!SetFilePointerEx(handle_, to, nullptr, FILE_BEGIN)) return false;
  auto* bytes = static_cast<char*>(buffer);
  while (size > 0) {
    // ReadFile takes a DWORD count.
    const DWORD want = static_cast<DWORD>(std::min<size_t>(size, DWORD{1} << 30));
    DWORD got = 0;
    if (!ReadFile(handle_, bytes, want, &got, nullptr) || got == 0) return false;
    bytes += got;
    size -= got;
  }
  return true;
}

#else

ReadOnlyFile::~ReadOnlyFile() {
  if (fd_ >= 0) close(fd_);
}

bool ReadOnlyFile::Open(const char* path) {
  fd_ = open(path, O_RDONLY | O_CLOEXEC);
  return fd_ >= 0 && LearnSize();
}

bool ReadOnlyFile::IsOpen() const { return fd_ >= 0; }

Unpack7zFileHandle ReadOnlyFile::Handle() const { return fd_; }

bool ReadOnlyFile::LearnSize() {
  struct stat info;
  if (fstat(fd_, &info) != 0) return false;
  size_ = static_cast<uint64_t>(info.st_size);
  return true;
}

bool ReadOnlyFile::ReadAt(uint64_t position, void* buffer, size_t size) {
  auto* bytes = static_cast<char*>(buffer);
  while (size > 0) {
    const ssize_t got = pread(fd_, bytes, size, static_cast<off_t>(position));
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<size_t>(got);
    position += static_cast<uint64_t>(got);
  }
  return true;
}

#endif

}  // namespace unpack7z_setup
