// The pull interface through which a codec reads its input.
#pragma once

#include <cstddef>
#include <cstdint>

namespace unpack7z {

// Reads anywhere in an input that rests in a stream (a packed stream of the
// archive) rather than passing through a pipe, so that a codec can read
// ahead of where it decodes: a chunk format's headers, a later block.
class IRandomAccessInput {
 public:
  // The input's declared size. A stream that holds less gives short reads
  // past its end.
  virtual uint64_t Size() const = 0;
  // Reads up to `size` bytes at `offset` into `data`; *got is less only at
  // the input's end (0 at or past it). False when the read failed: the input
  // keeps the reason. May be called from several threads at once, and beside
  // the source's Fill, which it leaves where it was.
  virtual bool ReadAt(uint64_t offset, uint8_t* data, size_t size, size_t* got) = 0;

 protected:
  ~IRandomAccessInput() = default;
};

class IByteSource {
 public:
  // Makes the next bytes of the input available in [*begin, *end). The range
  // stays valid until the next call to Fill on the same source. An empty range
  // means the input has ended (and further calls keep returning it); false
  // means the source failed, and the source keeps the reason.
  virtual bool Fill(const uint8_t** begin, const uint8_t** end) = 0;

  // The same input read anywhere, for a source over a stream at rest; null
  // (the default) for one whose bytes can only come in turn.
  virtual IRandomAccessInput* RandomAccess() { return nullptr; }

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
