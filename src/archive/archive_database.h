// The archive database: the parsed 7z header as the library reads it, plus
// the lookup arrays derived from it. Filled by the header read, then never
// changed. Positions are relative to the start of the archive window.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "archive/header_buffer.h"
#include "common/status.h"
#include "folder/folder.h"

namespace unpack7z {

// An item's name: a NUL-terminated UTF-16 string that the item borrows.
// The database's names lie in its NameStorage, which lives as long as the
// database; an item made by hand must point at storage that outlives it.
class ItemName {
 public:
  ItemName() = default;
  ItemName(const char16_t* text) : text_(text) {}  // NOLINT: a name is its text

  const char16_t* c_str() const { return text_ ? text_ : u""; }
  size_t size() const { return text_ ? std::char_traits<char16_t>::length(text_) : 0; }
  bool empty() const { return !text_ || *text_ == 0; }
  operator std::u16string_view() const { return std::u16string_view(c_str(), size()); }
  std::u16string ToString() const { return std::u16string(c_str(), size()); }

  friend bool operator==(const ItemName& name, std::u16string_view text) {
    return std::u16string_view(name) == text;
  }

 private:
  const char16_t* text_ = nullptr;
};

struct ArchiveItem {
  // 56 bytes on a 64-bit system, without padding: a 100,000-file archive
  // holds 100,000 of these; their names lie apart, in one block.
  ItemName Name;        // relative path; '/' or '\' separate components
  uint64_t Size = 0;    // 0 for an item without data
  uint64_t CreationTime = 0;  // FILETIME: 100-ns units since 1601-01-01 UTC
  uint64_t LastAccessTime = 0;
  uint64_t LastWriteTime = 0;
  uint32_t Crc = 0;
  uint32_t Attributes = 0;  // read, never applied
  bool HasStream = false;
  // An item without data whose empty-file flag is clear; the attributes'
  // directory bit plays no part.
  bool IsDirectory = false;
  bool IsAnti = false;
  bool CrcDefined = false;
  bool CreationTimeDefined = false;
  bool LastAccessTimeDefined = false;
  bool LastWriteTimeDefined = false;
  bool AttributesDefined = false;
};

// Moved, never copied: the items point into the database's NameStorage.
struct ArchiveDatabase {
  ArchiveDatabase() = default;
  ArchiveDatabase(ArchiveDatabase&&) = default;
  ArchiveDatabase& operator=(ArchiveDatabase&&) = default;
  ArchiveDatabase(const ArchiveDatabase&) = delete;
  ArchiveDatabase& operator=(const ArchiveDatabase&) = delete;

  std::vector<ArchiveItem> Items;
  // The items' names, one after the other, each NUL-terminated: the
  // header's own bytes, turned into UTF-16 strings where they lay and cut
  // down to them.
  HeaderBuffer NameStorage;
  std::vector<Folder> Folders;
  std::vector<uint64_t> PackSizes;
  std::vector<uint32_t> FolderItemCount;  // items whose data each folder holds
  uint64_t DataStartPosition = 0;

  // Derived by DeriveLookupArrays.
  std::vector<uint32_t> FolderFirstPackStream;
  std::vector<uint64_t> PackStreamStart;
  std::vector<uint32_t> FolderFirstItem;
  std::vector<int32_t> ItemFolder;

  void Clear();
  void ClearDerived();
};

// Fills FolderFirstPackStream, PackStreamStart, FolderFirstItem and
// ItemFolder (replacing what they held). Damaged when a data item opens a
// folder beyond the last one (the arrays are then partly built).
Status DeriveLookupArrays(ArchiveDatabase& database);

// The bytes the archive's files take: the sum of Size over the items that
// are neither directories nor anti-items, which extraction passes over
// (items without data have Size 0).
uint64_t TotalFilesSize(const ArchiveDatabase& database);

}  // namespace unpack7z
