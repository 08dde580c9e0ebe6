#include "archive/archive_database.h"

#include <algorithm>
#include <cstddef>


namespace unpack7z {

void ArchiveDatabase::ClearDerived() {
  FolderFirstPackStream.clear();
  PackStreamStart.clear();
  FolderFirstItem.clear();
  ItemFolder.clear();
}

void ArchiveDatabase::Clear() {
  ClearDerived();
  Items.clear();
  NameStorage.Clear();
  Folders.clear();
  PackSizes.clear();
  FolderItemCount.clear();
  DataStartPosition = 0;
}

uint64_t TotalFilesSize(const ArchiveDatabase& database) {
  uint64_t total = 0;
  for (const ArchiveItem& item : database.Items)
    if (!item.IsDirectory && !item.IsAnti) total += item.Size;
  return total;
}

Status DeriveLookupArrays(ArchiveDatabase& database) {
  database.ClearDerived();

  database.FolderFirstPackStream.reserve(database.Folders.size());
  uint32_t packStream = 0;
  for (const Folder& folder : database.Folders) {
    database.FolderFirstPackStream.push_back(packStream);
    packStream += folder.NumPackStreams();
  }

  database.PackStreamStart.reserve(database.PackSizes.size());
  uint64_t packPosition = 0;
  for (uint64_t packSize : database.PackSizes) {
    database.PackStreamStart.push_back(packPosition);
    packPosition += packSize;
  }

  // One walk over the items: f is the folder being filled, k the number of
  // its items met so far. An item without data between two folders belongs
  // to none; one met inside a folder's run takes that folder's index.
  const size_t numFolders = std::min(database.Folders.size(), database.FolderItemCount.size());
  database.ItemFolder.reserve(database.Items.size());
  size_t f = 0;
  uint32_t k = 0;
  for (size_t i = 0; i < database.Items.size(); ++i) {
    const ArchiveItem& item = database.Items[i];
    if (!item.HasStream && k == 0) {
      database.ItemFolder.push_back(-1);
      continue;
    }
    if (k == 0) {
      // Folders that hold no item get the index of the next data item.
      for (;;) {
        if (f >= numFolders) return Status::Damaged;  // items hold more data than the folders
        database.FolderFirstItem.push_back(static_cast<uint32_t>(i));
        if (database.FolderItemCount[f] != 0) break;
        ++f;
      }
    }
    database.ItemFolder.push_back(static_cast<int32_t>(f));
    if (item.HasStream && ++k == database.FolderItemCount[f]) {
      ++f;
      k = 0;
    }
  }
  return Status::Ok;
}

}  // namespace unpack7z
