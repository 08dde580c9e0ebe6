#include "fs/destination_file.h"

#include <algorithm>

#include "fs/file_api_choice.h"
#include "fs/path_capacity.h"

namespace unpack7z {
namespace {

// The last-error value as a result; a failure that left none still fails.
HRESULT LastErrorResult() { return HresultFromSystemCode(GetLastError()); }

// Converts a wide path for the 8-bit file functions. A path that does not
// come back unchanged from the code page is refused: a substitute or
// best-fit character could otherwise turn into a separator or a dot and
// name another file than the one the wide path names.
bool NarrowForFileApi(const WCHAR* path, char* out, int outSize) {
  const UINT codePage = AreFileApisANSI() ? CP_ACP : CP_OEMCP;
  if (WideCharToMultiByte(codePage, 0, path, -1, out, outSize, nullptr, nullptr) <= 0) return false;
  WCHAR back[kPathCapacity];
  const int length =
      MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, out, -1, back, kPathCapacity);
  if (length <= 0) return false;
  for (int i = 0; i < length; ++i)
    if (back[i] != path[i]) return false;
  return true;
}

HANDLE OpenForWriting(const char* path, DWORD disposition, DWORD attributes) {
  return CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, disposition, attributes,
                     nullptr);
}
HANDLE OpenForWriting(const WCHAR* path, DWORD disposition, DWORD attributes) {
  return CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, disposition, attributes,
                     nullptr);
}
DWORD AttributesOf(const char* path) { return GetFileAttributesA(path); }
DWORD AttributesOf(const WCHAR* path) { return GetFileAttributesW(path); }

// Windows refuses CREATE_ALWAYS with FILE_ATTRIBUTE_NORMAL over a hidden or
// system file (ERROR_ACCESS_DENIED) and accepts it when the same bits are
// asked for: a setup program installing over its own earlier install, or
// over a desktop.ini, then replaces the file, which keeps those bits. A
// read-only file stays refused, as before.
template <typename Char>
HANDLE CreateReplacing(const Char* path, DWORD disposition) {
  const HANDLE handle = OpenForWriting(path, disposition, FILE_ATTRIBUTE_NORMAL);
  if (handle != INVALID_HANDLE_VALUE || disposition != CREATE_ALWAYS ||
      GetLastError() != ERROR_ACCESS_DENIED)
    return handle;
  const DWORD existing = AttributesOf(path);
  const DWORD kept = existing & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  if (existing == INVALID_FILE_ATTRIBUTES || (existing & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
      kept == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  return OpenForWriting(path, disposition, kept);
}

}  // namespace

CFileHandle::~CFileHandle() {
  const DWORD error = GetLastError();
  CFileHandle::Close();
  SetLastError(error);
}

bool CFileHandle::Close() {
  if (!IsOpen) return true;
  const DWORD error = GetLastError();
  if (!CloseHandle(Handle)) return false;  // keeps the close's own error for the caller
  IsOpen = false;
  Handle = INVALID_HANDLE_VALUE;
  SetLastError(error);
  return true;
}

CDestinationFile::~CDestinationFile() {
  const DWORD error = GetLastError();
  CDestinationFile::Close();
  SetLastError(error);
}

bool CDestinationFile::Close() { return CFileHandle::Close(); }

bool CDestinationFile::Create(const char* path, DWORD disposition) {
  Close();
  Handle = CreateReplacing(path, disposition);
  IsOpen = Handle != INVALID_HANDLE_VALUE;
  return IsOpen;
}

bool CDestinationFile::Create(const WCHAR* path, DWORD disposition) {
  if (!UseWideFileApi()) {
    // A path of kPathCapacity units takes at most three bytes per unit.
    char narrow[kPathCapacity * 3];
    if (!NarrowForFileApi(path, narrow, sizeof narrow)) {
      Close();
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return false;
    }
    return Create(narrow, disposition);
  }
  Close();
  Handle = CreateReplacing(path, disposition);
  IsOpen = Handle != INVALID_HANDLE_VALUE;
  return IsOpen;
}

bool CDestinationFile::WriteOnce(const void* data, DWORD size, DWORD* written) {
  *written = 0;
  if (!IsOpen) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  return WriteFile(Handle, data, size, written, nullptr) != FALSE;
}

bool CDestinationFile::SetTimes(const FILETIME* creation, const FILETIME* lastAccess,
                                const FILETIME* lastWrite) {
  return SetFileTime(Handle, creation, lastAccess, lastWrite) != FALSE;
}

bool CDestinationFile::SeekTo(int64_t distance, DWORD method, uint64_t* newPosition) {
  LONG high = static_cast<LONG>(distance >> 32);
  // A position whose low half is all ones looks like a failure; only a
  // cleared last error tells them apart.
  SetLastError(NO_ERROR);
  const DWORD low =
      SetFilePointer(Handle, static_cast<LONG>(static_cast<uint32_t>(distance)), &high, method);
  if (low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) return false;
  if (newPosition != nullptr)
    *newPosition = (uint64_t{static_cast<uint32_t>(high)} << 32) | low;
  return true;
}

bool CDestinationFile::SetEndOfFileHere() { return SetEndOfFile(Handle) != FALSE; }

HRESULT CDestinationFileStream::QueryInterface(const GUID& iid, void** out) {
  if (out == nullptr || !SameIid(iid, IID_ISeekableOutStream)) return E_NOINTERFACE;
  *out = static_cast<ISeekableOutStream*>(this);
  AddRef();
  return S_OK;
}

ULONG CDestinationFileStream::AddRef() { return ++RefCount; }

ULONG CDestinationFileStream::Release() {
  if (--RefCount != 0) return RefCount;
  delete this;
  return 0;
}

HRESULT CDestinationFileStream::Write(const void* data, uint32_t size, uint32_t* processed) {
  DWORD written = 0;
  const bool ok = File.WriteOnce(data, std::min(size, MaxWriteChunkSize), &written);
  if (processed != nullptr) *processed = written;
  return ok ? S_OK : LastErrorResult();
}

HRESULT CDestinationFileStream::Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) {
  if (origin > FILE_END) return STG_E_INVALIDFUNCTION;
  return File.SeekTo(offset, origin, newPosition) ? S_OK : LastErrorResult();
}

HRESULT CDestinationFileStream::SetSize(uint64_t newSize) {
  uint64_t current, reached;
  if (newSize > static_cast<uint64_t>(INT64_MAX)) return E_FAIL;
  if (!File.SeekTo(0, FILE_CURRENT, &current)) return E_FAIL;
  if (!File.SeekTo(static_cast<int64_t>(newSize), FILE_BEGIN, &reached) || reached != newSize)
    return E_FAIL;
  if (!File.SetEndOfFileHere()) return E_FAIL;
  if (!File.SeekTo(static_cast<int64_t>(current), FILE_BEGIN, nullptr)) return E_FAIL;
  return S_OK;
}

bool CDestinationFileStream::Create(const char* path, bool createAlways) {
  return File.Create(path, createAlways ? CREATE_ALWAYS : CREATE_NEW);
}

CDestinationFileStream::~CDestinationFileStream() = default;

}  // namespace unpack7z
