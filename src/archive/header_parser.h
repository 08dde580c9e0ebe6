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
#include "archive/header_buffer.h"
#include "folder/folder_graph.h"

namespace unpack7z {

enum class HeaderKind {
  Plain,    // `database` holds the archive's items, folders and packed streams
  Encoded,  // `database` holds only the folder(s) and packed streams that
            // decode to the real header; it has no items
};

// Parses the header held in `header`. `packBase` is the window position the
// header's pack positions count from (the end of the start header). Fills
// `database`, which must be empty, including DataStartPosition; the derived
// arrays are left empty. For a plain header the database takes the buffer
// over as its NameStorage, its names turned into UTF-16 strings where they
// lay and the rest cut away; `header` is empty afterwards, also when the
// header has no names. An encoded header leaves `header` as it was. On a
// malformed header (HeaderFormatError) `header` may be changed in part.
HeaderKind ParseHeader(HeaderBuffer& header, uint64_t packBase, ArchiveDatabase& database);

// The same for `size` bytes at `data`, which are copied first.
HeaderKind ParseHeader(const uint8_t* data, size_t size, uint64_t packBase,
                       ArchiveDatabase& database);

}  // namespace unpack7z
