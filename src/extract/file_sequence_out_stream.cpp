#include "extract/file_sequence_out_stream.h"

#include <new>

#include "common/crc32.h"
#include "extract/free_space.h"
#include "extract/host_calls.h"
#include "fs/destination_path.h"

namespace unpack7z {
namespace {

// Fuzzing builds may define UNPACK7Z_FUZZING_SKIP_CRC so that mutated data
// gets past the item checksum to the items behind it. Never set otherwise.
#ifdef UNPACK7Z_FUZZING_SKIP_CRC
constexpr bool kCheckItemCrcs = false;
#else
constexpr bool kCheckItemCrcs = true;
#endif

}  // namespace

// ---- CCrcPassThroughStream ----

HRESULT CCrcPassThroughStream::QueryInterface(const GUID&, void**) { return E_NOINTERFACE; }

ULONG CCrcPassThroughStream::AddRef() { return ++RefCount; }

ULONG CCrcPassThroughStream::Release() { return --RefCount; }

HRESULT CCrcPassThroughStream::Write(const void* data, uint32_t size, uint32_t* processed) {
  if (!Target) return E_FAIL;
  uint32_t written = 0;
  const HRESULT result = Target->Write(data, size, &written);
  // Only what reached the file counts, so the register always describes the
  // file's contents, whatever the write's result.
  CrcRegister = Crc32Update(CrcRegister, data, written);
  if (processed != nullptr) *processed = written;
  return result;
}

// ---- CFileSequenceOutStream ----

CFileSequenceOutStream::CFileSequenceOutStream(IExtractionCallback* callback,
                                               IDiskSpaceHandler* diskSpaceHandler)
    : Callback_(callback), DiskSpaceHandler_(diskSpaceHandler) {}

HRESULT CFileSequenceOutStream::QueryInterface(const GUID&, void**) { return E_NOINTERFACE; }

ULONG CFileSequenceOutStream::AddRef() { return ++RefCount_; }

ULONG CFileSequenceOutStream::Release() {
  if (--RefCount_ != 0) return RefCount_;
  delete this;
  return 0;
}

void CFileSequenceOutStream::BeginFolder(const char* destinationDirectory, int32_t firstItem,
                                         const std::vector<ArchiveItem>* items) {
  FileBytesWritten = 0;
  DestinationDirectory_ = destinationDirectory;
  CurrentItem = firstItem;
  Items_ = items;
  FileOpen = false;
  LastFailure = Status::Ok;
  CrcStream_.Target.reset();
}

HRESULT CFileSequenceOutStream::WritePart(const void* data, uint32_t size, uint32_t* processed) {
  return Write(data, size, processed);
}

HRESULT CFileSequenceOutStream::Fail(HRESULT result, Result why) {
  LastFailure = why;
  return result;
}

HRESULT CFileSequenceOutStream::Write(const void* data, uint32_t size, uint32_t* processed) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  uint32_t done = 0;
  while (done < size) {
    if (HostIsCancelRequested(Callback_)) return Fail(E_ABORT, Status::Cancelled);
    if (!FileOpen) {
      const HRESULT opened = OpenCurrentItem();
      if (opened != S_OK) return opened;
    }

    const uint64_t fileLeft = (*Items_)[CurrentItem].Size - FileBytesWritten;
    const uint32_t callLeft = size - done;
    // Either the rest of the call goes into this file, or the rest of the
    // file (which then fits in 32 bits) comes from this call.
    const bool completesFile = fileLeft <= callLeft;
    const uint32_t want = completesFile ? static_cast<uint32_t>(fileLeft) : callLeft;

    uint32_t written = 0;
    const HRESULT result = CrcStream_.Write(bytes + done, want, &written);
    FileBytesWritten += written;
    done += written;
    if (result != S_OK) return Fail(result, ResultFromHresult(result));
    // A system that keeps accepting nothing would hold this loop forever.
    if (written == 0 && want != 0) return Fail(E_FAIL, Result::System(ERROR_WRITE_FAULT));

    // A short write leaves the file open; the next pass writes the rest.
    if (completesFile && written == want) {
      const HRESULT completed = CompleteCurrentItem();
      if (completed != S_OK) return completed;
    }
  }
  if (processed != nullptr) *processed = done;
  return S_OK;
}

HRESULT CFileSequenceOutStream::OpenCurrentItem() {
  // Bytes past the last item have no file to go to. A folder that holds more
  // than its items is damaged, and its bytes must not land anywhere.
  if (Items_ == nullptr || CurrentItem < 0 ||
      static_cast<size_t>(CurrentItem) >= Items_->size())
    return Fail(E_FAIL, Status::Damaged);
  const ArchiveItem& item = (*Items_)[CurrentItem];

  RefPtr<CDestinationFileStream> file(new (std::nothrow) CDestinationFileStream);
  if (!file) return Fail(E_OUTOFMEMORY, Status::OutOfMemory);

  // A host that agrees to go on has decided for this file: no second query.
  if (!HasEnoughFreeSpace(DestinationDirectory_, item.Size) &&
      !HostConfirmLowDiskSpace(DiskSpaceHandler_, DestinationDirectory_, item.Size))
    return Fail(E_ABORT, Status::RefusedByHost);

  if (const Result created = CreateItemFile(file->File, item.Name.c_str(), DestinationDirectory_);
      !created.Ok())
    return Fail(E_FAIL, created);

  FileOpen = true;
  CrcStream_.CrcRegister = 0xFFFFFFFFu;
  CrcStream_.Target = std::move(file);  // closes a file still held from an earlier failure
  FileBytesWritten = 0;
  return S_OK;
}

HRESULT CFileSequenceOutStream::CompleteCurrentItem() {
  const ArchiveItem& item = (*Items_)[CurrentItem];
  FileBytesWritten = 0;
  FileOpen = false;
  // A mismatching file keeps its bytes and stays held, unstamped, until the
  // next opening, BeginFolder or the release closes it.
  if (kCheckItemCrcs && item.CrcDefined && item.Crc != ~CrcStream_.CrcRegister)
    return Fail(E_FAIL, Status::Damaged);
  SetItemTimes();  // before the close: the handle is what carries the times
  // A write error may be reported only at the close (network shares do):
  // the item fails then. The file stays held, marked open, and the next
  // opening, BeginFolder or the release tries the close again.
  if (!CrcStream_.Target->File.Close()) return E_FAIL;
  CrcStream_.Target.reset();
  AdvanceToNextItemWithData();
  return S_OK;
}

void CFileSequenceOutStream::SetItemTimes() {
  CDestinationFileStream* file = CrcStream_.Target.get();
  if (file == nullptr) return;
  const ArchiveItem& item = (*Items_)[CurrentItem];
  const auto toFileTime = [](uint64_t time) {
    return FILETIME{static_cast<DWORD>(time), static_cast<DWORD>(time >> 32)};
  };
  const FILETIME creation = toFileTime(item.CreationTime);
  const FILETIME lastAccess = toFileTime(item.LastAccessTime);
  const FILETIME lastWrite = toFileTime(item.LastWriteTime);
  // An absent time is passed as null, which leaves that time of the file as
  // the system set it. A failure leaves the file as it is and is not an error.
  file->File.SetTimes(item.CreationTimeDefined ? &creation : nullptr,
                      item.LastAccessTimeDefined ? &lastAccess : nullptr,
                      item.LastWriteTimeDefined ? &lastWrite : nullptr);
}

void CFileSequenceOutStream::AdvanceToNextItemWithData() {
  CurrentItem = NextItemWithData(*Items_, CurrentItem + 1);
}

int32_t CFileSequenceOutStream::NextItemWithData(const std::vector<ArchiveItem>& items,
                                                 int32_t from) {
  const auto count = static_cast<int32_t>(items.size());
  int32_t next = from;
  while (next < count && (items[next].IsDirectory || items[next].Size == 0)) ++next;
  return next;
}

bool CFileSequenceOutStream::CreatesItem(const ArchiveDatabase& db, int32_t index) {
  const ArchiveItem& item = db.Items[index];
  const int32_t folder = db.ItemFolder[index];
  if (item.IsDirectory || folder < 0) return false;
  if (item.Size != 0) return true;
  // BeginFolder names the folder's first item, which the folder's first byte
  // opens whatever its size; later items of size 0 are passed over.
  return static_cast<size_t>(folder) < db.FolderFirstItem.size() &&
         db.FolderFirstItem[folder] == static_cast<uint32_t>(index) &&
         db.Folders[folder].UnpackSize() != 0;
}

}  // namespace unpack7z
