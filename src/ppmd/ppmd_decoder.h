// The PPMd decoder, as 7z uses it: Shkarin's PPMd variant H model with the
// range coder of 7-Zip's PPMd encoder, over a stream whose unpacked size is
// known from the header.
//
// The compressed data is untrusted: damaged input ends in Damaged (or
// Truncated), never in a read or write outside the decoder's buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/byte_source.h"
#include "common/status.h"

namespace unpack7z {

struct PpmdProperties {
  unsigned Order;       // model order, kPpmdMinOrder..kPpmdMaxOrder
  uint32_t MemorySize;  // bytes of model memory, kPpmdMinMemorySize..kPpmdMaxMemorySize
};

inline constexpr unsigned kPpmdMinOrder = 2;
inline constexpr unsigned kPpmdMaxOrder = 64;
inline constexpr uint32_t kPpmdMinMemorySize = 1u << 11;
inline constexpr uint32_t kPpmdMaxMemorySize = 0xFFFFFFFFu - 12 * 3;

// Parses the 5-byte coder properties: the order, then the memory size,
// little-endian. Unsupported for another length or values out of range.
Status ParsePpmdProperties(const uint8_t* data, size_t size, PpmdProperties* out);

class PpmdModel;

class PpmdDecoder {
 public:
  PpmdDecoder();
  ~PpmdDecoder();
  PpmdDecoder(const PpmdDecoder&) = delete;
  PpmdDecoder& operator=(const PpmdDecoder&) = delete;

  // Prepares to decode a stream of exactly `unpackSize` bytes. The model's
  // memory block of props.MemorySize bytes is allocated here (and kept for a
  // next Init of the same size): OutOfMemory when it cannot be had,
  // Unsupported for properties out of range.
  Status Init(const PpmdProperties& props, uint64_t unpackSize);

  // Decodes up to maxOut (> 0) more bytes, pulling input from `source`, the
  // same source on every call of one stream. On Ok, [*out, *out + *produced)
  // are the new bytes, valid until the next call; *produced is 0 only when
  // Finished(). Damaged for data the model cannot decode (a first byte that
  // is not 0, an escape past the shortest context, a count beyond the
  // total), Truncated when the input ends before the last byte is decoded,
  // InputFailed when a Fill failed. Any failure is final.
  Status Decode(IByteSource& source, size_t maxOut, const uint8_t** out, size_t* produced);

  bool Finished() const { return decoded_ == unpackSize_; }

  // Compressed bytes consumed so far, for progress.
  uint64_t InputConsumed() const;

 private:
  std::unique_ptr<PpmdModel> model_;
  std::unique_ptr<uint8_t[]> output_;
  uint64_t unpackSize_ = 0;
  uint64_t decoded_ = 0;
  unsigned order_ = kPpmdMinOrder;
  bool started_ = false;
  Status status_ = Status::Ok;
};

}  // namespace unpack7z
