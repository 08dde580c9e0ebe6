/*
 * Keeps one position and one reference count per stream: Seek only sets the position, Read copies
 * from it and moves it on, and the Release that brings the count to zero deletes the object.
 */
#include "support/memory_stream.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace unpack7z::test {

RefPtr<MemoryInStream> MemoryInStream::Create(std::vector<uint8_t> bytes) {
  return RefPtr<MemoryInStream>(new MemoryInStream(std::move(bytes)));
}

HRESULT MemoryInStream::QueryInterface(const GUID& iid, void** out) {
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

ULONG MemoryInStream::Release() {
  if (--RefCount != 0) return RefCount;
  delete this;
  return 0;
}

HRESULT MemoryInStream::Read(void* data, uint32_t size, uint32_t* processed) {
  // Counted before the failure test, so refused reads count too.
  ++ReadCalls;
  if (Position >= FailReadsFrom) return E_FAIL;
  uint64_t available = Position < Bytes.size() ? Bytes.size() - Position : 0;
  // The smallest limit wins: a request for 10 bytes with MaxReadSize 7 and 3 bytes left copies 3.
  const auto count = static_cast<uint32_t>(std::min<uint64_t>({size, MaxReadSize, available}));
  if (count != 0) std::memcpy(data, Bytes.data() + Position, count);
  Position += count;
  BytesRead += count;
  if (processed) *processed = count;
  return S_OK;
}

HRESULT MemoryInStream::Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) {
  uint64_t base = 0;
  if (origin == kSeekCur) base = Position;
  if (origin == kSeekEnd) base = Bytes.size();
  if (origin > kSeekEnd) return STG_E_INVALIDFUNCTION;
  // Negating INT64_MIN would overflow, so the distance is taken as -(offset + 1) + 1. For -5 that
  // is 4 + 1 = 5: refused from base 3, accepted from base 5, where it lands on 0.
  if (offset < 0 && static_cast<uint64_t>(-(offset + 1)) + 1 > base) return E_FAIL;
  Position = base + static_cast<uint64_t>(offset);
  if (newPosition) *newPosition = Position;
  return S_OK;
}

HRESULT MemoryInStream::GetSize(uint64_t* size) {
  *size = Bytes.size();
  return S_OK;
}

}  // namespace unpack7z::test
