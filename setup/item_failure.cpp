#include "item_failure.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include "fs/destination_path.h"
#include "host_files.h"

namespace unpack7z_tool {

using unpack7z::ArchiveDatabase;
using unpack7z::ArchiveItem;

std::string Quoted(const std::u16string& name) {
  std::string text(1, '\'');
  text += Utf8(name);
  text += '\'';
  return text;
}

std::string Quoted(const ArchiveItem& item) { return Quoted(item.Name.ToString()); }

bool NameRefused(const ArchiveDatabase& db, size_t index, const std::string& destination,
                 std::string* why) {
  const ArchiveItem& item = db.Items[index];
  if (!unpack7z::HasUsableName(item.Name.c_str())) {
    // Items of an archive made from standard input have no name at all.
    *why = "item " + std::to_string(index + 1) + " of " + std::to_string(db.Items.size()) +
           " has no usable name, so nothing was made for it";
    return true;
  }
  WCHAR joined[unpack7z::kPathCapacity];
  if (unpack7z::JoinDestinationPathW(destination.c_str(),
                                     reinterpret_cast<const WCHAR*>(item.Name.c_str()), joined) >= 0)
    return false;
  if (destination.size() + 1 + item.Name.size() > unpack7z::kMaxJoinedPathLength)
    *why = "cannot create " + Quoted(item) + ": its path below " + destination + " is longer than " +
           std::to_string(unpack7z::kMaxJoinedPathLength) + " characters";
  else
    *why = "refused " + Quoted(item) + ": its name would lead outside " + destination + " or names a device";
  return true;
}

bool LooksFinished(const ArchiveItem& item, const std::string& destination) {
  uint64_t size = 0;
  int64_t modified = 0;
  if (ItemPath(destination, item.Name.ToString()).Inspect(&size, &modified) != ItemPath::Kind::File)
    return false;
  if (size != item.Size) return false;
  if (!item.LastWriteTimeDefined) return true;
  const int64_t expected = static_cast<int64_t>(item.LastWriteTime / 10000000) - 11644473600LL;
  return modified == expected;
}

bool IsInUse(unsigned long code) {
#ifdef _WIN32
  return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION ||
         code == ERROR_USER_MAPPED_FILE;
#else
  (void)code;
  return false;  // POSIX has no mandatory sharing modes
#endif
}

std::string CannotCreate(const ArchiveItem& item, unsigned long code,
                         const std::string& destination) {
  // The system's own words for a sharing violation speak of "the process";
  // the person installing thinks of the program that holds the file.
  if (IsInUse(code)) return "cannot write " + Quoted(item) + ": the file is in use by another program";
  std::string text = "cannot create " + Quoted(item) + ": " + SystemErrorText(code);
  const std::u16string name = item.Name.ToString();
  uint64_t size = 0;
  int64_t modified = 0;
  if (!item.IsDirectory &&
      ItemPath(destination, name).Inspect(&size, &modified) == ItemPath::Kind::Directory)
    return text + " (a folder of that name is in the way)";
  // A file where the item's path needs a directory: name it.
  for (size_t end = name.find_first_of(u"/\\"); end != std::u16string::npos;
       end = name.find_first_of(u"/\\", end + 1)) {
    const std::u16string parent = name.substr(0, end);
    const auto kind = ItemPath(destination, parent).Inspect(&size, &modified);
    if (kind != ItemPath::Kind::Directory && kind != ItemPath::Kind::Missing) {
      text += " (" + Quoted(parent) + " is a file, not a directory)";
      break;
    }
  }
  return text;
}

std::string ExplainItemsWithoutData(const ArchiveDatabase& db, const std::string& destination) {
  std::string why;
  for (size_t i = 0; i < db.Items.size(); ++i) {
    const ArchiveItem& item = db.Items[i];
    // Anti-items are passed over, and a directory without a usable name is
    // the destination itself.
    if (!item.IsDirectory || item.IsAnti || !unpack7z::HasUsableName(item.Name.c_str())) continue;
    if (NameRefused(db, i, destination, &why)) return why;
    uint64_t size;
    int64_t modified;
    if (ItemPath(destination, item.Name.ToString()).Inspect(&size, &modified) == ItemPath::Kind::Directory)
      continue;
    if (unsigned long code = ItemPath(destination, item.Name.ToString()).TryCreate(true))
      return CannotCreate(item, code, destination);
  }
  for (size_t i = 0; i < db.Items.size(); ++i) {
    const ArchiveItem& item = db.Items[i];
    if (item.IsDirectory || item.IsAnti || item.Size != 0) continue;
    if (NameRefused(db, i, destination, &why)) return why;
    uint64_t size;
    int64_t modified;
    if (ItemPath(destination, item.Name.ToString()).Inspect(&size, &modified) == ItemPath::Kind::File)
      continue;
    if (unsigned long code = ItemPath(destination, item.Name.ToString()).TryCreate(false))
      return CannotCreate(item, code, destination);
  }
  return "a directory or an empty file could not be created in " + destination;
}

}  // namespace unpack7z_tool
