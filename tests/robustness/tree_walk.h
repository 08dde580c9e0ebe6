// Listing and removing a directory tree whose names came from hostile
// archives. On Windows std::filesystem joins a directory and a name such as
// "C:x" into "C:x" (the name's drive replaces the directory), so walks and
// removals there go through the Win32 find functions with paths joined as
// strings. No gtest here: the fuzz targets use it too.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace unpack7z::fuzz {

struct TreeEntry {
  std::filesystem::path Path;  // the directory's path, a separator, the name
  bool IsDirectory = false;
};

#ifdef _WIN32
inline void ListTreeInto(const std::wstring& directory, std::vector<TreeEntry>& entries) {
  WIN32_FIND_DATAW data;
  const HANDLE find = FindFirstFileW((directory + L"\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    const std::wstring path = directory + L"\\" + name;
    const bool isDirectory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    entries.push_back({std::filesystem::path(path), isDirectory});
    if (isDirectory && (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
      ListTreeInto(path, entries);
  } while (FindNextFileW(find, &data));
  FindClose(find);
}
#endif

// Everything below `root`, parents before their children.
inline std::vector<TreeEntry> ListTree(const std::filesystem::path& root) {
  std::vector<TreeEntry> entries;
#ifdef _WIN32
  ListTreeInto(root.native(), entries);
#else
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
    entries.push_back({it->path(), it->is_directory(error) && !it->is_symlink(error)});
#endif
  return entries;
}

// Whether `path`, as ListTree spells it, lies below `directory`.
inline bool IsBelow(const std::filesystem::path& path, const std::filesystem::path& directory) {
  const auto prefix = directory.native() + std::filesystem::path::preferred_separator;
  return path.native().compare(0, prefix.size(), prefix) == 0;
}

// Removes `root` and everything below it, as far as it can.
inline void RemoveTree(const std::filesystem::path& root) {
#ifdef _WIN32
  std::vector<TreeEntry> entries = ListTree(root);
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const std::wstring& path = it->Path.native();
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (it->IsDirectory) {
      RemoveDirectoryW(path.c_str());
    } else {
      DeleteFileW(path.c_str());
    }
  }
  RemoveDirectoryW(root.native().c_str());
#else
  std::error_code error;
  std::filesystem::remove_all(root, error);
#endif
}

}  // namespace unpack7z::fuzz
