/*
 * Prepares the destination folder in steps: trim the path, create its missing levels from the root
 * down, then spell it in the ANSI code page. Creation comes before NarrowPath, since
 * GetShortPathNameW fails on a path that does not exist.
 */
#include "destination_folder.h"

namespace unpack7z_nsis {
namespace {

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Characters of the part that names a drive ("C:") or a share
// ("\\server\share"), which is reached but never created.
size_t RootLength(const std::wstring& path) {
  if (path.size() >= 2 && path[1] == L':') return 2;
  if (path.size() < 2 || !IsSeparator(path[0]) || !IsSeparator(path[1])) return 0;
  // For "\\srv\share\a" the scan stops after "share" and returns 11.
  size_t at = 2;
  for (int component = 0; component < 2; ++component) {
    while (at < path.size() && !IsSeparator(path[at])) ++at;
    if (component == 0 && at < path.size()) ++at;
  }
  return at;
}

bool IsDirectory(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

std::wstring WithoutTrailingSeparator(std::wstring path) {
  // "C:\" keeps its separator because "C:" alone means the drive's current directory.
  while (path.size() > 1 && IsSeparator(path.back()) &&
         !(path.size() == 3 && path[1] == L':'))
    path.pop_back();
  return path;
}

DWORD CreateDirectories(const std::wstring& path) {
  // For "C:\a\b" the prefixes tried are "C:\a", then "C:\a\b".
  for (size_t end = RootLength(path) + 1; end <= path.size(); ++end) {
    if (end < path.size() && !IsSeparator(path[end])) continue;
    const std::wstring prefix = path.substr(0, end);
    if (IsSeparator(prefix.back()) || IsDirectory(prefix)) continue;
    // The name may have appeared since the check, or belong to a file; the final IsDirectory tells
    // which.
    if (!CreateDirectoryW(prefix.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
      return GetLastError();
  }
  return IsDirectory(path) ? 0 : ERROR_PATH_NOT_FOUND;
}

bool NarrowPath(const std::wstring& path, std::string* narrow) {
  auto convert = [narrow](const wchar_t* wide) {
    // A UTF-8 ANSI code page spells everything and takes no lossy flag.
    const bool utf8 = GetACP() == CP_UTF8;
    char buffer[260];
    BOOL lossy = FALSE;
    // Best-fit lookalikes would name another folder without setting the lossy flag.
    const int length = WideCharToMultiByte(CP_ACP, utf8 ? 0 : WC_NO_BEST_FIT_CHARS, wide, -1,
                                           buffer, sizeof buffer, nullptr, utf8 ? nullptr : &lossy);
    if (length <= 0 || lossy) return false;
    *narrow = buffer;
    return true;
  };
  if (convert(path.c_str())) return true;
  wchar_t shortPath[MAX_PATH];
  const DWORD length = GetShortPathNameW(path.c_str(), shortPath, MAX_PATH);
  // A length of MAX_PATH or more is the size needed, with nothing usable in the buffer.
  return length > 0 && length < MAX_PATH && convert(shortPath);
}

}  // namespace unpack7z_nsis
