// The archive's window of the host's open file, as a seekable input stream.
// Position 0 is the window's first byte; the stream keeps no position of its
// own: it is the host handle's file pointer, shifted by the window's start.
#pragma once

#include <windows.h>

#include <cstdint>

#include "common/stream_interfaces.h"

namespace unpack7z {

class CArchiveWindowStream final : public ISeekableInStream, public IStreamSize {
 public:
  // Borrows `fileHandle` (never closed) and moves its pointer to windowStart.
  CArchiveWindowStream(HANDLE fileHandle, uint64_t windowStart, uint64_t windowSize);

  HRESULT QueryInterface(const GUID& iid, void** out) override;
  ULONG AddRef() override;
  ULONG Release() override;
  // One ReadFile at the file's current position; reads are not limited to the window.
  HRESULT Read(void* data, uint32_t size, uint32_t* processed) override;
  // Origin 0: from the window's start; 1: relative; 2 (and anything else):
  // from the window's end. *newPosition is window-relative, modulo 2^64.
  HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) override;
  // The window's size, whatever the file's real length.
  HRESULT GetSize(uint64_t* size) override;

  uint32_t RefCount = 0;
  HANDLE FileHandle;
  uint64_t WindowStart;
  uint64_t WindowSize;

 private:
  ~CArchiveWindowStream() = default;
};

}  // namespace unpack7z
