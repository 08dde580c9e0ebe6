// A small 7z writer for tests: crafted archives, well-formed or damaged in
// exactly the way a test asks.
//
// The common case, Copy folders with a plain header:
//
//   ArchivePlan plan;
//   plan.AddDirectory(u"docs");
//   plan.AddEmptyFile(u"docs/empty.txt");
//   plan.AddFile(u"docs/a.txt", "alpha");   // opens a Copy folder
//   plan.AddFile(u"docs/b.txt", "beta");    // same folder (solid)
//   plan.NewCopyFolder();
//   plan.AddFile(u"c.bin", "gamma");        // a second folder
//   std::vector<uint8_t> archive = WriteArchive(plan);
//
// Any coder graph: describe the folder (coders, bind pairs, packed-stream
// indices, unpack sizes) and give its packed bytes, then add its items:
//
//   WriterFolder lzma;
//   lzma.Graph.Coders = {{kMethodLzma, 1, 1, properties}};
//   lzma.Graph.UnpackSizes = {size};
//   lzma.PackedData = {packedBytes};
//   lzma.StreamSizes = {size};
//   lzma.StreamCrcs = {crc};
//   plan.AddFolder(std::move(lzma));
//   plan.AddStreamItem(u"file");
//
// Knobs in ArchivePlan and StartHeaderOptions bend single fields (declared
// counts, CRCs, duplicate records, the start header); EditHeader gets the
// plain header bytes last, before any CRC over them is computed. For
// headers written entirely by hand, HeaderBytes and WrapHeader.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/archive_database.h"

namespace unpack7z::test {

// The six signature bytes.
inline constexpr uint8_t kSevenZipSignature[6] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};

// Builds header bytes in the format's encodings.
class HeaderBytes {
 public:
  HeaderBytes& Byte(uint8_t value);
  HeaderBytes& Number(uint64_t value);  // the variable-length number
  HeaderBytes& UInt32(uint32_t value);  // little-endian
  HeaderBytes& UInt64(uint64_t value);
  HeaderBytes& Bytes(const std::vector<uint8_t>& bytes);
  HeaderBytes& BitVector(const std::vector<bool>& bits);  // most significant bit first
  // A property record: id, size, then the bytes.
  HeaderBytes& Record(uint64_t id, const std::vector<uint8_t>& data);

  std::vector<uint8_t>& Data() { return data_; }
  const std::vector<uint8_t>& Data() const { return data_; }

 private:
  std::vector<uint8_t> data_;
};

struct WriterItem {
  std::u16string Name;
  bool HasStream = false;    // the item's data is the next stream of the folders
  bool IsDirectory = false;  // for an item without data: a directory, else an empty file
  bool IsAnti = false;
  std::optional<uint64_t> CreationTime;
  std::optional<uint64_t> LastAccessTime;
  std::optional<uint64_t> LastWriteTime;
  std::optional<uint32_t> Attributes;
};

struct WriterFolder {
  // Coders, bind pairs, packed-stream indices (written only when there is
  // more than one, as the format does), unpack sizes and folder CRC.
  Folder Graph;
  std::vector<std::vector<uint8_t>> PackedData;  // bytes of each packed stream
  // The files the folder holds: their sizes (the last is implied by the
  // folder's size and not written) and CRCs.
  std::vector<uint64_t> StreamSizes;
  std::vector<std::optional<uint32_t>> StreamCrcs;
};

struct StartHeaderOptions {
  std::vector<uint8_t> Prefix;  // bytes before the signature, e.g. a setup stub
  uint8_t VersionMajor = 0;
  uint8_t VersionMinor = 4;
  bool BadStartHeaderCrc = false;
  bool BadNextHeaderCrc = false;
  std::optional<uint64_t> NextHeaderOffset;  // declared instead of the real one
  std::optional<uint64_t> NextHeaderSize;
};

struct ArchivePlan {
  std::vector<WriterItem> Items;
  std::vector<WriterFolder> Folders;

  StartHeaderOptions Start;
  bool WriteNames = true;
  bool WriteSubStreamsInfo = true;  // false: every folder holds one stream
  // Declared counts written in place of the true ones.
  std::optional<uint64_t> DeclaredItemCount;
  std::optional<uint64_t> DeclaredFolderCount;
  std::optional<uint64_t> DeclaredPackStreamCount;
  // Files-info records written a second time (ids of records the writer emits).
  std::vector<uint64_t> DuplicateItemProperties;
  // Raw records added at the end of the files info.
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> ExtraItemProperties;
  // Wraps the header this many times in a Copy-coded encoded header.
  int EncodedHeaderLevels = 0;
  // Sees the plain header last; CRCs are computed over what it leaves.
  std::function<void(std::vector<uint8_t>&)> EditHeader;

  WriterItem& AddDirectory(std::u16string name);
  WriterItem& AddEmptyFile(std::u16string name);
  // A data item whose bytes join the open Copy folder (opening one if none is).
  WriterItem& AddFile(std::u16string name, std::string_view data);
  // The next AddFile opens a new Copy folder.
  void NewCopyFolder() { copyFolderOpen_ = false; }
  WriterFolder& AddFolder(WriterFolder folder);
  // A data item whose stream lies in a folder added by AddFolder.
  WriterItem& AddStreamItem(std::u16string name);

 private:
  bool copyFolderOpen_ = false;
};

// A folder of one Copy coder over `data`, holding streams of the given
// sizes (all of `data` in one stream when empty), CRCs computed.
WriterFolder CopyFolder(std::vector<uint8_t> data, std::vector<uint64_t> streamSizes = {});

// The plain header for `plan`, before EditHeader.
std::vector<uint8_t> BuildHeader(const ArchivePlan& plan);

// The whole archive.
std::vector<uint8_t> WriteArchive(const ArchivePlan& plan);

// An archive of `packedData` followed by the next header `header`, with a
// start header computed for them.
std::vector<uint8_t> WrapHeader(const std::vector<uint8_t>& packedData,
                                const std::vector<uint8_t>& header,
                                const StartHeaderOptions& options = {});

inline std::vector<uint8_t> ToBytes(std::string_view text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

}  // namespace unpack7z::test
