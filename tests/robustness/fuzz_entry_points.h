// The bodies of the fuzz targets, one per entry point of the decoding code.
// The libFuzzer programs in fuzz/ call them, and so does the replay of saved
// inputs (fuzz_regressions_test.cpp), so every input that ever failed runs
// again in every build.
//
// Each target reads its parameters from the tail of the input (chunk sizes,
// read and write caps, the call at which to cancel) and the data from the
// front, so that a mutation of the data leaves the parameters alone and vice
// versa. Besides "no crash, no leak, no hang", which the sanitizers and the
// fuzzer's limits check, each target checks properties of its own (see the
// comment of each); a property that does not hold goes to the failure
// handler, which aborts by default.
//
// No gtest here: the fuzz programs do not link it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace unpack7z::fuzz {

// Reads an archive through SevenZipReader over a memory stream, then derives
// the lookup arrays. Checks: a failure leaves the database empty; a success
// gives lookup arrays that stay inside the database's own arrays.
void FuzzHeaderReader(const uint8_t* data, size_t size);

// Decodes a raw LZMA stream: 5 property bytes, an 8-byte little-endian
// unpack size, then the data (the .lzma header layout). Checks: the result
// does not depend on how input and output are divided; no more than the
// unpack size comes out.
void FuzzLzmaDecoder(const uint8_t* data, size_t size);

// Runs the x86 BCJ filter over the data in chunks. Checks: chunked and whole
// give the same bytes; the filter never claims more than it was given.
void FuzzBcjX86(const uint8_t* data, size_t size);

// Decodes a raw LZMA2 stream: the property byte, an 8-byte little-endian
// unpack size, then the chunks. Checks as for LZMA.
void FuzzLzma2Decoder(const uint8_t* data, size_t size);

// Decodes a raw PPMd stream: the 5 property bytes (order, memory size; a
// memory size past 4 MiB is taken modulo 4 MiB), an 8-byte little-endian
// unpack size, then the range coder's bytes. Checks as for LZMA.
void FuzzPpmdDecoder(const uint8_t* data, size_t size);
// Decodes a raw Deflate or Deflate64 stream: a byte whose low bit chooses
// Deflate64, an 8-byte little-endian unpack size, then the stream. Checks
// as for LZMA.
void FuzzDeflateDecoder(const uint8_t* data, size_t size);

// Runs a branch converter (ARM, ARMT, ARM64, PowerPC, SPARC, IA-64, RISC-V;
// the first byte chooses, and one more past them is Delta with the second
// byte as its distance - 1) over the data in chunks. Checks: chunked and
// whole give the same bytes; the converters never claim more than given.
void FuzzFilters(const uint8_t* data, size_t size);

// Decodes BCJ2 from four streams (three 16-bit lengths at the front, the rc
// stream last). Checks: chunked and whole give the same bytes and status.
void FuzzBcj2Decoder(const uint8_t* data, size_t size);

// Decodes a folder described by a small coder-graph description followed by
// its packed bytes, through CFolderDecoder::DecodeFolder. Checks: the output
// never exceeds the folder's unpack size and equals it on success; E_ABORT
// only when the output or the progress sink asked to stop; nothing touches
// the output after DecodeFolder returns.
void FuzzFolder(const uint8_t* data, size_t size);

// Writes the input to a file and runs InitExtraction, GetTotalFilesSize,
// ExtractAllFiles and EndExtraction over it into a fresh directory. Checks:
// the statuses are ones the host header lists; nothing appears outside the
// destination; no descriptor or thread is left behind (Linux).
void FuzzExtraction(const uint8_t* data, size_t size);

// Decodes a raw bzip2 stream (or several back to back), the last two bytes
// choosing the input pieces and the output requests. Checks as for LZMA.
void FuzzBzip2Decoder(const uint8_t* data, size_t size);

// Finds where a PE or ELF image ends in the input taken as a file, then
// reads a setup program's configuration block there. Checks: every read
// lies inside the file, and all of them together are bounded by it; the
// image ends inside the file, and the image alone (cut at its end) ends at
// the same place; a block found leaves the archive inside the file.
void FuzzExecutableImage(const uint8_t* data, size_t size);

using FuzzEntry = void (*)(const uint8_t* data, size_t size);

struct FuzzTarget {
  const char* Name;  // also the directory name under fuzz/regressions
  FuzzEntry Run;
};

inline constexpr FuzzTarget kFuzzTargets[] = {
    {"header_reader", FuzzHeaderReader},
    {"lzma_decoder", FuzzLzmaDecoder},
    {"bcj_x86", FuzzBcjX86},
    {"bcj2_decoder", FuzzBcj2Decoder},
    {"lzma2_decoder", FuzzLzma2Decoder},
    {"ppmd_decoder", FuzzPpmdDecoder},
    {"deflate_decoder", FuzzDeflateDecoder},
    {"filters", FuzzFilters},
    {"bzip2_decoder", FuzzBzip2Decoder},
    {"folder", FuzzFolder},
    {"extraction", FuzzExtraction},
    {"executable_image", FuzzExecutableImage},
};

// Called with the target's name and the property that failed. The default
// prints both and aborts; the replay test records a test failure instead.
using PropertyFailureHandler = void (*)(const char* target, const char* what);
void SetPropertyFailureHandler(PropertyFailureHandler handler);

}  // namespace unpack7z::fuzz
