// Codec microbenchmarks: our LZMA decoder against liblzma's raw LZMA1
// decoder on the same streams (text, x86 code, incompressible data), the
// CRC-32, the BCJ filter and BCJ2, the BZip2 decoder whole and by step, and
// the PPMd and Deflate decoders.
// Figures are MB/s of decoded output.
#include <benchmark/benchmark.h>
#include <lzma.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "codecs/test_encoders.h"
#include "folder/folder_decoder.h"
#include "bzip2/bzip2_decoder.h"
#include "common/crc32.h"
#include "deflate/deflate_decoder.h"
#include "filters/bcj2_decoder.h"
#include "filters/bcj_x86.h"
#include "lzma/lzma2_decoder.h"
#include "lzma/lzma_decoder.h"
#include "ppmd/ppmd_decoder.h"
#include "support/memory_stream.h"

namespace fs = std::filesystem;
using unpack7z::codec_test::Bytes;

namespace {

// 32 MiB, or the MiB that UNPACK7Z_BENCH_CORPUS_MIB names: a few MiB keep a
// run under callgrind short, and instructions per byte barely change.
size_t CorpusSize() {
  static const size_t size = [] {
    const char* mib = std::getenv("UNPACK7Z_BENCH_CORPUS_MIB");
    const long n = mib ? std::strtol(mib, nullptr, 10) : 0;
    return (n > 0 && n <= 1024 ? static_cast<size_t>(n) : size_t{32}) << 20;
  }();
  return size;
}
constexpr size_t kOutChunk = size_t{1} << 20;  // what a consumer asks for at a time
constexpr uint32_t kPreset = 6;
const unpack7z::LzmaProperties kProps{3, 0, 2, uint32_t{16} << 20};  // 7-Zip's defaults

Bytes ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The regular files under `root` whose names pass `keep`, in sorted order,
// appended up to CorpusSize() bytes: the same corpus on every run.
template <typename Keep>
Bytes Gather(const char* root, Keep keep) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_symlink(ec) && it->is_regular_file(ec) && keep(it->path())) {
      files.push_back(it->path());
    }
  }
  std::sort(files.begin(), files.end());
  Bytes out;
  for (const fs::path& file : files) {
    if (out.size() >= CorpusSize()) break;
    const Bytes bytes = ReadAll(file);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  out.resize(std::min(out.size(), CorpusSize()));
  return out;
}

struct Corpus {
  Bytes Data;
  Bytes Lzma;  // raw LZMA1 from liblzma, end marker included
  Bytes Lzma2;  // raw LZMA2 from liblzma, same settings
};

lzma_filter CodecFilter(lzma_vli id, lzma_options_lzma* options) {
  lzma_lzma_preset(options, kPreset);
  options->dict_size = kProps.DictionarySize;
  options->lc = kProps.Lc;
  options->lp = kProps.Lp;
  options->pb = kProps.Pb;
  return {id, options};
}

Bytes LiblzmaEncode(const Bytes& data, lzma_vli id) {
  lzma_options_lzma options;
  const lzma_filter filters[] = {CodecFilter(id, &options), {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_raw_encoder(&strm, filters) != LZMA_OK) std::abort();
  Bytes out(data.size() + data.size() / 8 + 65536);
  strm.next_in = data.data();
  strm.avail_in = data.size();
  strm.next_out = out.data();
  strm.avail_out = out.size();
  if (lzma_code(&strm, LZMA_FINISH) != LZMA_STREAM_END) std::abort();
  out.resize(strm.total_out);
  lzma_end(&strm);
  return out;
}

// Encoding 32 MiB takes a while, so streams are kept on disk, named after
// the corpus and its CRC.
const Corpus& GetCorpus(const std::string& name) {
  static std::map<std::string, Corpus> corpora;
  auto found = corpora.find(name);
  if (found != corpora.end()) return found->second;
  Corpus corpus;
  if (name == "text") {
    corpus.Data = Gather("/usr/include", [](const fs::path&) { return true; });
  } else if (name == "x86") {
    corpus.Data = Gather("/usr/lib/x86_64-linux-gnu", [](const fs::path& p) {
      return p.filename().string().find(".so") != std::string::npos;
    });
  } else {
    corpus.Data.resize(CorpusSize() * 3 / 4);
    std::mt19937_64 rng(1);
    for (size_t i = 0; i + 8 <= corpus.Data.size(); i += 8) {
      const uint64_t v = rng();
      std::memcpy(&corpus.Data[i], &v, 8);
    }
  }
  for (const bool two : {false, true}) {
    char key[64];
    std::snprintf(key, sizeof key, "%s-%08x-%u.%s", name.c_str(),
                  unpack7z::Crc32(corpus.Data.data(), corpus.Data.size()), kPreset,
                  two ? "lzma2" : "lzma");
    Bytes& stream = two ? corpus.Lzma2 : corpus.Lzma;
    const fs::path cached = fs::path(UNPACK7Z_BENCH_CACHE) / key;
    if (fs::exists(cached)) {
      stream = ReadAll(cached);
    } else {
      std::fprintf(stderr, "encoding the %s corpus (%zu bytes) once...\n", name.c_str(),
                   corpus.Data.size());
      stream = LiblzmaEncode(corpus.Data, two ? LZMA_FILTER_LZMA2 : LZMA_FILTER_LZMA1);
      fs::create_directories(cached.parent_path());
      std::ofstream(cached, std::ios::binary)
          .write(reinterpret_cast<const char*>(stream.data()),
                 static_cast<std::streamsize>(stream.size()));
    }
  }
  return corpora.emplace(name, std::move(corpus)).first->second;
}

// Both decoders hand their output to a caller's buffer in 1 MiB pieces, as
// the folder decoder's pipes take it; the CRC of the output is checked once.
uint32_t DecodeOurs(const Corpus& c, uint8_t* sink) {
  unpack7z::LzmaDecoder decoder;
  if (decoder.Init(kProps, c.Data.size()) != unpack7z::Status::Ok) std::abort();
  unpack7z::MemoryByteSource source(c.Lzma.data(), c.Lzma.size());
  uint32_t crc = 0xFFFFFFFFu;
  while (!decoder.Finished()) {
    const uint8_t* out;
    size_t produced;
    if (decoder.Decode(source, kOutChunk, &out, &produced) != unpack7z::Status::Ok) {
      std::abort();
    }
    std::memcpy(sink, out, produced);
    if (!sink[0]) crc ^= 1;  // keep the copy
  }
  return crc;
}

void DecodeLiblzma(const Corpus& c, uint8_t* sink, bool two = false) {
  lzma_options_lzma options;
  const lzma_filter filters[] = {CodecFilter(two ? LZMA_FILTER_LZMA2 : LZMA_FILTER_LZMA1, &options),
                                 {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_raw_decoder(&strm, filters) != LZMA_OK) std::abort();
  const Bytes& stream = two ? c.Lzma2 : c.Lzma;
  strm.next_in = stream.data();
  strm.avail_in = stream.size();
  lzma_ret ret;
  do {
    strm.next_out = sink;
    strm.avail_out = kOutChunk;
    ret = lzma_code(&strm, LZMA_RUN);
  } while (ret == LZMA_OK);
  if (ret != LZMA_STREAM_END || strm.total_out != c.Data.size()) std::abort();
  lzma_end(&strm);
}

bool OursIsCorrect(const Corpus& c) {
  unpack7z::LzmaDecoder decoder;
  decoder.Init(kProps, c.Data.size());
  unpack7z::MemoryByteSource source(c.Lzma.data(), c.Lzma.size());
  size_t at = 0;
  while (!decoder.Finished()) {
    const uint8_t* out;
    size_t produced;
    if (decoder.Decode(source, kOutChunk, &out, &produced) != unpack7z::Status::Ok ||
        std::memcmp(out, c.Data.data() + at, produced) != 0) {
      return false;
    }
    at += produced;
  }
  return true;
}

void BM_LzmaOurs(benchmark::State& state, const char* name) {
  const Corpus& c = GetCorpus(name);
  if (!OursIsCorrect(c)) {
    state.SkipWithError("wrong output");
    return;
  }
  Bytes sink(kOutChunk);
  for (auto _ : state) benchmark::DoNotOptimize(DecodeOurs(c, sink.data()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.Data.size()));
  state.counters["ratio"] = static_cast<double>(c.Lzma.size()) / c.Data.size();
}

void BM_LzmaLiblzma(benchmark::State& state, const char* name) {
  const Corpus& c = GetCorpus(name);
  Bytes sink(kOutChunk);
  for (auto _ : state) {
    DecodeLiblzma(c, sink.data());
    benchmark::DoNotOptimize(sink.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.Data.size()));
}

uint32_t DecodeOursLzma2(const Corpus& c, uint8_t* sink, bool* correct = nullptr) {
  unpack7z::Lzma2Decoder decoder;
  if (decoder.Init(kProps.DictionarySize, c.Data.size()) != unpack7z::Status::Ok)
    std::abort();
  unpack7z::MemoryByteSource source(c.Lzma2.data(), c.Lzma2.size());
  uint32_t crc = 0xFFFFFFFFu;
  size_t at = 0;
  while (!decoder.Finished()) {
    const uint8_t* out;
    size_t produced;
    if (decoder.Decode(source, kOutChunk, &out, &produced) != unpack7z::Status::Ok) {
      std::abort();
    }
    if (correct && std::memcmp(out, c.Data.data() + at, produced) != 0) *correct = false;
    at += produced;
    std::memcpy(sink, out, produced);
    if (!sink[0]) crc ^= 1;  // keep the copy
  }
  return crc;
}

// LZMA2 of the same data with the same settings: the chunk headers and
// range coder restarts are all it adds.
void BM_Lzma2Ours(benchmark::State& state, const char* name) {
  const Corpus& c = GetCorpus(name);
  Bytes sink(kOutChunk);
  bool correct = true;
  DecodeOursLzma2(c, sink.data(), &correct);
  if (!correct) {
    state.SkipWithError("wrong output");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(DecodeOursLzma2(c, sink.data()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.Data.size()));
  state.counters["ratio"] = static_cast<double>(c.Lzma2.size()) / c.Data.size();
}

void BM_Lzma2Liblzma(benchmark::State& state, const char* name) {
  const Corpus& c = GetCorpus(name);
  Bytes sink(kOutChunk);
  for (auto _ : state) {
    DecodeLiblzma(c, sink.data(), true);
    benchmark::DoNotOptimize(sink.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.Data.size()));
}

// The text corpus as a bzip2 stream at level 9, written once by Python's bz2
// module (a benchmark helper only) and kept beside the LZMA streams; or the
// stream in the file UNPACK7Z_BENCH_BZIP2 names, to measure other text.
struct Bzip2Stream {
  Bytes Packed;
  size_t Size = 0;  // decoded
};

const Bzip2Stream& Bzip2Text() {
  static const Bzip2Stream stream = [] {
    Bzip2Stream s;
    if (const char* named = std::getenv("UNPACK7Z_BENCH_BZIP2")) {
      s.Packed = ReadAll(named);
    } else {
      const Bytes& data = GetCorpus("text").Data;
      char key[64];
      std::snprintf(key, sizeof key, "text-%08x.bz2", unpack7z::Crc32(data.data(), data.size()));
      const fs::path cached = fs::path(UNPACK7Z_BENCH_CACHE) / key;
      if (!fs::exists(cached)) {
        const fs::path raw = cached.string() + ".raw";
        fs::create_directories(cached.parent_path());
        std::ofstream(raw, std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        const std::string command = "python3 -c \"import bz2,sys; open(sys.argv[2],'wb').write("
                                    "bz2.compress(open(sys.argv[1],'rb').read(), 9))\" '" +
                                    raw.string() + "' '" + cached.string() + "'";
        if (std::system(command.c_str()) != 0) std::abort();
        fs::remove(raw);
      }
      s.Packed = ReadAll(cached);
    }
    unpack7z::Bzip2Decoder decoder;
    if (decoder.Init() != unpack7z::Status::Ok) std::abort();
    unpack7z::MemoryByteSource source(s.Packed.data(), s.Packed.size());
    while (!decoder.Finished()) {
      const uint8_t* out;
      size_t produced;
      if (decoder.Decode(source, kOutChunk, &out, &produced) != unpack7z::Status::Ok) std::abort();
      s.Size += produced;
    }
    return s;
  }();
  return stream;
}

void BM_Bzip2Decode(benchmark::State& state) {
  const Bytes& stream = Bzip2Text().Packed;
  const size_t size = Bzip2Text().Size;
  for (auto _ : state) {
    unpack7z::Bzip2Decoder decoder;
    if (decoder.Init() != unpack7z::Status::Ok) std::abort();
    unpack7z::MemoryByteSource source(stream.data(), stream.size());
    size_t total = 0;
    while (!decoder.Finished()) {
      const uint8_t* out;
      size_t produced;
      if (decoder.Decode(source, kOutChunk, &out, &produced) != unpack7z::Status::Ok) std::abort();
      total += produced;
      benchmark::DoNotOptimize(out);
    }
    if (total != size) std::abort();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// The steps of a block's decoding, one at a time over every block of the
// stream: 0 reading (Huffman, MTF and zero runs), 1 undoing the transform
// (CRC included), 2 undoing the first run coding. Only the step named is
// timed.
void BM_Bzip2Step(benchmark::State& state) {
  const Bytes& stream = Bzip2Text().Packed;
  const size_t size = Bzip2Text().Size;
  const int step = static_cast<int>(state.range(0));
  unpack7z::Bzip2Block block;
  unpack7z::Bzip2Links links;
  std::vector<uint8_t> out(64 * 1024);
  for (auto _ : state) {
    unpack7z::Bzip2StreamReader reader;
    unpack7z::MemoryByteSource source(stream.data(), stream.size());
    reader.Attach(&source);
    for (;;) {
      if (step != 0) state.PauseTiming();
      bool haveBlock;
      if (reader.Next(block, &haveBlock) != unpack7z::Status::Ok) std::abort();
      if (!haveBlock) {
        if (step != 0) state.ResumeTiming();
        break;
      }
      if (links.Reserve(block.Size()) != unpack7z::Status::Ok) std::abort();
      if (step == 1) state.ResumeTiming();
      if (step >= 1 && block.Unpermute(links) != block.StoredCrc()) std::abort();
      if (step == 2) {
        state.ResumeTiming();
        unpack7z::Bzip2RunExpander expander;
        expander.Begin(block.Bytes(), block.Size());
        while (expander.Expand(out.data(), out.size()) != 0) benchmark::DoNotOptimize(out.data());
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// A stream made once from (a prefix of) the text corpus by an outside tool,
// kept beside the others under `key`: `command` turns the file named by its
// first argument into the file named by its second.
Bytes CachedStream(const Bytes& data, const char* key, const std::string& command) {
  const fs::path cached = fs::path(UNPACK7Z_BENCH_CACHE) / key;
  if (!fs::exists(cached)) {
    const fs::path raw = cached.string() + ".raw";
    fs::create_directories(cached.parent_path());
    std::ofstream(raw, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    std::fprintf(stderr, "making %s once...\n", key);
    if (std::system((command + " '" + raw.string() + "' '" + cached.string() + "'").c_str()) != 0) {
      std::abort();
    }
    fs::remove(raw);
  }
  return ReadAll(cached);
}

// Deflate at zlib's level 9 (raw, as 7z stores it), from Python's zlib.
struct TextStream {
  Bytes Packed;
  size_t Size = 0;
};

const TextStream& DeflateText() {
  static const TextStream stream = [] {
    const Bytes& data = GetCorpus("text").Data;
    char key[64];
    std::snprintf(key, sizeof key, "text-%08x.deflate", unpack7z::Crc32(data.data(), data.size()));
    TextStream s;
    s.Packed = CachedStream(data, key,
                            "python3 -c \"import zlib,sys; c=zlib.compressobj(9,zlib.DEFLATED,-15); "
                            "d=open(sys.argv[1],'rb').read(); "
                            "open(sys.argv[2],'wb').write(c.compress(d)+c.flush())\"");
    s.Size = data.size();
    return s;
  }();
  return stream;
}

void BM_DeflateDecode(benchmark::State& state) {
  const TextStream& s = DeflateText();
  for (auto _ : state) {
    unpack7z::DeflateDecoder decoder;
    if (decoder.Init(unpack7z::DeflateMode::Deflate, s.Size) != unpack7z::Status::Ok) std::abort();
    unpack7z::MemoryByteSource source(s.Packed.data(), s.Packed.size());
    while (!decoder.Finished()) {
      const uint8_t* out;
      size_t produced;
      if (decoder.Decode(source, kOutChunk, &out, &produced) != unpack7z::Status::Ok) std::abort();
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.Size));
}

// PPMd (order 6, 16 MiB, 7-Zip's text defaults) over the first 8 MiB of the
// text corpus: the packed stream of a one-file 7z archive from 7zz with its
// header stored plain, which lies between the 32-byte start header and the
// end header.
constexpr size_t kPpmdTextSize = size_t{8} << 20;
const unpack7z::PpmdProperties kPpmdProps{6, uint32_t{16} << 20};

const TextStream& PpmdText() {
  static const TextStream stream = [] {
    const Bytes& corpus = GetCorpus("text").Data;
    const Bytes data(corpus.begin(), corpus.begin() + std::min(kPpmdTextSize, corpus.size()));
    char key[64];
    std::snprintf(key, sizeof key, "text-%08x.ppmd", unpack7z::Crc32(data.data(), data.size()));
    const Bytes archive = CachedStream(
        data, key,
        "sh -c 'd=$(mktemp -d) && cp \"$0\" $d/t && 7zz a -bd -bso0 -t7z -m0=PPMd:o=6:mem=16m "
        "-mhc=off -mtc=off -mta=off -mtm=off $d/a.7z $d/t && cp $d/a.7z \"$1\" && rm -r $d'");
    uint64_t nextHeaderOffset = 0;
    std::memcpy(&nextHeaderOffset, archive.data() + 12, 8);
    TextStream s;
    s.Packed.assign(archive.begin() + 32, archive.begin() + 32 + static_cast<ptrdiff_t>(nextHeaderOffset));
    s.Size = data.size();
    unpack7z::PpmdDecoder decoder;
    if (decoder.Init(kPpmdProps, s.Size) != unpack7z::Status::Ok) std::abort();
    unpack7z::MemoryByteSource source(s.Packed.data(), s.Packed.size());
    for (size_t at = 0; !decoder.Finished();) {
      const uint8_t* out;
      size_t produced;
      if (decoder.Decode(source, kOutChunk, &out, &produced) != unpack7z::Status::Ok ||
          std::memcmp(out, data.data() + at, produced) != 0) {
        std::abort();
      }
      at += produced;
    }
    return s;
  }();
  return stream;
}

void BM_PpmdDecode(benchmark::State& state) {
  const TextStream& s = PpmdText();
  unpack7z::PpmdDecoder decoder;
  for (auto _ : state) {
    if (decoder.Init(kPpmdProps, s.Size) != unpack7z::Status::Ok) std::abort();
    unpack7z::MemoryByteSource source(s.Packed.data(), s.Packed.size());
    while (!decoder.Finished()) {
      const uint8_t* out;
      size_t produced;
      if (decoder.Decode(source, kOutChunk, &out, &produced) != unpack7z::Status::Ok) std::abort();
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.Size));
}

void BM_Crc32(benchmark::State& state) {
  const Corpus& c = GetCorpus("text");
  for (auto _ : state) {
    benchmark::DoNotOptimize(unpack7z::Crc32(c.Data.data(), c.Data.size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.Data.size()));
}

void BM_BcjX86(benchmark::State& state) {
  Bytes data = GetCorpus("x86").Data;
  unpack7z::codec_test::BcjX86EncodeAll(data);
  for (auto _ : state) {
    // Decoding data already decoded does the same work on other values.
    unpack7z::BcjX86State bcj;
    benchmark::DoNotOptimize(unpack7z::BcjX86Decode(bcj, 0, data.data(), data.size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_Bcj2(benchmark::State& state) {
  const Bytes& data = GetCorpus("x86").Data;
  static const unpack7z::codec_test::Bcj2Streams s =
      unpack7z::codec_test::Bcj2Encode(data, true);
  Bytes out(kOutChunk);
  for (auto _ : state) {
    unpack7z::MemoryByteSource main(s.Main.data(), s.Main.size());
    unpack7z::MemoryByteSource call(s.Call.data(), s.Call.size());
    unpack7z::MemoryByteSource jump(s.Jump.data(), s.Jump.size());
    unpack7z::MemoryByteSource rc(s.Rc.data(), s.Rc.size());
    unpack7z::Bcj2Decoder decoder;
    for (size_t done = 0; done < data.size();) {
      size_t produced;
      if (decoder.Decode(main, call, jump, rc, out.data(),
                         std::min(kOutChunk, data.size() - done), &produced) !=
              unpack7z::Status::Ok ||
          produced == 0) {
        std::abort();
      }
      done += produced;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// What one small folder costs in the folder decoder itself: a 4 KiB Copy
// folder from memory to a stream that drops the bytes. With `threads` the
// decoder runs as extraction runs it (the coder on a thread of the decoder,
// which the calling thread hands the folder to and waits for); without, the
// coder runs on the calling thread. The difference is the price of the
// hand-offs per folder.
class DiscardingOutStream final : public unpack7z::ISequentialOutStream {
 public:
  HRESULT QueryInterface(const GUID&, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT Write(const void*, uint32_t size, uint32_t* processed) override {
    if (processed) *processed = size;
    return S_OK;
  }
};

class CountingProgress final : public unpack7z::IProgressSink {
 public:
  HRESULT QueryInterface(const GUID&, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT ReportProgress(const uint64_t*, const uint64_t*) override { return S_OK; }
};

void BM_SmallFolder(benchmark::State& state, bool threads) {
  constexpr uint64_t kSize = 4096;
  auto stream = unpack7z::test::MemoryInStream::Create(Bytes(kSize, 0x5A));
  unpack7z::Folder folder;
  unpack7z::CoderInfo copy;
  copy.Method = unpack7z::kMethodCopy;
  folder.Coders.push_back(copy);
  folder.UnpackSizes.push_back(kSize);
  folder.PackedStreams.push_back(0);
  const uint64_t packSize = kSize;
  DiscardingOutStream out;
  CountingProgress progress;
  // One decoder for every folder, as an extraction keeps it: the threads are
  // made by the first folder and reused by the others.
  unpack7z::CFolderDecoder decoder(threads);
  for (auto _ : state) {
    if (!decoder.DecodeFolder(stream.get(), 0, &packSize, folder, &out, &progress, nullptr).Ok()) {
      state.SkipWithError("decode failed");
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (const char* name : {"text", "x86", "random"}) {
    benchmark::RegisterBenchmark((std::string("LzmaDecode/ours/") + name).c_str(), BM_LzmaOurs,
                                 name)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("LzmaDecode/liblzma/") + name).c_str(),
                                 BM_LzmaLiblzma, name)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("Lzma2Decode/ours/") + name).c_str(),
                                 BM_Lzma2Ours, name)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("Lzma2Decode/liblzma/") + name).c_str(),
                                 BM_Lzma2Liblzma, name)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("Crc32/text", BM_Crc32)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Bzip2Decode/text", BM_Bzip2Decode)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Bzip2Step/text", BM_Bzip2Step)
      ->ArgName("read0_unpermute1_expand2")
      ->DenseRange(0, 2)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("PpmdDecode/text", BM_PpmdDecode)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("DeflateDecode/text", BM_DeflateDecode)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BcjX86/x86", BM_BcjX86)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Bcj2/x86", BM_Bcj2)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("SmallFolder/threads", BM_SmallFolder, true)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("SmallFolder/calling-thread", BM_SmallFolder, false)
      ->Unit(benchmark::kMicrosecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
