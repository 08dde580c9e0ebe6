// The archive database: the parsed 7z header as the library reads it, plus
// the lookup arrays derived from it. Filled by the header read, then never
// changed. Positions are relative to the start of the archive window.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/status.h"
#include "folder/folder.h"

namespace unpack7z {

struct ArchiveItem {
  // Grouped by size so that the item carries no padding: a 10,000-file
  // archive holds 10,000 of these.
  std::u16string Name;  // relative path; '/' or '\' separate components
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

struct ArchiveDatabase {
  std::vector<ArchiveItem> Items;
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
// are not directories (items without data have Size 0).
uint64_t TotalFilesSize(const ArchiveDatabase& database);

}  // namespace unpack7z
