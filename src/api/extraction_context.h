// Everything the library keeps for one request between InitExtraction and
// EndExtraction. Members are destroyed in reverse order of declaration: the
// database, then the reader, the window stream and the password provider.
#pragma once

#include <cstdint>

#include "api/password_provider.h"
#include "archive/archive_database.h"
#include "archive/archive_reader.h"
#include "input/archive_window_stream.h"

namespace unpack7z {

inline constexpr uint64_t SignatureSearchLimit = 0x100000;

}  // namespace unpack7z

// Declared outside the namespace: the host header names it as an opaque struct.
struct CExtractionContext {
  unpack7z::RefPtr<unpack7z::CPasswordProvider> PasswordProvider;
  unpack7z::RefPtr<unpack7z::CArchiveWindowStream> ArchiveStream;
  unpack7z::SevenZipReader ArchiveReader;
  unpack7z::ArchiveDatabase Database;
  // Set once the header is read and every lookup array derived; until then
  // the database may be half built and nothing may extract from it.
  bool DatabaseReady = false;
};
