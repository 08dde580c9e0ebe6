// A file opened the way a host opens the file that holds its archive.
#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "unpack7z.h"

namespace unpack7z::test {

// A file opened for reading as a host opens it; closed at the end of scope.
class HostFile {
 public:
  explicit HostFile(const std::filesystem::path& path);
  ~HostFile();
  HostFile(const HostFile&) = delete;
  HostFile& operator=(const HostFile&) = delete;

  bool IsOpen() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE Raw() const { return handle_; }
  Unpack7zFileHandle ForRequest() const;
  // Reads `size` bytes at `offset` through the handle: proves it still works.
  std::vector<uint8_t> ReadAt(uint64_t offset, uint32_t size) const;

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

void WriteFileBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& path);

}  // namespace unpack7z::test
