// Drives the four exported functions the way a host does, over a file on
// disk, for the API and end-to-end tests.
#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "support/host_file.h"
#include "unpack7z.h"

namespace unpack7z::test {

// One request over a file; EndExtraction runs at the end of scope.
class Extraction {
 public:
  explicit Extraction(const std::filesystem::path& archiveFile, uint64_t offset = 0,
                      uint64_t size = UINT64_MAX);
  ~Extraction();
  Extraction(const Extraction&) = delete;
  Extraction& operator=(const Extraction&) = delete;

  int32_t Init() { return InitExtraction(&request_); }
  uint64_t Total() { return GetTotalFilesSize(&request_); }
  // Fills DestinationDirectory (the 8-bit form of `destination`) and the two
  // host pointers, then extracts.
  int32_t Extract(const std::filesystem::path& destination, IExtractionCallback* callback = nullptr,
                  IDiskSpaceHandler* diskSpaceHandler = nullptr);
  int32_t End() { return EndExtraction(&request_); }

  ExtractionRequest& Request() { return request_; }
  HostFile& File() { return file_; }

 private:
  HostFile file_;
  ExtractionRequest request_{};
};

// The destination as the request carries it: the system's 8-bit form.
std::string NarrowPath(const std::filesystem::path& path);

}  // namespace unpack7z::test
