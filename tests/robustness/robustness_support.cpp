#include "robustness/robustness_support.h"

#include <gtest/gtest.h>

#include <system_error>

#include "support/extraction_harness.h"
#include "support/fixtures.h"
#include "support/host_file.h"

namespace unpack7z::test {
namespace {

constexpr char kSentinelText[] = "sentinel: nothing may touch this";

}  // namespace

DestinationBox::DestinationBox(const char* tag)
    : root_(MakeTempDir(tag)),
      archive_(root_ / "archive.7z"),
      box_(root_ / "box"),
      destination_(box_ / "dest"),
      sentinel_(box_ / "sentinel") {
  std::filesystem::create_directories(destination_);
  std::filesystem::create_directories(sentinel_);
  WriteFileBytes(sentinel_ / "keep.txt",
                 std::vector<uint8_t>(std::begin(kSentinelText), std::end(kSentinelText)));
}

std::vector<std::string> DestinationBox::Strays() const {
  std::vector<std::string> strays;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(root_, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    const std::filesystem::path& path = it->path();
    if (path == archive_ || path == box_ || path == destination_ || path == sentinel_ ||
        path == sentinel_ / "keep.txt")
      continue;
    if (path.parent_path() == destination_) {
      it.disable_recursion_pending();  // all of the destination is allowed
      continue;
    }
    strays.push_back(path.string());
  }
  if (error) strays.push_back("walk failed: " + error.message());
  const std::vector<uint8_t> sentinel = ReadFileBytes(sentinel_ / "keep.txt");
  if (sentinel != std::vector<uint8_t>(std::begin(kSentinelText), std::end(kSentinelText)))
    strays.push_back("sentinel file changed");
  return strays;
}

void DestinationBox::ClearDestination() const {
  std::error_code error;
  std::filesystem::remove_all(destination_, error);
  std::filesystem::create_directories(destination_, error);
}

int32_t ExtractBytes(const std::vector<uint8_t>& bytes, const std::filesystem::path& file,
                     const std::filesystem::path& destination, IExtractionCallback* callback,
                     IDiskSpaceHandler* diskSpaceHandler) {
  WriteFileBytes(file, bytes);
  return ExtractFile(file, destination, callback, diskSpaceHandler);
}

int32_t ExtractFile(const std::filesystem::path& file, const std::filesystem::path& destination,
                    IExtractionCallback* callback, IDiskSpaceHandler* diskSpaceHandler) {
  Extraction extraction(file);
  const int32_t opened = extraction.Init();
  if (opened != Success) return opened;
  extraction.Total();
  return extraction.Extract(destination, callback, diskSpaceHandler);
}

}  // namespace unpack7z::test
