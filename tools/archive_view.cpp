/*
 * Reads an archive's header through the library's reader and turns the result into a listing or a
 * sentence about what went wrong. ReadArchive opens a window stream over the file, finds the
 * signature, reads the database and then works out the folder order; each step needs the one
 * before it. When the header cannot be read, HeaderFailure picks the text from the status and may
 * go back to the same stream to look at the header again. PrintListing works from the filled view
 * alone and does not touch the file.
 */
#include "archive_view.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <exception>
#include <new>

#include "api/extraction_context.h"
#include "archive/archive_reader.h"
#include "input/archive_window_stream.h"
#include "method_names.h"
#include "host_files.h"
#include "archive/header_format.h"
#include "archive/header_parser.h"

namespace unpack7z_tool {
namespace {

using unpack7z::ArchiveDatabase;
using unpack7z::HeaderKind;

// Succeeds only when all `size` bytes have arrived. Short reads are continued where they stopped,
// and a read of zero bytes counts as failure, since the loop would otherwise never end at the end
// of the data. Each request is capped at 1 GiB so that it fits the stream's 32-bit size.
bool ReadAt(unpack7z::ISeekableInStream* stream, uint64_t position, uint8_t* data, size_t size) {
  if (stream->Seek(static_cast<int64_t>(position), unpack7z::kSeekSet, nullptr) != S_OK) return false;
  while (size > 0) {
    uint32_t got = 0;
    const auto want = static_cast<uint32_t>(std::min<size_t>(size, 1u << 30));
    if (stream->Read(data, want, &got) != S_OK || got == 0) return false;
    data += got;
    size -= got;
  }
  return true;
}

// The reader refused the encoded header's method (E_NOTIMPL): name it. The
// start header and the small header that describes the encoded one are
// read again and parsed with the library's parser.
std::string ExplainEncodedHeader(unpack7z::ISeekableInStream* stream, uint64_t signature) {
  // Returned whenever the second look cannot name a method: a failed read, an unlikely size, a
  // header that does not parse as an encoded one, or one whose coders are all supported.
  const std::string fallback = "the header is packed with a method unpack7z does not read";
  uint8_t start[unpack7z::kStartHeaderSize];
  if (!ReadAt(stream, signature, start, sizeof start)) return fallback;
  const uint64_t offset = unpack7z::LoadLittleEndian64(start + unpack7z::kStartHeaderBodyOffset);
  const uint64_t size = unpack7z::LoadLittleEndian64(start + unpack7z::kStartHeaderBodyOffset + 8);
  // The size comes from the file and decides the allocation below, so anything above 1 MiB is
  // given up on.
  if (size == 0 || size > (1u << 20)) return fallback;
  std::vector<uint8_t> header(static_cast<size_t>(size));
  // The declared offset counts from the end of the start header, not from the signature. With the
  // signature at 1000 and an offset of 500, the read begins at 1000 + kStartHeaderSize + 500.
  const uint64_t packBase = signature + unpack7z::kStartHeaderSize;
  if (!ReadAt(stream, packBase + offset, header.data(), header.size())) return fallback;
  try {
    ArchiveDatabase streams;
    if (unpack7z::ParseHeader(header.data(), header.size(), packBase, streams) !=
            HeaderKind::Encoded ||
        streams.Folders.empty())
      return fallback;
    // The first encrypted or unsupported coder decides the answer. Encryption is tested first so
    // that it gets its own wording instead of being listed as one more unsupported method.
    for (const auto& coder : streams.Folders[0].Coders) {
      if (IsEncryption(coder.Method))
        return "the header is encrypted (7zAES; made with 7zz a -p... -mhe=on); unpack7z does not "
               "decrypt";
      if (!IsSupported(coder.Method))
        return "the header is packed with " + MethodName(coder.Method) +
               ", which is not supported; unpack7z reads " + SupportedMethodsText();
    }
  } catch (const std::exception&) {
  }
  return fallback;
}

// `problem` may be null, and that changes the answer: for Damaged it moves the blame from the
// header's structure to its packed data, and for Unsupported it leads to ExplainEncodedHeader,
// which moves the stream's position.
std::string HeaderFailure(unpack7z::Result result, const char* problem,
                          unpack7z::ISeekableInStream* stream, uint64_t signature) {
  using unpack7z::Status;
  switch (result.Code) {
    case Status::Truncated:
      return "the file ends inside the archive's header: the archive is cut short";
    case Status::Damaged:
      if (problem) return std::string("the header is damaged (") + problem + ")";
      return "the packed header is damaged: its data does not decode";
    case Status::Unsupported:
      if (problem) return problem;
      return ExplainEncodedHeader(stream, signature);
    case Status::OutOfMemory: return "the header is larger than unpack7z accepts, or memory ran out";
    case Status::SystemError:
      if (result.SystemCode != 0) return "reading it failed: " + SystemErrorText(result.SystemCode);
      return "reading it failed";
    default: return "reading it failed";
  }
}

// The library's window stream answers E_FAIL when the system refuses a read
// or a move; the failed call left the system's reason as the thread's last
// error, and the command wants to name it.
class ReasonedWindowStream final : public unpack7z::ISeekableInStream {
 public:
  explicit ReasonedWindowStream(unpack7z::CArchiveWindowStream* window) : window_(window) {}

  HRESULT QueryInterface(const GUID&, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return ++refCount_; }
  ULONG Release() override {
    if (--refCount_ != 0) return refCount_;
    delete this;
    return 0;
  }
  HRESULT Read(void* data, uint32_t size, uint32_t* processed) override {
    return WithReason(window_->Read(data, size, processed));
  }
  HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) override {
    return WithReason(window_->Seek(offset, origin, newPosition));
  }

 private:
  ~ReasonedWindowStream() = default;
  // GetLastError has to be read straight after the window's call, before another system call on
  // this thread can replace the value. Results other than E_FAIL pass through unchanged.
  static HRESULT WithReason(HRESULT hr) {
    return hr == E_FAIL ? unpack7z::HresultFromSystemCode(GetLastError()) : hr;
  }

  // Starts at zero: the first holder's AddRef makes it 1. The private destructor leaves Release as
  // the way to destroy the object, so it has to live on the heap.
  ULONG refCount_ = 0;
  unpack7z::RefPtr<unpack7z::CArchiveWindowStream> window_;
};

// Lists each folder once, at the place of its first item. With two folders and ItemFolder {1, -1,
// 1, 0} the result is {1, 0}: the -1 is an item without a folder, and the second 1 has been seen.
// A folder that no item refers to does not appear.
std::vector<uint32_t> DecodingOrder(const ArchiveDatabase& db) {
  std::vector<uint32_t> order;
  std::vector<bool> seen(db.Folders.size(), false);
  for (size_t i = 0; i < db.Items.size() && i < db.ItemFolder.size(); ++i) {
    const int32_t folder = db.ItemFolder[i];
    if (folder < 0 || static_cast<size_t>(folder) >= db.Folders.size() || seen[folder]) continue;
    seen[folder] = true;
    order.push_back(static_cast<uint32_t>(folder));
  }
  return order;
}

}  // namespace

unpack7z::RefPtr<unpack7z::ISeekableInStream> OpenWindow(Unpack7zFileHandle file, uint64_t offset,
                                                        uint64_t size) {
#ifdef _WIN32
  HANDLE handle = file;
#else
  HANDLE handle = reinterpret_cast<HANDLE>(file);  // the descriptor, as the stand-in takes it
#endif
  return unpack7z::RefPtr<unpack7z::ISeekableInStream>(
      new ReasonedWindowStream(new unpack7z::CArchiveWindowStream(handle, offset, size)));
}

// *reason must be empty on entry: after the header has been read, any text in it is taken as a
// failure.
ReadOutcome ReadArchive(Unpack7zFileHandle file, uint64_t offset, uint64_t size, ArchiveView* view,
                        std::string* reason) {
  auto stream = OpenWindow(file, offset, size);
  unpack7z::SevenZipReader reader;
  unpack7z::Result opened;
  try {
    opened = reader.Open(stream.get(), &unpack7z::SignatureSearchLimit);
  } catch (const std::exception&) {
    // This status leaves *reason empty below, so the caller gets a NotFound without a system
    // reason.
    opened = unpack7z::Status::OutOfMemory;
  }
  if (!opened.Ok()) {
    if (opened.Code == unpack7z::Status::SystemError && opened.SystemCode != 0)
      *reason = SystemErrorText(opened.SystemCode);
    return ReadOutcome::NotFound;
  }
  view->SignaturePosition = reader.SignaturePosition();
  unpack7z::Result read;
  try {
    read = reader.ReadDatabase(&view->Database, nullptr);
    if (read.Ok() && unpack7z::DeriveLookupArrays(view->Database) != unpack7z::Status::Ok)
      *reason = "the header is damaged (items hold more data than the folders)";
  } catch (const std::bad_alloc&) {
    *reason = "out of memory";
  }
  if (!read.Ok()) *reason = HeaderFailure(read, reader.HeaderProblem(), stream.get(),
                                          view->SignaturePosition);
  // Both kinds of failure meet here, a refused header and one whose lookup arrays could not be
  // derived. The database is cleared so that a half-filled one does not reach the caller;
  // SignaturePosition stays set.
  if (!reason->empty()) {
    view->Database.Clear();
    return ReadOutcome::HeaderNotRead;
  }
  view->FolderOrder = DecodingOrder(view->Database);
  return ReadOutcome::Read;
}

std::string FormatFileTime(uint64_t filetime) {
  // FILETIME counts units of 100 ns, so 10000000 of them make a second: kUnixEpoch + 25000000
  // gives 1970-01-01 00:00:02, the fraction dropped. Times before 1970, zero among them, give an
  // empty string.
  constexpr uint64_t kUnixEpoch = 116444736000000000ull;  // 1970-01-01 in FILETIME units
  if (filetime < kUnixEpoch) return std::string();
  const std::time_t seconds = static_cast<std::time_t>((filetime - kUnixEpoch) / 10000000);
  std::tm parts{};
#ifdef _WIN32
  if (gmtime_s(&parts, &seconds) != 0) return std::string();
#else
  if (!gmtime_r(&seconds, &parts)) return std::string();
#endif
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

// Folders are numbered and listed by their index in the database, which can differ from the
// decoding order in FolderOrder.
void PrintListing(const ArchiveView& view, std::FILE* out) {
  const ArchiveDatabase& db = view.Database;
  std::fprintf(out, "Modified (UTC)      Attr          Size  Folder  Name\n");
  std::fprintf(out, "------------------- ---- ------------  ------  ----\n");
  uint64_t totalSize = 0;
  size_t files = 0, directories = 0;
  for (size_t i = 0; i < db.Items.size(); ++i) {
    const auto& item = db.Items[i];
    const std::string time = item.LastWriteTimeDefined ? FormatFileTime(item.LastWriteTime) : "";
    // An item without a folder, or past the end of the lookup array, shows "-" in the Folder
    // column.
    const int32_t folder = i < db.ItemFolder.size() ? db.ItemFolder[i] : -1;
    char folderText[16] = "-";
    if (folder >= 0) std::snprintf(folderText, sizeof folderText, "%d", folder);
    char sizeText[24] = "";
    if (!item.IsDirectory) std::snprintf(sizeText, sizeof sizeText, "%" PRIu64, item.Size);
    std::fprintf(out, "%-19s %-4s %12s  %6s  %s%s\n", time.c_str(), item.IsDirectory ? "D" : ".",
                 sizeText, folderText, Utf8(item.Name.ToString()).c_str(), item.IsDirectory ? "/" : "");
    // Directories are counted but add nothing to the total, in line with their blank size column.
    if (item.IsDirectory) {
      ++directories;
    } else {
      ++files;
      totalSize += item.Size;
    }
  }
  std::fprintf(out, "------------------- ---- ------------  ------  ----\n");
  std::fprintf(out, "%-24s %12" PRIu64 "          %zu files, %zu directories\n", "", totalSize, files,
               directories);

  std::fprintf(out, "\nFolder        Packed      Unpacked  Methods\n");
  for (size_t f = 0; f < db.Folders.size(); ++f) {
    const auto& folder = db.Folders[f];
    uint64_t packed = 0;
    if (f < db.FolderFirstPackStream.size())
      for (uint32_t k = 0; k < folder.NumPackStreams(); ++k) {
        // A folder's packed streams lie next to each other in PackSizes: with first stream 3 and
        // two streams, entries 3 and 4 are added up.
        const size_t index = db.FolderFirstPackStream[f] + k;
        if (index < db.PackSizes.size()) packed += db.PackSizes[index];
      }
    std::string methods = FolderMethods(folder);
    // Only the first unsupported coder is named; the full chain already stands in front of the
    // note.
    for (const auto& coder : folder.Coders)
      if (!IsSupported(coder.Method)) {
        methods += "  (" + MethodName(coder.Method) + " not supported)";
        break;
      }
    std::fprintf(out, "%6zu  %12" PRIu64 "  %12" PRIu64 "  %s\n", f, packed, folder.UnpackSize(),
                 methods.c_str());
  }
}

}  // namespace unpack7z_tool
