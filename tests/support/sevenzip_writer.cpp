/*
 * Turns an ArchivePlan into the bytes of a 7z archive. WriteArchive joins the packed data of the
 * folders, builds the header, wraps it in as many encoded levels as asked, and puts the signature
 * and start header in front. Counts, sizes and checksums are derived from the plan, but a declared
 * or optional override is written as given, even when it contradicts the data. Items are matched
 * to folder streams by order alone, so items with data must be added in the order of their
 * streams.
 */
#include "support/sevenzip_writer.h"

#include <algorithm>

#include "common/crc32.h"
#include "archive/header_format.h"

namespace unpack7z::test {
namespace {

namespace id = header_id;

uint32_t CrcOf(const std::vector<uint8_t>& bytes) { return Crc32(bytes.data(), bytes.size()); }

// "All defined" byte, then a bit vector when some are not.
void DefinedVector(HeaderBytes& out, const std::vector<bool>& defined) {
  // An empty vector counts as all defined and writes just the 1. For defined, undefined, defined
  // the output is 00 A0.
  const bool all = std::all_of(defined.begin(), defined.end(), [](bool d) { return d; });
  out.Byte(all ? 1 : 0);
  if (!all) out.BitVector(defined);
}

void Digests(HeaderBytes& out, const std::vector<std::optional<uint32_t>>& crcs) {
  std::vector<bool> defined;
  for (const auto& crc : crcs) defined.push_back(crc.has_value());
  DefinedVector(out, defined);
  // Undefined entries leave no gap; a reader lines the values up by the bit vector.
  for (const auto& crc : crcs)
    if (crc) out.UInt32(*crc);
}

bool AnyDefined(const std::vector<std::optional<uint32_t>>& crcs) {
  return std::any_of(crcs.begin(), crcs.end(), [](const auto& crc) { return crc.has_value(); });
}

void WriteFolder(HeaderBytes& out, const Folder& folder) {
  out.Number(folder.Coders.size());
  for (const CoderInfo& coder : folder.Coders) {
    std::vector<uint8_t> idBytes;
    // Takes the id from its low byte up and inserts each byte in front, giving big-endian order
    // without leading zeros: 0x030101 becomes 03 01 01. An id of 0 yields nothing here and gets
    // its single byte below.
    for (MethodId method = coder.Method; method != 0; method >>= 8)
      idBytes.insert(idBytes.begin(), static_cast<uint8_t>(method));
    if (idBytes.empty()) idBytes.push_back(0);
    // One stream in and one out is what a reader assumes, so the counts are written only for other
    // coders.
    const bool complex = coder.NumInStreams != 1 || coder.NumOutStreams != 1;
    out.Byte(static_cast<uint8_t>(idBytes.size() | (complex ? kCoderIsComplex : 0) |
                                  (coder.Properties.empty() ? 0 : kCoderHasProperties)));
    out.Bytes(idBytes);
    if (complex) out.Number(coder.NumInStreams).Number(coder.NumOutStreams);
    if (!coder.Properties.empty()) out.Number(coder.Properties.size()).Bytes(coder.Properties.ToVector());
  }
  // No count precedes the pairs: a reader derives it from the number of output streams. Likewise a
  // single packed stream is not listed, since it is the one input left unbound.
  for (const BindPair& pair : folder.BindPairs) out.Number(pair.InIndex).Number(pair.OutIndex);
  if (folder.PackedStreams.size() > 1)
    for (uint32_t packed : folder.PackedStreams) out.Number(packed);
}

void WriteStreamsInfo(HeaderBytes& out, const ArchivePlan& plan, uint64_t packPosition) {
  std::vector<uint64_t> packSizes;
  for (const WriterFolder& folder : plan.Folders)
    for (const auto& packed : folder.PackedData) packSizes.push_back(packed.size());

  out.Number(id::kPackInfo).Number(packPosition);
  // Only the count can be overridden; the sizes that follow are those of the real streams.
  out.Number(plan.DeclaredPackStreamCount.value_or(packSizes.size()));
  out.Number(id::kSize);
  for (uint64_t size : packSizes) out.Number(size);
  out.Number(id::kEnd);

  out.Number(id::kUnpackInfo).Number(id::kFolder);
  // The 0 byte says the folder definitions follow inline.
  out.Number(plan.DeclaredFolderCount.value_or(plan.Folders.size())).Byte(0);
  for (const WriterFolder& folder : plan.Folders) WriteFolder(out, folder.Graph);
  // The sizes come after all the folder definitions, one for each output stream, in folder order.
  out.Number(id::kCodersUnpackSize);
  for (const WriterFolder& folder : plan.Folders)
    for (uint64_t size : folder.Graph.UnpackSizes) out.Number(size);
  std::vector<std::optional<uint32_t>> folderCrcs;
  for (const WriterFolder& folder : plan.Folders)
    folderCrcs.push_back(folder.Graph.UnpackCrcDefined
                             ? std::optional<uint32_t>(folder.Graph.UnpackCrc)
                             : std::nullopt);
  // The id is written while the argument is evaluated, so it precedes the digests. With no CRC
  // defined the whole record is left out.
  if (AnyDefined(folderCrcs)) Digests(out.Number(id::kCrc), folderCrcs);
  out.Number(id::kEnd);

  if (plan.WriteSubStreamsInfo) {
    out.Number(id::kSubStreamsInfo);
    // Without this record a reader takes each folder to hold one stream.
    if (std::any_of(plan.Folders.begin(), plan.Folders.end(),
                    [](const WriterFolder& f) { return f.StreamSizes.size() != 1; })) {
      out.Number(id::kNumUnpackStream);
      for (const WriterFolder& folder : plan.Folders) out.Number(folder.StreamSizes.size());
    }
    if (std::any_of(plan.Folders.begin(), plan.Folders.end(),
                    [](const WriterFolder& f) { return f.StreamSizes.size() > 1; })) {
      // The last size of each folder is omitted, because a reader gets it by subtraction: for 5, 7
      // and 4 in a folder of 16, only 5 and 7 are written. Writing s + 1 < size() also keeps a
      // folder with no streams from wrapping around.
      out.Number(id::kSize);
      for (const WriterFolder& folder : plan.Folders)
        for (size_t s = 0; s + 1 < folder.StreamSizes.size(); ++s) out.Number(folder.StreamSizes[s]);
    }
    // Digests for the streams whose CRC the folder does not give.
    std::vector<std::optional<uint32_t>> streamCrcs;
    for (const WriterFolder& folder : plan.Folders) {
      // A reader takes this stream's CRC from the folder and expects no digest for it; writing one
      // would shift those of later streams.
      if (folder.StreamSizes.size() == 1 && folder.Graph.UnpackCrcDefined) continue;
      for (size_t s = 0; s < folder.StreamSizes.size(); ++s)
        streamCrcs.push_back(s < folder.StreamCrcs.size() ? folder.StreamCrcs[s] : std::nullopt);
    }
    if (AnyDefined(streamCrcs)) Digests(out.Number(id::kCrc), streamCrcs);
    out.Number(id::kEnd);
  }
  out.Number(id::kEnd);
}

// Builds the body of a property with one optional value per item, 8 bytes wide for times and 4 for
// attributes. Returns nullopt when no item has the value, so the caller leaves the property out.
// The getter runs several times per item and must give the same answer each time.
template <typename Get>
std::optional<std::vector<uint8_t>> ValuesRecord(const std::vector<WriterItem>& items,
                                                 size_t width, Get get) {
  std::vector<bool> defined;
  for (const WriterItem& item : items) defined.push_back(get(item).has_value());
  if (std::none_of(defined.begin(), defined.end(), [](bool d) { return d; })) return std::nullopt;
  HeaderBytes record;
  DefinedVector(record, defined);
  record.Byte(0);  // not external
  for (const WriterItem& item : items) {
    if (!get(item)) continue;
    if (width == 8)
      record.UInt64(*get(item));
    else
      record.UInt32(static_cast<uint32_t>(*get(item)));
  }
  return record.Data();
}

void WriteFilesInfo(HeaderBytes& out, const ArchivePlan& plan) {
  const auto& items = plan.Items;
  // Records are gathered before any is written, so that duplicates and extra ones can be appended
  // after the regular ones.
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> records;

  std::vector<bool> emptyStream;
  std::vector<bool> emptyFile;
  std::vector<bool> anti;
  for (const WriterItem& item : items) {
    emptyStream.push_back(!item.HasStream);
    // The empty-file and anti vectors have one bit per item without a stream, not per item. A file
    // with data, a directory and an empty file give 0,1,1 (0x60) for empty streams but 0,1 (0x40)
    // for empty files.
    if (item.HasStream) continue;
    emptyFile.push_back(!item.IsDirectory);
    anti.push_back(item.IsAnti);
  }
  const auto any = [](const std::vector<bool>& bits) {
    return std::any_of(bits.begin(), bits.end(), [](bool b) { return b; });
  };
  if (any(emptyStream)) records.emplace_back(id::kEmptyStream, HeaderBytes().BitVector(emptyStream).Data());
  if (any(emptyFile)) records.emplace_back(id::kEmptyFile, HeaderBytes().BitVector(emptyFile).Data());
  if (any(anti)) records.emplace_back(id::kAnti, HeaderBytes().BitVector(anti).Data());
  if (plan.WriteNames) {
    HeaderBytes names;
    names.Byte(0);
    for (const WriterItem& item : items) {
      // Names are UTF-16 little-endian, low byte first, each ended by two zero bytes.
      for (char16_t c : item.Name) names.Byte(static_cast<uint8_t>(c)).Byte(static_cast<uint8_t>(c >> 8));
      names.Byte(0).Byte(0);
    }
    records.emplace_back(id::kName, names.Data());
  }
  const std::pair<uint64_t, std::optional<uint64_t> WriterItem::*> times[] = {
      {id::kCTime, &WriterItem::CreationTime},
      {id::kATime, &WriterItem::LastAccessTime},
      {id::kMTime, &WriterItem::LastWriteTime}};
  for (const auto& [timeId, member] : times) {
    // A named capture: clang 14 cannot capture a structured binding.
    auto record = ValuesRecord(items, 8, [member = member](const WriterItem& item) {
      return item.*member;
    });
    if (record) records.emplace_back(timeId, *record);
  }
  auto attributes = ValuesRecord(items, 4, [](const WriterItem& item) {
    return item.Attributes ? std::optional<uint64_t>(*item.Attributes) : std::nullopt;
  });
  if (attributes) records.emplace_back(id::kWinAttributes, *attributes);

  // The count is fixed before copying starts; looping to the growing size would find each copy
  // again and never end.
  const size_t written = records.size();
  for (uint64_t duplicate : plan.DuplicateItemProperties)
    for (size_t r = 0; r < written; ++r)
      if (records[r].first == duplicate) records.push_back(records[r]);
  for (const auto& extra : plan.ExtraItemProperties) records.push_back(extra);

  out.Number(id::kFilesInfo).Number(plan.DeclaredItemCount.value_or(items.size()));
  for (const auto& [recordId, data] : records) out.Record(recordId, data);
  out.Number(id::kEnd);
}

std::vector<uint8_t> PackedArea(const ArchivePlan& plan) {
  std::vector<uint8_t> area;
  for (const WriterFolder& folder : plan.Folders)
    for (const auto& packed : folder.PackedData) area.insert(area.end(), packed.begin(), packed.end());
  return area;
}

}  // namespace

HeaderBytes& HeaderBytes::Byte(uint8_t value) {
  data_.push_back(value);
  return *this;
}

HeaderBytes& HeaderBytes::Number(uint64_t value) {
  // i extra bytes carry 8i low bits; the first byte has i leading ones and
  // the value's top 7 - i bits.
  for (unsigned i = 0; i < 8; ++i) {
    // The limits are 2^7, 2^14 and so on up to 2^56. 300 fails the first and passes the second, so
    // i is 1: the first byte is 0x80 | 1, then comes 0x2C, giving 81 2C.
    if (value < (uint64_t{1} << (7 * (i + 1)))) {
      const auto ones = static_cast<uint8_t>(0xFF00u >> i);
      Byte(static_cast<uint8_t>(ones | (value >> (8 * i))));
      for (unsigned b = 0; b < i; ++b) Byte(static_cast<uint8_t>(value >> (8 * b)));
      return *this;
    }
  }
  // From 2^56 on, the first byte is all ones and the full 8 bytes follow.
  Byte(0xFF);
  return UInt64(value);
}

HeaderBytes& HeaderBytes::UInt32(uint32_t value) {
  for (unsigned b = 0; b < 4; ++b) Byte(static_cast<uint8_t>(value >> (8 * b)));
  return *this;
}

HeaderBytes& HeaderBytes::UInt64(uint64_t value) {
  for (unsigned b = 0; b < 8; ++b) Byte(static_cast<uint8_t>(value >> (8 * b)));
  return *this;
}

HeaderBytes& HeaderBytes::Bytes(const std::vector<uint8_t>& bytes) {
  data_.insert(data_.end(), bytes.begin(), bytes.end());
  return *this;
}

// The first bit goes into the top bit of a byte, and the last byte is filled up with zeros: 9 bits
// take 2 bytes. An empty vector writes nothing.
HeaderBytes& HeaderBytes::BitVector(const std::vector<bool>& bits) {
  for (size_t i = 0; i < bits.size(); i += 8) {
    uint8_t byte = 0;
    for (size_t b = 0; b < 8 && i + b < bits.size(); ++b)
      if (bits[i + b]) byte |= static_cast<uint8_t>(0x80 >> b);
    Byte(byte);
  }
  return *this;
}

// The size in front lets a reader step over a record it does not know.
HeaderBytes& HeaderBytes::Record(uint64_t recordId, const std::vector<uint8_t>& data) {
  return Number(recordId).Number(data.size()).Bytes(data);
}

// The reference points into the vector of items, so use it before adding another item.
WriterItem& ArchivePlan::AddDirectory(std::u16string name) {
  WriterItem& item = Items.emplace_back();
  item.Name = std::move(name);
  item.IsDirectory = true;
  return item;
}

WriterItem& ArchivePlan::AddEmptyFile(std::u16string name) {
  WriterItem& item = Items.emplace_back();
  item.Name = std::move(name);
  return item;
}

// Consecutive files share one Copy folder, each as a stream of its own with its own CRC. AddFolder
// ends the sharing, and the next file then starts a new folder.
WriterItem& ArchivePlan::AddFile(std::u16string name, std::string_view data) {
  if (!copyFolderOpen_) {
    Folders.push_back(CopyFolder({}, {}));
    // CopyFolder turns an empty size list into one stream of length 0; it is dropped so that the
    // streams match the added files.
    Folders.back().StreamSizes.clear();
    Folders.back().StreamCrcs.clear();
    copyFolderOpen_ = true;
  }
  WriterFolder& folder = Folders.back();
  folder.PackedData[0].insert(folder.PackedData[0].end(), data.begin(), data.end());
  // Copy leaves data as it is, so packed and unpacked size must grow together.
  folder.Graph.UnpackSizes[0] = folder.PackedData[0].size();
  folder.StreamSizes.push_back(data.size());
  folder.StreamCrcs.push_back(Crc32(data.data(), data.size()));
  return AddStreamItem(std::move(name));
}

WriterFolder& ArchivePlan::AddFolder(WriterFolder folder) {
  copyFolderOpen_ = false;
  return Folders.emplace_back(std::move(folder));
}

// Adds only the item; its data is the next stream, in folder order, not yet taken by an earlier
// item.
WriterItem& ArchivePlan::AddStreamItem(std::u16string name) {
  WriterItem& item = Items.emplace_back();
  item.Name = std::move(name);
  item.HasStream = true;
  return item;
}

WriterFolder CopyFolder(std::vector<uint8_t> data, std::vector<uint64_t> streamSizes) {
  WriterFolder folder;
  folder.Graph.Coders = {CoderInfo{kMethodCopy, 1, 1, {}}};
  folder.Graph.PackedStreams = {0};
  folder.Graph.UnpackSizes = {data.size()};
  if (streamSizes.empty()) streamSizes.push_back(data.size());
  uint64_t offset = 0;
  for (uint64_t size : streamSizes) {
    // Sizes may add up to more than the data. With 10 bytes and sizes 6 and 8, the second stream
    // has 4 bytes left, so its CRC stays undefined. The inner min keeps the subtraction from
    // wrapping once the offset is past the end.
    const uint64_t length = std::min<uint64_t>(size, data.size() - std::min<uint64_t>(offset, data.size()));
    folder.StreamCrcs.push_back(length == size ? std::optional<uint32_t>(Crc32(data.data() + offset, length))
                                               : std::nullopt);
    offset += size;
  }
  folder.StreamSizes = std::move(streamSizes);
  // Moved last, because the sizes and CRCs above still read the data.
  folder.PackedData = {std::move(data)};
  return folder;
}

std::vector<uint8_t> BuildHeader(const ArchivePlan& plan) {
  HeaderBytes header;
  header.Number(id::kHeader);
  if (!plan.Folders.empty()) {
    header.Number(id::kMainStreamsInfo);
    WriteStreamsInfo(header, plan, 0);
  }
  // A declared count brings out the record even when there are no items.
  if (!plan.Items.empty() || plan.DeclaredItemCount) WriteFilesInfo(header, plan);
  header.Number(id::kEnd);
  return header.Data();
}

std::vector<uint8_t> WriteArchive(const ArchivePlan& plan) {
  std::vector<uint8_t> area = PackedArea(plan);
  std::vector<uint8_t> header = BuildHeader(plan);
  // The edit comes before any checksum is taken, so the altered header still has a matching CRC.
  if (plan.EditHeader) plan.EditHeader(header);
  // Each level moves the current header into the packed area and replaces it with a small one that
  // says where it lies. With 100 bytes of area and a 40-byte header, the new header points to
  // position 100, size 40, and the area grows to 140.
  for (int level = 0; level < plan.EncodedHeaderLevels; ++level) {
    const uint64_t position = area.size();
    area.insert(area.end(), header.begin(), header.end());
    HeaderBytes encoded;
    encoded.Number(id::kEncodedHeader);
    encoded.Number(id::kPackInfo).Number(position).Number(1).Number(id::kSize).Number(header.size());
    encoded.Number(id::kEnd);
    encoded.Number(id::kUnpackInfo).Number(id::kFolder).Number(1).Byte(0);
    // Only the coder graph is used from this empty folder; the real size follows in the next
    // record.
    WriteFolder(encoded, CopyFolder({}).Graph);
    encoded.Number(id::kCodersUnpackSize).Number(header.size());
    encoded.Number(id::kCrc).Byte(1).UInt32(CrcOf(header));
    encoded.Number(id::kEnd);
    encoded.Number(id::kEnd);
    header = encoded.Data();
  }
  return WrapHeader(area, header, plan.Start);
}

std::vector<uint8_t> WrapHeader(const std::vector<uint8_t>& packedData,
                                const std::vector<uint8_t>& header,
                                const StartHeaderOptions& options) {
  HeaderBytes body;
  // The offset counts from the end of the start header, so the packed size points just behind the
  // packed data. A prefix does not change it.
  body.UInt64(options.NextHeaderOffset.value_or(packedData.size()));
  body.UInt64(options.NextHeaderSize.value_or(header.size()));
  // Flipping the lowest bit guarantees a mismatch.
  body.UInt32(CrcOf(header) ^ (options.BadNextHeaderCrc ? 1u : 0u));

  std::vector<uint8_t> archive = options.Prefix;
  archive.insert(archive.end(), std::begin(kSevenZipSignature), std::end(kSevenZipSignature));
  archive.push_back(options.VersionMajor);
  archive.push_back(options.VersionMinor);
  HeaderBytes crc;
  // This CRC covers the body with its overrides, so a false offset or size still passes the start
  // header check unless BadStartHeaderCrc is set.
  crc.UInt32(CrcOf(body.Data()) ^ (options.BadStartHeaderCrc ? 1u : 0u));
  archive.insert(archive.end(), crc.Data().begin(), crc.Data().end());
  archive.insert(archive.end(), body.Data().begin(), body.Data().end());
  archive.insert(archive.end(), packedData.begin(), packedData.end());
  archive.insert(archive.end(), header.begin(), header.end());
  return archive;
}

}  // namespace unpack7z::test
