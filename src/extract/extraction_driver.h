// The body of ExtractAllFiles.
#pragma once

#include <cstdint>

#include "unpack7z.h"

namespace unpack7z {

// Creates every directory, then every file without data, then decodes the
// folders in turn into their files. Returns Success, ExtractionFailed or
// ExtractionAborted. May throw std::bad_alloc or std::system_error (threads).
int32_t RunExtraction(ExtractionRequest& request);

}  // namespace unpack7z
