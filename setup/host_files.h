// The command's own look at the file system: creating DEST, and finding out
// afterwards why the library could not create or write an item.
#pragma once

#include <cstdint>
#include <string>

namespace unpack7z_tool {

// The system's text for an error number (errno, or GetLastError on Windows).
std::string SystemErrorText(unsigned long code);

// Creates `path` and every missing directory above it, as `mkdir -p`.
// False with *error set ("cannot create 'a/b': Permission denied") otherwise.
bool MakeDirectories(const std::string& path, std::string* error);

// An item's path below DEST in the system's form: DEST in the command line's
// encoding, the name (UTF-16) with either separator.
class ItemPath {
 public:
  ItemPath(const std::string& destination, const std::u16string& name);

  // What is at the path now.
  enum class Kind { Missing, File, Directory, Other };
  Kind Inspect(uint64_t* size, int64_t* modifiedUnixSeconds) const;

  // Tries what the library does to create the item: a directory (with its
  // parents), or a file opened for writing. A file it had to create is
  // removed again. Returns 0 when that works now, else the system's error.
  unsigned long TryCreate(bool directory) const;

 private:
#ifdef _WIN32
  std::wstring path_;
#else
  std::string path_;
#endif
};

// Free bytes on the volume that holds `path`; false when unknown.
bool FreeSpace(const std::string& path, uint64_t* bytes);

// UTF-16 item name as UTF-8, for messages.
std::string Utf8(const std::u16string& text);

}  // namespace unpack7z_tool
