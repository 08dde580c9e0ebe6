// The setup program's configuration block, shared by the stub that reads it
// and by `unpack7z --make-setup`, which writes it. The block sits between
// the stub's image and the 7z archive:
//
//   "U7zSetup" (8 bytes) | text length N (u32, little-endian) | N bytes of
//   UTF-8 "key=value" lines | CRC-32 of the length and the text (u32, LE)
//
// The archive begins right after the block. A value keeps a line break as
// "\n" and a backslash as "\\".
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "executable_image.h"

namespace unpack7z_setup {

inline constexpr char kConfigMarker[8] = {'U', '7', 'z', 'S', 'e', 't', 'u', 'p'};
inline constexpr size_t kConfigFixedSize = 8 + 4 + 4;  // marker, length, CRC
inline constexpr uint32_t kConfigMaxText = 64 * 1024;

struct SetupConfig {
  std::string Title;      // key "title": window title, required
  std::string Text;       // key "text": the line shown above the destination
  std::string Directory;  // key "dir": default destination, may name %VARIABLES%
  std::string Scope;      // key "scope": "user" (or empty) or "machine"
  std::string Folder;     // key "folder": the product's folder name, appended by Browse
  std::string Run;        // key "run": program offered at the end, relative to the destination
  std::string Arguments;  // key "args": its arguments
  std::string RunTemp;    // key "runtemp": unpack into a temporary folder and run this
                          // program there (an archive item or a system program); "args"
                          // are its arguments, with {tmp} and {src}
};

enum class ConfigStatus { Found, Missing, Damaged };

// The block's bytes for `config`.
std::string EncodeConfigBlock(const SetupConfig& config);

// Reads a block from `data` (the bytes at the end of the stub's image).
// Missing: no marker there. Damaged: a marker, but the block is cut short,
// its CRC does not match, or a line is not "key=value" or lacks the title.
// On Found, *blockSize is the block's length: the archive starts there.
ConfigStatus DecodeConfigBlock(const uint8_t* data, size_t size, SetupConfig* config,
                               size_t* blockSize);

// Finds the image's end and reads the block there. On Found,
// *archiveOffset is where the archive begins.
ConfigStatus ReadConfig(FileReader& file, SetupConfig* config, uint64_t* archiveOffset);

// CRC-32 (the reflected one of zlib and 7z).
uint32_t Crc32(const void* data, size_t size, uint32_t crc = 0);

}  // namespace unpack7z_setup
