// The output file objects: a handle owner, the file, and the counted output
// stream that the folder output stream writes through.
#pragma once

#include <windows.h>

#include <cstdint>

#include "common/stream_interfaces.h"

namespace unpack7z {

inline constexpr uint32_t MaxWriteChunkSize = 0x1000000;  // 16 MiB per WriteFile

class CFileHandle {
 public:
  CFileHandle() = default;
  CFileHandle(const CFileHandle&) = delete;
  CFileHandle& operator=(const CFileHandle&) = delete;
  virtual ~CFileHandle();
  // Closes the handle if one is held. A successful close leaves the last
  // error as it was, so closing on a failure path keeps that failure's
  // error; a failed close keeps the object marked open (a later Close tries
  // again) and leaves the close's own error. Destructors never change it.
  virtual bool Close();

  bool IsOpen = false;
  HANDLE Handle = INVALID_HANDLE_VALUE;
};

class CDestinationFile : public CFileHandle {
 public:
  ~CDestinationFile() override;
  bool Close() override;

  // Closes what is held, then opens with GENERIC_WRITE, FILE_SHARE_READ,
  // the given disposition and FILE_ATTRIBUTE_NORMAL; an existing hidden or
  // system file that CREATE_ALWAYS replaces keeps those bits (a read-only
  // one is refused). Returns IsOpen.
  bool Create(const char* path, DWORD disposition);
  // Opens with CreateFileW when UseWideFileApi says so, else
  // with the 8-bit form after converting to the file functions' code page;
  // a path that does not convert back unchanged fails.
  bool Create(const WCHAR* path, DWORD disposition);
  // One WriteFile call; *written is set to 0 first.
  bool WriteOnce(const void* data, DWORD size, DWORD* written);
  // Null leaves that time unchanged.
  bool SetTimes(const FILETIME* creation, const FILETIME* lastAccess, const FILETIME* lastWrite);
  bool SeekTo(int64_t distance, DWORD method, uint64_t* newPosition);
  bool SetEndOfFileHere();
};

class CDestinationFileStream final : public ISeekableOutStream {
 public:
  CDestinationFileStream() = default;

  HRESULT QueryInterface(const GUID& iid, void** out) override;
  ULONG AddRef() override;
  ULONG Release() override;
  // Writes at most MaxWriteChunkSize bytes in one WriteFile call. Returns
  // S_OK, or the system's last error as an HRESULT (HresultFromSystemCode;
  // E_FAIL if the system left none); *processed (may be null) gets what was
  // written either way.
  HRESULT Write(const void* data, uint32_t size, uint32_t* processed) override;
  HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) override;
  HRESULT SetSize(uint64_t newSize) override;

  bool Create(const char* path, bool createAlways);

  uint32_t RefCount = 0;
  CDestinationFile File;

 private:
  virtual ~CDestinationFileStream();
};

}  // namespace unpack7z
