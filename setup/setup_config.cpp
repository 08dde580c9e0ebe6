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
    {"args", &SetupConfig::Arguments}, {"runtemp", &SetupConfig::RunTemp},
};

uint32_t LoadU16(const uint8_t* b) { return uint32_t{b[0]} | uint32_t{b[1]} << 8; }
uint32_t LoadU32(const uint8_t* b) { return LoadU16(b) | LoadU16(b + 2) << 16; }

void StoreU32(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

// The backslash is doubled so that a value such as C:\new does not come back with a line break in
// it. Carriage returns are dropped.
std::string Escape(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c != '\r') out += c;
  }
  return out;
}

// A backslash at the end, or before anything but n or another backslash, makes the value invalid;
// out then holds a partial result.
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

// Fills a local record first, so config is untouched when a line is bad or the title is empty. The
// split is at the first '=', so args=/D=1 gives the value /D=1. A repeated key keeps its last
// value, and the last line needs no line break.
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

}  // namespace

// Inverting on the way in and out lets calls be chained: pass the CRC of one piece as crc for the
// next to get the CRC of both.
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
  // The CRC leaves out the marker. With only the title A, the text is "title=A" and a line break,
  // 8 bytes, and the whole block is 8 + 4 + 8 + 4 = 24 bytes.
  StoreU32(block, Crc32(block.data() + sizeof kConfigMarker, 4 + text.size()));
  return block;
}

ConfigStatus DecodeConfigBlock(const uint8_t* data, size_t size, SetupConfig* config,
                               size_t* blockSize) {
  if (size < sizeof kConfigMarker || std::memcmp(data, kConfigMarker, sizeof kConfigMarker) != 0)
    return ConfigStatus::Missing;
  if (size < kConfigFixedSize) return ConfigStatus::Damaged;
  const uint32_t length = LoadU32(data + 8);
  // The size check above keeps this subtraction from wrapping. Bytes beyond the block are
  // accepted, because the archive follows it.
  if (length > kConfigMaxText || size - kConfigFixedSize < length) return ConfigStatus::Damaged;
  if (Crc32(data + 8, 4 + size_t{length}) != LoadU32(data + 12 + length))
    return ConfigStatus::Damaged;
  if (!ParseLines(std::string(reinterpret_cast<const char*>(data + 12), length), config))
    return ConfigStatus::Damaged;
  *blockSize = kConfigFixedSize + length;
  return ConfigStatus::Found;
}

ConfigStatus ReadConfig(FileReader& file, SetupConfig* config, uint64_t* archiveOffset) {
  uint64_t imageEnd = 0;
  if (!FindImageEnd(file, &imageEnd)) return ConfigStatus::Missing;
  const uint64_t available = file.Size() - imageEnd;
  // Reads enough for the largest block, which may take in the start of the archive; the length
  // field tells them apart. With the image's end at 50000 and 84 bytes of text, the block is 100
  // bytes and the archive starts at 50100.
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
