// Reading a 7z archive: the signature search, the header read and the
// derivation of the database's lookup arrays.
//
// Everything read here is untrusted. Counts, indices and sizes are checked
// against what the header can hold; a malformed header fails with a status,
// never with a crash, an unbounded allocation or a hang.
#pragma once

#include <cstdint>
#include <vector>

#include "archive/archive_database.h"
#include "archive/header_buffer.h"
#include "common/status.h"
#include "common/stream_interfaces.h"

namespace unpack7z {

class CFolderDecoder;

class SevenZipReader {
 public:
  SevenZipReader();
  ~SevenZipReader();
  SevenZipReader(const SevenZipReader&) = delete;
  SevenZipReader& operator=(const SevenZipReader&) = delete;

  // Searches for the 7z signature from the stream's current position, in
  // reads of 64 KiB, giving up once the next position to examine lies more
  // than *searchLimit bytes past the start (null: no limit); a signature in
  // a block already read is accepted. A signature whose start header fails
  // its CRC is passed over. Returns Ok when found (the reader then holds a
  // reference to the stream and the stream stands just after the
  // signature), NotFound when not found or the stream ended first, or the
  // stream's own failure. `stream` is borrowed for the call and referenced
  // after it.
  Result Open(ISeekableInStream* stream, const uint64_t* searchLimit);

  // Empties *database, then reads the header into it. Returns Ok on success
  // (a next-header size of 0 gives an empty database); the stream's failure
  // for a failed read; Truncated when the stream ends inside the header;
  // Damaged for a malformed header or a CRC mismatch, and Unsupported for
  // an unsupported format version (HeaderProblem() then says what);
  // OutOfMemory for a header larger than kMaxHeaderSize or memory that
  // cannot be had; the folder decoder's result when an encoded header does
  // not decode (Unsupported for an unsupported or encrypted method,
  // Damaged or Truncated for its data); NotFound when no archive is open.
  // On any failure *database is left empty. `password` may be null.
  Result ReadDatabase(ArchiveDatabase* database, IPasswordSource* password);

  // What the last ReadDatabase found wrong with the header, when it failed
  // with Damaged or Unsupported for the header's own content; else null.
  const char* HeaderProblem() const { return headerProblem_; }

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
  Result ReadHeaderInto(ArchiveDatabase& database, IPasswordSource* password);
  Result ReadNextHeader(HeaderBuffer& header);
  Result DecodeHeader(const ArchiveDatabase& streams, IPasswordSource* password,
                       CFolderDecoder& decoder, HeaderBuffer& header);

  RefPtr<ISeekableInStream> stream_;
  uint64_t signaturePosition_ = 0;
  // Start header fields, kept by Open for ReadDatabase.
  uint8_t versionMajor_ = 0;
  uint64_t nextHeaderOffset_ = 0;
  uint64_t nextHeaderSize_ = 0;
  uint32_t nextHeaderCrc_ = 0;
  const char* headerProblem_ = nullptr;
};

}  // namespace unpack7z
