// The pull interface through which a codec reads its input.
#pragma once

#include <cstddef>
#include <cstdint>

namespace unpack7z {

class IByteSource {
 public:
  // Makes the next bytes of the input available in [*begin, *end). The range
  // stays valid until the next call to Fill on the same source. An empty range
  // means the input has ended (and further calls keep returning it); false
  // means the source failed, and the source keeps the reason.
  virtual bool Fill(const uint8_t** begin, const uint8_t** end) = 0;

 protected:
  ~IByteSource() = default;
};

// A source over a buffer that the caller keeps alive, handed out whole or in
// pieces of `chunkSize` bytes (0: whole), so that tests and fuzzers can make a
// decoder resume at every point.
class MemoryByteSource final : public IByteSource {
 public:
  MemoryByteSource(const void* data, size_t size, size_t chunkSize = 0)
      : next_(static_cast<const uint8_t*>(data)),
        end_(static_cast<const uint8_t*>(data) + size),
        chunkSize_(chunkSize) {}

  bool Fill(const uint8_t** begin, const uint8_t** end) override {
    size_t take = static_cast<size_t>(end_ - next_);
    if (chunkSize_ != 0 && take > chunkSize_) take = chunkSize_;
    *begin = next_;
    *end = next_ + take;
    next_ += take;
    return true;
  }

 private:
  const uint8_t* next_;
  const uint8_t* end_;
  size_t chunkSize_;
};

}  // namespace unpack7z
