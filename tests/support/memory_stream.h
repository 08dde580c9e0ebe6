// An in-memory archive stream for tests: ISeekableInStream and IStreamSize
// over a byte vector, with knobs to cut reads short or make them fail.
//
//   RefPtr<MemoryInStream> stream = MemoryInStream::Create(bytes);
//   stream->MaxReadSize = 7;  // every Read returns at most 7 bytes
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "common/stream_interfaces.h"

namespace unpack7z::test {

class MemoryInStream final : public ISeekableInStream, public IStreamSize {
 public:
  static RefPtr<MemoryInStream> Create(std::vector<uint8_t> bytes);

  HRESULT QueryInterface(const GUID& iid, void** out) override;
  ULONG AddRef() override { return ++RefCount; }
  ULONG Release() override;
  // Reads at the position; past the end it reports 0 bytes with S_OK.
  HRESULT Read(void* data, uint32_t size, uint32_t* processed) override;
  // Any 64-bit position is accepted; a negative one fails with E_FAIL.
  HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) override;
  HRESULT GetSize(uint64_t* size) override;

  std::vector<uint8_t> Bytes;
  uint64_t Position = 0;
  ULONG RefCount = 0;
  uint32_t MaxReadSize = 0xFFFFFFFFu;  // cap on what one Read returns
  uint64_t FailReadsFrom = UINT64_MAX;  // a Read starting at or past this fails with E_FAIL
  uint64_t ReadCalls = 0;
  uint64_t BytesRead = 0;

 private:
  explicit MemoryInStream(std::vector<uint8_t> bytes) : Bytes(std::move(bytes)) {}
  ~MemoryInStream() = default;
};

}  // namespace unpack7z::test
