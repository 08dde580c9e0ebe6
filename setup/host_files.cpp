#include "host_files.h"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#endif

#include "fs/destination_path.h"

namespace unpack7z_tool {

using unpack7z::IsSeparator;

std::string Utf8(const std::u16string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

#ifdef _WIN32

namespace {

std::wstring Wide(const std::string& text) {
  const int length = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
  if (length <= 0) return std::wstring();
  std::wstring out(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, out.data(), length);
  out.resize(static_cast<size_t>(length - 1));
  return out;
}

size_t ComponentEnd(const std::wstring& path, size_t from) {
  while (from < path.size() && !IsSeparator(path[from])) ++from;
  return from;
}

// Length of the part of `path` that names a drive, a share or a volume,
// which can be reached but never created: "C:", "\\server\share",
// "\\?\C:", "\\?\UNC\server\share", "\\?\Volume{...}" (or "\\.\" for "\\?\").
size_t RootLength(const std::wstring& path) {
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
    size_t server = 2;
    if (path.size() >= 4 && (path[2] == L'?' || path[2] == L'.') && IsSeparator(path[3])) {
      if (path.size() < 8 || _wcsnicmp(path.c_str() + 4, L"UNC", 3) != 0 || !IsSeparator(path[7]))
        return ComponentEnd(path, 4);
      server = 8;
    }
    const size_t serverEnd = ComponentEnd(path, server);
    return serverEnd < path.size() ? ComponentEnd(path, serverEnd + 1) : serverEnd;
  }
  return path.size() >= 2 && path[1] == L':' ? 2 : 0;
}

// Creates every missing directory of `path`, shortest prefix first, below
// its drive, share or volume.
DWORD CreateChain(const std::wstring& path) {
  const size_t root = RootLength(path);
  for (size_t i = root + 1; i <= path.size(); ++i) {
    if (i < path.size() && !IsSeparator(path[i])) continue;
    if (IsSeparator(path[i - 1])) continue;
    const std::wstring prefix = path.substr(0, i);
    if (prefix.size() == 2 && prefix[1] == L':') continue;  // a drive
    const DWORD attributes = GetFileAttributesW(prefix.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      if (attributes & FILE_ATTRIBUTE_DIRECTORY) continue;
      return ERROR_DIRECTORY;
    }
    if (!CreateDirectoryW(prefix.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
      return GetLastError();
  }
  // A path that is nothing but its root must at least be there.
  if (root != 0 && root + 1 >= path.size() &&
      GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES)
    return GetLastError();
  return 0;
}

}  // namespace

std::string SystemErrorText(unsigned long code) {
  char* buffer = nullptr;
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&buffer), 0, nullptr);
  std::string text = length && buffer ? std::string(buffer, length) : "error " + std::to_string(code);
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.'))
    text.pop_back();
  return text;
}

bool MakeDirectories(const std::string& path, std::string* error) {
  const DWORD code = CreateChain(Wide(path));
  if (code == 0) return true;
  *error = "cannot create '" + path + "': " + SystemErrorText(code);
  return false;
}

ItemPath::ItemPath(const std::string& destination, const std::u16string& name)
    : path_(Wide(destination)) {
  if (!path_.empty() && !IsSeparator(path_.back())) path_ += L'\\';
  for (char16_t c : name) path_ += c == u'/' ? L'\\' : static_cast<wchar_t>(c);
}

ItemPath::Kind ItemPath::Inspect(uint64_t* size, int64_t* modifiedUnixSeconds) const {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path_.c_str(), GetFileExInfoStandard, &data)) return Kind::Missing;
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return Kind::Directory;
  *size = uint64_t{data.nFileSizeHigh} << 32 | data.nFileSizeLow;
  const uint64_t filetime =
      uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32 | data.ftLastWriteTime.dwLowDateTime;
  *modifiedUnixSeconds = static_cast<int64_t>(filetime / 10000000) - 11644473600LL;
  return Kind::File;
}

unsigned long ItemPath::TryCreate(bool directory) const {
  const size_t slash = path_.find_last_of(L"\\/");
  if (slash != std::wstring::npos) {
    if (DWORD code = CreateChain(path_.substr(0, slash))) return code;
  }
  if (directory) return CreateChain(path_);
  const bool existed = GetFileAttributesW(path_.c_str()) != INVALID_FILE_ATTRIBUTES;
  HANDLE file = CreateFileW(path_.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError();
  CloseHandle(file);
  if (!existed) DeleteFileW(path_.c_str());
  return 0;
}

bool FreeSpace(const std::string& path, uint64_t* bytes) {
  ULARGE_INTEGER available;
  if (!GetDiskFreeSpaceExW(Wide(path).c_str(), &available, nullptr, nullptr)) return false;
  *bytes = available.QuadPart;
  return true;
}

#else

namespace {

int CreateChain(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    if (path[i - 1] == '/') continue;
    const std::string prefix = path.substr(0, i);
    struct stat info;
    if (stat(prefix.c_str(), &info) == 0) {
      if (S_ISDIR(info.st_mode)) continue;
      return ENOTDIR;
    }
    if (mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

}  // namespace

std::string SystemErrorText(unsigned long code) { return std::strerror(static_cast<int>(code)); }

bool MakeDirectories(const std::string& path, std::string* error) {
  const int code = CreateChain(path);
  if (code == 0) return true;
  *error = "cannot create '" + path + "': " + SystemErrorText(static_cast<unsigned long>(code));
  return false;
}

ItemPath::ItemPath(const std::string& destination, const std::u16string& name)
    : path_(destination) {
  if (!path_.empty() && path_.back() != '/') path_ += '/';
  std::string utf8 = Utf8(name);
  for (char& c : utf8)
    if (c == '\\') c = '/';
  path_ += utf8;
}

ItemPath::Kind ItemPath::Inspect(uint64_t* size, int64_t* modifiedUnixSeconds) const {
  struct stat info;
  if (lstat(path_.c_str(), &info) != 0) return Kind::Missing;
  if (S_ISDIR(info.st_mode)) return Kind::Directory;
  if (!S_ISREG(info.st_mode)) return Kind::Other;
  *size = static_cast<uint64_t>(info.st_size);
  *modifiedUnixSeconds = static_cast<int64_t>(info.st_mtime);
  return Kind::File;
}

unsigned long ItemPath::TryCreate(bool directory) const {
  const size_t slash = path_.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (int code = CreateChain(path_.substr(0, slash))) return static_cast<unsigned long>(code);
  }
  if (directory) return static_cast<unsigned long>(CreateChain(path_));
  struct stat info;
  const bool existed = lstat(path_.c_str(), &info) == 0;
  const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return static_cast<unsigned long>(errno);
  close(fd);
  if (!existed) unlink(path_.c_str());
  return 0;
}

bool FreeSpace(const std::string& path, uint64_t* bytes) {
  struct statvfs info;
  if (statvfs(path.c_str(), &info) != 0) return false;
  *bytes = static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
  return true;
}

#endif

}  // namespace unpack7z_tool
