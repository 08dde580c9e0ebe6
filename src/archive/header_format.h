// Layout constants of the 7z container: the start header and the property
// ids of the header grammar; and its fixed-size numbers, little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/byte_order.h"

namespace unpack7z {

// Start header: 6 signature bytes, version major and minor, the CRC of the
// next 20 bytes, then the next header's offset (from the start header's
// end), size and CRC.
inline constexpr size_t kSignatureSize = 6;
inline constexpr size_t kStartHeaderSize = 32;
inline constexpr size_t kStartHeaderCrcOffset = 8;
inline constexpr size_t kStartHeaderBodyOffset = 12;
inline constexpr size_t kStartHeaderBodySize = 20;

// Property ids of the header grammar.
namespace header_id {
enum : uint64_t {
  kEnd = 0x00,
  kHeader = 0x01,
  kArchiveProperties = 0x02,
  kAdditionalStreamsInfo = 0x03,
  kMainStreamsInfo = 0x04,
  kFilesInfo = 0x05,
  kPackInfo = 0x06,
  kUnpackInfo = 0x07,
  kSubStreamsInfo = 0x08,
  kSize = 0x09,
  kCrc = 0x0A,
  kFolder = 0x0B,
  kCodersUnpackSize = 0x0C,
  kNumUnpackStream = 0x0D,
  kEmptyStream = 0x0E,
  kEmptyFile = 0x0F,
  kAnti = 0x10,
  kName = 0x11,
  kCTime = 0x12,
  kATime = 0x13,
  kMTime = 0x14,
  kWinAttributes = 0x15,
  kComment = 0x16,
  kEncodedHeader = 0x17,
  kStartPos = 0x18,
  kDummy = 0x19,
};
}  // namespace header_id

// Coder flag byte: low nibble is the method id's length.
inline constexpr uint8_t kCoderIdSizeMask = 0x0F;
inline constexpr uint8_t kCoderIsComplex = 0x10;
inline constexpr uint8_t kCoderHasProperties = 0x20;
inline constexpr uint8_t kCoderReserved = 0x40;
inline constexpr uint8_t kCoderAlternativeMethods = 0x80;

}  // namespace unpack7z
