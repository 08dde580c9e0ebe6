// Which item the extraction is writing, told from the bytes done so far.
// The library reports bytes, not names; the header, read beforehand, gives
// the items with data in the order their bytes come out, so the byte count
// locates the item.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive_view.h"

namespace unpack7z_nsis {

class ItemTimeline {
 public:
  ItemTimeline() = default;
  explicit ItemTimeline(const unpack7z_tool::ArchiveView& view);

  // The item whose bytes include byte `done` of the whole archive (the
  // last item once everything is done); empty for an archive without data.
  const std::wstring& ItemAt(uint64_t done) const;
  uint64_t TotalBytes() const { return ends_.empty() ? 0 : ends_.back(); }
  // The folders' unpacked sizes in decoding order, for FolderProgress.
  const std::vector<uint64_t>& FolderSizes() const { return folderSizes_; }

 private:
  std::vector<uint64_t> ends_;  // archive byte after each item's last
  std::vector<std::wstring> names_;
  std::vector<uint64_t> folderSizes_;
  std::wstring none_;
};

}  // namespace unpack7z_nsis
