// The one place where the library's results become the host's status codes.
#pragma once

#include <cstdint>

#include "common/status.h"
#include "unpack7z.h"

namespace unpack7z {

// The exported call whose result is being made.
enum class HostStep {
  OpenArchive,   // InitExtraction's signature search
  ReadHeader,    // InitExtraction's header read and lookup derivation
  ExtractFiles,  // ExtractAllFiles
};

// The host knows one failure per step, and for ExtractAllFiles the host's
// own stop apart from every other failure.
constexpr int32_t HostStatus(HostStep step, Result result) {
  if (result.Ok()) return Success;
  switch (step) {
    case HostStep::OpenArchive: return ArchiveNotOpened;
    case HostStep::ReadHeader: return HeaderNotRead;
    case HostStep::ExtractFiles: break;
  }
  return result.Code == Status::Cancelled || result.Code == Status::RefusedByHost
             ? ExtractionAborted
             : ExtractionFailed;
}

}  // namespace unpack7z
