#include "pe_resources.h"

#include <algorithm>
#include <map>

namespace unpack7z_tool {
namespace {

constexpr size_t kSectionHeaderSize = 40;
constexpr size_t kResourceTableSize = 16;
constexpr size_t kResourceEntrySize = 8;
constexpr size_t kResourceDataEntrySize = 16;
constexpr uint32_t kSubdirectoryBit = 0x80000000u;
constexpr uint32_t kDirectoryResource = 2;
constexpr uint32_t kDirectorySecurity = 4;
constexpr uint32_t kDirectoryBaseRelocation = 5;
constexpr uint32_t kSectionInitializedData = 0x00000040u;
constexpr uint32_t kSectionDiscardable = 0x02000000u;

uint32_t Load16(std::string_view b, size_t at) {
  return uint32_t{static_cast<uint8_t>(b[at])} | uint32_t{static_cast<uint8_t>(b[at + 1])} << 8;
}
uint32_t Load32(std::string_view b, size_t at) { return Load16(b, at) | Load16(b, at + 2) << 16; }

void Store16(std::string& b, size_t at, uint32_t value) {
  b[at] = static_cast<char>(value);
  b[at + 1] = static_cast<char>(value >> 8);
}
void Store32(std::string& b, size_t at, uint32_t value) {
  Store16(b, at, value & 0xFFFF);
  Store16(b, at + 2, value >> 16);
}

// Whether [at, at + size) lies within a buffer of `limit` bytes.
bool Within(uint64_t at, uint64_t size, uint64_t limit) {
  return at <= limit && size <= limit - at;
}

uint64_t AlignUp(uint64_t value, uint32_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

bool IsPowerOfTwo(uint32_t value) { return value && !(value & (value - 1)); }

// The resource directory as read: bounds every offset by its size.
class ResourceTreeReader {
 public:
  explicit ResourceTreeReader(std::string_view tree) : tree_(tree) {}

  bool Table(size_t at, uint32_t* named, uint32_t* numbered) const {
    if (!Within(at, kResourceTableSize, tree_.size())) return false;
    *named = Load16(tree_, at + 12);
    *numbered = Load16(tree_, at + 14);
    return Within(at + kResourceTableSize, uint64_t{*named + *numbered} * kResourceEntrySize,
                  tree_.size());
  }

  bool Id(uint32_t field, ResourceId* id) const {
    if (!(field & kSubdirectoryBit)) {
      if (field > 0xFFFF) return false;
      *id = ResourceId::Of(static_cast<uint16_t>(field));
      return true;
    }
    const size_t at = field & ~kSubdirectoryBit;
    if (!Within(at, 2, tree_.size())) return false;
    const uint32_t length = Load16(tree_, at);
    if (length == 0 || !Within(at + 2, uint64_t{length} * 2, tree_.size())) return false;
    id->Number = 0;
    id->Name.resize(length);
    for (uint32_t i = 0; i < length; ++i)
      id->Name[i] = static_cast<char16_t>(Load16(tree_, at + 2 + 2 * size_t{i}));
    return true;
  }

  std::string_view Bytes() const { return tree_; }

 private:
  std::string_view tree_;
};

// Serialises a resource tree: the three levels of tables, then the data
// entries, then the names, then the data, each blob 8-byte aligned.
std::string BuildResourceTree(const std::vector<PeResource>& resources, uint32_t sectionRva) {
  // type -> name -> language -> resource
  std::map<ResourceId, std::map<ResourceId, std::map<uint16_t, const PeResource*>>> tree;
  for (const PeResource& resource : resources)
    tree[resource.Type][resource.Name][resource.Language] = &resource;

  auto tableSize = [](size_t entries) { return kResourceTableSize + entries * kResourceEntrySize; };
  size_t size = tableSize(tree.size());
  for (const auto& [type, names] : tree) {
    size += tableSize(names.size());
    for (const auto& [name, languages] : names) size += tableSize(languages.size());
  }
  const size_t dataEntriesAt = size;
  size_t leaves = 0;
  for (const auto& [type, names] : tree)
    for (const auto& [name, languages] : names) leaves += languages.size();
  size += leaves * kResourceDataEntrySize;
  std::map<std::u16string, size_t> nameOffsets;
  auto addName = [&](const ResourceId& id) {
    if (!id.Name.empty() && nameOffsets.emplace(id.Name, size).second)
      size += 2 + 2 * id.Name.size();
  };
  for (const auto& [type, names] : tree) {
    addName(type);
    for (const auto& [name, languages] : names) addName(name);
  }

  std::string out(size, '\0');
  for (const auto& [text, at] : nameOffsets) {
    Store16(out, at, static_cast<uint32_t>(text.size()));
    for (size_t i = 0; i < text.size(); ++i) Store16(out, at + 2 + 2 * i, text[i]);
  }
  auto idField = [&](const ResourceId& id) -> uint32_t {
    return id.Name.empty() ? id.Number
                           : kSubdirectoryBit | static_cast<uint32_t>(nameOffsets.at(id.Name));
  };
  // Names sort before numbers in std::map order, as the table wants them.
  auto writeTable = [&](size_t at, size_t named, size_t numbered) {
    Store16(out, at + 12, static_cast<uint32_t>(named));
    Store16(out, at + 14, static_cast<uint32_t>(numbered));
  };
  auto countNamed = [](const auto& map) {
    return static_cast<size_t>(
        std::count_if(map.begin(), map.end(), [](const auto& e) { return !e.first.Name.empty(); }));
  };

  size_t nextTable = tableSize(tree.size());
  size_t nextLeaf = dataEntriesAt;
  writeTable(0, countNamed(tree), tree.size() - countNamed(tree));
  size_t typeEntry = kResourceTableSize;
  for (const auto& [type, names] : tree) {
    const size_t typeTable = nextTable;
    nextTable += tableSize(names.size());
    Store32(out, typeEntry, idField(type));
    Store32(out, typeEntry + 4, kSubdirectoryBit | static_cast<uint32_t>(typeTable));
    typeEntry += kResourceEntrySize;
    writeTable(typeTable, countNamed(names), names.size() - countNamed(names));
    size_t nameEntry = typeTable + kResourceTableSize;
    for (const auto& [name, languages] : names) {
      const size_t nameTable = nextTable;
      nextTable += tableSize(languages.size());
      Store32(out, nameEntry, idField(name));
      Store32(out, nameEntry + 4, kSubdirectoryBit | static_cast<uint32_t>(nameTable));
      nameEntry += kResourceEntrySize;
      writeTable(nameTable, 0, languages.size());
      size_t languageEntry = nameTable + kResourceTableSize;
      for (const auto& [language, resource] : languages) {
        Store32(out, languageEntry, language);
        Store32(out, languageEntry + 4, static_cast<uint32_t>(nextLeaf));
        languageEntry += kResourceEntrySize;
        out.resize(AlignUp(out.size(), 8), '\0');
        Store32(out, nextLeaf, sectionRva + static_cast<uint32_t>(out.size()));
        Store32(out, nextLeaf + 4, static_cast<uint32_t>(resource->Data.size()));
        Store32(out, nextLeaf + 8, resource->CodePage);
        nextLeaf += kResourceDataEntrySize;
        out += resource->Data;
      }
    }
  }
  return out;
}

}  // namespace

bool operator<(const ResourceId& a, const ResourceId& b) {
  if (a.Name.empty() != b.Name.empty()) return !a.Name.empty();
  if (!a.Name.empty()) return a.Name < b.Name;
  return a.Number < b.Number;
}

bool PeImage::Parse(std::string_view bytes, std::string* error) {
  auto fail = [&](const char* why) {
    *error = why;
    return false;
  };
  bytes_ = bytes;
  if (bytes.size() < 64 || bytes[0] != 'M' || bytes[1] != 'Z') return fail("no MZ header");
  const size_t pe = Load32(bytes, 0x3C);
  if (!Within(pe, 24, bytes.size()) || bytes.substr(pe, 4) != std::string_view("PE\0\0", 4))
    return fail("no PE header");
  const uint32_t sectionCount = Load16(bytes, pe + 6);
  const uint32_t optionalSize = Load16(bytes, pe + 20);
  optionalOffset_ = pe + 24;
  if (!Within(optionalOffset_, optionalSize, bytes.size()) || optionalSize < 96)
    return fail("the optional header is cut short");
  const uint32_t magic = Load16(bytes, optionalOffset_);
  if (magic != 0x10B && magic != 0x20B) return fail("an optional header of an unknown kind");
  const size_t countAt = optionalOffset_ + (magic == 0x10B ? 92 : 108);
  directoryOffset_ = countAt + 4;
  if (directoryOffset_ > optionalOffset_ + optionalSize)
    return fail("the optional header is cut short");
  const uint32_t directoryCount = Load32(bytes, countAt);
  if (directoryCount > 16 ||
      !Within(directoryOffset_, uint64_t{directoryCount} * 8, optionalOffset_ + optionalSize))
    return fail("the data directories do not fit the optional header");
  directories_.clear();
  for (uint32_t d = 0; d < directoryCount; ++d)
    directories_.push_back(
        {Load32(bytes, directoryOffset_ + 8 * d), Load32(bytes, directoryOffset_ + 8 * d + 4)});
  securitySize_ = directoryCount > kDirectorySecurity ? directories_[kDirectorySecurity].Size : 0;

  sectionAlignment_ = Load32(bytes, optionalOffset_ + 32);
  fileAlignment_ = Load32(bytes, optionalOffset_ + 36);
  if (!IsPowerOfTwo(sectionAlignment_) || !IsPowerOfTwo(fileAlignment_) ||
      fileAlignment_ > sectionAlignment_)
    return fail("its section or file alignment is not a power of two");
  const uint32_t headersSize = Load32(bytes, optionalOffset_ + 60);
  const size_t table = optionalOffset_ + optionalSize;
  if (headersSize > bytes.size() ||
      !Within(table, uint64_t{sectionCount} * kSectionHeaderSize, headersSize))
    return fail("the section table lies outside the headers");
  sections_.clear();
  for (uint32_t s = 0; s < sectionCount; ++s) {
    const size_t at = table + s * kSectionHeaderSize;
    Section section{at,
                    Load32(bytes, at + 8),
                    Load32(bytes, at + 12),
                    Load32(bytes, at + 16),
                    Load32(bytes, at + 20),
                    Load32(bytes, at + 36)};
    if (section.RawSize && !Within(section.RawPointer, section.RawSize, bytes.size()))
      return fail("a section's data lies outside the file");
    if (!sections_.empty() && section.VirtualAddress <= sections_.back().VirtualAddress)
      return fail("the sections are not in address order");
    sections_.push_back(section);
  }
  return true;
}

int PeImage::SectionHolding(uint32_t rva) const {
  for (size_t s = 0; s < sections_.size(); ++s) {
    const Section& section = sections_[s];
    const uint32_t span = std::max(section.VirtualSize, section.RawSize);
    if (rva >= section.VirtualAddress && rva - section.VirtualAddress < span)
      return static_cast<int>(s);
  }
  return -1;
}

bool PeImage::RvaToOffset(uint32_t rva, uint32_t size, size_t* offset) const {
  const int s = SectionHolding(rva);
  if (s < 0) return false;
  const Section& section = sections_[s];
  const uint32_t into = rva - section.VirtualAddress;
  if (!Within(into, size, section.RawSize)) return false;
  *offset = size_t{section.RawPointer} + into;
  return true;
}

bool PeImage::ReadResources(std::vector<PeResource>* resources, std::string* error) const {
  resources->clear();
  if (directories_.size() <= kDirectoryResource || directories_[kDirectoryResource].Size == 0)
    return true;
  const Directory directory = directories_[kDirectoryResource];
  size_t treeAt = 0;
  if (!RvaToOffset(directory.Address, directory.Size, &treeAt)) {
    *error = "the resource directory lies outside the sections' data";
    return false;
  }
  const ResourceTreeReader tree(bytes_.substr(treeAt, directory.Size));
  auto fail = [&](const char* why) {
    *error = why;
    resources->clear();
    return false;
  };
  // Three levels, type, name and language, so no walk can loop; every
  // table's entries are bounded by the directory's size. Tables that
  // entries share could still multiply the leaves: a real tree has a
  // language entry of its own for each leaf and data that does not
  // overlap, which bounds both the count and the bytes copied.
  const size_t leafLimit = directory.Size / kResourceEntrySize;
  uint64_t dataTotal = 0;
  uint32_t types, typesNumbered;
  if (!tree.Table(0, &types, &typesNumbered)) return fail("the resource directory is cut short");
  for (uint32_t t = 0; t < types + typesNumbered; ++t) {
    const size_t typeEntry = kResourceTableSize + t * kResourceEntrySize;
    PeResource resource;
    const uint32_t typeTarget = Load32(tree.Bytes(), typeEntry + 4);
    uint32_t names, namesNumbered;
    if (!tree.Id(Load32(tree.Bytes(), typeEntry), &resource.Type) ||
        !(typeTarget & kSubdirectoryBit) ||
        !tree.Table(typeTarget & ~kSubdirectoryBit, &names, &namesNumbered))
      return fail("a resource type's entry is damaged");
    for (uint32_t n = 0; n < names + namesNumbered; ++n) {
      const size_t nameEntry =
          (typeTarget & ~kSubdirectoryBit) + kResourceTableSize + n * kResourceEntrySize;
      const uint32_t nameTarget = Load32(tree.Bytes(), nameEntry + 4);
      uint32_t languages, languagesNumbered;
      if (!tree.Id(Load32(tree.Bytes(), nameEntry), &resource.Name) ||
          !(nameTarget & kSubdirectoryBit) ||
          !tree.Table(nameTarget & ~kSubdirectoryBit, &languages, &languagesNumbered))
        return fail("a resource name's entry is damaged");
      for (uint32_t l = 0; l < languages + languagesNumbered; ++l) {
        const size_t languageEntry =
            (nameTarget & ~kSubdirectoryBit) + kResourceTableSize + l * kResourceEntrySize;
        const uint32_t language = Load32(tree.Bytes(), languageEntry);
        const uint32_t leaf = Load32(tree.Bytes(), languageEntry + 4);
        if (language > 0xFFFF || (leaf & kSubdirectoryBit) ||
            !Within(leaf, kResourceDataEntrySize, tree.Bytes().size()))
          return fail("a resource language's entry is damaged");
        const uint32_t dataRva = Load32(tree.Bytes(), leaf);
        const uint32_t dataSize = Load32(tree.Bytes(), leaf + 4);
        size_t dataAt = 0;
        if (!RvaToOffset(dataRva, dataSize, &dataAt))
          return fail("a resource's data lies outside the sections' data");
        dataTotal += dataSize;
        if (resources->size() >= leafLimit || dataTotal > bytes_.size())
          return fail("the resource directory's entries overlap");
        resource.Language = static_cast<uint16_t>(language);
        resource.CodePage = Load32(tree.Bytes(), leaf + 8);
        resource.Data.assign(bytes_.substr(dataAt, dataSize));
        resources->push_back(resource);
      }
    }
  }
  return true;
}

bool PeImage::ReplaceResources(const std::vector<PeResource>& resources, std::string* image,
                               std::string* error) const {
  auto fail = [&](std::string why) {
    *error = std::move(why);
    return false;
  };
  // The signature's place is a file offset, and it covers the old bytes.
  if (IsSigned()) return fail("it is signed");
  if (directories_.size() <= kDirectoryResource || directories_[kDirectoryResource].Size == 0)
    return fail("it has no resource section");
  const int found = SectionHolding(directories_[kDirectoryResource].Address);
  if (found < 0) return fail("its resource directory lies in no section");
  const size_t r = static_cast<size_t>(found);
  const Section& rsrc = sections_[r];
  if (rsrc.RawSize == 0 || rsrc.RawPointer % fileAlignment_ != 0)
    return fail("its resource section has no aligned data in the file");
  // The whole section is rewritten, so nothing else may live in it.
  for (size_t d = 0; d < directories_.size(); ++d)
    if (d != kDirectoryResource && d != kDirectorySecurity && directories_[d].Size &&
        SectionHolding(directories_[d].Address) == found)
      return fail("its resource section holds other data too");
  for (size_t s = 0; s < r; ++s)
    if (sections_[s].RawSize &&
        sections_[s].RawPointer + uint64_t{sections_[s].RawSize} > rsrc.RawPointer)
      return fail("a section before the resources keeps its data after them in the file");
  // What follows the resource section must be free to move: data only the
  // loader reads, through a directory whose address is updated here.
  for (size_t s = r + 1; s < sections_.size(); ++s) {
    const Section& section = sections_[s];
    if (!(section.Characteristics & kSectionDiscardable) ||
        (section.RawSize && section.RawPointer < rsrc.RawPointer + rsrc.RawSize))
      return fail("its resource section is followed by a section that cannot move");
    for (size_t d = 0; d < directories_.size(); ++d)
      if (d != kDirectorySecurity && d != kDirectoryBaseRelocation && directories_[d].Size &&
          SectionHolding(directories_[d].Address) == static_cast<int>(s))
        return fail("its resource section is followed by a section that cannot move");
  }

  const std::string tree = BuildResourceTree(resources, rsrc.VirtualAddress);
  if (tree.size() > 0x7FFFFFFF) return fail("the resources are too large");
  const uint64_t oldRawEnd = uint64_t{rsrc.RawPointer} + rsrc.RawSize;
  const uint64_t newRaw = AlignUp(tree.size(), fileAlignment_);
  const int64_t fileDelta = static_cast<int64_t>(newRaw) - static_cast<int64_t>(rsrc.RawSize);
  const uint32_t oldSpan = std::max(rsrc.VirtualSize, rsrc.RawSize);
  const int64_t addressDelta =
      static_cast<int64_t>(
          AlignUp(uint64_t{rsrc.VirtualAddress} + tree.size(), sectionAlignment_)) -
      static_cast<int64_t>(AlignUp(uint64_t{rsrc.VirtualAddress} + oldSpan, sectionAlignment_));

  std::string out(bytes_.substr(0, rsrc.RawPointer));
  out += tree;
  out.resize(rsrc.RawPointer + newRaw, '\0');
  out.append(bytes_.substr(oldRawEnd));

  Store32(out, rsrc.HeaderOffset + 8, static_cast<uint32_t>(tree.size()));
  Store32(out, rsrc.HeaderOffset + 16, static_cast<uint32_t>(newRaw));
  uint64_t imageEnd = uint64_t{rsrc.VirtualAddress} + tree.size();
  for (size_t s = r + 1; s < sections_.size(); ++s) {
    const Section& section = sections_[s];
    const uint64_t address = section.VirtualAddress + addressDelta;
    Store32(out, section.HeaderOffset + 12, static_cast<uint32_t>(address));
    if (section.RawSize)
      Store32(out, section.HeaderOffset + 20,
              static_cast<uint32_t>(section.RawPointer + fileDelta));
    imageEnd = address + std::max(section.VirtualSize, section.RawSize);
  }
  if (imageEnd > 0xFFFFFFFFu) return fail("the image would be too large");
  for (size_t d = 0; d < directories_.size(); ++d) {
    const int s = SectionHolding(directories_[d].Address);
    if (d == kDirectoryBaseRelocation && directories_[d].Size && s > static_cast<int>(r))
      Store32(out, directoryOffset_ + 8 * d,
              static_cast<uint32_t>(directories_[d].Address + addressDelta));
  }
  Store32(out, directoryOffset_ + 8 * kDirectoryResource, rsrc.VirtualAddress);
  Store32(out, directoryOffset_ + 8 * kDirectoryResource + 4, static_cast<uint32_t>(tree.size()));
  Store32(out, optionalOffset_ + 56, static_cast<uint32_t>(AlignUp(imageEnd, sectionAlignment_)));
  if (rsrc.Characteristics & kSectionInitializedData)
    Store32(out, optionalOffset_ + 8,
            static_cast<uint32_t>(Load32(out, optionalOffset_ + 8) + fileDelta));
  // A COFF symbol table (an image that was not stripped) moves with the
  // bytes after the resources.
  const size_t pe = optionalOffset_ - 24;
  const uint32_t symbols = Load32(out, pe + 8);
  if (symbols >= oldRawEnd) Store32(out, pe + 8, static_cast<uint32_t>(symbols + fileDelta));
  *image = std::move(out);
  return true;
}

void StampPeChecksum(std::string* image, size_t checksumOffset,
                     const std::vector<std::string_view>& appended) {
  // The sum of the file's 16-bit little-endian words, the checksum field
  // read as zero, folded to 16 bits as it goes, plus the file's length. A
  // piece of odd length hands its last byte on to the next.
  Store32(*image, checksumOffset, 0);
  uint64_t sum = 0, length = 0;
  int pending = -1;
  auto add = [&](std::string_view piece) {
    length += piece.size();
    size_t i = 0;
    if (pending >= 0 && !piece.empty()) {
      sum += static_cast<uint32_t>(pending) | uint32_t{static_cast<uint8_t>(piece[0])} << 8;
      pending = -1;
      i = 1;
    }
    for (; i + 1 < piece.size(); i += 2) {
      sum += Load16(piece, i);
      sum = (sum & 0xFFFF) + (sum >> 16);
    }
    if (i < piece.size()) pending = static_cast<uint8_t>(piece[i]);
  };
  add(*image);
  for (std::string_view piece : appended) add(piece);
  if (pending >= 0) sum += static_cast<uint32_t>(pending);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  Store32(*image, checksumOffset, static_cast<uint32_t>(sum + length));
}

}  // namespace unpack7z_tool
