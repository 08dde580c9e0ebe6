// The archive as the command sees it: the header read by the library's own
// reader, linked into the command, so that the command can list the items,
// follow progress across folders and explain failures. The library loaded
// at run time still does the extraction.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "archive/archive_database.h"
#include "common/stream_interfaces.h"
#include "unpack7z.h"

namespace unpack7z_tool {

struct ArchiveView {
  unpack7z::ArchiveDatabase Database;
  uint64_t SignaturePosition = 0;  // in the window
  // Folders in the order the library decodes them: the order in which their
  // items come in the item list.
  std::vector<uint32_t> FolderOrder;
};

enum class ReadOutcome { Read, NotFound, HeaderNotRead };

// The window stream over the command's open file, as the library builds it.
unpack7z::RefPtr<unpack7z::ISeekableInStream> OpenWindow(Unpack7zFileHandle file, uint64_t offset,
                                                        uint64_t size);

// Finds and reads the archive as InitExtraction does. For HeaderNotRead,
// *reason says why ("the header is encrypted ...", "the header is damaged
// (header CRC mismatch)"); for NotFound, it holds the system's reason when
// reading the file failed, and is empty otherwise.
ReadOutcome ReadArchive(Unpack7zFileHandle file, uint64_t offset, uint64_t size, ArchiveView* view,
                        std::string* reason);

// Prints the items (time, attributes, size, folder, name) and the folders
// (methods, packed and unpacked sizes), in the manner of `7zz l`.
void PrintListing(const ArchiveView& view, std::FILE* out);

// 1601-based FILETIME as "YYYY-MM-DD hh:mm:ss" (UTC); empty for none.
std::string FormatFileTime(uint64_t filetime);

}  // namespace unpack7z_tool
