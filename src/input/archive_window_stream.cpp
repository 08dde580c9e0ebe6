/*
 * Presents a fixed range of a Win32 file as a stream by turning window-relative seeks into
 * absolute moves of the handle's file pointer. The constructor and Seek both go through
 * MoveFilePointer, and Read continues from wherever that pointer stands. Anything else that moves
 * the same handle therefore changes what the next Read returns. GetSize answers from the stored
 * size without touching the file.
 */
#include "input/archive_window_stream.h"

namespace unpack7z {
namespace {

// SetFilePointer with a 64-bit distance; false on failure (the all-ones low
// half is a valid position when the last error stays NO_ERROR).
bool MoveFilePointer(HANDLE file, uint64_t distance, DWORD method, uint64_t* position) {
  LONG high = static_cast<LONG>(distance >> 32);
  // Clears any stale error first; otherwise a valid low half of 0xFFFFFFFF would be taken for a
  // failure.
  SetLastError(NO_ERROR);
  const DWORD low = SetFilePointer(file, static_cast<LONG>(distance & 0xFFFFFFFFu), &high, method);
  if (low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) return false;
  *position = (static_cast<uint64_t>(static_cast<DWORD>(high)) << 32) | low;
  return true;
}

}  // namespace

CArchiveWindowStream::CArchiveWindowStream(HANDLE fileHandle, uint64_t windowStart,
                                           uint64_t windowSize)
    : FileHandle(fileHandle), WindowStart(windowStart), WindowSize(windowSize) {
  // A failure here shows up at the first Seek or Read.
  uint64_t ignored;
  MoveFilePointer(FileHandle, WindowStart, FILE_BEGIN, &ignored);
}

HRESULT CArchiveWindowStream::QueryInterface(const GUID& iid, void** out) {
  if (SameIid(iid, IID_ISeekableInStream)) {
    *out = static_cast<ISeekableInStream*>(this);
  } else if (SameIid(iid, IID_IStreamSize)) {
    *out = static_cast<IStreamSize*>(this);
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG CArchiveWindowStream::AddRef() { return ++RefCount; }

ULONG CArchiveWindowStream::Release() {
  // The count starts at 0, so the creator must call AddRef before the first Release can balance
  // it.
  if (--RefCount != 0) return RefCount;
  delete this;
  return 0;
}

HRESULT CArchiveWindowStream::Read(void* data, uint32_t size, uint32_t* processed) {
  DWORD read = 0;
  if (!ReadFile(FileHandle, data, size, &read, nullptr)) return E_FAIL;
  if (processed) *processed = read;
  return S_OK;
}

HRESULT CArchiveWindowStream::Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) {
  uint64_t distance;
  DWORD method = FILE_BEGIN;
  if (origin == kSeekSet) {
    distance = WindowStart + static_cast<uint64_t>(offset);
  } else if (origin == kSeekCur) {
    distance = static_cast<uint64_t>(offset);
    method = FILE_CURRENT;
  } else {
    // Negative offsets work through unsigned wraparound: start 100, size 50 and offset -10 give
    // 140, reported back as 40.
    distance = WindowStart + WindowSize + static_cast<uint64_t>(offset);
  }
  uint64_t absolute;
  if (!MoveFilePointer(FileHandle, distance, method, &absolute)) return E_FAIL;
  if (newPosition) *newPosition = absolute - WindowStart;
  return S_OK;
}

HRESULT CArchiveWindowStream::GetSize(uint64_t* size) {
  *size = WindowSize;
  return S_OK;
}

}  // namespace unpack7z
