// Where a PE (Windows) or ELF (Linux) executable's image ends in its file,
// that is where data appended to it begins: the setup program's
// configuration block and archive, after the stub.
//
// The file is untrusted: the setup program reads itself, which anyone may
// have altered, and the command reads every FILE it is given. Every size a
// header declares is checked against the file before anything is read, and
// the tables are read through a fixed buffer, so a header costs no memory
// whatever it declares: the reader allocates nothing and throws nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace unpack7z_setup {

// Random access to a file, for finding where an executable's image ends.
class FileReader {
 public:
  virtual ~FileReader() = default;
  virtual uint64_t Size() const = 0;
  // Reads exactly `size` bytes at `position`, or fails.
  virtual bool ReadAt(uint64_t position, void* buffer, size_t size) = 0;
};

// A FileReader over a copy of bytes in memory: a stub being made into a
// setup program, or a test's image.
class MemoryFileReader final : public FileReader {
 public:
  explicit MemoryFileReader(std::string bytes) : bytes_(std::move(bytes)) {}
  uint64_t Size() const override { return bytes_.size(); }
  bool ReadAt(uint64_t position, void* buffer, size_t size) override {
    if (position > bytes_.size() || size > bytes_.size() - position) return false;
    std::memcpy(buffer, bytes_.data() + position, size);
    return true;
  }

 private:
  std::string bytes_;
};

// Where the image of a PE or ELF executable ends: past its headers, its
// sections' raw data (and a PE's COFF symbols and strings, an ELF's
// segments and section contents). False when the file is neither, a read
// fails, or its headers point past its end. Reads only inside the image,
// so whatever follows it leaves the answer alone.
bool FindImageEnd(FileReader& file, uint64_t* end);

}  // namespace unpack7z_setup
