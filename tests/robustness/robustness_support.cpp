/*
 * Lays out a temporary tree with a bystander file beside the extraction destination, runs an
 * archive through the library, and compares the tree afterwards with what was laid out. The
 * DestinationBox constructor builds the layout, ExtractBytes or ExtractFile fills the destination,
 * and Strays then walks the whole root. ClearDestination lets one box serve several runs.
 */
#include "robustness/robustness_support.h"

#include <gtest/gtest.h>

#include <system_error>

#include "robustness/tree_walk.h"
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
  // The array's end includes the terminating zero, so the file holds 33 bytes; Strays builds its
  // expected value the same way.
  WriteFileBytes(sentinel_ / "keep.txt",
                 std::vector<uint8_t>(std::begin(kSentinelText), std::end(kSentinelText)));
}

std::vector<std::string> DestinationBox::Strays() const {
  std::vector<std::string> strays;
  // Starting at the root rather than the box means that an entry named "../../x", two levels above
  // the destination, is still listed.
  for (const fuzz::TreeEntry& entry : fuzz::ListTree(root_)) {
    const auto& path = entry.Path.native();
    if (path == archive_.native() || path == box_.native() || path == destination_.native() ||
        path == sentinel_.native() || path == (sentinel_ / "keep.txt").native() ||
        fuzz::IsBelow(entry.Path, destination_))
      continue;
    strays.push_back(entry.Path.string());
  }
  const std::vector<uint8_t> sentinel = ReadFileBytes(sentinel_ / "keep.txt");
  if (sentinel != std::vector<uint8_t>(std::begin(kSentinelText), std::end(kSentinelText)))
    strays.push_back("sentinel file changed");
  return strays;
}

void DestinationBox::ClearDestination() const {
  // RemoveTree takes the directory itself away too, so it has to be created again.
  fuzz::RemoveTree(destination_);
  std::error_code error;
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
  // The Extraction destructor still ends the request on this early return.
  if (opened != Success) return opened;
  extraction.Total();
  return extraction.Extract(destination, callback, diskSpaceHandler);
}

}  // namespace unpack7z::test
