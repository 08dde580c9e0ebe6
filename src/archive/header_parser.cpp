#include "archive/header_parser.h"

#include <array>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "archive/header_format_error.h"
#include "archive/header_format.h"

namespace unpack7z {
namespace {

namespace id = header_id;

// Sizes and positions stay below 2^63 so that sums of two never wrap and
// every position fits a signed seek.
constexpr uint64_t kMaxSize = uint64_t{1} << 63;

// A bounds-checked cursor over header bytes.
class HeaderCursor {
 public:
  HeaderCursor(const uint8_t* data, size_t size) : cursor_(data), end_(data + size) {}

  // Cannot go negative, since ReadBytes and ReadByte check before they advance and so cursor_
  // never passes end_.
  size_t Remaining() const { return static_cast<size_t>(end_ - cursor_); }
  bool AtEnd() const { return cursor_ == end_; }

  uint8_t ReadByte() {
    CheckHeader(cursor_ != end_, "header truncated");
    return *cursor_++;
  }

  const uint8_t* ReadBytes(uint64_t count) {
    // The count is compared with what is left, not added to the pointer first, so a huge 64-bit
    // count cannot wrap past the check. A count of 0 passes even at the end.
    CheckHeader(count <= Remaining(), "header truncated");
    const uint8_t* bytes = cursor_;
    cursor_ += count;
    return bytes;
  }

  uint32_t ReadUInt32() { return LoadLittleEndian32(ReadBytes(4)); }
  uint64_t ReadUInt64() { return LoadLittleEndian64(ReadBytes(8)); }

  // The format's variable-length number: the count of leading one bits of
  // the first byte says how many little-endian bytes follow; the first
  // byte's remaining bits are the value's top.
  uint64_t ReadNumber() {
    // Example: 0x81 0x02 has one leading one bit, so one byte follows and gives 0x02; the six low
    // bits of 0x81 give 1, shifted by 8, for 0x102 = 258. A first byte of 0xFF is followed by
    // eight bytes and adds no bits of its own.
    const uint8_t first = ReadByte();
    uint64_t value = 0;
    uint8_t mask = 0x80;
    for (unsigned i = 0; i < 8; ++i, mask >>= 1) {
      if ((first & mask) == 0) {
        const uint64_t high = first & (mask - 1u);
        return value | high << (8 * i);
      }
      value |= uint64_t{ReadByte()} << (8 * i);
    }
    return value;
  }

  // Ids are read at full width, so a large unknown id is not cut down to a byte and mistaken for a
  // known one.
  uint64_t ReadId() { return ReadNumber(); }

  uint64_t ReadSize() {
    const uint64_t size = ReadNumber();
    CheckHeader(size <= kMaxSize, "size out of range");
    return size;
  }

  // A cursor over the next `count` bytes, which this cursor then skips.
  HeaderCursor Take(uint64_t count) {
    const uint8_t* start = ReadBytes(count);
    return HeaderCursor(start, static_cast<size_t>(count));
  }

  // Skips a record's data: its size, then that many bytes.
  void SkipData() { ReadBytes(ReadNumber()); }

 private:
  const uint8_t* cursor_;
  const uint8_t* end_;
};

// A bit vector of `count` bits, most significant bit first.
std::vector<bool> ReadBitVector(HeaderCursor& bytes, size_t count) {
  const uint8_t* data = bytes.ReadBytes(count / 8 + (count % 8 != 0));
  std::vector<bool> bits(count);
  for (size_t i = 0; i < count; ++i) bits[i] = (data[i / 8] >> (7 - i % 8)) & 1;
  return bits;
}

// An "all defined" byte, then a bit vector when it is 0. `bytesPerDefined`
// is what each defined entry will take after the vector; the count is
// checked against the bytes left before anything is allocated.
std::vector<bool> ReadDefinedVector(HeaderCursor& bytes, size_t count, size_t bytesPerDefined) {
  if (bytes.ReadByte() != 0) {
    CheckHeader(count <= bytes.Remaining() / bytesPerDefined, "header truncated");
    return std::vector<bool>(count, true);
  }
  return ReadBitVector(bytes, count);
}

size_t CountSet(const std::vector<bool>& bits) {
  size_t count = 0;
  for (bool bit : bits) count += bit;
  return count;
}

// The two vectors run in parallel, one entry per stream or folder; Values holds 0 where Defined is
// false.
struct Digests {
  std::vector<bool> Defined;
  std::vector<uint32_t> Values;
};

Digests ReadDigests(HeaderCursor& bytes, size_t count) {
  Digests digests;
  digests.Defined = ReadDefinedVector(bytes, count, 4);
  CheckHeader(CountSet(digests.Defined) <= bytes.Remaining() / 4, "header truncated");
  digests.Values.assign(count, 0);
  for (size_t i = 0; i < count; ++i)
    if (digests.Defined[i]) digests.Values[i] = bytes.ReadUInt32();
  return digests;
}

// Streams info: where the packed streams lie, the folders that decode them,
// and how each folder's output divides into files.
struct StreamsInfo {
  // Relative to the pack base given to ParseHeader; MoveStreams makes it absolute.
  uint64_t PackPosition = 0;
  uint64_t TotalPackSize = 0;
  std::vector<uint64_t> PackSizes;
  std::vector<Folder> Folders;
  std::vector<uint32_t> NumUnpackStreams;  // per folder
  std::vector<uint64_t> StreamSizes;       // per unpack stream, folder by folder
  // This and StreamCrcs are parallel to StreamSizes, and ReadFilesInfo indexes all three with one
  // counter.
  std::vector<bool> StreamCrcDefined;
  std::vector<uint32_t> StreamCrcs;
};

void ReadPackInfo(HeaderCursor& bytes, StreamsInfo& info) {
  info.PackPosition = bytes.ReadSize();
  const uint64_t count = bytes.ReadNumber();
  // Every packed stream needs at least one byte for its size.
  CheckHeader(count <= bytes.Remaining(), "packed stream count larger than the header");
  bool haveSizes = false;
  bool haveDigests = false;
  for (;;) {
    const uint64_t type = bytes.ReadId();
    if (type == id::kEnd) break;
    if (type == id::kSize) {
      CheckHeader(!haveSizes, "duplicate packed sizes");
      haveSizes = true;
      info.PackSizes.reserve(count);
      for (uint64_t i = 0; i < count; ++i) {
        const uint64_t size = bytes.ReadSize();
        CheckHeader(size <= kMaxSize - info.TotalPackSize, "packed sizes out of range");
        info.TotalPackSize += size;
        info.PackSizes.push_back(size);
      }
    } else if (type == id::kCrc) {
      CheckHeader(!haveDigests, "duplicate packed digests");
      haveDigests = true;
      ReadDigests(bytes, count);  // packed streams are checked through their unpacked CRCs
    } else {
      bytes.SkipData();
    }
  }
  CheckHeader(haveSizes || count == 0, "packed sizes missing");
}

void ReadFolder(HeaderCursor& bytes, Folder& folder) {
  const uint64_t numCoders = bytes.ReadNumber();
  CheckHeader(numCoders >= 1 && numCoders <= kMaxFolderCoders, "coder count out of range");
  folder.Coders.resize(numCoders);
  uint32_t numIn = 0;
  uint32_t numOut = 0;
  for (CoderInfo& coder : folder.Coders) {
    const uint8_t flags = bytes.ReadByte();
    const unsigned idSize = flags & kCoderIdSizeMask;
    // An id of no bytes is Copy's (0), as other readers take it.
    CheckHeader(idSize <= 8, "method id size out of range");
    CheckHeader((flags & (kCoderAlternativeMethods | kCoderReserved)) == 0,
          "alternative methods are not supported");
    const uint8_t* idBytes = bytes.ReadBytes(idSize);
    coder.Method = 0;
    for (unsigned i = 0; i < idSize; ++i) coder.Method = coder.Method << 8 | idBytes[i];
    if (flags & kCoderIsComplex) {
      const uint64_t in = bytes.ReadNumber();
      const uint64_t out = bytes.ReadNumber();
      CheckHeader(in >= 1 && in <= kMaxFolderStreams && out >= 1 && out <= kMaxFolderStreams,
            "coder stream count out of range");
      coder.NumInStreams = static_cast<uint32_t>(in);
      coder.NumOutStreams = static_cast<uint32_t>(out);
    }
    if (flags & kCoderHasProperties) {
      const uint64_t size = bytes.ReadNumber();
      const uint8_t* properties = bytes.ReadBytes(size);
      coder.Properties.assign(properties, properties + size);
    }
    numIn += coder.NumInStreams;
    numOut += coder.NumOutStreams;
    CheckHeader(numIn <= kMaxFolderStreams && numOut <= kMaxFolderStreams, "too many coder streams");
  }

  const uint32_t numBindPairs = numOut - 1;
  CheckHeader(numBindPairs < numIn, "folder has no packed stream");
  folder.BindPairs.resize(numBindPairs);
  for (BindPair& pair : folder.BindPairs) {
    const uint64_t in = bytes.ReadNumber();
    const uint64_t out = bytes.ReadNumber();
    CheckHeader(in < numIn && out < numOut, "bind pair index out of range");
    pair.InIndex = static_cast<uint32_t>(in);
    pair.OutIndex = static_cast<uint32_t>(out);
  }

  const uint32_t numPacked = numIn - numBindPairs;
  if (numPacked == 1) {
    // A single packed stream is not listed: it is the in-stream no pair binds.
    std::array<bool, kMaxFolderStreams> bound{};
    for (const BindPair& pair : folder.BindPairs) bound[pair.InIndex] = true;
    uint32_t packed = 0;
    while (packed < numIn && bound[packed]) ++packed;
    CheckHeader(packed < numIn, "folder has no packed stream");
    folder.PackedStreams.push_back(packed);
  } else {
    folder.PackedStreams.resize(numPacked);
    for (uint32_t& packed : folder.PackedStreams) {
      const uint64_t in = bytes.ReadNumber();
      CheckHeader(in < numIn, "packed stream index out of range");
      packed = static_cast<uint32_t>(in);
    }
  }
  FolderGraph graph;
  CheckHeader(BuildFolderGraph(folder, &graph), "coder graph is not one tree");
}

uint32_t NumOutStreams(const Folder& folder) {
  uint32_t count = 0;
  for (const CoderInfo& coder : folder.Coders) count += coder.NumOutStreams;
  return count;
}

void ReadUnpackInfo(HeaderCursor& bytes, StreamsInfo& info) {
  CheckHeader(bytes.ReadId() == id::kFolder, "folders missing");
  const uint64_t numFolders = bytes.ReadNumber();
  // A folder takes at least three bytes: coder count, flags, method id.
  CheckHeader(numFolders <= bytes.Remaining() / 3, "folder count larger than the header");
  CheckHeader(bytes.ReadByte() == 0, "external folders are not supported");
  info.Folders.resize(numFolders);
  for (Folder& folder : info.Folders) ReadFolder(bytes, folder);

  CheckHeader(bytes.ReadId() == id::kCodersUnpackSize, "unpack sizes missing");
  for (Folder& folder : info.Folders) {
    folder.UnpackSizes.resize(NumOutStreams(folder));
    for (uint64_t& size : folder.UnpackSizes) size = bytes.ReadSize();
  }

  bool haveDigests = false;
  for (;;) {
    const uint64_t type = bytes.ReadId();
    if (type == id::kEnd) break;
    if (type == id::kCrc) {
      CheckHeader(!haveDigests, "duplicate folder digests");
      haveDigests = true;
      const Digests digests = ReadDigests(bytes, info.Folders.size());
      for (size_t f = 0; f < info.Folders.size(); ++f) {
        info.Folders[f].UnpackCrcDefined = digests.Defined[f];
        info.Folders[f].UnpackCrc = digests.Values[f];
      }
    } else {
      bytes.SkipData();
    }
  }
}

void ReadSubStreamsInfo(HeaderCursor& bytes, StreamsInfo& info) {
  const size_t numFolders = info.Folders.size();
  info.NumUnpackStreams.assign(numFolders, 1);
  uint64_t type = bytes.ReadId();
  if (type == id::kNumUnpackStream) {
    // A folder of n streams has n - 1 explicit sizes to come, a byte each at
    // least; that bounds the total before anything is sized by it.
    uint64_t explicitSizes = 0;
    for (uint32_t& count : info.NumUnpackStreams) {
      const uint64_t n = bytes.ReadNumber();
      CheckHeader(n <= std::numeric_limits<uint32_t>::max(), "stream count out of range");
      if (n > 1) explicitSizes += n - 1;
      CheckHeader(explicitSizes <= bytes.Remaining(), "stream count larger than the header");
      count = static_cast<uint32_t>(n);
    }
    type = bytes.ReadId();
    while (type != id::kSize && type != id::kCrc && type != id::kEnd) {
      bytes.SkipData();
      type = bytes.ReadId();
    }
  }

  uint64_t totalStreams = 0;
  for (uint32_t count : info.NumUnpackStreams) totalStreams += count;
  info.StreamSizes.reserve(totalStreams);
  const bool haveSizes = type == id::kSize;
  for (size_t f = 0; f < numFolders; ++f) {
    const uint32_t count = info.NumUnpackStreams[f];
    if (count == 0) continue;
    CheckHeader(haveSizes || count == 1, "stream sizes missing");
    // The last stream takes what the others leave of the folder.
    const uint64_t folderSize = info.Folders[f].UnpackSize();
    uint64_t sum = 0;
    for (uint32_t s = 1; s < count; ++s) {
      const uint64_t size = bytes.ReadSize();
      CheckHeader(size <= folderSize - sum, "stream sizes exceed the folder's size");
      sum += size;
      info.StreamSizes.push_back(size);
    }
    info.StreamSizes.push_back(folderSize - sum);
  }
  if (haveSizes) type = bytes.ReadId();

  // Digests are listed only for streams whose CRC the folder does not give.
  size_t unknownCrcs = 0;
  for (size_t f = 0; f < numFolders; ++f) {
    const uint32_t count = info.NumUnpackStreams[f];
    if (!(count == 1 && info.Folders[f].UnpackCrcDefined)) unknownCrcs += count;
  }
  Digests digests;
  bool haveDigests = false;
  for (;; type = bytes.ReadId()) {
    if (type == id::kEnd) break;
    if (type == id::kCrc) {
      CheckHeader(!haveDigests, "duplicate stream digests");
      haveDigests = true;
      digests = ReadDigests(bytes, unknownCrcs);
    } else {
      bytes.SkipData();
    }
  }

  info.StreamCrcDefined.assign(totalStreams, false);
  info.StreamCrcs.assign(totalStreams, 0);
  size_t stream = 0;
  size_t digest = 0;
  for (size_t f = 0; f < numFolders; ++f) {
    const uint32_t count = info.NumUnpackStreams[f];
    const Folder& folder = info.Folders[f];
    if (count == 1 && folder.UnpackCrcDefined) {
      info.StreamCrcDefined[stream] = true;
      info.StreamCrcs[stream++] = folder.UnpackCrc;
      continue;
    }
    for (uint32_t s = 0; s < count; ++s, ++stream, ++digest) {
      if (!haveDigests) continue;
      info.StreamCrcDefined[stream] = digests.Defined[digest];
      info.StreamCrcs[stream] = digests.Values[digest];
    }
  }
}

// Without substreams info, each folder holds one stream: its whole output.
void SetOneStreamPerFolder(StreamsInfo& info) {
  info.NumUnpackStreams.assign(info.Folders.size(), 1);
  info.StreamSizes.clear();
  info.StreamCrcDefined.clear();
  info.StreamCrcs.clear();
  for (const Folder& folder : info.Folders) {
    info.StreamSizes.push_back(folder.UnpackSize());
    info.StreamCrcDefined.push_back(folder.UnpackCrcDefined);
    info.StreamCrcs.push_back(folder.UnpackCrc);
  }
}

void ReadStreamsInfo(HeaderCursor& bytes, StreamsInfo& info) {
  uint64_t type = bytes.ReadId();
  if (type == id::kPackInfo) {
    ReadPackInfo(bytes, info);
    type = bytes.ReadId();
  }
  if (type == id::kUnpackInfo) {
    ReadUnpackInfo(bytes, info);
    type = bytes.ReadId();
  }
  if (type == id::kSubStreamsInfo) {
    ReadSubStreamsInfo(bytes, info);
    type = bytes.ReadId();
  } else {
    SetOneStreamPerFolder(info);
  }
  CheckHeader(type == id::kEnd, "malformed streams info");

  uint64_t packStreamsUsed = 0;
  for (const Folder& folder : info.Folders) packStreamsUsed += folder.NumPackStreams();
  CheckHeader(packStreamsUsed <= info.PackSizes.size(), "folders use more packed streams than listed");
}

void SkipArchiveProperties(HeaderCursor& bytes) {
  while (bytes.ReadId() != id::kEnd) bytes.SkipData();
}

// Times and attributes share one shape: defined flags, an "external" byte
// (data kept in another stream, which this reader refuses), then one value
// per defined item.
template <typename Value, typename Store>
void ReadItemValues(HeaderCursor& bytes, std::vector<ArchiveItem>& items, Store store) {
  const std::vector<bool> defined = ReadDefinedVector(bytes, items.size(), sizeof(Value));
  CheckHeader(bytes.ReadByte() == 0, "external item properties are not supported");
  CheckHeader(CountSet(defined) <= bytes.Remaining() / sizeof(Value), "item property truncated");
  for (size_t i = 0; i < items.size(); ++i) {
    if (!defined[i]) continue;
    if constexpr (sizeof(Value) == 8)
      store(items[i], bytes.ReadUInt64());
    else
      store(items[i], bytes.ReadUInt32());
  }
}

// Where the names lie in the header buffer once ReadNames has turned them
// into char16_t strings.
struct NameBlock {
  char16_t* Units = nullptr;   // the header buffer, as UTF-16 units
  const uint8_t* Base = nullptr;  // the same buffer, as the cursors' bytes
  size_t FirstUnit = 0;
  size_t Count = 0;  // units, every name's NUL included
};

// UTF-16LE names, each NUL-terminated, one per item. They become char16_t
// strings where they lie: unit u moves to the even offset at or just before
// its own (the record may start at an odd offset), bytes the loop has read.
void ReadNames(HeaderCursor& bytes, size_t numItems, NameBlock& names) {
  CheckHeader(bytes.ReadByte() == 0, "external names are not supported");
  CheckHeader(bytes.Remaining() % 2 == 0, "names are not UTF-16");
  const size_t count = bytes.Remaining() / 2;
  const uint8_t* source = bytes.ReadBytes(2 * count);
  names.FirstUnit = static_cast<size_t>(source - names.Base) / 2;
  names.Count = count;
  char16_t* target = names.Units + names.FirstUnit;
  size_t terminated = 0;
  for (size_t u = 0; u < count; ++u) {
    const char16_t unit = static_cast<char16_t>(source[2 * u] | source[2 * u + 1] << 8);
    target[u] = unit;
    if (unit == 0) {
      CheckHeader(terminated < numItems, "more names than items");
      ++terminated;
    }
  }
  CheckHeader(terminated == numItems, "name not terminated");
  CheckHeader(count == 0 || target[count - 1] == 0, "more names than items");
}

// Moves the names to the front of the buffer, lets the rest go, and points
// each item at its name.
void KeepNames(HeaderBuffer& header, const NameBlock& names, ArchiveDatabase& database) {
  if (names.Count == 0) {
    header.Clear();
    return;
  }
  std::memmove(header.Units(), header.Units() + names.FirstUnit, names.Count * sizeof(char16_t));
  header.ShrinkTo(names.Count * sizeof(char16_t));
  database.NameStorage = std::move(header);
  const char16_t* name = database.NameStorage.Units();
  for (ArchiveItem& item : database.Items) {
    item.Name = name;
    name += std::char_traits<char16_t>::length(name) + 1;
  }
}

void ReadFilesInfo(HeaderCursor& bytes, const StreamsInfo& streams,
                   std::vector<ArchiveItem>& items, NameBlock& names) {
  const uint64_t numFiles = bytes.ReadNumber();
  // Items with data are backed by the streams already read; every other
  // item needs at least a byte of what follows. That bounds the item array.
  const size_t numStreams = streams.StreamSizes.size();
  CheckHeader(numFiles <= bytes.Remaining() + numStreams, "item count larger than the header");
  CheckHeader(numFiles <= uint64_t{std::numeric_limits<int32_t>::max()}, "item count out of range");
  items.resize(numFiles);
  for (ArchiveItem& item : items) item.HasStream = true;

  std::array<bool, id::kWinAttributes + 1> seen{};
  std::vector<size_t> emptyItems;  // items without data, in order
  std::vector<bool> emptyFile;
  for (;;) {
    const uint64_t type = bytes.ReadId();
    if (type == id::kEnd) break;
    HeaderCursor record = bytes.Take(bytes.ReadNumber());
    if (type >= id::kEmptyStream && type <= id::kWinAttributes) {
      CheckHeader(!seen[type], "duplicate item property");
      seen[type] = true;
    }
    switch (type) {
      case id::kEmptyStream: {
        const std::vector<bool> empty = ReadBitVector(record, items.size());
        for (size_t i = 0; i < items.size(); ++i) {
          if (!empty[i]) continue;
          items[i].HasStream = false;
          emptyItems.push_back(i);
        }
        break;
      }
      case id::kEmptyFile:
        CheckHeader(seen[id::kEmptyStream], "empty-file flags before empty-stream flags");
        emptyFile = ReadBitVector(record, emptyItems.size());
        break;
      case id::kAnti: {
        CheckHeader(seen[id::kEmptyStream], "anti flags before empty-stream flags");
        const std::vector<bool> anti = ReadBitVector(record, emptyItems.size());
        for (size_t e = 0; e < emptyItems.size(); ++e) items[emptyItems[e]].IsAnti = anti[e];
        break;
      }
      case id::kName:
        ReadNames(record, items.size(), names);
        break;
      case id::kCTime:
        ReadItemValues<uint64_t>(record, items, [](ArchiveItem& item, uint64_t time) {
          item.CreationTime = time;
          item.CreationTimeDefined = true;
        });
        break;
      case id::kATime:
        ReadItemValues<uint64_t>(record, items, [](ArchiveItem& item, uint64_t time) {
          item.LastAccessTime = time;
          item.LastAccessTimeDefined = true;
        });
        break;
      case id::kMTime:
        ReadItemValues<uint64_t>(record, items, [](ArchiveItem& item, uint64_t time) {
          item.LastWriteTime = time;
          item.LastWriteTimeDefined = true;
        });
        break;
      case id::kWinAttributes:
        ReadItemValues<uint32_t>(record, items, [](ArchiveItem& item, uint32_t attributes) {
          item.Attributes = attributes;
          item.AttributesDefined = true;
        });
        break;
      default:  // kDummy padding, start positions, comments, later additions
        break;
    }
  }

  // Items with data take the streams in order. An item without data is a
  // directory unless flagged as an empty file; attributes play no part.
  for (size_t e = 0; e < emptyItems.size(); ++e)
    items[emptyItems[e]].IsDirectory = !(e < emptyFile.size() && emptyFile[e]);
  size_t stream = 0;
  for (ArchiveItem& item : items) {
    if (!item.HasStream) continue;
    CheckHeader(stream < numStreams, "more items with data than streams");
    item.Size = streams.StreamSizes[stream];
    item.CrcDefined = streams.StreamCrcDefined[stream];
    item.Crc = streams.StreamCrcs[stream];
    ++stream;
  }
  CheckHeader(stream == numStreams, "streams without items");
}

void MoveStreams(StreamsInfo& streams, uint64_t packBase, ArchiveDatabase& database) {
  // The first test must precede the second: it ensures that packBase plus PackPosition fits, so
  // the second subtraction cannot wrap.
  CheckHeader(streams.PackPosition <= std::numeric_limits<uint64_t>::max() - packBase &&
            streams.TotalPackSize <=
                std::numeric_limits<uint64_t>::max() - packBase - streams.PackPosition,
        "packed streams out of range");
  // Example: a packBase of 32 and a PackPosition of 100 place the data at 132.
  database.DataStartPosition = packBase + streams.PackPosition;
  // The vectors are moved out, so `streams` must not be used for matching items after this call.
  database.Folders = std::move(streams.Folders);
  database.PackSizes = std::move(streams.PackSizes);
  database.FolderItemCount = std::move(streams.NumUnpackStreams);
}

}  // namespace

HeaderKind ParseHeader(HeaderBuffer& header, uint64_t packBase, ArchiveDatabase& database) {
  HeaderCursor bytes(header.Bytes(), header.Size());
  uint64_t type = bytes.ReadId();
  if (type == id::kEncodedHeader) {
    StreamsInfo streams;
    ReadStreamsInfo(bytes, streams);
    CheckHeader(!streams.Folders.empty(), "encoded header without folders");
    MoveStreams(streams, packBase, database);
    return HeaderKind::Encoded;
  }
  CheckHeader(type == id::kHeader, "not a 7z header");

  type = bytes.ReadId();
  if (type == id::kArchiveProperties) {
    SkipArchiveProperties(bytes);
    type = bytes.ReadId();
  }
  if (type == id::kAdditionalStreamsInfo) {
    // Only external properties refer to these, and those are refused.
    StreamsInfo additional;
    ReadStreamsInfo(bytes, additional);
    type = bytes.ReadId();
  }
  StreamsInfo streams;
  if (type == id::kMainStreamsInfo) {
    ReadStreamsInfo(bytes, streams);
    type = bytes.ReadId();
  }
  NameBlock names;
  names.Units = header.Units();
  names.Base = header.Bytes();
  if (type == id::kFilesInfo) {
    ReadFilesInfo(bytes, streams, database.Items, names);
    type = bytes.ReadId();
  } else {
    CheckHeader(streams.StreamSizes.empty(), "streams without items");
  }
  CheckHeader(type == id::kEnd, "malformed header");
  MoveStreams(streams, packBase, database);
  KeepNames(header, names, database);
  return HeaderKind::Plain;
}

HeaderKind ParseHeader(const uint8_t* data, size_t size, uint64_t packBase,
                       ArchiveDatabase& database) {
  HeaderBuffer header;
  header.Resize(size);
  if (size != 0) std::memcpy(header.Bytes(), data, size);
  return ParseHeader(header, packBase, database);
}

}  // namespace unpack7z
