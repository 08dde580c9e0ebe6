// The body of ExtractAllFiles.
#pragma once

#include "archive/archive_database.h"
#include "common/status.h"
#include "common/stream_interfaces.h"
#include "unpack7z.h"

namespace unpack7z {

// Creates every directory, then every file without data, then decodes the
// folders of `database` from `archive` in turn into their files, below the
// request's DestinationDirectory, with its Callback and DiskSpaceHandler.
// Returns Ok, or why it stopped: the first folder's failure that ended the
// run (Cancelled or RefusedByHost when the host stopped it), or the failure
// of a directory or empty file when everything else succeeded. May throw
// std::bad_alloc or std::system_error (threads).
Result RunExtraction(const ExtractionRequest& request, const ArchiveDatabase& database,
                     ISeekableInStream* archive, IPasswordSource* password);

}  // namespace unpack7z
