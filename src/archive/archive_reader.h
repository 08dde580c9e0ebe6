// Reading a 7z archive: the signature search, the header read and the
// derivation of the database's lookup arrays.
//
// Everything read here is untrusted. Counts, indices and sizes are checked
// against what the header can hold; a malformed header fails with a nonzero
// result or HeaderFormatError, never with a crash, an unbounded allocation or
// a hang.
#pragma once

#include <cstdint>
#include <vector>

#include "archive/archive_database.h"
#include "archive/header_format_error.h"
#include "common/stream_interfaces.h"

namespace unpack7z {

class CFolderDecoder;

class CArchiveReader {
 public:
  CArchiveReader();
  ~CArchiveReader();
  CArchiveReader(const CArchiveReader&) = delete;
  CArchiveReader& operator=(const CArchiveReader&) = delete;

  // Searches for the 7z signature from the stream's current position, in
  // reads of 64 KiB, giving up once the next position to examine lies more
  // than *searchLimit bytes past the start (null: no limit); a signature in
  // a block already read is accepted. A signature whose start header fails
  // its CRC is passed over. Returns 0 when found (the reader then holds a
  // reference to the stream and the stream stands just after the
  // signature), 1 when not found or the stream ended first, or the stream's
  // own failure. `stream` is borrowed for the call and referenced after it.
  HRESULT Open(ISeekableInStream* stream, const uint64_t* searchLimit);

  // Empties *database, then reads the header into it. Returns 0 on success
  // (a next-header size of 0 gives an empty database); the stream's failure
  // for a failed read; S_FALSE when the stream ends inside the header;
  // E_OUTOFMEMORY for a header larger than kMaxHeaderSize or memory that
  // cannot be had; the folder decoder's result when an encoded header does
  // not decode (E_NOTIMPL for an unsupported or encrypted method); E_FAIL
  // when no archive is open. Throws HeaderFormatError for a malformed
  // header, an unsupported format version or a CRC mismatch. On any failure
  // *database is left empty. `password` may be null.
  HRESULT ReadDatabase(ArchiveDatabase* database, IPasswordSource* password);

  // Window position of the signature found by Open.
  uint64_t SignaturePosition() const { return signaturePosition_; }

  // Drops the stream reference and forgets the archive.
  void Close();

  // Largest header loaded, plain or decoded. The bytes are read or decoded
  // as they arrive, so memory follows what the stream really holds, not
  // what the start header or a coder claims.
  static constexpr uint64_t kMaxHeaderSize = uint64_t{1} << 30;
  // Encoded headers may wrap encoded headers; a chain longer than this is
  // refused (a header pointing at itself would otherwise never end).
  static constexpr int kMaxHeaderNesting = 4;

 private:
  HRESULT ReadNextHeader(std::vector<uint8_t>& header);
  HRESULT DecodeHeader(const ArchiveDatabase& streams, IPasswordSource* password,
                       CFolderDecoder& decoder, std::vector<uint8_t>& header);

  RefPtr<ISeekableInStream> stream_;
  uint64_t signaturePosition_ = 0;
  // Start header fields, kept by Open for ReadDatabase.
  uint8_t versionMajor_ = 0;
  uint64_t nextHeaderOffset_ = 0;
  uint64_t nextHeaderSize_ = 0;
  uint32_t nextHeaderCrc_ = 0;
};

}  // namespace unpack7z
