// Parsing of a 7z next header held in memory.
//
// The bytes are untrusted (their CRC only says they arrived as written).
// Every read is bounds-checked and every count, index and size is checked
// against what the remaining bytes can hold before anything is allocated
// for it, so the memory a header costs stays within a small multiple of its
// size. Any violation throws HeaderFormatError.
#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/archive_database.h"
#include "folder/folder_graph.h"

namespace unpack7z {

enum class HeaderKind {
  Plain,    // `database` holds the archive's items, folders and packed streams
  Encoded,  // `database` holds only the folder(s) and packed streams that
            // decode to the real header; it has no items
};

// Parses the `size` bytes at `data`. `packBase` is the window position the
// header's pack positions count from (the end of the start header). Fills
// `database`, which must be empty, including DataStartPosition; the derived
// arrays are left empty.
HeaderKind ParseHeader(const uint8_t* data, size_t size, uint64_t packBase,
                       ArchiveDatabase& database);

}  // namespace unpack7z
