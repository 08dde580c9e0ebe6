#include "item_timeline.h"

#include <algorithm>

namespace unpack7z_nsis {

ItemTimeline::ItemTimeline(const unpack7z_tool::ArchiveView& view) {
  const unpack7z::ArchiveDatabase& db = view.Database;
  // Items of a folder come out in item order, folder after folder.
  std::vector<std::vector<size_t>> itemsOfFolder(db.Folders.size());
  for (size_t i = 0; i < db.Items.size(); ++i) {
    const int32_t folder = db.ItemFolder[i];
    if (folder < 0 || db.Items[i].IsDirectory || db.Items[i].Size == 0) continue;
    itemsOfFolder[static_cast<size_t>(folder)].push_back(i);
  }
  uint64_t end = 0;
  for (uint32_t folder : view.FolderOrder) {
    folderSizes_.push_back(db.Folders[folder].UnpackSize());
    for (size_t i : itemsOfFolder[folder]) {
      end += db.Items[i].Size;
      ends_.push_back(end);
      const std::u16string name = db.Items[i].Name.ToString();
      std::wstring& wide = names_.emplace_back(name.begin(), name.end());
      std::replace(wide.begin(), wide.end(), L'\\', L'/');
    }
  }
}

const std::wstring& ItemTimeline::ItemAt(uint64_t done) const {
  if (ends_.empty()) return none_;
  const auto it = std::upper_bound(ends_.begin(), ends_.end(), done);
  return names_[it == ends_.end() ? ends_.size() - 1 : static_cast<size_t>(it - ends_.begin())];
}

}  // namespace unpack7z_nsis
