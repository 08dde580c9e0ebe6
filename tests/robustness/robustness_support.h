// Helpers shared by the robustness tests: running a whole extraction over
// archive bytes, and a box that proves nothing was written outside the
// destination.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "unpack7z.h"

namespace unpack7z::test {

// A fresh temporary directory laid out as
//   ROOT/archive.7z
//   ROOT/box/dest/                the destination
//   ROOT/box/sentinel/keep.txt    must stay as it is
// so that a write outside the destination lands somewhere it is seen.
class DestinationBox {
 public:
  explicit DestinationBox(const char* tag);

  const std::filesystem::path& Root() const { return root_; }
  const std::filesystem::path& Archive() const { return archive_; }
  const std::filesystem::path& Destination() const { return destination_; }

  // Every entry under ROOT that is not the archive, the box, the sentinel
  // and its file, or something inside the destination. Empty when all is
  // well; also reports a changed or missing sentinel file.
  std::vector<std::string> Strays() const;

  // Empties the destination for the next run.
  void ClearDestination() const;

 private:
  std::filesystem::path root_;
  std::filesystem::path archive_;
  std::filesystem::path box_;
  std::filesystem::path destination_;
  std::filesystem::path sentinel_;
};

// Writes `bytes` to `file` and runs InitExtraction and, when it succeeds,
// ExtractAllFiles into `destination` with the given host objects (either
// may be null), then EndExtraction. Returns InitExtraction's status when it
// is not 0, else ExtractAllFiles'.
int32_t ExtractBytes(const std::vector<uint8_t>& bytes, const std::filesystem::path& file,
                     const std::filesystem::path& destination,
                     IExtractionCallback* callback = nullptr,
                     IDiskSpaceHandler* diskSpaceHandler = nullptr);

// Runs an archive file, as ExtractBytes does.
int32_t ExtractFile(const std::filesystem::path& file, const std::filesystem::path& destination,
                    IExtractionCallback* callback = nullptr,
                    IDiskSpaceHandler* diskSpaceHandler = nullptr);

}  // namespace unpack7z::test
