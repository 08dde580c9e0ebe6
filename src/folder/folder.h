// A 7z folder as the header describes it: its coders, the bind pairs that
// chain them, its packed streams and unpack sizes; and the method ids that
// name the coders, with their names.
#pragma once

#include <cstdint>
#include <vector>

#include "common/inline_vector.h"

namespace unpack7z {

// Method ids as the 7z header stores them (big-endian byte string, at most 8 bytes).
using MethodId = uint64_t;
inline constexpr MethodId kMethodCopy = 0x00;
inline constexpr MethodId kMethodLzma = 0x030101;
inline constexpr MethodId kMethodLzma2 = 0x21;
inline constexpr MethodId kMethodPpmd = 0x030401;
inline constexpr MethodId kMethodBzip2 = 0x040202;
inline constexpr MethodId kMethodDeflate = 0x040108;
inline constexpr MethodId kMethodDeflate64 = 0x040109;
inline constexpr MethodId kMethodBcjX86 = 0x03030103;
inline constexpr MethodId kMethodBcj2 = 0x0303011B;
inline constexpr MethodId kMethodPowerPc = 0x03030205;  // big-endian
inline constexpr MethodId kMethodIa64 = 0x03030401;
inline constexpr MethodId kMethodArm = 0x03030501;      // little-endian
inline constexpr MethodId kMethodArmThumb = 0x03030701;
inline constexpr MethodId kMethodSparc = 0x03030805;
inline constexpr MethodId kMethodArm64 = 0x0A;
inline constexpr MethodId kMethodRiscV = 0x0B;
inline constexpr MethodId kMethodDelta = 0x03;
// Methods the library refuses, known by name for the messages that say so.
inline constexpr MethodId kMethodAes = 0x06F10701;
inline constexpr MethodId kMethodSwap2 = 0x020302;
inline constexpr MethodId kMethodSwap4 = 0x020304;

struct MethodName {
  MethodId Id;
  const char* Name;  // as 7-Zip names the method
};

// Every method id above with its name: codecs first, then filters, then the
// rest, so a list of the supported ones reads in that order. Which of them
// the library decodes is the method table's business (folder/coder_methods.h).
inline constexpr MethodName kMethodNames[] = {
    {kMethodLzma, "LZMA"},       {kMethodLzma2, "LZMA2"},     {kMethodPpmd, "PPMd"},
    {kMethodBzip2, "BZip2"},     {kMethodDeflate, "Deflate"}, {kMethodDeflate64, "Deflate64"},
    {kMethodBcjX86, "BCJ"},      {kMethodBcj2, "BCJ2"},       {kMethodPowerPc, "PPC"},
    {kMethodIa64, "IA64"},       {kMethodArm, "ARM"},         {kMethodArmThumb, "ARMT"},
    {kMethodSparc, "SPARC"},     {kMethodArm64, "ARM64"},     {kMethodRiscV, "RISCV"},
    {kMethodDelta, "Delta"},     {kMethodSwap2, "Swap2"},     {kMethodSwap4, "Swap4"},
    {kMethodCopy, "Copy"},       {kMethodAes, "7zAES"},
};

struct CoderInfo {
  MethodId Method = 0;
  uint32_t NumInStreams = 1;  // packed side
  uint32_t NumOutStreams = 1; // unpacked side (always 1 for the supported methods)
  InlineVector<uint8_t, 8> Properties;
};

// Connects the unpacked output stream OutIndex of one coder to the packed
// input stream InIndex of another. Stream indices are folder-wide: a coder's
// inputs are numbered after those of the coders before it, likewise outputs.
struct BindPair {
  uint32_t InIndex = 0;
  uint32_t OutIndex = 0;
};

struct Folder {
  InlineVector<CoderInfo, 1> Coders;
  std::vector<BindPair> BindPairs;
  InlineVector<uint32_t, 2> PackedStreams;  // folder-wide in-stream index of each packed stream
  InlineVector<uint64_t, 1> UnpackSizes;    // one per coder out-stream, folder-wide order
  bool UnpackCrcDefined = false;
  uint32_t UnpackCrc = 0;

  // Index (folder-wide out-stream) of the stream no bind pair consumes: the
  // folder's output. The reader accepts only folders with exactly one; for
  // others it is the first such stream, or 0 when every stream is bound.
  uint32_t MainOutStream() const;
  uint64_t UnpackSize() const;  // size of the main out-stream (0 when it has none)
  uint32_t NumPackStreams() const { return static_cast<uint32_t>(PackedStreams.size()); }
};

}  // namespace unpack7z
