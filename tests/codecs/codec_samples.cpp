/*
 * Supplies the codec tests with sample data, reference encoders and small decode helpers. Samples
 * come from files on the machine where they exist and are topped up with seeded pseudo-random
 * data, so the requested size is always met. Reference streams come from liblzma in process, or
 * from python3 and 7zz run through the shell in a temporary directory. Those shell helpers return
 * nullopt when the tool is absent, which lets a test skip, but record a test failure when the tool
 * is there and its command fails.
 */
#include "codec_samples.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <system_error>

#include "support/fixtures.h"

#ifdef UNPACK7Z_HAVE_LIBLZMA
#include <lzma.h>
#endif

namespace fs = std::filesystem;

namespace unpack7z::codec_test {
namespace {

// Appends the files under `roots` (sorted, so the result is the same on
// every run) until `size` bytes are gathered.
Bytes Gather(const std::vector<fs::path>& files, size_t size) {
  // Unreadable files are skipped, so the result can be shorter than `size` and callers have to
  // fill the rest. Files are added whole and cut at the end: 300 and 900 bytes with `size` 1000
  // gather 1200, then drop 200.
  Bytes out;
  for (const fs::path& file : files) {
    if (out.size() >= size) break;
    if (auto bytes = ReadFileBytes(file)) out.insert(out.end(), bytes->begin(), bytes->end());
  }
  if (out.size() > size) out.resize(size);
  return out;
}

std::vector<fs::path> ListFiles(const fs::path& root, const std::vector<std::string>& extensions) {
  std::vector<fs::path> files;
  std::error_code ec;
  // The error_code overloads keep a missing or unreadable directory from throwing; the walk just
  // ends, and a missing root gives an empty list.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const std::string ext = it->path().extension().string();
    // An empty extension list accepts every regular file. The compared extension includes its dot,
    // as in ".h".
    if (extensions.empty() || std::find(extensions.begin(), extensions.end(), ext) != extensions.end())
      files.push_back(it->path());
  }
  // Directory iteration order is unspecified, so sorting is what makes the gathered sample
  // repeatable.
  std::sort(files.begin(), files.end());
  return files;
}

// Reads a 7z variable-length number and moves `at` past it. The leading one bits of the first byte
// count the extra bytes, which hold the low part, little-endian; the bits after the first zero are
// the high part. For 81 02 the top bit is set, so 02 is read; the next bit is clear, so the low
// six bits, 1, are shifted by 8, giving 258. A first byte of FF means eight full bytes follow.
[[maybe_unused]] uint64_t ReadNumber(const Bytes& b, size_t& at) {
  const uint8_t first = b.at(at++);
  uint64_t value = 0;
  uint8_t mask = 0x80;
  for (int i = 0; i < 8; ++i, mask >>= 1) {
    if ((first & mask) == 0) return value | uint64_t{first & (mask - 1u)} << (8 * i);
    value |= uint64_t{b.at(at++)} << (8 * i);
  }
  return value;
}

// Goes from the highest byte down to build a little-endian value; at() throws if fewer than 8
// bytes remain.
[[maybe_unused]] uint64_t Le64(const Bytes& b, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | b.at(at + i);
  return v;
}

}  // namespace

// Only a file that cannot be opened gives nullopt; an empty file gives an empty buffer.
std::optional<Bytes> ReadFileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes SampleText(size_t size) {
  Bytes text = Gather(ListFiles("/usr/include", {".h"}), size);
  // Stand-in: words from a small vocabulary in a skewed, repeatable order.
  static const char* const kWords[] = {"the ", "archive ", "folder ", "stream ", "decoder ",
                                       "window ", "match ", "literal ", "of ", "and\n"};
  std::mt19937 rng(7);
  while (text.size() < size) {
    // Draws 9 to 15 all clamp to the last entry, so "and\n" comes up 7 times in 16 and each other
    // word once in 16.
    const char* w = kWords[std::min<unsigned>(rng() % 16, 9)];
    text.insert(text.end(), w, w + std::char_traits<char>::length(w));
  }
  // The last word may run past `size`.
  text.resize(size);
  return text;
}

Bytes SampleX86(size_t size) {
  std::vector<fs::path> programs;
  for (const char* name : {"ls", "bash", "cp", "tar", "gzip", "grep", "sed", "find"})
    programs.push_back(fs::path("/usr/bin") / name);
  Bytes code = Gather(programs, size);
  if (code.size() < size) {
    // Covers missing programs as well as programs too small for the request.
    Bytes more = BranchyBytes(size - code.size(), 11);
    code.insert(code.end(), more.begin(), more.end());
  }
  return code;
}

// The standard fixes the output of mt19937, and no distribution is used, so a seed gives the same
// bytes on every platform.
Bytes RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(size);
  for (uint8_t& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// About half the bytes come from the picks, which are opcode bytes of x86 calls and jumps plus 00
// and FF. Those two matter because the x86 filter converts an operand only when its top byte is
// one of them; plain random bytes would seldom qualify.
Bytes BranchyBytes(size_t size, uint32_t seed) {
  static const uint8_t kPicks[] = {0xE8, 0xE9, 0x0F, 0x80, 0x85, 0x00, 0xFF, 0x00, 0xFF, 0xE8};
  std::mt19937 rng(seed);
  Bytes out(size);
  for (uint8_t& b : out) {
    const uint32_t r = rng();
    // The low bit chooses the source and other bits choose the value. With r = 7 the bit is set
    // and (7 >> 1) % 10 = 3 picks 0x80.
    b = (r & 1) ? kPicks[(r >> 1) % sizeof(kPicks)] : static_cast<uint8_t>(r >> 8);
  }
  return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

LzmaResult DecodeLzma(const Bytes& stream, const LzmaProperties& props, uint64_t unpackSize,
                      size_t chunk, size_t maxOut) {
  LzmaResult result{Status::Ok, {}, 0};
  LzmaDecoder decoder;
  result.Outcome = decoder.Init(props, unpackSize);
  MemoryByteSource source(stream.data(), stream.size(), chunk);
  while (result.Outcome == Status::Ok && !decoder.Finished()) {
    const uint8_t* out;
    size_t produced;
    result.Outcome = decoder.Decode(source, maxOut, &out, &produced);
    if (result.Outcome != Status::Ok) break;
    // An Ok answer with no bytes before Finished() would otherwise loop forever.
    if (produced == 0 || produced > maxOut) {
      ADD_FAILURE() << "produced " << produced << " of at most " << maxOut << " before the end";
      break;
    }
    result.Output.insert(result.Output.end(), out, out + produced);
  }
  // Read after failures too, so a caller can see how far the input got.
  result.Consumed = decoder.InputConsumed();
  return result;
}

#ifdef UNPACK7Z_HAVE_LIBLZMA
// `filters` must end with an LZMA_VLI_UNKNOWN entry, as liblzma finds the end of the chain by it.
Bytes LiblzmaRawEncode(const Bytes& data, const lzma_filter* filters) {
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_raw_encoder(&strm, filters) != LZMA_OK) {
    ADD_FAILURE() << "lzma_raw_encoder refused the filters";
    return {};
  }
  // The whole stream is coded by a single lzma_code call, so the buffer needs room for data that
  // does not shrink: 80,000 bytes get 94,096. If it were too small, the call would not return
  // LZMA_STREAM_END and the test would fail.
  Bytes out(data.size() + data.size() / 8 + 4096);
  strm.next_in = data.data();
  strm.avail_in = data.size();
  strm.next_out = out.data();
  strm.avail_out = out.size();
  const lzma_ret ret = lzma_code(&strm, LZMA_FINISH);
  if (ret != LZMA_STREAM_END) ADD_FAILURE() << "lzma_code: " << ret;
  out.resize(strm.total_out);
  lzma_end(&strm);
  return out;
}

Bytes LiblzmaEncode(const Bytes& data, const LzmaProperties& props, uint32_t preset) {
  lzma_options_lzma options;
  // The preset fills in every option, so it has to come before the overrides below. It returns
  // true on failure.
  if (lzma_lzma_preset(&options, preset)) ADD_FAILURE() << "preset " << preset;
  options.dict_size = props.DictionarySize;
  options.lc = props.Lc;
  options.lp = props.Lp;
  options.pb = props.Pb;
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &options},
                                 {LZMA_VLI_UNKNOWN, nullptr}};
  return LiblzmaRawEncode(data, filters);
}
#endif

namespace {

// Runs `program`, Python with `module` imported and the bytes of `data` in
// `d`, which writes its result to out.bin; returns that result.
std::optional<Bytes> RunPython(const Bytes& data, const std::string& module,
                               const std::string& program) {
#ifdef _WIN32
  (void)data;
  (void)module;
  (void)program;
  return std::nullopt;
#else
  // Importing the module first separates a missing interpreter or module, which is no failure,
  // from a program that goes wrong later.
  if (std::system(("python3 -c 'import " + module + "' > /dev/null 2>&1").c_str()) != 0)
    return std::nullopt;
  const fs::path dir = MakeTempDir("codec-python");
  {
    // The enclosing block closes the stream, so the data is on disk before the shell command reads
    // it.
    std::ofstream out(dir / "in.bin", std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  // The program is passed inside single quotes, so `program` and `module` must not contain any;
  // string literals in the Python code use double quotes.
  const std::string command = "cd '" + dir.string() + "' && python3 -c 'import " + module +
                              "; d = open(\"in.bin\", \"rb\").read(); " + program + "'";
  if (std::system(command.c_str()) != 0) {
    ADD_FAILURE() << "failed: " << command;
    return std::nullopt;
  }
  return ReadFileBytes(dir / "out.bin");
#endif
}

}  // namespace

std::optional<Bytes> ZlibRawDeflate(const Bytes& data, int level, int strategy) {
  // Window bits of -15 select raw deflate with a 32 KiB window and no zlib header or checksum; 9
  // is the memory level. flush() has to follow compress(), as it emits whatever is still buffered.
  return RunPython(data, "zlib",
                   "c = zlib.compressobj(" + std::to_string(level) + ", zlib.DEFLATED, -15, 9, " +
                       std::to_string(strategy) +
                       "); open(\"out.bin\", \"wb\").write(c.compress(d) + c.flush())");
}

std::optional<Bytes> PythonBzip2(const Bytes& data, int level) {
  return RunPython(data, "bz2",
                   "open(\"out.bin\", \"wb\").write(bz2.compress(d, " + std::to_string(level) +
                       "))");
}

std::optional<SevenZipArchive> Make7zArchive(const Bytes& data, const std::string& switches) {
#ifdef _WIN32
  (void)data;
  (void)switches;
  return std::nullopt;
#else
  if (std::system("7zz i > /dev/null 2>&1") != 0) return std::nullopt;
  const fs::path dir = MakeTempDir("codec-7z");
  {
    std::ofstream out(dir / "payload.bin", std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  // Turning header compression off keeps the archive's header in plain form, which the parsing
  // below depends on.
  const std::string command = "cd '" + dir.string() + "' && 7zz a -bso0 -bsp0 -mhc=off " +
                              switches + " a.7z payload.bin";
  if (std::system(command.c_str()) != 0) {
    ADD_FAILURE() << "failed: " << command;
    return std::nullopt;
  }
  SevenZipArchive archive;
  // An unreadable archive becomes an empty buffer, and Le64 then throws instead of reading past
  // it.
  archive.File = ReadFileBytes(dir / "a.7z").value_or(Bytes{});
  const Bytes& f = archive.File;
  // The 8 bytes at offset 12 give the header's position relative to the end of the fixed start
  // header, which is also where the packed streams begin.
  const size_t headerAt = SevenZipArchive::kFirstPackOffset + Le64(f, 12);
  const Bytes header(f.begin() + static_cast<ptrdiff_t>(headerAt), f.end());
  // Header, MainStreamsInfo, PackInfo: pack position, count, Size, sizes.
  size_t at = 0;
  if (header.at(0) != 0x01 || header.at(1) != 0x04 || header.at(2) != 0x06) {
    ADD_FAILURE() << "unexpected header layout";
    return std::nullopt;
  }
  at = 3;
  // The pack position is not needed, but reading it moves `at` on to the stream count.
  ReadNumber(header, at);
  const uint64_t count = ReadNumber(header, at);
  if (header.at(at++) != 0x09) return std::nullopt;
  for (uint64_t i = 0; i < count; ++i) archive.PackSizes.push_back(ReadNumber(header, at));
  // An LZMA coder record: flags 0x23 (3-byte id, with properties), 03 01 01, 5.
  static const uint8_t kLzmaCoder[] = {0x23, 0x03, 0x01, 0x01, 0x05};
  const auto it = std::search(header.begin(), header.end(), std::begin(kLzmaCoder),
                              std::end(kLzmaCoder));
  // Ten bytes are the 5-byte record plus 5 property bytes. The check also covers a failed search,
  // where the distance is 0, and then LzmaProps stays empty.
  if (header.end() - it >= 10) archive.LzmaProps.assign(it + 5, it + 10);
  return archive;
#endif
}

Bytes InstructionSoup(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out;
  auto put32 = [&](uint32_t v, bool bigEndian) {
    for (int i = 0; i < 4; ++i)
      out.push_back(static_cast<uint8_t>(bigEndian ? v >> (24 - 8 * i) : v >> (8 * i)));
  };
  while (out.size() < size) {
    const uint32_t w = rng();
    // Values 7 to 9 reach the default, so about three items in ten are plain random words between
    // the branches.
    switch (rng() % 10) {
      case 0: put32(0xEB000000u | (w & 0xFFFFFF), false); break;                  // ARM BL
      case 1: put32(0xF800F000u | (w & 0x07FF07FF), false); break;                // Thumb BL
      case 2: put32(0x94000000u | (w & 0x3FFFFFF), false); break;                 // ARM64 BL
      // Only the low 11 of the 19 upper immediate bits are filled, so the page offset stays small
      // and positive.
      case 3: put32(0x90000000u | (w & 0x6000001F) | ((w & 0x7FF) << 5), false); break;  // ADRP
      case 4: put32(0x48000001u | (w & 0x03FFFFFC), true); break;                 // PowerPC bl
      // The two bases set the bits above the 22-bit field to all zeros or all ones, giving forward
      // and backward calls. The bit that chooses is shifted out of the displacement, so the two
      // are independent.
      case 5: put32((w & 1 ? 0x40000000u : 0x7FC00000u) | (w >> 10), true); break;  // SPARC call
      // Bundles are 16 bytes and aligned to 16, while the other items are 4 bytes, so zeros are
      // added up to the next boundary first.
      case 6: {  // an IA-64 bundle, template 0x10, a br.call in slot 2
        while (out.size() % 16 != 0) out.push_back(0);
        uint8_t bundle[16];
        for (uint8_t& b : bundle) b = static_cast<uint8_t>(rng());
        // The template is the low 5 bits; the upper three stay random because they already belong
        // to slot 0.
        bundle[0] = static_cast<uint8_t>((bundle[0] & 0xE0) | 0x10);
        // Slot 2 is bits 87..127: opcode (bits 37..40 of the slot) 5, btype 0.
        bundle[12] = static_cast<uint8_t>(bundle[12] & ~0x07);  // slot bits 9..11: bits 96..98
        bundle[15] = static_cast<uint8_t>((bundle[15] & 0x0F) | 0x50);  // bits 124..127
        out.insert(out.end(), bundle, bundle + 16);
        break;
      }
      default: put32(w, false); break;
    }
  }
  // The last item can overshoot, so the sample may end in the middle of an instruction.
  out.resize(size);
  return out;
}

}  // namespace unpack7z::codec_test
