// unpack7z_fuzz_seeds OUTDIR ARCHIVE...
//
// Turns 7z archives into seed inputs for every fuzz target, in the layouts
// tests/robustness/fuzz_entry_points.cpp reads: OUTDIR/<target>/<archive>-<n>.
//   header_reader, extraction  the archive itself
//   folder                     each folder's graph description and packed bytes
//   lzma_decoder               each LZMA coder that reads a packed stream
//   bcj_x86, bcj2_decoder      each such coder's inputs, decoding the single
//                              coders that feed them
// Parameter bytes at the tail are chosen to start the fuzzer on small chunks.
//
// unpack7z_fuzz_seeds --crafted OUTDIR
//
// Writes a few archives from the tests' 7z writer into OUTDIR: the shapes
// 7zz does not make (several Copy folders, empty folders' neighbours,
// nested encoded headers, attributes and times, anti items).
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive_reader.h"
#include "folder/folder_decoder.h"
#include "support/memory_stream.h"
#include "support/sevenzip_writer.h"

namespace unpack7z {
namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

class VectorSink final : public ISequentialOutStream {
 public:
  HRESULT QueryInterface(const GUID&, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT Write(const void* data, uint32_t size, uint32_t* processed) override {
    const auto* bytes = static_cast<const uint8_t*>(data);
    Data.insert(Data.end(), bytes, bytes + size);
    if (processed) *processed = size;
    return S_OK;
  }
  Bytes Data;
};

void Append(Bytes& to, const Bytes& bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

void AppendLittleEndian(Bytes& to, uint64_t value, unsigned count) {
  for (unsigned i = 0; i < count; ++i) to.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The folder target's 3-byte size: exact below 2^23, else a multiple of 2^20.
std::optional<uint64_t> EncodeSize(uint64_t size) {
  if (size < (1u << 23)) return size;
  if (size % (1u << 20) == 0 && (size >> 20) < (1u << 23)) return (size >> 20) | 0x800000;
  return std::nullopt;
}

class SeedWriter {
 public:
  explicit SeedWriter(fs::path root) : root_(std::move(root)) {}

  void Write(const char* target, const std::string& stem, const Bytes& bytes) {
    const fs::path dir = root_ / target;
    fs::create_directories(dir);
    const fs::path path = dir / (stem + "-" + std::to_string(counter_[target]++));
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }

 private:
  fs::path root_;
  std::map<std::string, int> counter_;
};

struct ArchiveView {
  const Bytes& File;
  const ArchiveDatabase& Db;

  Bytes PackedStream(size_t folder, size_t k) const {
    const size_t p = Db.FolderFirstPackStream[folder] + k;
    const uint64_t start = Db.DataStartPosition + Db.PackStreamStart[p];
    const uint64_t size = Db.PackSizes[p];
    if (start > File.size() || size > File.size() - start) return {};
    return Bytes(File.begin() + start, File.begin() + start + size);
  }

  // The bytes of in-stream `in` of folder `f`: a packed stream as stored, or
  // the output of a single coder reading a packed stream, decoded.
  std::optional<Bytes> InStream(size_t f, uint32_t in) const {
    const Folder& folder = Db.Folders[f];
    for (size_t k = 0; k < folder.PackedStreams.size(); ++k)
      if (folder.PackedStreams[k] == in) return PackedStream(f, k);
    for (const BindPair& pair : folder.BindPairs) {
      if (pair.InIndex != in) continue;
      // Out-streams are one per coder here, so the out index is the coder's.
      const uint32_t producer = pair.OutIndex;
      uint32_t firstIn = 0;
      for (uint32_t c = 0; c < producer; ++c) firstIn += folder.Coders[c].NumInStreams;
      if (folder.Coders[producer].NumInStreams != 1) return std::nullopt;
      size_t k = 0;
      while (k < folder.PackedStreams.size() && folder.PackedStreams[k] != firstIn) ++k;
      if (k == folder.PackedStreams.size()) return std::nullopt;
      Folder single;
      single.Coders = {folder.Coders[producer]};
      single.PackedStreams = {0};
      single.UnpackSizes = {folder.UnpackSizes[producer]};
      const Bytes packed = PackedStream(f, k);
      RefPtr<test::MemoryInStream> stream = test::MemoryInStream::Create(packed);
      const uint64_t packSize = packed.size();
      VectorSink sink;
      CFolderDecoder decoder(false);
      if (!decoder.DecodeFolder(stream.get(), 0, &packSize, single, &sink, nullptr, nullptr).Ok())
        return std::nullopt;
      return sink.Data;
    }
    return std::nullopt;
  }
};

int MethodSelector(MethodId method) {
  switch (method) {
    case kMethodCopy: return 0;
    case kMethodLzma: return 1;
    case kMethodBcjX86: return 2;
    case kMethodBcj2: return 3;
    default: return -1;
  }
}

// The first byte of a "filters" input: the converters in the target's order,
// then Delta.
int FilterSelector(const CoderInfo& coder) {
  constexpr MethodId kOrder[] = {kMethodArm,   kMethodArmThumb, kMethodArm64, kMethodPowerPc,
                                 kMethodSparc, kMethodIa64,     kMethodRiscV, kMethodDelta};
  for (int i = 0; i < static_cast<int>(sizeof(kOrder) / sizeof(kOrder[0])); ++i)
    if (kOrder[i] == coder.Method) return i;
  return -1;
}

std::optional<Bytes> FolderSeed(const ArchiveView& archive, size_t f) {
  const Folder& folder = archive.Db.Folders[f];
  if (folder.Coders.empty() || folder.Coders.size() > 4) return std::nullopt;
  Bytes seed{static_cast<uint8_t>(folder.Coders.size() - 1)};
  uint32_t numIn = 0;
  for (const CoderInfo& coder : folder.Coders) {
    const int selector = MethodSelector(coder.Method);
    if (selector < 0 || coder.NumOutStreams != 1) return std::nullopt;
    seed.push_back(static_cast<uint8_t>(selector));
    if (coder.Method == kMethodLzma) {
      if (coder.Properties.size() != 5) return std::nullopt;
      Append(seed, coder.Properties.ToVector());
    }
    numIn += coder.NumInStreams;
  }
  for (const BindPair& pair : folder.BindPairs) {
    seed.push_back(static_cast<uint8_t>(pair.InIndex));
    seed.push_back(static_cast<uint8_t>(pair.OutIndex));
  }
  if (numIn > 255) return std::nullopt;
  for (uint32_t packed : folder.PackedStreams) seed.push_back(static_cast<uint8_t>(packed));
  Bytes packedBytes;
  std::vector<uint64_t> sizes = folder.UnpackSizes.ToVector();
  for (size_t k = 0; k < folder.PackedStreams.size(); ++k) {
    const Bytes packed = archive.PackedStream(f, k);
    sizes.push_back(packed.size());
    Append(packedBytes, packed);
  }
  for (uint64_t size : sizes) {
    const auto encoded = EncodeSize(size);
    if (!encoded) return std::nullopt;
    AppendLittleEndian(seed, *encoded, 3);
  }
  Append(seed, packedBytes);
  // Tail, read from the back: read cap, write cap, abort-at-write,
  // abort-at-report, flags. All zero: no caps, no aborts, threads on.
  Append(seed, {0, 0, 0, 0, 0});
  return seed;
}

void WriteSeeds(const fs::path& file, SeedWriter& writer) {
  std::ifstream in(file, std::ios::binary);
  const Bytes bytes((std::istreambuf_iterator<char>(in)), {});
  const std::string stem = file.stem().string();

  // The archive as it is, plus the tail: no read cap / no search limit,
  // and for extraction no stop.
  Bytes whole = bytes;
  Append(whole, {0, 0});
  writer.Write("header_reader", stem, whole);
  writer.Write("extraction", stem, whole);

  RefPtr<test::MemoryInStream> stream = test::MemoryInStream::Create(bytes);
  SevenZipReader reader;
  ArchiveDatabase db;
  if (!reader.Open(stream.get(), nullptr).Ok()) return;
  if (!reader.ReadDatabase(&db, nullptr).Ok() || DeriveLookupArrays(db) != Status::Ok) {
    if (reader.HeaderProblem())
      std::fprintf(stderr, "%s: %s\n", file.string().c_str(), reader.HeaderProblem());
    return;
  }
  const ArchiveView archive{bytes, db};

  for (size_t f = 0; f < db.Folders.size(); ++f) {
    const Folder& folder = db.Folders[f];
    if (const auto seed = FolderSeed(archive, f)) writer.Write("folder", stem, *seed);

    uint32_t firstIn = 0;
    for (size_t c = 0; c < folder.Coders.size(); ++c) {
      const CoderInfo& coder = folder.Coders[c];
      const uint64_t unpackSize = c < folder.UnpackSizes.size() ? folder.UnpackSizes[c] : 0;
      if (coder.Method == kMethodLzma && coder.Properties.size() == 5) {
        if (const auto input = archive.InStream(f, firstIn)) {
          Bytes seed = coder.Properties.ToVector();
          AppendLittleEndian(seed, unpackSize, 8);
          Append(seed, *input);
          Append(seed, {0x90, 0x05});  // 8 KiB out per call, 5-byte input chunks
          writer.Write("lzma_decoder", stem, seed);
        }
      } else if (coder.Method == kMethodLzma2 && coder.Properties.size() == 1) {
        if (const auto input = archive.InStream(f, firstIn)) {
          Bytes seed = coder.Properties.ToVector();
          AppendLittleEndian(seed, unpackSize, 8);
          Append(seed, *input);
          Append(seed, {0x90, 0x05});  // 8 KiB out per call, 5-byte input chunks
          writer.Write("lzma2_decoder", stem, seed);
        }
      } else if (coder.Method == kMethodDeflate || coder.Method == kMethodDeflate64) {
        if (const auto input = archive.InStream(f, firstIn)) {
          Bytes seed{static_cast<uint8_t>(coder.Method == kMethodDeflate64 ? 1 : 0)};
          AppendLittleEndian(seed, unpackSize, 8);
          Append(seed, *input);
          Append(seed, {0x90, 0x05});  // 8 KiB out per call, 5-byte input chunks
          writer.Write("deflate_decoder", stem, seed);
        }
      } else if (coder.Method == kMethodPpmd && coder.Properties.size() == 5) {
        if (auto input = archive.InStream(f, firstIn)) {
          // A prefix of the stream decodes to a prefix of the output.
          const uint64_t size = std::min<uint64_t>(unpackSize, 256 * 1024);
          if (input->size() > 65536) input->resize(65536);
          Bytes seed = coder.Properties.ToVector();
          AppendLittleEndian(seed, size, 8);
          Append(seed, *input);
          Append(seed, {0x90, 0x05});  // 8 KiB out per call, 5-byte input chunks
          writer.Write("ppmd_decoder", stem, seed);
        }
      } else if (coder.Method == kMethodBzip2) {
        if (auto input = archive.InStream(f, firstIn)) {
          if (input->size() > 65536) input->resize(65536);
          Bytes seed = *input;
          Append(seed, {0x90, 0x05});  // 8 KiB out per call, 5-byte input chunks
          writer.Write("bzip2_decoder", stem, seed);
        }
      } else if (const int filter = FilterSelector(coder); filter >= 0) {
        if (auto input = archive.InStream(f, firstIn)) {
          if (input->size() > 65536) input->resize(65536);
          Bytes seed{static_cast<uint8_t>(filter),
                     coder.Properties.size() == 1 ? coder.Properties[0] : uint8_t{0}};
          Append(seed, *input);
          Append(seed, {0, 0, 0, 0, 0x07});  // start 0, 7-byte chunks
          writer.Write("filters", stem, seed);
        }
      } else if (coder.Method == kMethodBcjX86) {
        if (auto input = archive.InStream(f, firstIn)) {
          if (input->size() > 65536) input->resize(65536);
          Append(*input, {0, 0, 0, 0, 0x07});  // start 0, 7-byte chunks
          writer.Write("bcj_x86", stem, *input);
        }
      } else if (coder.Method == kMethodBcj2 && coder.NumInStreams == 4) {
        Bytes seed;
        bool ok = true;
        for (uint32_t s = 0; s < 4 && ok; ++s) {
          const auto input = archive.InStream(f, firstIn + s);
          ok = input && (s == 3 || input->size() <= 0xFFFF);
          if (!ok) break;
          if (s < 3) AppendLittleEndian(seed, input->size(), 2);
          Append(seed, *input);
        }
        if (ok) {
          const uint64_t want = unpackSize <= 0xFFFF ? unpackSize : 0;
          // Read from the back: chunks of main, call, jump, rc; capacity; want.
          Append(seed,
                 {static_cast<uint8_t>(want), static_cast<uint8_t>(want >> 8), 0x20, 3, 2, 1, 5});
          writer.Write("bcj2_decoder", stem, seed);
        }
      }
      firstIn += coder.NumInStreams;
    }
  }
}

void WriteCrafted(const fs::path& dir) {
  using test::ArchivePlan;
  std::vector<std::pair<std::string, ArchivePlan>> plans;
  {
    ArchivePlan plan;
    plan.AddDirectory(u"docs");
    plan.AddEmptyFile(u"docs/empty.txt");
    plan.AddFile(u"docs/a.txt", "alpha alpha alpha");
    plan.AddFile(u"docs/b.txt", "beta");
    plan.NewCopyFolder();
    plan.AddFile(u"c.bin", std::string_view("gamma\xe8\x10\x00\x00\x00", 10));
    plan.AddDirectory(u"z/y/x");
    plans.emplace_back("copy_folders", std::move(plan));
  }
  {
    ArchivePlan plan;
    plan.AddFile(u"one", "1");
    plan.EncodedHeaderLevels = 2;
    plans.emplace_back("nested_encoded_header", std::move(plan));
  }
  {
    ArchivePlan plan;
    auto& file = plan.AddFile(u"timed.txt", "times and attributes");
    file.CreationTime = 132000000000000000ull;
    file.LastAccessTime = 132000000010000000ull;
    file.LastWriteTime = 132000000020000000ull;
    file.Attributes = 0x20;
    plan.AddEmptyFile(u"gone.txt").IsAnti = true;
    plans.emplace_back("times_attributes_anti", std::move(plan));
  }
  {
    ArchivePlan plan;
    plan.AddFile(u"a", "");
    plan.AddFile(u"b", "bb");
    plan.AddEmptyFile(u"c");
    plan.NewCopyFolder();
    plan.AddFile(u"d", "dddd");
    plan.WriteSubStreamsInfo = true;
    plans.emplace_back("zero_sized_streams", std::move(plan));
  }
  fs::create_directories(dir);
  for (const auto& [name, plan] : plans) {
    const Bytes bytes = test::WriteArchive(plan);
    std::ofstream out(dir / (name + ".7z"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
}

}  // namespace
}  // namespace unpack7z

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--crafted") {
    unpack7z::WriteCrafted(argv[2]);
    return 0;
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s OUTDIR ARCHIVE...\n       %s --crafted OUTDIR\n", argv[0],
                 argv[0]);
    return 2;
  }
  unpack7z::SeedWriter writer(argv[1]);
  for (int i = 2; i < argc; ++i) unpack7z::WriteSeeds(argv[i], writer);
  return 0;
}
