#include "executable_image.h"

#include <algorithm>

#include "common/byte_order.h"

namespace unpack7z_setup {
namespace {

// The bytes read first: a DOS header, or an ELF header of either class.
constexpr size_t kHeaderSize = 64;
// The tables are read through a buffer of this size on the stack.
constexpr size_t kTableChunk = 4096;

using unpack7z::LoadLittleEndian16;
using unpack7z::LoadLittleEndian32;
using unpack7z::LoadLittleEndian64;

// Whether `size` bytes at `offset` lie inside the file, without wrapping.
bool Within(const FileReader& file, uint64_t offset, uint64_t size) {
  return offset <= file.Size() && size <= file.Size() - offset;
}

bool ReadWithin(FileReader& file, uint64_t offset, void* buffer, size_t size) {
  return Within(file, offset, size) && file.ReadAt(offset, buffer, size);
}

// Moves *last to the end of `size` bytes at `offset`, which must lie inside
// the file: a header that points past it describes some other file.
bool Extend(const FileReader& file, uint64_t offset, uint64_t size, uint64_t* last) {
  if (!Within(file, offset, size)) return false;
  *last = std::max(*last, offset + size);
  return true;
}

// A table of `Count` entries of `EntrySize` bytes at `Offset`, of which the
// first `Used` bytes of each are looked at.
struct Table {
  uint64_t Offset;
  uint32_t Count;
  uint32_t EntrySize;
  uint32_t Used;
};

// Calls visit(entry) on each entry of a table that lies inside the file,
// with at least table.Used bytes at `entry`; false when it does not fit or
// a read fails. Entries are read several to a chunk, or, when one is larger
// than a chunk, only the bytes used: a table costs a fixed buffer whatever
// its header declares.
template <typename Visit>
bool ForEachEntry(FileReader& file, const Table& table, Visit visit) {
  if (table.EntrySize < table.Used || table.Used > kTableChunk) return false;
  if (!Within(file, table.Offset, uint64_t{table.Count} * table.EntrySize)) return false;
  uint8_t chunk[kTableChunk];
  const bool several = table.EntrySize <= kTableChunk;
  const uint32_t perRead = several ? static_cast<uint32_t>(kTableChunk / table.EntrySize) : 1;
  for (uint32_t first = 0; first < table.Count; first += perRead) {
    const uint32_t count = std::min(perRead, table.Count - first);
    const uint64_t at = table.Offset + uint64_t{first} * table.EntrySize;
    if (!file.ReadAt(at, chunk, several ? size_t{count} * table.EntrySize : table.Used))
      return false;
    for (uint32_t i = 0; i < count; ++i)
      if (!visit(chunk + size_t{i} * table.EntrySize)) return false;
  }
  return true;
}

constexpr uint32_t kPeFileHeaderSize = 24;  // "PE\0\0" and the COFF file header
constexpr uint32_t kPeSectionHeaderSize = 40;
constexpr uint32_t kCoffSymbolSize = 18;

bool PeImageEnd(FileReader& file, const uint8_t* dosHeader, uint64_t* end) {
  const uint32_t peOffset = LoadLittleEndian32(dosHeader + 0x3C);
  uint8_t h[kPeFileHeaderSize];
  if (!ReadWithin(file, peOffset, h, sizeof h)) return false;
  if (std::memcmp(h, "PE\0\0", 4) != 0) return false;
  const uint32_t sections = LoadLittleEndian16(h + 6);
  const uint32_t symbolTable = LoadLittleEndian32(h + 12);
  const uint32_t symbols = LoadLittleEndian32(h + 16);
  const uint32_t optionalSize = LoadLittleEndian16(h + 20);
  const Table sectionTable{uint64_t{peOffset} + kPeFileHeaderSize + optionalSize, sections,
                           kPeSectionHeaderSize, kPeSectionHeaderSize};
  uint64_t last = kHeaderSize;
  if (!Extend(file, 0, sectionTable.Offset + uint64_t{sections} * kPeSectionHeaderSize, &last))
    return false;
  const bool sectionsFit = ForEachEntry(file, sectionTable, [&](const uint8_t* section) {
    const uint32_t rawSize = LoadLittleEndian32(section + 16);
    const uint32_t rawPointer = LoadLittleEndian32(section + 20);
    return rawSize == 0 || Extend(file, rawPointer, rawSize, &last);
  });
  if (!sectionsFit) return false;
  // An image with symbols (not stripped) keeps the COFF symbol table and
  // its string table after the sections. The string table's size counts
  // its own 4 bytes, which are read here whatever it says.
  if (symbolTable) {
    const uint64_t strings = uint64_t{symbolTable} + uint64_t{symbols} * kCoffSymbolSize;
    uint8_t size[4];
    if (!ReadWithin(file, strings, size, sizeof size)) return false;
    if (!Extend(file, strings, std::max<uint32_t>(sizeof size, LoadLittleEndian32(size)), &last))
      return false;
  }
  *end = last;
  return true;
}

constexpr uint32_t kSectionNoBits = 8;  // SHT_NOBITS: takes no bytes in the file

// The fields of an ELF header, and of its program and section headers, that
// the image's extent depends on; the layouts of the two classes.
struct ElfLayout {
  uint32_t PhOffset, ShOffset, PhSize, PhCount, ShSize, ShCount;  // in the file header
  uint32_t PhUsed;  // the least program header read: through p_filesz
  uint32_t SegmentOffset, SegmentFileSize;
  uint32_t ShUsed;  // the least section header read: a whole one of the class
  uint32_t SectionType, SectionOffset, SectionSize;
  bool Wide;
};
constexpr ElfLayout kElf32{28, 32, 42, 44, 46, 48, 20, 4, 16, 40, 4, 16, 20, false};
constexpr ElfLayout kElf64{32, 40, 54, 56, 58, 60, 40, 8, 32, 64, 4, 24, 32, true};

uint64_t LoadWord(const ElfLayout& layout, const uint8_t* b) {
  return layout.Wide ? LoadLittleEndian64(b) : LoadLittleEndian32(b);
}

bool ElfImageEnd(FileReader& file, const uint8_t* header, uint64_t* end) {
  if (std::memcmp(header, "\x7F" "ELF", 4) != 0) return false;
  if (header[4] != 1 && header[4] != 2) return false;  // ELFCLASS32, ELFCLASS64
  if (header[5] != 1) return false;                    // little-endian only
  const ElfLayout& l = header[4] == 2 ? kElf64 : kElf32;
  const Table segments{LoadWord(l, header + l.PhOffset), LoadLittleEndian16(header + l.PhCount),
                       LoadLittleEndian16(header + l.PhSize), l.PhUsed};
  const Table sections{LoadWord(l, header + l.ShOffset), LoadLittleEndian16(header + l.ShCount),
                       LoadLittleEndian16(header + l.ShSize), l.ShUsed};
  uint64_t last = kHeaderSize;
  for (const Table& table : {segments, sections})
    if (!Extend(file, table.Offset, uint64_t{table.Count} * table.EntrySize, &last)) return false;
  // A table whose entries are shorter than its class's is not looked into,
  // though its bytes still count.
  const bool segmentsFit =
      segments.Count == 0 || segments.EntrySize < segments.Used ||
      ForEachEntry(file, segments, [&](const uint8_t* h) {
        return Extend(file, LoadWord(l, h + l.SegmentOffset), LoadWord(l, h + l.SegmentFileSize),
                      &last);
      });
  if (!segmentsFit) return false;
  // Sections such as the symbol tables lie outside every segment.
  const bool sectionsFit =
      sections.Count == 0 || sections.EntrySize < sections.Used ||
      ForEachEntry(file, sections, [&](const uint8_t* h) {
        return LoadLittleEndian32(h + l.SectionType) == kSectionNoBits ||
               Extend(file, LoadWord(l, h + l.SectionOffset), LoadWord(l, h + l.SectionSize),
                      &last);
      });
  if (!sectionsFit) return false;
  *end = last;
  return true;
}

}  // namespace

bool FindImageEnd(FileReader& file, uint64_t* end) {
  uint8_t header[kHeaderSize];
  if (!ReadWithin(file, 0, header, sizeof header)) return false;
  if (header[0] == 'M' && header[1] == 'Z') return PeImageEnd(file, header, end);
  return ElfImageEnd(file, header, end);
}

}  // namespace unpack7z_setup
