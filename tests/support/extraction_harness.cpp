/*
 * Holds one extraction request over an open file and fills in its fields in the order a host
 * would. The constructor sets the archive range, Extract adds the destination and host pointers
 * just before extracting, and the destructor ends the request.
 */
#include "support/extraction_harness.h"

#include <gtest/gtest.h>

#include <cstring>

namespace unpack7z::test {

std::string NarrowPath(const std::filesystem::path& path) { return path.string(); }

Extraction::Extraction(const std::filesystem::path& archiveFile, uint64_t offset, uint64_t size)
    : file_(archiveFile) {
  EXPECT_TRUE(file_.IsOpen()) << archiveFile;
  // The default size means from the offset to the end of the file.
  if (size == UINT64_MAX) size = std::filesystem::file_size(archiveFile) - offset;
  request_.FileHandle = file_.ForRequest();
  request_.ArchiveOffset = offset;
  request_.ArchiveSize = size;
}

// Runs even after a failed Init or an explicit End, and before file_ is destroyed.
Extraction::~Extraction() { EndExtraction(&request_); }

int32_t Extraction::Extract(const std::filesystem::path& destination,
                            IExtractionCallback* callback, IDiskSpaceHandler* diskSpaceHandler) {
  const std::string narrow = NarrowPath(destination);
  EXPECT_LT(narrow.size(), sizeof(request_.DestinationDirectory));
  std::memset(request_.DestinationDirectory, 0, sizeof(request_.DestinationDirectory));
  // Copying at most one byte less than the zeroed buffer keeps the terminator, even when the
  // length check above has failed.
  std::memcpy(request_.DestinationDirectory, narrow.data(),
              std::min(narrow.size(), sizeof(request_.DestinationDirectory) - 1));
  request_.Callback = callback;
  request_.DiskSpaceHandler = diskSpaceHandler;
  return ExtractAllFiles(&request_);
}

}  // namespace unpack7z::test
