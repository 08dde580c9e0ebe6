#include "archive/archive_reader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "folder/folder_decoder.h"
#include "common/crc32.h"
#include "archive/header_format.h"
#include "archive/header_format_error.h"
#include "archive/header_parser.h"

namespace unpack7z {
namespace {

constexpr uint32_t kScanBlockSize = 1u << 16;

// Fuzzing builds may define UNPACK7Z_FUZZING_SKIP_CRC so that mutated headers
// get past their checksums to the parser behind them. Never set otherwise.
#ifdef UNPACK7Z_FUZZING_SKIP_CRC
constexpr bool kCheckHeaderCrcs = false;
#else
constexpr bool kCheckHeaderCrcs = true;
#endif
constexpr uint64_t kMaxPosition = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// The signature is completed at run time from a masked copy, so the
// library's own image never holds it: a scan through a file that contains
// this library cannot stop at the constant. The mask is read through a
// volatile so the compiler cannot fold the two back together.
const std::array<uint8_t, kSignatureSize>& Signature() {
  static const std::array<uint8_t, kSignatureSize> signature = [] {
    static volatile uint8_t mask = 0x5A;
    constexpr std::array<uint8_t, kSignatureSize> kMasked = {
        '7' ^ 0x5A, 'z' ^ 0x5A, 0xBC ^ 0x5A, 0xAF ^ 0x5A, 0x27 ^ 0x5A, 0x1C ^ 0x5A};
    std::array<uint8_t, kSignatureSize> bytes{};
    for (size_t i = 0; i < kSignatureSize; ++i) bytes[i] = static_cast<uint8_t>(kMasked[i] ^ mask);
    return bytes;
  }();
  return signature;
}

bool IsStartHeader(const uint8_t* candidate) {
  const auto& signature = Signature();
  return std::memcmp(candidate, signature.data(), kSignatureSize) == 0 &&
         (!kCheckHeaderCrcs ||
          Crc32(candidate + kStartHeaderBodyOffset, kStartHeaderBodySize) ==
              LoadLittleEndian32(candidate + kStartHeaderCrcOffset));
}

// Collects a decoded header, growing as bytes arrive, up to a fixed size.
class HeaderSink final : public ISequentialOutStream {
 public:
  // The declared size is reserved up front when the packed bytes could
  // plausibly hold it, so the header is not moved while it grows; a declared
  // size out of proportion to the packed bytes grows with what arrives
  // instead.
  HeaderSink(uint64_t expectedSize, uint64_t packedSize) : expectedSize_(expectedSize) {
    constexpr uint64_t kPlausibleRatio = 32;
    constexpr uint64_t kSmallHeader = 64 * 1024;
    if (packedSize <= (UINT64_MAX - kSmallHeader) / kPlausibleRatio &&
        expectedSize <= packedSize * kPlausibleRatio + kSmallHeader)
      bytes_.Reserve(static_cast<size_t>(expectedSize));
  }

  HRESULT QueryInterface(const GUID&, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return ++refCount_; }
  ULONG Release() override {
    if (--refCount_ != 0) return refCount_;
    delete this;
    return 0;
  }
  HRESULT Write(const void* data, uint32_t size, uint32_t* processed) override {
    if (processed) *processed = 0;
    const size_t have = bytes_.Size();
    // More than the folder declared: the decoder never sends it.
    if (size > expectedSize_ - have) return E_FAIL;
    try {
      if (size > bytes_.Capacity() - have)
        bytes_.Reserve(static_cast<size_t>(
            std::min<uint64_t>(expectedSize_, std::max<uint64_t>(have + size, 2 * have))));
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    bytes_.Resize(have + size);
    if (size != 0) std::memcpy(bytes_.Bytes() + have, data, size);
    if (processed) *processed = size;
    return S_OK;
  }

  HeaderBuffer& Bytes() { return bytes_; }

 private:
  ~HeaderSink() = default;

  ULONG refCount_ = 0;
  uint64_t expectedSize_;
  HeaderBuffer bytes_;
};

}  // namespace

SevenZipReader::SevenZipReader() = default;
SevenZipReader::~SevenZipReader() = default;

void SevenZipReader::Close() {
  stream_.reset();
  signaturePosition_ = 0;
  versionMajor_ = 0;
  nextHeaderOffset_ = 0;
  nextHeaderSize_ = 0;
  nextHeaderCrc_ = 0;
}

Result SevenZipReader::Open(ISeekableInStream* stream, const uint64_t* searchLimit) {
  Close();
  if (!stream) return Status::NotFound;
  uint64_t start = 0;
  HRESULT hr = stream->Seek(0, kSeekCur, &start);
  if (hr != S_OK) return ResultFromHresult(hr);
  const uint64_t limit = searchLimit ? *searchLimit : std::numeric_limits<uint64_t>::max();

  // The buffer keeps the last few unexamined bytes of one block in front of
  // the next, so a start header across a block boundary is seen whole.
  std::vector<uint8_t> buffer(kScanBlockSize + kStartHeaderSize - 1);
  uint64_t bufferOffset = 0;  // offset from `start` of buffer[0]
  size_t filled = 0;
  bool atEnd = false;
  const uint8_t first = Signature()[0];
  for (;;) {
    size_t next = 0;  // first candidate not yet examined
    if (filled >= kStartHeaderSize) {
      const size_t candidates = filled - kStartHeaderSize + 1;
      while (next < candidates) {
        const void* hit = std::memchr(buffer.data() + next, first, candidates - next);
        if (!hit) {
          next = candidates;
          break;
        }
        next = static_cast<size_t>(static_cast<const uint8_t*>(hit) - buffer.data());
        const uint8_t* candidate = buffer.data() + next;
        if (IsStartHeader(candidate)) {
          stream_.reset(stream);
          signaturePosition_ = start + bufferOffset + next;
          versionMajor_ = candidate[kSignatureSize];
          nextHeaderOffset_ = LoadLittleEndian64(candidate + kStartHeaderBodyOffset);
          nextHeaderSize_ = LoadLittleEndian64(candidate + kStartHeaderBodyOffset + 8);
          nextHeaderCrc_ = LoadLittleEndian32(candidate + kStartHeaderBodyOffset + 16);
          const uint64_t afterSignature = signaturePosition_ + kSignatureSize;
          if (afterSignature > kMaxPosition) {
            Close();
            return Status::NotFound;
          }
          hr = stream->Seek(static_cast<int64_t>(afterSignature), kSeekSet, nullptr);
          if (hr != S_OK) Close();
          return ResultFromHresult(hr);
        }
        ++next;
      }
    }
    // Bytes short of a whole start header at the end of the stream cannot
    // start an archive.
    if (atEnd) return Status::NotFound;
    if (bufferOffset + next > limit) return Status::NotFound;

    std::memmove(buffer.data(), buffer.data() + next, filled - next);
    filled -= next;
    bufferOffset += next;
    const uint32_t want = static_cast<uint32_t>(std::min<size_t>(kScanBlockSize, buffer.size() - filled));
    uint32_t got = 0;
    hr = stream->Read(buffer.data() + filled, want, &got);
    if (hr != S_OK) return ResultFromHresult(hr);
    if (got > want) return Result::System(0);
    atEnd = got == 0;
    filled += got;
  }
}

Result SevenZipReader::ReadNextHeader(HeaderBuffer& header) {
  const uint64_t packBase = signaturePosition_ + kStartHeaderSize;
  CheckHeader(packBase <= kMaxPosition && nextHeaderOffset_ <= kMaxPosition - packBase,
        "next header out of range");
  HRESULT hr = stream_->Seek(static_cast<int64_t>(packBase + nextHeaderOffset_), kSeekSet, nullptr);
  if (hr != S_OK) return ResultFromHresult(hr);

  // Grow with what arrives: a start header that claims a large header in a
  // short stream costs at most twice what the stream holds.
  constexpr size_t kFirstChunk = size_t{1} << 20;
  const size_t size = static_cast<size_t>(nextHeaderSize_);
  header.Clear();
  while (header.Size() < size) {
    const size_t have = header.Size();
    const size_t chunk = std::min(size - have, std::max(have, kFirstChunk));
    header.Resize(have + chunk);
    size_t done = 0;
    while (done < chunk) {
      uint32_t got = 0;
      const auto want = static_cast<uint32_t>(std::min<size_t>(chunk - done, 1u << 30));
      hr = stream_->Read(header.Bytes() + have + done, want, &got);
      if (hr != S_OK) return ResultFromHresult(hr);
      if (got > want) return Result::System(0);
      if (got == 0) return Status::Truncated;
      done += got;
    }
  }
  CheckHeader(!kCheckHeaderCrcs || Crc32(header.Bytes(), header.Size()) == nextHeaderCrc_,
        "header CRC mismatch");
  return Status::Ok;
}

Result SevenZipReader::DecodeHeader(const ArchiveDatabase& streams, IPasswordSource* password,
                                     CFolderDecoder& decoder, HeaderBuffer& header) {
  CheckHeader(streams.Folders.size() == 1, "encoded header is not one folder");
  const Folder& folder = streams.Folders[0];
  const uint64_t size = folder.UnpackSize();
  if (size > kMaxHeaderSize) return Status::OutOfMemory;

  // Packed sizes are only claims; the bytes before the next header are known
  // to exist, since it was read behind them.
  uint64_t packedSize = 0;
  for (size_t k = 0; k < folder.PackedStreams.size() && k < streams.PackSizes.size(); ++k)
    packedSize = std::min(packedSize + std::min(streams.PackSizes[k], nextHeaderOffset_),
                          nextHeaderOffset_);
  RefPtr<HeaderSink> sink(new HeaderSink(size, packedSize));
  const Result decoded = decoder.DecodeFolder(stream_.get(), streams.DataStartPosition,
                                              streams.PackSizes.data(), folder, sink.get(),
                                              nullptr, password);
  if (!decoded.Ok()) return decoded;
  HeaderBuffer& bytes = sink->Bytes();
  CheckHeader(bytes.Size() == size, "encoded header shorter than declared");
  if (folder.UnpackCrcDefined && kCheckHeaderCrcs)
    CheckHeader(Crc32(bytes.Bytes(), bytes.Size()) == folder.UnpackCrc, "header CRC mismatch");
  header = std::move(bytes);
  return Status::Ok;
}

Result SevenZipReader::ReadDatabase(ArchiveDatabase* database, IPasswordSource* password) {
  database->Clear();
  headerProblem_ = nullptr;
  if (!stream_) return Status::NotFound;
  // The parser refuses a header by throwing; this is where that becomes a
  // status.
  try {
    const Result result = ReadHeaderInto(*database, password);
    if (!result.Ok()) database->Clear();
    return result;
  } catch (const HeaderFormatError& error) {
    headerProblem_ = error.what();
    database->Clear();
    return Status::Damaged;
  } catch (const std::bad_alloc&) {
    database->Clear();
    return Status::OutOfMemory;
  }
}

Result SevenZipReader::ReadHeaderInto(ArchiveDatabase& database, IPasswordSource* password) {
  if (versionMajor_ != 0) {
    headerProblem_ = "unsupported format version";
    return Status::Unsupported;
  }
  if (nextHeaderSize_ == 0) return Status::Ok;
  if (nextHeaderSize_ > kMaxHeaderSize) return Status::OutOfMemory;

  HeaderBuffer header;
  if (Result r = ReadNextHeader(header); !r.Ok()) return r;
  const uint64_t packBase = signaturePosition_ + kStartHeaderSize;
  ArchiveDatabase parsed;
  // One decoder for every level of encoded header, on the calling thread
  // where one thread decodes the folder (as it does a header's usual one
  // coder): its output goes to memory, and a coder thread would keep the
  // pages of the header's window in a heap of its own for the whole
  // extraction. Any threads it does start are joined before the read
  // returns.
  CFolderDecoder decoder(false);
  for (int level = 0;; ++level) {
    if (ParseHeader(header, packBase, parsed) == HeaderKind::Plain) break;
    CheckHeader(level < kMaxHeaderNesting, "encoded headers nested too deeply");
    if (Result r = DecodeHeader(parsed, password, decoder, header); !r.Ok()) return r;
    parsed.Clear();
  }
  database = std::move(parsed);
  return Status::Ok;
}

}  // namespace unpack7z
