/*
 * Finds the reason for a failed extraction by testing one cause after another and returning a
 * sentence for the first that fits. ExplainExtractionFailure starts with what the header tells,
 * the coders and the item names, then decodes the folder again, and last tries the destination
 * itself. The order matters, because the later answers rest on the earlier causes having been
 * ruled out. During the second decode ItemChecker takes the folder's bytes, splits them into items
 * and stops the decoder with an error code; its state afterwards tells a CRC mismatch from a
 * planned stop.
 */
#include "failure_report.h"

#include <cinttypes>
#include <cstdio>
#include <exception>
#include <vector>

#include "folder/folder_decoder.h"
#include "common/crc32.h"
#include "fs/destination_path.h"
#include "host_files.h"
#include "item_failure.h"
#include "method_names.h"
#include "progress_display.h"

namespace unpack7z_tool {
namespace {

using unpack7z::ArchiveDatabase;
using unpack7z::ArchiveItem;

// Decodes a folder again and checks each item's CRC, up to `lastItem`.
class ItemChecker final : public unpack7z::ISequentialOutStream {
 public:
  // `items` must be in the order in which the folder holds their data, as the bytes carry no marks
  // between items. A `lastItem` that is not in the list lets the check run through the whole
  // folder.
  ItemChecker(const ArchiveDatabase& db, std::vector<size_t> items, size_t lastItem)
      : db_(db), items_(std::move(items)), lastItem_(lastItem) {}

  HRESULT QueryInterface(const GUID&, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return 1; }   // lives on the stack
  ULONG Release() override { return 1; }

  HRESULT Write(const void* data, uint32_t size, uint32_t* processed) override {
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint32_t left = size;
    while (left > 0) {
      if (current_ >= items_.size()) return E_FAIL;  // more bytes than items
      const ArchiveItem& item = db_.Items[items_[current_]];
      const uint64_t want = item.Size - done_;
      // One write may end an item and begin the next: with 5 bytes wanted and 8 left, 5 go to this
      // item, and the loop gives the other 3 to the following one.
      const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(want, left));
      crc_ = unpack7z::Crc32Update(crc_, bytes, take);
      bytes += take;
      left -= take;
      done_ += take;
      if (done_ == item.Size) {
        // The running value starts at 0xFFFFFFFF and is inverted only here, when the item is
        // complete. An item without a stored CRC passes unchecked.
        if (item.CrcDefined && ~crc_ != item.Crc) {
          mismatch_ = items_[current_];
          return E_ABORT;
        }
        if (items_[current_] == lastItem_) return E_ABORT;  // nothing after it matters
        ++current_;
        done_ = 0;
        crc_ = 0xFFFFFFFFu;
      }
    }
    if (processed) *processed = size;
    return S_OK;
  }

  // The item being decoded when the folder stopped.
  size_t CurrentItem() const { return items_[std::min(current_, items_.size() - 1)]; }
  bool HasMismatch() const { return mismatch_ != kNone; }
  size_t Mismatch() const { return mismatch_; }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);
  const ArchiveDatabase& db_;
  std::vector<size_t> items_;
  size_t lastItem_;
  size_t current_ = 0;
  uint64_t done_ = 0;
  uint32_t crc_ = 0xFFFFFFFFu;
  size_t mismatch_ = kNone;
};

// "folder 2 ('docs/a.txt' and 3 more)"
std::string FolderName(uint32_t folder, const ArchiveDatabase& db, const std::vector<size_t>& items) {
  std::string text = "folder " + std::to_string(folder);
  if (!items.empty()) {
    text += " (" + Quoted(db.Items[items.front()]);
    if (items.size() > 1) text += " and " + std::to_string(items.size() - 1) + " more";
    text += ")";
  }
  return text;
}

}  // namespace

std::string ExplainExtractionFailure(const ArchiveView& view, size_t failedPosition,
                                     Unpack7zFileHandle file, uint64_t offset, uint64_t size,
                                     const std::string& destination) {
  const ArchiveDatabase& db = view.Database;
  // `failedPosition` counts folders in decoding order and is not a folder number: with FolderOrder
  // {1, 0}, position 0 means folder 1. A position past the end means that no folder is to blame,
  // which leaves the items without data.
  if (failedPosition >= view.FolderOrder.size()) return ExplainItemsWithoutData(db, destination);
  const uint32_t folderIndex = view.FolderOrder[failedPosition];
  const unpack7z::Folder& folder = db.Folders[folderIndex];

  std::vector<size_t> dataItems;  // the items the folder's bytes go to, in order
  // Empty files belong here too: they receive no bytes, but their names can still be refused.
  std::vector<size_t> allItems;
  for (size_t i = 0; i < db.Items.size(); ++i) {
    if (db.ItemFolder[i] != static_cast<int32_t>(folderIndex) || db.Items[i].IsDirectory) continue;
    allItems.push_back(i);
    if (db.Items[i].Size > 0) dataItems.push_back(i);
  }
  const std::string where = FolderName(folderIndex, db, allItems);

  for (const auto& coder : folder.Coders) {
    if (IsEncryption(coder.Method))
      return "the data of " + where + " is encrypted (7zAES); unpack7z does not decrypt";
    if (!IsSupported(coder.Method))
      return MethodName(coder.Method) + " is not supported; unpack7z reads " +
             SupportedMethodsText() + " (" + FolderMethods(folder) + " in " + where + ")";
  }

  std::string why;
  for (size_t i : allItems)
    if (NameRefused(db, i, destination, &why)) return why;

  // The first item not finished on disk is where the library stopped, or
  // after it when an unfinished file looks finished (an archive without times).
  size_t unfinished = static_cast<size_t>(-1);
  for (size_t i : dataItems)
    if (!LooksFinished(db.Items[i], destination)) {
      unfinished = i;
      break;
    }

  bool decodedHere = false;  // the folder's data, up to the unfinished item, decodes
  if (!dataItems.empty()) {
    // Decoding stops after the unfinished item, since later data cannot explain the failure. If
    // every item looks finished, `unfinished` matches none and the whole folder is checked.
    ItemChecker checker(db, dataItems, unfinished);
    unpack7z::Result decoded;
    try {
      auto stream = OpenWindow(file, offset, size);
      const uint32_t firstPack = db.FolderFirstPackStream[folderIndex];
      unpack7z::CFolderDecoder decoder(true);
      // The decoder gets the position of the folder's first packed stream and a pointer to that
      // stream's size; the sizes of the folder's other streams follow it in the array.
      decoded = decoder.DecodeFolder(stream.get(),
                                     db.DataStartPosition + db.PackStreamStart[firstPack],
                                     &db.PackSizes[firstPack], folder, &checker, nullptr, nullptr);
    } catch (const std::exception&) {
      decoded = unpack7z::Status::OutOfMemory;
    }
    // Asked before the status, because a mismatch and the planned stop both leave Write with
    // E_ABORT and would look alike in the switch.
    if (checker.HasMismatch())
      return "CRC mismatch in " + Quoted(db.Items[checker.Mismatch()]) +
             ": the archive is damaged";
    using unpack7z::Status;
    switch (decoded.Code) {
      case Status::Ok:
      case Status::Cancelled:  // the checker's own stop
        decodedHere = true;
        break;
      case Status::Damaged:
        return "damaged data in " + where + ", at " + Quoted(db.Items[checker.CurrentItem()]);
      case Status::Truncated:
        return "the data of " + where + " is cut short, at " +
               Quoted(db.Items[checker.CurrentItem()]) + ": the archive is cut short";
      case Status::Unsupported:
        return "the properties of " + where + " are not supported";
      case Status::OutOfMemory:
        return "not enough memory to decode " + where;
      case Status::SystemError:
        if (decoded.SystemCode != 0)
          return "reading the data of " + where + " failed: " +
                 SystemErrorText(decoded.SystemCode);
        return "reading the data of " + where + " failed";
      default:
        return "reading the data of " + where + " failed";
    }
  }

  if (unfinished != static_cast<size_t>(-1)) {
    const ArchiveItem& item = db.Items[unfinished];
    // A nonzero code is the system's reason why the file could not be created, and it is reported
    // ahead of a lack of space.
    if (unsigned long code = ItemPath(destination, item.Name.ToString()).TryCreate(false))
      return CannotCreate(item, code, destination);
    // The free space counts only if the system could tell it; a failed query does not lead to a
    // report of a full disk.
    uint64_t free = 0;
    if (FreeSpace(destination, &free) && free < item.Size)
      return "cannot write " + Quoted(item) + ": the disk is full (" + FormatByteCount(free) +
             " free, the file needs " + FormatByteCount(item.Size) + ")";
    // Nothing here speaks against the file, and the folder decodes here:
    // what failed in the library was its own (memory, most likely), not
    // the file's.
    if (decodedHere)
      return "the library could not extract " + where + " at " + Quoted(item) +
             ", whose data decodes and which can be created here: most likely it ran short of "
             "memory";
    return "cannot write " + Quoted(item) + " into " + destination;
  }
  // Reached when the folder has no data items, or when all of them look finished and their data
  // decodes without a mismatch.
  return "extraction of " + where + " failed";
}

}  // namespace unpack7z_tool
