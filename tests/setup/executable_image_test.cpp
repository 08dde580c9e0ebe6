// Where an executable's image ends, from headers that may lie: every size
// they declare is checked against the file before anything is read or
// allocated.
#include "executable_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "setup_config.h"
#include "support/allocation_failures.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

using unpack7z_setup::FileReader;
using unpack7z_setup::FindImageEnd;

// A file over bytes in memory that records every read asked of it, so a
// test sees whether the reader checked a size before reading.
class WatchedFile final : public FileReader {
 public:
  explicit WatchedFile(std::string bytes) : bytes_(std::move(bytes)) {}
  uint64_t Size() const override { return bytes_.size(); }
  bool ReadAt(uint64_t position, void* buffer, size_t size) override {
    if (position > bytes_.size() || size > bytes_.size() - position) {
      ++readsOutside_;
      return false;
    }
    std::memcpy(buffer, bytes_.data() + position, size);
    bytesRead_ += size;
    return true;
  }
  int ReadsOutside() const { return readsOutside_; }
  uint64_t BytesRead() const { return bytesRead_; }

 private:
  std::string bytes_;
  int readsOutside_ = 0;
  uint64_t bytesRead_ = 0;
};

// A file on disk, read where the reader asks.
class DiskFile final : public FileReader {
 public:
  explicit DiskFile(const std::filesystem::path& path)
      : stream_(path, std::ios::binary), size_(std::filesystem::file_size(path)) {}
  uint64_t Size() const override { return size_; }
  bool ReadAt(uint64_t position, void* buffer, size_t size) override {
    stream_.seekg(static_cast<std::streamoff>(position));
    stream_.read(static_cast<char*>(buffer), static_cast<std::streamsize>(size));
    return static_cast<bool>(stream_);
  }

 private:
  std::ifstream stream_;
  uint64_t size_;
};

void Put(std::string& bytes, size_t at, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

// An ELF header of the given class (1: 32-bit, 2: 64-bit) in `size` zero bytes.
std::string ElfHeader(int elfClass, size_t size = 64) {
  std::string image(size, '\0');
  std::memcpy(&image[0], "\x7F" "ELF", 4);
  image[4] = static_cast<char>(elfClass);
  image[5] = 1;  // little-endian
  return image;
}

// The header fields of ELF64 and ELF32.
struct ElfFields {
  const char* Name;
  int Class;
  size_t PhOffset, ShOffset, Word, PhSize, PhCount, ShSize, ShCount;
};
constexpr ElfFields kElf64{"ELF64", 2, 32, 40, 8, 54, 56, 58, 60};
constexpr ElfFields kElf32{"ELF32", 1, 28, 32, 4, 42, 44, 46, 48};

// An ELF64 image: one program header at 64 covering 0..0x100, two section
// headers at 0x100, the first one (SHT_PROGBITS) for 0x40..0x80.
std::string GoodElf64() {
  std::string image = ElfHeader(2, 0x180);
  Put(image, 32, 64, 8);
  Put(image, 54, 56, 2);
  Put(image, 56, 1, 2);
  Put(image, 40, 0x100, 8);
  Put(image, 58, 64, 2);
  Put(image, 60, 2, 2);
  Put(image, 64 + 32, 0x100, 8);      // p_filesz
  Put(image, 0x100 + 4, 1, 4);        // sh_type
  Put(image, 0x100 + 24, 0x40, 8);    // sh_offset
  Put(image, 0x100 + 32, 0x40, 8);    // sh_size
  return image;
}

// A PE image of one section (raw bytes 0x200..0x400), with a COFF symbol
// table of 2 symbols at 0x400 and 10 bytes of strings after it.
std::string GoodPe() {
  std::string image(0x400 + 36 + 10, '\0');
  image[0] = 'M';
  image[1] = 'Z';
  Put(image, 0x3C, 0x40, 4);
  std::memcpy(&image[0x40], "PE\0\0", 4);
  Put(image, 0x40 + 6, 1, 2);
  Put(image, 0x40 + 12, 0x400, 4);
  Put(image, 0x40 + 16, 2, 4);
  Put(image, 0x400 + 36, 10, 4);
  Put(image, 0x58 + 16, 0x200, 4);
  Put(image, 0x58 + 20, 0x200, 4);
  return image;
}

struct Lie {
  std::string Name;
  std::string Bytes;
};

std::vector<Lie> LyingImages() {
  std::vector<Lie> lies;
  auto add = [&](std::string name, std::string bytes) {
    lies.push_back({std::move(name), std::move(bytes)});
  };
  // The file that made the reader allocate 4 GiB: 65535 program headers of
  // 65535 bytes each, declared by a header that is the whole file; and the
  // same for section headers, in either class.
  for (const ElfFields& f : {kElf64, kElf32}) {
    std::string segments = ElfHeader(f.Class);
    Put(segments, f.PhOffset, 64, f.Word);
    Put(segments, f.PhSize, 0xFFFF, 2);
    Put(segments, f.PhCount, 0xFFFF, 2);
    add(std::string(f.Name) + ", 4 GiB of program headers", segments);
    std::string sections = ElfHeader(f.Class);
    Put(sections, f.ShOffset, 0, f.Word);
    Put(sections, f.ShSize, 0xFFFF, 2);
    Put(sections, f.ShCount, 0xFFFF, 2);
    add(std::string(f.Name) + ", 4 GiB of section headers", sections);
  }
  std::string elf = GoodElf64();
  Put(elf, 32, ~uint64_t{0} - 8, 8);
  add("ELF64, program headers at an offset that wraps", elf);
  elf = GoodElf64();
  Put(elf, 64 + 8, ~uint64_t{0} - 0x7F, 8);  // p_offset + p_filesz wraps to 0x80
  add("ELF64, a segment whose end wraps", elf);
  elf = GoodElf64();
  Put(elf, 0x100 + 24, 0x170, 8);
  add("ELF64, a section past the end", elf);
  elf = GoodElf64();
  Put(elf, 60, 3, 2);
  add("ELF64, a section header past the end", elf);

  std::string pe = GoodPe();
  Put(pe, 0x3C, 0xFFFFFFF0u, 4);
  add("PE, its header past the end", pe);
  pe = GoodPe();
  Put(pe, 0x40 + 6, 0xFFFF, 2);
  add("PE, 65535 sections in a small file", pe);
  pe = GoodPe();
  Put(pe, 0x40 + 20, 0xFFFF, 2);
  add("PE, an optional header past the end", pe);
  pe = GoodPe();
  Put(pe, 0x58 + 16, 0xFFFFFFFFu, 4);
  add("PE, a section of 4 GiB", pe);
  pe = GoodPe();
  Put(pe, 0x40 + 16, 0xFFFFFFFFu, 4);
  add("PE, 4 billion symbols", pe);
  pe = GoodPe();
  Put(pe, 0x400 + 36, 0xFFFFFFFFu, 4);
  add("PE, a 4 GiB string table", pe);
  // Every cut of a whole image leaves headers that point past the end.
  for (const std::string& whole : {GoodElf64(), GoodPe()})
    for (size_t cut : {size_t{0}, size_t{2}, size_t{63}, size_t{64}, size_t{0x5F}, size_t{0x17F},
                       whole.size() - 1})
      if (cut < whole.size()) add("a whole image cut short", whole.substr(0, cut));
  return lies;
}

TEST(ExecutableImage, WholeImagesEndWhereTheirHeadersSay) {
  for (const std::string& image : {GoodElf64(), GoodPe()}) {
    WatchedFile file(image + "appended");
    uint64_t end = 0;
    ASSERT_TRUE(FindImageEnd(file, &end));
    EXPECT_EQ(end, image.size());
    EXPECT_EQ(file.ReadsOutside(), 0);
  }
}

TEST(ExecutableImage, LyingHeadersAreRefusedWithinTheFile) {
  for (const Lie& lie : LyingImages()) {
    SCOPED_TRACE(lie.Name);
    SCOPED_TRACE(lie.Bytes.size());
    WatchedFile file(lie.Bytes);
    uint64_t end = 0;
    unpack7z::test::FailAllocationAt(UINT64_MAX);  // counts only
    const bool found = FindImageEnd(file, &end);
    const uint64_t allocations = unpack7z::test::StopFailingAllocations();
    EXPECT_FALSE(found) << "ends at " << end;
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(file.ReadsOutside(), 0);
    EXPECT_LE(file.BytesRead(), lie.Bytes.size());

    WatchedFile setup(lie.Bytes);
    unpack7z_setup::SetupConfig config;
    uint64_t archive = 0;
    EXPECT_EQ(unpack7z_setup::ReadConfig(setup, &config, &archive),
              unpack7z_setup::ConfigStatus::Missing);
  }
}

std::filesystem::path ThisProgram() {
#ifdef _WIN32
  wchar_t path[32768];
  const DWORD length = GetModuleFileNameW(nullptr, path, 32768);
  return std::filesystem::path(std::wstring(path, length));
#else
  return std::filesystem::read_symlink("/proc/self/exe");
#endif
}

// This test program as the linker wrote it (an ELF with its symbols and
// debug sections, or a PE): the image is the whole file.
TEST(ExecutableImage, ThisProgramIsOneWholeImage) {
  DiskFile file(ThisProgram());
  ASSERT_GT(file.Size(), 64u);
  uint64_t end = 0;
  ASSERT_TRUE(FindImageEnd(file, &end));
  EXPECT_EQ(end, file.Size());
}

}  // namespace
