/*
 * Turns one block of fuzzer bytes into a run of one part of the unpacker and checks properties
 * that must hold for good and bad input alike. Each entry point takes its tuning values (piece
 * sizes, stop points, flags) from the back of the data through FuzzInput and its payload from the
 * front. The decoder targets run the same stream twice, whole and in pieces, and compare the two
 * results; the folder, extraction and image targets watch what the code does to its sinks, the
 * file system and the file it reads. An ordinary decoding error is an accepted outcome, and a
 * broken property goes through Expect to a replaceable handler. The order in which a target takes
 * its parameters is its input format, so changing it gives saved inputs a different meaning.
 */
#include "robustness/fuzz_entry_points.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "archive/archive_reader.h"
#include "folder/folder_decoder.h"
#include "robustness/process_resources.h"
#include "robustness/tree_walk.h"
#include "filters/bcj2_decoder.h"
#include "filters/bcj_x86.h"
#include "bzip2/bzip2_decoder.h"
#include "filters/branch_filters.h"
#include "deflate/deflate_decoder.h"
#include "filters/delta_filter.h"
#include "lzma/lzma2_decoder.h"
#include "lzma/lzma_decoder.h"
#include "ppmd/ppmd_decoder.h"
#include "setup_config.h"
#include "support/memory_stream.h"
#include "support/stage_runner.h"
#include "unpack7z.h"

namespace unpack7z::fuzz {
namespace {

// Output a target collects before it stops decoding: a few bytes of input
// may legitimately describe far more output than is worth producing here.
// Past 1 MiB, so the LZMA window's first growth is reached.
constexpr size_t kOutputCap = size_t{5} << 19;

// Aborting leaves a crash that a fuzzer or a test runner notices. The message is printed first,
// because nothing after the abort runs.
void DefaultFailure(const char* target, const char* what) {
  std::fprintf(stderr, "fuzz target %s: property failed: %s\n", target, what);
  std::abort();
}

// Held as an atomic because SetPropertyFailureHandler may replace it while Expect loads it. A
// replacement handler may return, unlike the default one, so code after an Expect still has to
// guard its own indices and loops.
std::atomic<PropertyFailureHandler> g_failureHandler{DefaultFailure};

// The data from the front, the parameters from the back; either side reads
// zeros once the input is used up.
class FuzzInput {
 public:
  // Borrows the bytes without copying them, so the data must outlive this object. The two ends
  // move towards each other and stop where they meet: a byte is handed out once, from one side or
  // the other.
  FuzzInput(const uint8_t* data, size_t size) : next_(data), end_(data + size) {}

  uint8_t TailByte() { return next_ == end_ ? 0 : *--end_; }
  // The last byte of the data becomes the most significant one, so the value lies in little-endian
  // order at the end of the input. Data ending in 78 56 34 12 gives 0x12345678.
  uint32_t TailUInt32() {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = value << 8 | TailByte();
    return value;
  }
  uint8_t FrontByte() { return next_ == end_ ? 0 : *next_++; }
  // Byte i lands at bit 8 * i, so `bytes` may be at most 8. Widening before the shift keeps bytes
  // four to seven from being lost. Missing input reads as zeros: the single byte 05 gives 5 for
  // any width from 1 up.
  uint64_t FrontLittleEndian(unsigned bytes) {
    uint64_t value = 0;
    for (unsigned i = 0; i < bytes; ++i) value |= uint64_t{FrontByte()} << (8 * i);
    return value;
  }
  // A count beyond what is left is cut down rather than padded with zeros, so the result can be
  // shorter than asked, even empty. Callers that need a fixed length have to pass on the size they
  // really got.
  std::vector<uint8_t> Front(size_t count) {
    count = std::min(count, Remaining());
    std::vector<uint8_t> bytes(next_, next_ + count);
    next_ += count;
    return bytes;
  }
  std::vector<uint8_t> Rest() { return Front(Remaining()); }
  size_t Remaining() const { return static_cast<size_t>(end_ - next_); }

 private:
  const uint8_t* next_;
  const uint8_t* end_;
};

// A parameter byte as a piece size: 0 means "all at once", small values are
// taken as they are (every resumption point), larger ones step by 512.
size_t PieceSize(uint8_t choice) {
  // 127 stays 127, 128 becomes 512 and 255 becomes 128 * 512 = 65536.
  if (choice < 128) return choice;
  return size_t{choice - 127u} * 512;
}

// Returns normally when the condition holds or when the installed handler returns, so it is a
// report and not a guard.
void Expect(bool condition, const char* target, const char* what) {
  if (!condition) g_failureHandler.load()(target, what);
}

// ---- header reader ----

bool IsEmpty(const ArchiveDatabase& db) {
  // Used after a failed read, which must not leave a half-filled database for a caller to mistake
  // for a real one.
  return db.Items.empty() && db.Folders.empty() && db.PackSizes.empty() &&
         db.FolderItemCount.empty() && db.FolderFirstPackStream.empty() &&
         db.PackStreamStart.empty() && db.FolderFirstItem.empty() && db.ItemFolder.empty();
}

// What the extraction driver relies on after DeriveLookupArrays.
void CheckLookups(const ArchiveDatabase& db) {
  // Sizes are checked first because the later loops index one array by the position in another.
  // Those loops still carry their own bounds where an earlier check might have failed under a
  // handler that returns.
  constexpr const char* kName = "header_reader";
  const size_t numFolders = db.Folders.size();
  Expect(db.ItemFolder.size() == db.Items.size(), kName, "ItemFolder size");
  Expect(db.FolderFirstPackStream.size() == numFolders, kName, "FolderFirstPackStream size");
  Expect(db.PackStreamStart.size() == db.PackSizes.size(), kName, "PackStreamStart size");
  Expect(db.FolderFirstItem.size() <= numFolders, kName, "FolderFirstItem size");
  Expect(db.FolderItemCount.size() == numFolders, kName, "FolderItemCount size");
  // The sum is made in 64 bits, so a huge first index cannot wrap round and look as if it lay
  // inside the list.
  for (size_t f = 0; f < db.FolderFirstPackStream.size(); ++f)
    Expect(uint64_t{db.FolderFirstPackStream[f]} + db.Folders[f].NumPackStreams() <=
               db.PackSizes.size(),
           kName, "a folder's packed streams pass the list");
  for (size_t p = 0; p < db.PackSizes.size(); ++p) {
    // Unsigned addition that wraps gives a sum smaller than either operand, which is what the next
    // check looks for, first in the start of the stream and then in its end.
    const uint64_t start = db.DataStartPosition + db.PackStreamStart[p];
    Expect(start >= db.DataStartPosition && start + db.PackSizes[p] >= start, kName,
           "packed stream position wraps");
  }
  for (uint32_t first : db.FolderFirstItem)
    Expect(first < db.Items.size(), kName, "FolderFirstItem out of range");
  // Gathers the sizes of the data items by folder, to be held against each folder's unpack size at
  // the end. Two items of 100 and 101 bytes in folder 0 need a folder that unpacks to 201.
  std::vector<uint64_t> dataPerFolder(numFolders, 0);
  for (size_t i = 0; i < db.Items.size() && i < db.ItemFolder.size(); ++i) {
    const int32_t f = db.ItemFolder[i];
    // -1 stands for an item in no folder, which only an item without a stream may have. The folder
    // count is made signed for the comparison, since an unsigned one would turn -1 into a huge
    // number.
    Expect(f >= -1 && f < static_cast<int64_t>(numFolders), kName, "ItemFolder out of range");
    if (db.Items[i].HasStream) {
      Expect(f >= 0, kName, "a data item outside every folder");
      if (f >= 0 && static_cast<size_t>(f) < numFolders) dataPerFolder[f] += db.Items[i].Size;
    }
    Expect(!(db.Items[i].IsDirectory && db.Items[i].HasStream), kName, "a directory with data");
  }
  // Items share out their folder's bytes exactly.
  for (size_t f = 0; f < numFolders; ++f)
    if (db.FolderItemCount[f] != 0)
      Expect(dataPerFolder[f] == db.Folders[f].UnpackSize(), kName,
             "items do not add up to their folder");
}

// ---- LZMA ----

struct DecodeResult {
  // Kept as a plain int, cast from Status, so results can be compared whichever decoder made them.
  int Status = 0;
  std::vector<uint8_t> Bytes;
  bool Capped = false;  // stopped at kOutputCap, not at the end
};

// Runs a window decoder (LZMA, LZMA2) that `init` has prepared.
template <typename Decoder, typename Init>
DecodeResult RunWindowDecoder(Decoder& decoder, Init init, uint64_t unpackSize,
                              const std::vector<uint8_t>& input, size_t chunk, size_t maxOut,
                              size_t outputCap, const char* kName) {
  // Calls `init` afresh on each run, so one decoder object can serve several runs in a row. A
  // refusal by `init` skips the loop and comes back as the status with no bytes.
  DecodeResult result;
  MemoryByteSource source(input.data(), input.size(), chunk);
  Status status = init();
  while (status == Status::Ok && !decoder.Finished()) {
    // Tested before a call and not after it, so the result can pass the cap by up to maxOut - 1
    // bytes. Reaching the cap counts as neither success nor failure, and CompareRuns must know of
    // it.
    if (result.Bytes.size() >= outputCap) {
      result.Capped = true;
      break;
    }
    const uint8_t* out = nullptr;
    size_t produced = 0;
    status = decoder.Decode(source, maxOut, &out, &produced);
    // Leaves before the append below, so anything the failing call produced is dropped. How many
    // bytes precede an error therefore depends on maxOut, which is why CompareRuns compares
    // lengths only for successful runs.
    if (status != Status::Ok) break;
    Expect(produced <= maxOut, kName, "more output than asked for");
    Expect(produced != 0 || decoder.Finished(), kName, "no output and not finished");
    // A decoder that makes no progress would keep this loop going for ever if the failure handler
    // returned.
    if (produced == 0) break;
    result.Bytes.insert(result.Bytes.end(), out, out + produced);
    Expect(result.Bytes.size() <= unpackSize, kName, "output past the unpack size");
  }
  // The source reads from memory and has no read that can fail, so this status could only come
  // from a decoder that mislabels bad data.
  Expect(status != Status::InputFailed, kName, "InputFailed from a memory source");
  result.Status = static_cast<int>(status);
  return result;
}

// Puts Init inside a lambda so that RunWindowDecoder, shared with decoders whose Init takes other
// arguments, can restart the decoder itself.
DecodeResult RunLzma(LzmaDecoder& decoder, const LzmaProperties& properties, uint64_t unpackSize,
                     const std::vector<uint8_t>& input, size_t chunk, size_t maxOut,
                     size_t outputCap) {
  return RunWindowDecoder(
      decoder, [&] { return decoder.Init(properties, unpackSize); }, unpackSize, input, chunk,
      maxOut, outputCap, "lzma_decoder");
}

// Compares the common prefix in every case, since bytes already handed out must agree whatever
// came later. The shorter length bounds the comparison: runs of 300 and 200 bytes are compared
// over 200.
void CompareRuns(const DecodeResult& a, const DecodeResult& b, const char* name) {
  const size_t common = std::min(a.Bytes.size(), b.Bytes.size());
  Expect(std::equal(a.Bytes.begin(), a.Bytes.begin() + common, b.Bytes.begin()), name,
         "output depends on how input and output are divided");
  // A capped run stopped before its natural end, so its status and length say nothing about the
  // stream.
  if (a.Capped || b.Capped) return;
  Expect(a.Status == b.Status, name, "status depends on how input and output are divided");
  if (a.Status == static_cast<int>(Status::Ok))
    Expect(a.Bytes.size() == b.Bytes.size(), name, "length depends on the division");
}

// ---- BCJ2 ----

DecodeResult RunBcj2(Bcj2Decoder& decoder, const std::vector<uint8_t> (&streams)[4],
                     const size_t (&chunks)[4], size_t capacity, uint64_t want) {
  // The four streams are, in order, main, call, jump and range coder, each with a piece size of
  // its own, so that one can run dry while the others still hold data.
  constexpr const char* kName = "bcj2_decoder";
  DecodeResult result;
  MemoryByteSource main(streams[0].data(), streams[0].size(), chunks[0]);
  MemoryByteSource call(streams[1].data(), streams[1].size(), chunks[1]);
  MemoryByteSource jump(streams[2].data(), streams[2].size(), chunks[2]);
  MemoryByteSource rc(streams[3].data(), streams[3].size(), chunks[3]);
  std::vector<uint8_t> buffer(capacity);
  Status status = decoder.Init();
  // Set by the first successful call that fills less than it was asked for. One more call is then
  // made on purpose: it must give nothing, which shows that the end stays the end.
  bool mainEnded = false;
  while (status == Status::Ok && result.Bytes.size() < want) {
    if (result.Bytes.size() >= kOutputCap) {
      result.Capped = true;
      break;
    }
    // With a capacity of 65536 and 100000 bytes wanted, the first call asks for 65536 and the
    // second for 34464, the latter into a vector of exactly that size.
    const size_t ask =
        static_cast<size_t>(std::min<uint64_t>(capacity, want - result.Bytes.size()));
    // A buffer of exactly the asked size, so a write past it is caught.
    std::vector<uint8_t> last;
    if (ask < capacity) last.resize(ask);
    uint8_t* out = ask < capacity ? last.data() : buffer.data();
    size_t produced = 0;
    status = decoder.Decode(main, call, jump, rc, out, ask, &produced);
    Expect(produced <= ask, kName, "more output than asked for");
    Expect(!(mainEnded && produced != 0), kName, "output after the end");
    // The minimum keeps the copy inside the buffer even when the check on `produced` has failed
    // and its handler returned. Unlike RunWindowDecoder, this also keeps the bytes of a call that
    // ends in an error.
    result.Bytes.insert(result.Bytes.end(), out, out + std::min(produced, ask));
    if (status == Status::Ok && produced < ask) {
      if (mainEnded) break;
      mainEnded = true;
    }
  }
  Expect(status != Status::InputFailed, kName, "InputFailed from a memory source");
  result.Status = static_cast<int>(status);
  return result;
}

// ---- folder ----

class CountingOutput final : public ISequentialOutStream {
 public:
  // Zero switches either parameter off: no limit on a single write, no abort. Otherwise
  // abortAtWrite counts from 1, so 1 refuses the very first write.
  CountingOutput(uint32_t writeCap, uint32_t abortAtWrite)
      : writeCap_(writeCap), abortAtWrite_(abortAtWrite) {}

  HRESULT QueryInterface(const GUID&, void**) override { return E_NOINTERFACE; }
  // The object lives on its target's stack, so references are not counted and Release never
  // destroys it.
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT Write(const void*, uint32_t size, uint32_t* processed) override {
    // Cleared first, so the failure returns below report that nothing was taken.
    if (processed) *processed = 0;
    if (Closed.load()) TouchedAfterReturn = true;
    ++writes_;
    if (abortAtWrite_ != 0 && writes_ == abortAtWrite_) {
      AnsweredAbort = true;
      return E_ABORT;
    }
    // Ends folders that describe far more output than is useful here. The folder then fails as it
    // would on a full disk, which the target accepts.
    if (Total >= kOutputCap) return E_FAIL;
    // Short writes are legal, and the caller has to offer the rest again: with a writeCap of 3, a
    // write of 10 bytes takes 3 and reports 3. Total counts only what was taken.
    const uint32_t taken = writeCap_ == 0 ? size : std::min(size, writeCap_);
    Total += taken;
    if (processed) *processed = taken;
    return S_OK;
  }

  // Set by the target once DecodeFolder has returned; a Write that comes later marks
  // TouchedAfterReturn. Atomic, because such a late call would come from another thread.
  std::atomic<bool> Closed{false};
  bool TouchedAfterReturn = false;
  bool AnsweredAbort = false;
  uint64_t Total = 0;

 private:
  uint32_t writeCap_;
  uint32_t abortAtWrite_;
  uint32_t writes_ = 0;
};

// The progress side of the same watch: it can answer E_ABORT at one chosen report, and it notices
// calls made after the folder has returned. Like CountingOutput it sits on the stack and ignores
// reference counts.
class CountingProgress final : public IProgressSink {
 public:
  explicit CountingProgress(uint32_t abortAtReport) : abortAtReport_(abortAtReport) {}
  HRESULT QueryInterface(const GUID&, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT ReportProgress(const uint64_t*, const uint64_t*) override {
    if (Closed.load()) TouchedAfterReturn = true;
    // The counter moves only when an abort was asked for. It matches one report exactly, so a
    // later report would get S_OK again; the folder has to remember the stop by itself.
    if (abortAtReport_ != 0 && ++reports_ == abortAtReport_) {
      AnsweredAbort = true;
      return E_ABORT;
    }
    return S_OK;
  }

  std::atomic<bool> Closed{false};
  bool TouchedAfterReturn = false;
  bool AnsweredAbort = false;

 private:
  uint32_t abortAtReport_;
  uint32_t reports_ = 0;
};

// FuzzFolder picks from this table with the low four bits of a selector, modulo its six entries.
// The first four methods thus come up for three of the sixteen values each, the last two for two
// each.
constexpr MethodId kFuzzMethods[] = {kMethodCopy, kMethodLzma, kMethodBcjX86,
                                     kMethodBcj2, 0x040108,    kMethodAes};

// 24 bits, or with the top bit set 23 bits shifted up by 20: sizes of a few
// bytes to claims of terabytes.
uint64_t FrontSize(FuzzInput& input) {
  // 0x000010 gives 16, while 0x800001 gives 1 << 20, or 1048576. The largest result needs 43 bits,
  // so the shift happens in a 64-bit value.
  const uint64_t raw = input.FrontLittleEndian(3);
  return (raw & 0x800000) ? (raw & 0x7FFFFF) << 20 : raw;
}

// ---- extraction ----

class FuzzHost final : public IExtractionCallback, public IDiskSpaceHandler {
 public:
  // Both stop points count from 1, and zero means never to stop.
  FuzzHost(uint32_t stopAtPoll, uint32_t stopAtProgress)
      : stopAtPoll_(stopAtPoll), stopAtProgress_(stopAtProgress) {}

  // These slots are part of the callback interface but must not be called by the library; a call
  // ends the process at once.
  void UNPACK7Z_THISCALL Unused0() override { std::abort(); }
  void UNPACK7Z_THISCALL Unused1() override { std::abort(); }
  void UNPACK7Z_THISCALL Unused2() override { std::abort(); }
  void UNPACK7Z_THISCALL Unused3() override { std::abort(); }
  void UNPACK7Z_THISCALL SetTotalSize(uint64_t) override {}
  bool UNPACK7Z_THISCALL SetCompletedSize(uint64_t) override {
    // The comparison is >=, so once the host has asked to stop it gives the same answer to each
    // later call, as a user who pressed Cancel would.
    const bool stop = stopAtProgress_ != 0 && ++progress_ >= stopAtProgress_;
    AskedToStop = AskedToStop || stop;
    return stop;
  }
  bool UNPACK7Z_THISCALL IsCancelRequested() override {
    const bool stop = stopAtPoll_ != 0 && ++polls_ >= stopAtPoll_;
    AskedToStop = AskedToStop || stop;
    return stop;
  }
  // 1 lets the extraction go on, so low disk space never becomes a reason to stop that
  // FuzzExtraction would have to account for.
  int32_t UNPACK7Z_THISCALL ConfirmLowDiskSpace(const char*, uint64_t) override { return 1; }

  // Atomic because progress calls arrive on the thread that called ExtractAllFiles and polls on a
  // decoding thread.
  std::atomic<bool> AskedToStop{false};

 private:
  uint32_t stopAtPoll_;
  uint32_t stopAtProgress_;
  uint32_t polls_ = 0;
  uint32_t progress_ = 0;
};

// The scratch area of this process: `box` holds the destination and a
// sentinel directory beside it, and nothing else may ever appear there.
struct Scratch {
  std::filesystem::path Root;
  std::filesystem::path Archive;
  std::filesystem::path Box;
  std::filesystem::path Destination;
  std::filesystem::path Sentinel;
};

// Built on the first call and shared by later ones. The process id in the root's name keeps
// fuzzers running side by side out of each other's files.
const Scratch& GetScratch() {
  static const Scratch scratch = [] {
    Scratch s;
    std::error_code error;
    s.Root = std::filesystem::temp_directory_path(error) /
             ("unpack7z-fuzz-" + std::to_string(CurrentProcessId()));
    s.Archive = s.Root / "archive.7z";
    s.Box = s.Root / "box";
    s.Destination = s.Box / "dest";
    s.Sentinel = s.Box / "sentinel";
    // Process ids are reused, so a root of the same name may remain from an earlier process. It
    // has to go before the new directories are made.
    RemoveTree(s.Root);
    // Creates Root and Box on the way. Destination is deliberately not created, so the extraction
    // has to make it.
    std::filesystem::create_directories(s.Sentinel, error);
    // Whatever the run leaves, the next process finds its own fresh root.
    std::atexit([] { RemoveTree(GetScratch().Root); });
    return s;
  }();
  return scratch;
}

bool OnlyDestinationAndSentinel(const Scratch& scratch) {
  // An entry may be the destination, something below it, or the sentinel itself. A file inside the
  // sentinel is none of these and fails the check, so writing into a neighbouring directory is
  // noticed as well.
  for (const TreeEntry& entry : ListTree(scratch.Box)) {
    const auto& path = entry.Path.native();
    if (path != scratch.Destination.native() && path != scratch.Sentinel.native() &&
        !IsBelow(entry.Path, scratch.Destination))
      return false;
  }
  // The listing alone would not show a sentinel that was deleted or replaced by a file.
  std::error_code error;
  return std::filesystem::is_directory(scratch.Sentinel, error);
}

// ---- executable image ----

// The input as a file, which checks that every read asked of it lies inside
// it (the reader must check a size before reading, not leave it to the
// file) and counts the bytes read.
class ImageFile final : public unpack7z_setup::FileReader {
 public:
  ImageFile(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint64_t Size() const override { return size_; }
  bool ReadAt(uint64_t position, void* buffer, size_t size) override {
    // Compares by subtraction because position + size could wrap. In a file of 100 bytes, a read
    // of 20 at 90 fails since 20 > 10; an empty read at 100 is still inside.
    const bool inside = position <= size_ && size <= size_ - position;
    Expect(inside, "executable_image", "a read past the end of the file");
    if (!inside) return false;
    // An empty read may come with null pointers, which memcpy does not allow even for zero bytes.
    if (size != 0) std::memcpy(buffer, data_ + position, size);
    bytesRead_ += size;
    return true;
  }
  uint64_t BytesRead() const { return bytesRead_; }

 private:
  const uint8_t* data_;
  size_t size_;
  uint64_t bytesRead_ = 0;
};

}  // namespace

// Null puts the aborting default back, so Expect always has a handler to call.
void SetPropertyFailureHandler(PropertyFailureHandler handler) {
  g_failureHandler.store(handler ? handler : DefaultFailure);
}

void FuzzHeaderReader(const uint8_t* data, size_t size) {
  constexpr const char* kName = "header_reader";
  FuzzInput input(data, size);
  const uint8_t readCap = input.TailByte();
  const uint8_t limitChoice = input.TailByte();
  RefPtr<test::MemoryInStream> stream = test::MemoryInStream::Create(input.Rest());
  if (readCap != 0) stream->MaxReadSize = static_cast<uint32_t>(PieceSize(readCap));
  // Ranges from 0 to 255 * 64 = 16320, but is passed on only when the choice is odd: 3 gives a
  // limit of 192, 2 gives no limit at all.
  const uint64_t searchLimit = uint64_t{limitChoice} * 64;

  SevenZipReader reader;
  if (!reader.Open(stream.get(), (limitChoice & 1) ? &searchLimit : nullptr).Ok()) return;
  ArchiveDatabase db;
  if (!reader.ReadDatabase(&db, nullptr).Ok()) {
    // Failing is fine for arbitrary bytes; what matters is that the failure leaves the database as
    // empty as it was before.
    Expect(IsEmpty(db), kName, "a failed read left a database");
    return;
  }
  // An error here is an accepted answer too, and the arrays may then be incomplete, so
  // CheckLookups runs only after Ok.
  if (DeriveLookupArrays(db) != Status::Ok) return;
  CheckLookups(db);
}

void FuzzLzmaDecoder(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  const size_t chunk = PieceSize(input.TailByte());
  // At least 1, because a request for no output would trip the check that an unfinished decoder
  // makes progress.
  const size_t maxOut = std::max<size_t>(1, PieceSize(input.TailByte()));
  // Five property bytes and then an eight-byte size is the layout of a .lzma file's header, so
  // such files serve directly as seeds, apart from the two tuning bytes at the end. A shorter
  // input gives fewer than five bytes, and the parser is told the real count.
  const std::vector<uint8_t> header = input.Front(5);
  const uint64_t unpackSize = input.FrontLittleEndian(8);
  const std::vector<uint8_t> body = input.Rest();
  LzmaProperties properties;
  if (ParseLzmaProperties(header.data(), header.size(), &properties) != Status::Ok) return;

  // One decoder for both runs, so the second also covers buffer reuse.
  LzmaDecoder decoder;
  // Input in one piece and output in requests of up to 1 MiB: this is the run the piecewise one is
  // measured against.
  const DecodeResult whole =
      RunLzma(decoder, properties, unpackSize, body, 0, size_t{1} << 20, kOutputCap);
  // A few bytes of LZMA can ask for megabytes of output; in pieces of a byte
  // or two that took most of the fuzzer's time, so the piecewise run stops
  // sooner and the two are compared over what both produced. The whole run
  // still goes past the first window size.
  constexpr size_t kPiecewiseOutputCap = size_t{256} << 10;
  const DecodeResult pieces =
      RunLzma(decoder, properties, unpackSize, body, chunk, maxOut, kPiecewiseOutputCap);
  CompareRuns(whole, pieces, "lzma_decoder");
}

// The method table's stage for a converter, fed `bytes` in pieces of
// `chunk`, must give what one call over the whole stream gave.
void CompareWithStage(MethodId method, const std::vector<uint8_t>& properties,
                      const std::vector<uint8_t>& bytes, size_t chunk,
                      const std::vector<uint8_t>& whole, const char* name) {
  // The expected output size is the input size, since these converters change bytes in place and
  // never add or remove any.
  const test::StageRun run = test::RunCoderStage(method, properties, bytes, chunk, bytes.size());
  Expect(run.Outcome == Status::Ok, name, "the stage failed");
  Expect(run.Output == whole, name, "chunked and whole differ");
}

// The start offset in the little-endian form the method's properties use: 0x00401000 becomes 00 10
// 40 00.
std::vector<uint8_t> StartProperty(uint32_t start) {
  return {static_cast<uint8_t>(start), static_cast<uint8_t>(start >> 8),
          static_cast<uint8_t>(start >> 16), static_cast<uint8_t>(start >> 24)};
}

void FuzzBcjX86(const uint8_t* data, size_t size) {
  constexpr const char* kName = "bcj_x86";
  FuzzInput input(data, size);
  const size_t chunk = std::max<size_t>(1, PieceSize(input.TailByte()));
  const uint32_t start = input.TailUInt32();
  const std::vector<uint8_t> bytes = input.Rest();

  std::vector<uint8_t> whole(bytes);  // exactly sized: ASan sees any stray access
  BcjX86State wholeState;
  const size_t final = BcjX86Decode(wholeState, start, whole.data(), whole.size());
  // Up to four bytes may stay unconverted at the end, one less than an x86 call or jump with its
  // four-byte operand. They remain in `whole` as they were, so the stage has to pass its own
  // held-back tail through unchanged to match.
  Expect(final <= whole.size() && whole.size() - final < 5, kName, "whole: wrong count");
  CompareWithStage(kMethodBcjX86, StartProperty(start), bytes, chunk, whole, kName);
}

void FuzzLzma2Decoder(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  const size_t chunk = PieceSize(input.TailByte());
  const size_t maxOut = std::max<size_t>(1, PieceSize(input.TailByte()));
  const uint8_t property = input.FrontByte();
  const uint64_t unpackSize = input.FrontLittleEndian(8);
  const std::vector<uint8_t> body = input.Rest();
  uint32_t dictionarySize;
  // The one property byte encodes the dictionary size; a value the parser rejects leaves nothing
  // to run.
  if (ParseLzma2Properties(&property, 1, &dictionarySize) != Status::Ok) return;

  Lzma2Decoder decoder;
  // Called once by each run, so the second run starts on a decoder that has already been used, and
  // state left from the first would show up as a difference.
  auto init = [&] { return decoder.Init(dictionarySize, unpackSize); };
  const DecodeResult whole = RunWindowDecoder(decoder, init, unpackSize, body, 0,
                                              size_t{1} << 20, kOutputCap, "lzma2_decoder");
  constexpr size_t kPiecewiseOutputCap = size_t{256} << 10;
  const DecodeResult pieces = RunWindowDecoder(decoder, init, unpackSize, body, chunk, maxOut,
                                               kPiecewiseOutputCap, "lzma2_decoder");
  CompareRuns(whole, pieces, "lzma2_decoder");
}

void FuzzPpmdDecoder(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  const size_t chunk = PieceSize(input.TailByte());
  const size_t maxOut = std::max<size_t>(1, PieceSize(input.TailByte()));
  uint8_t properties[5];
  // Filled byte by byte so that the array has its full five bytes even when the input is shorter,
  // the rest being zeros.
  for (uint8_t& byte : properties) byte = input.FrontByte();
  const uint64_t unpackSize = input.FrontLittleEndian(8);
  const std::vector<uint8_t> body = input.Rest();
  PpmdProperties props;
  if (ParsePpmdProperties(properties, sizeof properties, &props) != Status::Ok) return;
  // More model memory only slows the runs down: the model behaves the same
  // until its memory runs out, and small sizes make it run out often.
  constexpr uint32_t kMemoryCap = uint32_t{4} << 20;
  // Folds large sizes into a range instead of clamping them to one value, so different inputs
  // still try different sizes. With the cap at 4 MiB, a size of 16 MiB + 5 becomes the minimum
  // plus 5.
  if (props.MemorySize > kMemoryCap)
    props.MemorySize = kPpmdMinMemorySize + props.MemorySize % kMemoryCap;

  // A well-fed model decodes many bytes per input byte: smaller caps than
  // the LZMA targets' keep the runs fast.
  PpmdDecoder decoder;
  auto init = [&] { return decoder.Init(props, unpackSize); };
  const DecodeResult whole = RunWindowDecoder(decoder, init, unpackSize, body, 0,
                                              size_t{1} << 20, size_t{256} << 10, "ppmd_decoder");
  const DecodeResult pieces = RunWindowDecoder(decoder, init, unpackSize, body, chunk, maxOut,
                                               size_t{64} << 10, "ppmd_decoder");
  CompareRuns(whole, pieces, "ppmd_decoder");
}

void FuzzDeflateDecoder(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  const size_t chunk = PieceSize(input.TailByte());
  const size_t maxOut = std::max<size_t>(1, PieceSize(input.TailByte()));
  // One bit of the first byte chooses the variant, so both share this target and its corpus.
  const DeflateMode mode = (input.FrontByte() & 1) ? DeflateMode::Deflate64 : DeflateMode::Deflate;
  const uint64_t unpackSize = input.FrontLittleEndian(8);
  const std::vector<uint8_t> body = input.Rest();

  DeflateDecoder decoder;
  auto init = [&] { return decoder.Init(mode, unpackSize); };
  const DecodeResult whole = RunWindowDecoder(decoder, init, unpackSize, body, 0,
                                              size_t{1} << 20, kOutputCap, "deflate_decoder");
  constexpr size_t kPiecewiseOutputCap = size_t{256} << 10;
  const DecodeResult pieces = RunWindowDecoder(decoder, init, unpackSize, body, chunk, maxOut,
                                               kPiecewiseOutputCap, "deflate_decoder");
  CompareRuns(whole, pieces, "deflate_decoder");
}

void FuzzBzip2Decoder(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  const size_t chunk = PieceSize(input.TailByte());
  const size_t maxOut = std::max<size_t>(1, PieceSize(input.TailByte()));
  const std::vector<uint8_t> body = input.Rest();
  // This decoder's Init takes no unpack size, so the shared check for output past the size is
  // given a limit it cannot exceed.
  constexpr uint64_t kNoLimit = ~uint64_t{0};
  Bzip2Decoder decoder;
  auto init = [&] { return decoder.Init(); };
  const DecodeResult whole = RunWindowDecoder(decoder, init, kNoLimit, body, 0, size_t{1} << 20,
                                              kOutputCap, "bzip2_decoder");
  constexpr size_t kPiecewiseOutputCap = size_t{256} << 10;
  const DecodeResult pieces = RunWindowDecoder(decoder, init, kNoLimit, body, chunk, maxOut,
                                               kPiecewiseOutputCap, "bzip2_decoder");
  CompareRuns(whole, pieces, "bzip2_decoder");
  // The method table's stage, which undoes blocks on helper threads, must
  // give what the decoder gave for a stream it took whole.
  if (whole.Capped || whole.Status != static_cast<int>(Status::Ok)) return;
  // The stage needs the output size in advance, and only a run that ended with Ok and uncapped has
  // supplied it.
  const test::StageRun run = test::RunCoderStage(kMethodBzip2, {}, body, chunk, whole.Bytes.size());
  Expect(run.Outcome == Status::Ok, "bzip2_decoder", "the stage failed");
  Expect(run.Output == whole.Bytes, "bzip2_decoder", "the stage and the decoder differ");
}

void FuzzFilters(const uint8_t* data, size_t size) {
  constexpr const char* kName = "filters";
  using Branch = size_t (*)(uint32_t, uint8_t*, size_t);
  struct BranchMethod {
    MethodId Method;
    Branch Convert;
  };
  // The branch converters share one signature (start offset, buffer, size), so a table can pair
  // each method with its function. An added entry changes what the selector byte below means in
  // saved inputs.
  static constexpr BranchMethod kBranches[] = {
      {kMethodArm, ArmDecode},     {kMethodArmThumb, ArmThumbDecode}, {kMethodArm64, Arm64Decode},
      {kMethodPowerPc, PowerPcDecode}, {kMethodSparc, SparcDecode},   {kMethodIa64, Ia64Decode},
      {kMethodRiscV, RiscVDecode}};
  constexpr size_t kNumBranches = sizeof(kBranches) / sizeof(kBranches[0]);
  FuzzInput input(data, size);
  const size_t chunk = std::max<size_t>(1, PieceSize(input.TailByte()));
  const uint32_t start = input.TailUInt32();
  // One value more than the table has entries: with seven converters the byte is taken modulo 8,
  // and 7 selects Delta.
  const unsigned selector = input.FrontByte() % (kNumBranches + 1);
  // Gives 1 to 256, and Delta's property byte holds the distance less one: byte 0 means distance
  // 1, byte 255 means 256. It is read for the branch converters too, which keeps the payload at
  // the same place for each selector.
  const unsigned distance = unsigned{input.FrontByte()} + 1;
  const std::vector<uint8_t> bytes = input.Rest();

  if (selector == kNumBranches) {
    // Delta keeps its history across calls: any division gives the same bytes.
    std::vector<uint8_t> whole(bytes);
    DeltaState wholeState;
    DeltaDecode(wholeState, distance, whole.data(), whole.size());
    CompareWithStage(kMethodDelta, {static_cast<uint8_t>(distance - 1)}, bytes, chunk, whole,
                     kName);
    return;
  }

  // A branch converter holds back fewer bytes than its longest pattern (16:
  // an IA-64 bundle) and gives the same bytes however the stream is divided.
  const BranchMethod& branch = kBranches[selector];
  std::vector<uint8_t> whole(bytes);  // exactly sized: ASan sees any stray access
  // Returns how many bytes were converted; the unconverted rest stays in the buffer and takes part
  // in the comparison.
  const size_t final = branch.Convert(start, whole.data(), whole.size());
  Expect(final <= whole.size() && whole.size() - final < 16, kName, "whole: wrong count");
  CompareWithStage(branch.Method, StartProperty(start), bytes, chunk, whole, kName);
}

void FuzzBcj2Decoder(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  size_t chunks[4];
  for (size_t& chunk : chunks) chunk = PieceSize(input.TailByte());
  const size_t capacity = std::max<size_t>(1, PieceSize(input.TailByte()));
  uint64_t want = input.TailByte();
  // The byte nearest the end is the high one, so this asks for at most 65535 bytes unless both are
  // zero.
  want = want << 8 | input.TailByte();
  if (want == 0) want = UINT64_MAX;  // until the main stream ends

  std::vector<uint8_t> streams[4];
  // Each of the first three streams is preceded by its own two-byte length, and a length beyond
  // the data is cut to what remains. The range coder stream gets the rest, so on short inputs it
  // is the one left empty.
  for (int s = 0; s < 3; ++s) streams[s] = input.Front(input.FrontLittleEndian(2));
  streams[3] = input.Rest();

  Bcj2Decoder decoder;
  const size_t whole[4] = {0, 0, 0, 0};
  const DecodeResult a = RunBcj2(decoder, streams, whole, size_t{1} << 16, want);
  // Runs the same four streams through the same decoder again, now with separate piece sizes and a
  // small output buffer, to exercise stopping and resuming in the middle of an instruction.
  const DecodeResult b = RunBcj2(decoder, streams, chunks, capacity, want);
  CompareRuns(a, b, "bcj2_decoder");
}

void FuzzFolder(const uint8_t* data, size_t size) {
  constexpr const char* kName = "folder";
  FuzzInput input(data, size);
  const uint8_t readCap = input.TailByte();
  const uint32_t writeCap = static_cast<uint32_t>(PieceSize(input.TailByte()));
  const uint32_t abortAtWrite = input.TailByte();
  const uint32_t abortAtReport = input.TailByte();
  const uint8_t flags = input.TailByte();

  // The graph: coders (method selector, properties), bind pairs, packed
  // stream indices, unpack sizes, packed sizes; then the packed bytes.
  Folder folder;
  // One to four coders, so numOut ends up at least 1 and numOut - 1 below cannot wrap.
  folder.Coders.resize(1 + input.FrontByte() % 4);
  uint32_t numIn = 0;
  uint32_t numOut = 0;
  for (CoderInfo& coder : folder.Coders) {
    // The low four bits pick the method, 0x10 gives a coder other than LZMA one property byte,
    // 0x40 gives two outputs, and 0x80 replaces the input count with one made from bits 4 to 6.
    // These bits overlap: 0xC3 means BCJ2 with 5 inputs, 2 outputs and no properties.
    const uint8_t selector = input.FrontByte();
    coder.Method = kFuzzMethods[(selector & 0x0F) % std::size(kFuzzMethods)];
    coder.NumInStreams = coder.Method == kMethodBcj2 ? 4 : 1;
    if (selector & 0x80) coder.NumInStreams = 1 + ((selector >> 4) & 7);  // a wrong count
    coder.NumOutStreams = (selector & 0x40) ? 2 : 1;
    if (coder.Method == kMethodLzma) {
      coder.Properties = input.Front(5);
    } else if (selector & 0x10) {
      coder.Properties = input.Front(1);
    }
    numIn += coder.NumInStreams;
    numOut += coder.NumOutStreams;
  }
  folder.BindPairs.resize(numOut - 1);
  for (BindPair& pair : folder.BindPairs) {
    // The modulus is one more than the count, so an index just past the end turns up regularly and
    // the folder's own validation gets tested.
    pair.InIndex = input.FrontByte() % (numIn + 1);
    pair.OutIndex = input.FrontByte() % (numOut + 1);
  }
  // Inputs not fed by a bind pair must come from packed streams. BCJ2 over three LZMA coders has 7
  // inputs and 4 outputs, hence 3 bind pairs and 4 packed streams. The condition avoids an
  // unsigned wrap when there are fewer inputs than pairs.
  folder.PackedStreams.resize(numIn > numOut - 1 ? numIn - (numOut - 1) : 0);
  for (uint32_t& packed : folder.PackedStreams) packed = input.FrontByte() % (numIn + 1);
  folder.UnpackSizes.resize(numOut);
  for (uint64_t& unpackSize : folder.UnpackSizes) unpackSize = FrontSize(input);
  std::vector<uint64_t> packSizes(folder.PackedStreams.size());
  // Claimed sizes, unrelated to how many bytes the archive really holds, so streams that end early
  // are covered.
  for (uint64_t& packSize : packSizes) packSize = FrontSize(input);
  RefPtr<test::MemoryInStream> archive = test::MemoryInStream::Create(input.Rest());
  if (readCap != 0) archive->MaxReadSize = static_cast<uint32_t>(PieceSize(readCap));

  CountingOutput output(writeCap, abortAtWrite);
  CountingProgress progress(abortAtReport);
  Result result;
  {
    // The inner scope destroys the decoder after both sinks are marked closed, so a call made from
    // its destructor, or by a thread it still has to join, is caught as well.
    CFolderDecoder decoder((flags & 1) == 0);
    result = decoder.DecodeFolder(archive.get(), 0, packSizes.data(), folder, &output,
                                  (flags & 2) ? nullptr : &progress, nullptr);
    output.Closed = true;
    progress.Closed = true;
  }
  Expect(!output.TouchedAfterReturn && !progress.TouchedAfterReturn, kName,
         "output or progress used after DecodeFolder returned");
  // Holds for failed runs too: bad data may end the output early but may never carry it past the
  // declared size.
  Expect(output.Total <= folder.UnpackSize(), kName, "output past the folder's unpack size");
  if (result.Ok())
    Expect(output.Total == folder.UnpackSize(), kName, "success with output missing");
  // Cancelled is justified only if one of the two sinks really answered E_ABORT. The reverse is
  // not required, since another error may be the one reported.
  if (result == Status::Cancelled)
    Expect(output.AnsweredAbort || progress.AnsweredAbort, kName, "a stop nobody asked for");
  // These statuses describe one stage seeing its neighbour fail. The folder has to report the
  // cause behind them, not the echo.
  Expect(result != Status::InputFailed && result != Status::OutputFailed &&
             result != Status::OutputClosed,
         kName, "a follower's status left the folder");
}

void FuzzExtraction(const uint8_t* data, size_t size) {
  constexpr const char* kName = "extraction";
  FuzzInput input(data, size);
  const uint32_t stopAtPoll = input.TailByte();
  const uint32_t stopAtProgress = input.TailByte();
  const std::vector<uint8_t> bytes = input.Rest();

  const Scratch& scratch = GetScratch();
  {
    // The scope closes the stream, so the bytes have been written out before the file is opened
    // again for reading.
    std::ofstream file(scratch.Archive, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  // Counted before the archive is opened and again after it is closed, so the target's own handle
  // does not show up as a leak.
  const ProcessResources before = CurrentProcessResources();

  const HANDLE handle = CreateFileA(scratch.Archive.string().c_str(), GENERIC_READ, FILE_SHARE_READ,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  Expect(handle != INVALID_HANDLE_VALUE, kName, "scratch archive not opened");
  if (handle == INVALID_HANDLE_VALUE) return;
  ExtractionRequest request{};
#ifdef _WIN32
  request.FileHandle = handle;
#else
  request.FileHandle = reinterpret_cast<intptr_t>(handle);
#endif
  request.ArchiveOffset = 0;
  request.ArchiveSize = bytes.size();
  const std::string destination = scratch.Destination.string();
  // Copies the terminating zero when the path fits. If it does not, the copy stops one byte short
  // of the array, whose last byte is still zero from the request's initialisation.
  std::memcpy(request.DestinationDirectory, destination.c_str(),
              std::min(destination.size() + 1, sizeof(request.DestinationDirectory) - 1));
  FuzzHost host(stopAtPoll, stopAtProgress);
  request.Callback = &host;
  request.DiskSpaceHandler = &host;

  // The host is attached before this call and outlives EndExtraction, so the pointers in the
  // request stay valid throughout.
  const int32_t opened = InitExtraction(&request);
  Expect(opened == Success || opened == ArchiveNotOpened || opened == HeaderNotRead, kName,
         "InitExtraction status not listed");
  if (opened == Success) {
    // The total is not used; the call is there to run over whatever database the header produced.
    GetTotalFilesSize(&request);
    const int32_t extracted = ExtractAllFiles(&request);
    Expect(extracted == Success || extracted == ExtractionFailed || extracted == ExtractionAborted,
           kName, "ExtractAllFiles status not listed");
    if (extracted == ExtractionAborted)
      Expect(host.AskedToStop.load(), kName, "aborted without the host asking");
  }
  // Also called when InitExtraction failed, so the resource counts below cover the clean-up after
  // a rejected header.
  EndExtraction(&request);
  CloseHandle(handle);

  const ProcessResources after = SettledProcessResources(before);
  Expect(after.OpenDescriptors == before.OpenDescriptors, kName, "a descriptor left open");
  Expect(after.Threads == before.Threads, kName, "a thread left running");
  // Has to look before the destination is removed, and it runs for failed extractions as well,
  // since a hostile path must not escape even then.
  Expect(OnlyDestinationAndSentinel(scratch), kName, "something created outside the destination");
  // Gives the next input an absent destination again, so one input's files cannot affect the
  // result of another.
  RemoveTree(scratch.Destination);
}

void FuzzExecutableImage(const uint8_t* data, size_t size) {
  constexpr const char* kName = "executable_image";
  ImageFile file(data, size);
  // Stays 0 when no image is found, and the last check then only asks that the archive begin no
  // earlier than the fixed part of the config block.
  uint64_t end = 0;
  if (unpack7z_setup::FindImageEnd(file, &end)) {
    Expect(end >= 64 && end <= size, kName, "the image ends outside the file");
    // What the headers make the reader read is bounded by the file: each
    // table it walks lies inside it, besides a few fixed headers.
    Expect(file.BytesRead() <= 2 * uint64_t{size} + 128, kName, "reads more than the file holds");
    // The image alone: nothing past its end was looked at.
    ImageFile image(data, static_cast<size_t>(end));
    // Cutting the file at the end just found must give the same end again. A reader that peeked
    // beyond it would now trip the bounds check in ImageFile::ReadAt.
    uint64_t imageEnd = 0;
    Expect(unpack7z_setup::FindImageEnd(image, &imageEnd) && imageEnd == end, kName,
           "the image alone ends elsewhere");
  }
  // Runs whether or not an image end was found, because ReadConfig has to cope with arbitrary
  // files by itself.
  ImageFile setup(data, size);
  unpack7z_setup::SetupConfig config;
  uint64_t archive = 0;
  if (unpack7z_setup::ReadConfig(setup, &config, &archive) == unpack7z_setup::ConfigStatus::Found)
    Expect(archive >= end + unpack7z_setup::kConfigFixedSize && archive <= size, kName,
           "the archive begins outside the file, or inside the block");
}

}  // namespace unpack7z::fuzz
