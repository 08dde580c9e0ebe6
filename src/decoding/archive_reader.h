// Reading a 7z archive: the signature search, the header read and the
// derivation of the database's lookup arrays.
//
// Everything read here is untrusted. Counts, indices and sizes are checked
// against what the header can hold; a malformed header fails with a nonzero
// result or HeaderFormatError, never with a crash, an unbounded allocation or
// a hang.
#pragma once

#include <cstdint>
#include <stdexcept>

#include "decoding/archive_database.h"
#include "decoding/interfaces.h"

namespace unpack7z {

// The header-format exception: a header the reader cannot accept.
class HeaderFormatError : public std::runtime_error {
 public:
  explicit HeaderFormatError(const char* what) : std::runtime_error(what) {}
};

class CArchiveReader {
 public:
  CArchiveReader();
  ~CArchiveReader();
  CArchiveReader(const CArchiveReader&) = delete;
  CArchiveReader& operator=(const CArchiveReader&) = delete;

  // Searches for the 7z signature from the stream's current position, in
  // reads of 64 KiB, giving up once the next position to examine lies more
  // than *searchLimit bytes past the start. A signature whose start header
  // fails its CRC is passed over. Returns 0 when found (the reader then holds
  // a reference to the stream and the stream stands just after the
  // signature), 1 when not found or the stream ended first, or the stream's
  // own failure.
  HRESULT Open(ISeekableInStream* stream, const uint64_t* searchLimit);

  // Empties *database, then reads the header into it. Returns 0 on success
  // (a next-header size of 0 gives an empty database), nonzero for a failed
  // read, an unsupported coder in an encoded header (E_NOTIMPL) or a header
  // too large to load. Throws HeaderFormatError for a malformed header.
  HRESULT ReadDatabase(ArchiveDatabase* database, IPasswordSource* password);

  // Window position of the signature found by Open.
  uint64_t SignaturePosition() const { return signaturePosition_; }

  void Close();

 private:
  RefPtr<ISeekableInStream> stream_;
  uint64_t signaturePosition_ = 0;
  // Start header fields, kept by Open for ReadDatabase.
  uint64_t nextHeaderOffset_ = 0;
  uint64_t nextHeaderSize_ = 0;
  uint32_t nextHeaderCrc_ = 0;
};

// Fills FolderFirstPackStream, PackStreamStart, FolderFirstItem and
// ItemFolder. Throws HeaderFormatError when the items hold more data than
// the folders.
void DeriveLookupArrays(ArchiveDatabase& database);

}  // namespace unpack7z
