// Inputs and tools shared by the codec tests: sample payloads, liblzma and
// 7zz as stream makers, and decode-everything helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "common/byte_source.h"
#include "lzma/lzma_decoder.h"
#include "lzma/range_decoder.h"
#include "test_encoders.h"

#ifdef UNPACK7Z_HAVE_LIBLZMA
#include <lzma.h>
#endif

namespace unpack7z::codec_test {

std::optional<Bytes> ReadFileBytes(const std::filesystem::path& path);

// Deterministic payloads of about `size` bytes: text from the system's
// headers, x86 code from its programs (both with synthetic stand-ins where
// the files are missing), and incompressible bytes.
Bytes SampleText(size_t size);
Bytes SampleX86(size_t size);
Bytes RandomBytes(size_t size, uint32_t seed);
// Random bytes crowded with E8/E9/0F 8x opcodes and 00/FF operand tops, so
// that every branch of the x86 converters is taken.
Bytes BranchyBytes(size_t size, uint32_t seed);
// Random words crowded with the call and address patterns of every
// processor, so that each branch converter finds plenty to convert.
Bytes InstructionSoup(size_t size, uint32_t seed);

Bytes Concat(std::initializer_list<Bytes> parts);

// A source that hands out `good` bytes in pieces of `chunk`, then fails.
class FailingByteSource final : public IByteSource {
 public:
  FailingByteSource(const Bytes& data, size_t good, size_t chunk)
      : inner_(data.data(), good, chunk), left_(good) {}
  bool Fill(const uint8_t** begin, const uint8_t** end) override {
    if (left_ == 0) return false;
    inner_.Fill(begin, end);
    left_ -= static_cast<size_t>(*end - *begin);
    return true;
  }

 private:
  MemoryByteSource inner_;
  size_t left_;
};

struct LzmaResult {
  Status Outcome;
  Bytes Output;
  uint64_t Consumed;
};

// Decodes all of `stream` (fed in pieces of `chunk`, 0: whole), asking for
// at most `maxOut` bytes per call.
LzmaResult DecodeLzma(const Bytes& stream, const LzmaProperties& props, uint64_t unpackSize,
                      size_t chunk = 0, size_t maxOut = size_t{1} << 20);

struct DecodedStream {
  Status Outcome;
  Bytes Output;
};

// Decodes all of `stream` (fed in pieces of `chunk`, 0: whole) with a
// decoder whose Init call gave `initStatus`, asking for at most `maxOut`
// bytes per call, until the decoder is finished or fails. Each call must
// give 1 to maxOut bytes, and a decoder that ends well must not claim more
// input than the stream has. Decoder: Decode(source, maxOut, &out,
// &produced), Finished() and InputConsumed().
template <typename Decoder>
DecodedStream DecodeToEnd(Decoder& decoder, Status initStatus, const Bytes& stream,
                          size_t chunk, size_t maxOut) {
  MemoryByteSource source(stream.data(), stream.size(), chunk);
  DecodedStream result{initStatus, {}};
  while (result.Outcome == Status::Ok && !decoder.Finished()) {
    const uint8_t* out;
    size_t produced;
    result.Outcome = decoder.Decode(source, maxOut, &out, &produced);
    if (result.Outcome != Status::Ok) break;
    EXPECT_GT(produced, 0u);
    EXPECT_LE(produced, maxOut);
    if (produced == 0) break;
    result.Output.insert(result.Output.end(), out, out + produced);
  }
  if (result.Outcome == Status::Ok) EXPECT_LE(decoder.InputConsumed(), stream.size());
  return result;
}

#ifdef UNPACK7Z_HAVE_LIBLZMA
// A raw stream from liblzma through `filters` (ended by LZMA_VLI_UNKNOWN).
Bytes LiblzmaRawEncode(const Bytes& data, const lzma_filter* filters);
// A raw LZMA1 stream from liblzma, which always ends it with an end marker.
Bytes LiblzmaEncode(const Bytes& data, const LzmaProperties& props, uint32_t preset);
#endif

// Streams from Python's compressors, which no decoder here shares code
// with; empty when python3 (or the module) is missing, and on Windows.
// Raw deflate (no wrapper) from zlib at `level`, with `strategy` (0
// default, 1 filtered, 2 Huffman only, 3 RLE, 4 fixed).
std::optional<Bytes> ZlibRawDeflate(const Bytes& data, int level, int strategy = 0);
// A whole bzip2 stream ("BZh" and the level, blocks, end of stream) from bz2.
std::optional<Bytes> PythonBzip2(const Bytes& data, int level);

// An archive made by 7zz from one file holding `data`, with plain headers,
// for tools that lack a 7z reader: the archive's bytes, the packed stream
// sizes in archive order and the properties of the first coder that has
// 5 bytes of them. Empty when 7zz is not available.
struct SevenZipArchive {
  Bytes File;
  std::vector<uint64_t> PackSizes;
  Bytes LzmaProps;
  static constexpr size_t kFirstPackOffset = 32;  // packed streams follow the start header
};
std::optional<SevenZipArchive> Make7zArchive(const Bytes& data, const std::string& switches);

}  // namespace unpack7z::codec_test
