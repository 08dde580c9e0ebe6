// Why an extraction failed, and where. The library answers only "failed";
// the command works the reason out afterwards from the header, the state of
// the destination and, when needed, a second decode of the failed folder
// with the library's own decoder.
#pragma once

#include <cstddef>
#include <string>

#include "archive_view.h"

namespace unpack7z_tool {

// `failedPosition` is the position in view.FolderOrder of the folder that
// did not finish (FolderOrder's size when every folder finished, so that a
// directory or an empty file must have failed). Returns one line, without
// "unpack7z: " and without a newline.
std::string ExplainExtractionFailure(const ArchiveView& view, size_t failedPosition,
                                     Unpack7zFileHandle file, uint64_t offset, uint64_t size,
                                     const std::string& destination);

}  // namespace unpack7z_tool
