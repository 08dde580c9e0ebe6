#include "setup_config.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace unpack7z_setup {
namespace {

struct Key {
  const char* Name;
  std::string SetupConfig::*Field;
};
constexpr Key kKeys[] = {
    {"title", &SetupConfig::Title}, {"text", &SetupConfig::Text},
    {"dir", &SetupConfig::Directory}, {"scope", &SetupConfig::Scope},
    {"folder", &SetupConfig::Folder},  {"run", &SetupConfig::Run},
    {"args", &SetupConfig::Arguments},
};

uint32_t LoadU16(const uint8_t* b) { return uint32_t{b[0]} | uint32_t{b[1]} << 8; }
uint32_t LoadU32(const uint8_t* b) { return LoadU16(b) | LoadU16(b + 2) << 16; }
uint64_t LoadU64(const uint8_t* b) { return LoadU32(b) | uint64_t{LoadU32(b + 4)} << 32; }

void StoreU32(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

std::string Escape(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c != '\r') out += c;
  }
  return out;
}

bool Unescape(const std::string& value, std::string* out) {
  out->clear();
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      *out += value[i];
      continue;
    }
    if (++i == value.size()) return false;
    if (value[i] == 'n') *out += '\n';
    else if (value[i] == '\\') *out += '\\';
    else return false;
  }
  return true;
}

bool ParseLines(const std::string& text, SetupConfig* config) {
  SetupConfig parsed;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    const size_t equals = line.find('=');
    if (equals == std::string::npos) return false;
    const std::string name = line.substr(0, equals);
    // Keys this stub does not know come from a newer writer: skip them.
    for (const Key& key : kKeys)
      if (name == key.Name && !Unescape(line.substr(equals + 1), &(parsed.*key.Field))) return false;
  }
  if (parsed.Title.empty()) return false;
  *config = std::move(parsed);
  return true;
}

const std::array<uint32_t, 256>& CrcTable() {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return table;
}

bool Read(FileReader& file, uint64_t position, std::vector<uint8_t>& buffer, size_t size) {
  buffer.resize(size);
  return position <= file.Size() && size <= file.Size() - position &&
         file.ReadAt(position, buffer.data(), size);
}

bool PeImageEnd(FileReader& file, uint64_t* end) {
  std::vector<uint8_t> b;
  if (!Read(file, 0, b, 64)) return false;
  const uint32_t peOffset = LoadU32(&b[0x3C]);
  if (!Read(file, peOffset, b, 24) || std::memcmp(b.data(), "PE\0\0", 4) != 0) return false;
  const uint32_t sections = LoadU16(&b[6]);
  const uint32_t symbolTable = LoadU32(&b[12]);
  const uint32_t symbols = LoadU32(&b[16]);
  const uint32_t optionalSize = LoadU16(&b[20]);
  const uint64_t sectionTable = uint64_t{peOffset} + 24 + optionalSize;
  uint64_t last = sectionTable + uint64_t{sections} * 40;
  if (!Read(file, sectionTable, b, size_t{sections} * 40)) return false;
  for (uint32_t s = 0; s < sections; ++s) {
    const uint8_t* header = &b[size_t{s} * 40];
    const uint32_t rawSize = LoadU32(header + 16);
    const uint32_t rawPointer = LoadU32(header + 20);
    if (rawSize) last = std::max(last, uint64_t{rawPointer} + rawSize);
  }
  // An image with symbols (not stripped) keeps the COFF symbol table and
  // its string table after the sections.
  if (symbolTable) {
    const uint64_t strings = uint64_t{symbolTable} + uint64_t{symbols} * 18;
    if (!Read(file, strings, b, 4)) return false;
    last = std::max(last, strings + LoadU32(b.data()));
  }
  if (last > file.Size()) return false;
  *end = last;
  return true;
}

bool ElfImageEnd(FileReader& file, uint64_t* end) {
  std::vector<uint8_t> b;
  if (!Read(file, 0, b, 64) || std::memcmp(b.data(), "\x7F" "ELF", 4) != 0 || b[5] != 1)
    return false;
  const bool wide = b[4] == 2;
  uint64_t phOffset, shOffset;
  uint32_t phSize, phCount, shSize, shCount;
  if (wide) {
    phOffset = LoadU64(&b[32]);
    shOffset = LoadU64(&b[40]);
    phSize = LoadU16(&b[54]);
    phCount = LoadU16(&b[56]);
    shSize = LoadU16(&b[58]);
    shCount = LoadU16(&b[60]);
  } else {
    phOffset = LoadU32(&b[28]);
    shOffset = LoadU32(&b[32]);
    phSize = LoadU16(&b[42]);
    phCount = LoadU16(&b[44]);
    shSize = LoadU16(&b[46]);
    shCount = LoadU16(&b[48]);
  }
  uint64_t last = std::max<uint64_t>(wide ? 64 : 52, shOffset + uint64_t{shSize} * shCount);
  last = std::max(last, phOffset + uint64_t{phSize} * phCount);
  if (phCount && phSize >= (wide ? 40u : 20u)) {
    if (!Read(file, phOffset, b, size_t{phSize} * phCount)) return false;
    for (uint32_t i = 0; i < phCount; ++i) {
      const uint8_t* h = &b[size_t{i} * phSize];
      const uint64_t offset = wide ? LoadU64(h + 8) : LoadU32(h + 4);
      const uint64_t fileSize = wide ? LoadU64(h + 32) : LoadU32(h + 16);
      last = std::max(last, offset + fileSize);
    }
  }
  // Sections such as the symbol tables lie outside every segment.
  if (shCount && shSize >= (wide ? 64u : 40u)) {
    if (!Read(file, shOffset, b, size_t{shSize} * shCount)) return false;
    for (uint32_t i = 0; i < shCount; ++i) {
      const uint8_t* h = &b[size_t{i} * shSize];
      const uint32_t type = LoadU32(h + 4);
      if (type == 8) continue;  // SHT_NOBITS takes no bytes in the file
      const uint64_t offset = wide ? LoadU64(h + 24) : LoadU32(h + 16);
      const uint64_t size = wide ? LoadU64(h + 32) : LoadU32(h + 20);
      last = std::max(last, offset + size);
    }
  }
  if (last > file.Size()) return false;
  *end = last;
  return true;
}

}  // namespace

uint32_t Crc32(const void* data, size_t size, uint32_t crc) {
  const auto& table = CrcTable();
  const auto* p = static_cast<const uint8_t*>(data);
  crc = ~crc;
  for (size_t i = 0; i < size; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

std::string EncodeConfigBlock(const SetupConfig& config) {
  std::string text;
  for (const Key& key : kKeys) {
    const std::string& value = config.*key.Field;
    if (value.empty()) continue;
    text += key.Name;
    text += '=';
    text += Escape(value);
    text += '\n';
  }
  std::string block(kConfigMarker, sizeof kConfigMarker);
  StoreU32(block, static_cast<uint32_t>(text.size()));
  block += text;
  StoreU32(block, Crc32(block.data() + sizeof kConfigMarker, 4 + text.size()));
  return block;
}

ConfigStatus DecodeConfigBlock(const uint8_t* data, size_t size, SetupConfig* config,
                               size_t* blockSize) {
  if (size < sizeof kConfigMarker || std::memcmp(data, kConfigMarker, sizeof kConfigMarker) != 0)
    return ConfigStatus::Missing;
  if (size < kConfigFixedSize) return ConfigStatus::Damaged;
  const uint32_t length = LoadU32(data + 8);
  if (length > kConfigMaxText || size - kConfigFixedSize < length) return ConfigStatus::Damaged;
  if (Crc32(data + 8, 4 + size_t{length}) != LoadU32(data + 12 + length))
    return ConfigStatus::Damaged;
  if (!ParseLines(std::string(reinterpret_cast<const char*>(data + 12), length), config))
    return ConfigStatus::Damaged;
  *blockSize = kConfigFixedSize + length;
  return ConfigStatus::Found;
}

bool FindImageEnd(FileReader& file, uint64_t* end) {
  uint8_t magic[2];
  if (file.Size() < 64 || !file.ReadAt(0, magic, 2)) return false;
  if (magic[0] == 'M' && magic[1] == 'Z') return PeImageEnd(file, end);
  return ElfImageEnd(file, end);
}

ConfigStatus ReadConfig(FileReader& file, SetupConfig* config, uint64_t* archiveOffset) {
  uint64_t imageEnd = 0;
  if (!FindImageEnd(file, &imageEnd)) return ConfigStatus::Missing;
  const uint64_t available = file.Size() - imageEnd;
  std::vector<uint8_t> block(
      static_cast<size_t>(std::min<uint64_t>(available, kConfigFixedSize + kConfigMaxText)));
  if (!block.empty() && !file.ReadAt(imageEnd, block.data(), block.size()))
    return ConfigStatus::Missing;
  size_t blockSize = 0;
  const ConfigStatus status = DecodeConfigBlock(block.data(), block.size(), config, &blockSize);
  if (status == ConfigStatus::Found) *archiveOffset = imageEnd + blockSize;
  return status;
}

}  // namespace unpack7z_setup
