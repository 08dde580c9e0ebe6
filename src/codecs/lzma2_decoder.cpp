/*
 * Splits an LZMA2 stream into chunks and has lzma_, which owns the window, produce their output.
 * Decode alternates between ReadHeader, which checks a header and applies its resets, and a Stored
 * or Lzma phase that lasts until chunkLeft_ bytes have come out. Headers, stored data and
 * ChunkSource all take input from the one range ptr_..end_. Init comes first, and a status other
 * than Ok stops all further decoding.
 */
#include "codecs/lzma2_decoder.h"

#include <algorithm>

namespace unpack7z {
namespace {

// Values of needed_, the lowest control byte an LZMA chunk may have at that point; 0 admits them
// all.
constexpr unsigned kNeedDictionaryReset = 0xE0;
constexpr unsigned kNeedProperties = 0xC0;
constexpr unsigned kMaxLcLp = 4;

}  // namespace

Status ParseLzma2Properties(const uint8_t* data, size_t size, uint32_t* dictionarySize) {
  if (size != 1 || data[0] > 40) return Status::Unsupported;
  // The low bit picks a mantissa of 2 or 3: 0 gives 2 << 11 = 4096, 1 gives 3 << 11 = 6144. 40
  // would shift 2 out of 32 bits, hence its own case.
  const unsigned b = data[0];
  *dictionarySize = b == 40 ? 0xFFFFFFFFu : (2u | (b & 1)) << (b / 2 + 11);
  return Status::Ok;
}

Status Lzma2Decoder::Init(uint32_t dictionarySize, uint64_t unpackSize) {
  phase_ = Phase::Control;
  needed_ = kNeedDictionaryReset;
  headerLen_ = 0;
  chunkLeft_ = 0;
  total_ = 0;
  unpackSize_ = unpackSize;
  ptr_ = end_ = nullptr;
  fetched_ = 0;
  inputEnded_ = false;
  // Probabilities are sized once for the largest lc + lp, so a later properties byte needs no
  // allocation.
  status_ = lzma_.InitWindow(dictionarySize, unpackSize, kMaxLcLp);
  return status_;
}

bool Lzma2Decoder::NextBytes(IByteSource& source) {
  if (!source.Fill(&ptr_, &end_)) return false;
  fetched_ += static_cast<size_t>(end_ - ptr_);
  inputEnded_ = ptr_ == end_;
  return true;
}

bool Lzma2Decoder::ChunkSource::Fill(const uint8_t** begin, const uint8_t** end) {
  Lzma2Decoder& d = owner_;
  // With Left at 0 the range handed out is empty, which lzma_ takes as the end of input, so it
  // cannot read into the next header.
  if (Left != 0 && d.ptr_ == d.end_ && !d.inputEnded_ && !d.NextBytes(*Outer)) return false;
  const size_t n = std::min<size_t>(Left, static_cast<size_t>(d.end_ - d.ptr_));
  *begin = d.ptr_;
  *end = d.ptr_ + n;
  d.ptr_ += n;
  Left -= static_cast<uint32_t>(n);
  return true;
}

// Reads a whole chunk header, which may straddle the source's ranges, checks
// it and applies its resets; on Ok a chunk has begun.
Status Lzma2Decoder::ReadHeader(IByteSource& source) {
  size_t need = 1;
  for (;;) {
    if (headerLen_ >= 1) {
      const unsigned control = header_[0];
      if (control == 0) {
        // The end byte, before all the output came.
        return Status::Damaged;
      }
      if (control < 0x80) {
        if (control > 2) return Status::Damaged;
        need = 3;
      } else {
        need = control >= 0xC0 ? 6 : 5;
      }
    }
    if (headerLen_ == need && need > 1) break;
    if (ptr_ == end_) {
      if (inputEnded_) return Status::Damaged;
      if (!NextBytes(source)) return Status::InputFailed;
      continue;
    }
    header_[headerLen_++] = *ptr_++;
  }
  headerLen_ = 0;

  const unsigned control = header_[0];
  // Sizes are stored less one: FF FF means 65536.
  uint64_t size = (uint64_t{header_[1]} << 8 | header_[2]) + 1;
  if (control < 0x80) {
    if (control == 1) {
      lzma_.ResetDictionary();
      // Any LZMA chunk after this must bring properties, even if some were set earlier.
      needed_ = kNeedProperties;
    } else if (needed_ == kNeedDictionaryReset) {
      return Status::Damaged;
    }
    if (size > unpackSize_ - total_) return Status::Damaged;
    lzma_.BeginStoredChunk(size);
    chunkLeft_ = size;
    phase_ = Phase::Stored;
    return Status::Ok;
  }

  if (control < needed_) return Status::Damaged;
  needed_ = 0;
  // The low five control bits extend the size to at most 2 MiB.
  size += uint64_t{control & 0x1F} << 16;
  if (size > unpackSize_ - total_) return Status::Damaged;
  // 0 resets nothing, 1 the state, 2 also sets properties, 3 also resets the dictionary; 0xA0
  // gives 1.
  const unsigned reset = (control >> 5) & 3;
  if (reset == 3) lzma_.ResetDictionary();
  if (reset >= 2) {
    unsigned d = header_[5];
    if (d >= 9 * 5 * 5) return Status::Damaged;
    const unsigned lc = d % 9;
    d /= 9;
    if (lzma_.SetProperties(lc, d % 5, d / 5) != Status::Ok) return Status::Damaged;
  }
  // Must follow SetProperties, which sets how many probabilities this refills.
  if (reset >= 1) lzma_.ResetState();
  lzma_.BeginChunk(size);
  chunk_.Left = (uint32_t{header_[3]} << 8 | header_[4]) + 1;
  chunk_.Outer = &source;
  chunkLeft_ = size;
  phase_ = Phase::Lzma;
  return Status::Ok;
}

// The LZMA decoder may leave a chunk's last bytes unread (its flush); they
// are passed over so that the next header is read where it starts.
Status Lzma2Decoder::SkipChunkRest(IByteSource& source) {
  while (chunk_.Left != 0) {
    if (ptr_ == end_) {
      if (inputEnded_) return Status::Damaged;
      if (!NextBytes(source)) return Status::InputFailed;
      continue;
    }
    const size_t n = std::min<size_t>(chunk_.Left, static_cast<size_t>(end_ - ptr_));
    ptr_ += n;
    chunk_.Left -= static_cast<uint32_t>(n);
  }
  return Status::Ok;
}

Status Lzma2Decoder::Decode(IByteSource& source, size_t maxOut, const uint8_t** out,
                                 size_t* produced) {
  *produced = 0;
  *out = nullptr;
  while (status_ == Status::Ok && !Finished()) {
    if (phase_ == Phase::Control) {
      status_ = ReadHeader(source);
      continue;
    }
    size_t n = 0;
    if (phase_ == Phase::Lzma) {
      chunk_.Outer = &source;
      status_ = lzma_.Decode(chunk_, maxOut, out, &n);
    } else {
      if (ptr_ == end_) {
        if (inputEnded_) {
          status_ = Status::Damaged;
        } else if (!NextBytes(source)) {
          status_ = Status::InputFailed;
        }
        continue;
      }
      // StoreBytes may take less, stopping at the chunk's or window's end, so ptr_ advances by n.
      const size_t avail = std::min(static_cast<size_t>(end_ - ptr_), maxOut);
      status_ = lzma_.StoreBytes(ptr_, avail, out, &n);
      ptr_ += n;
    }
    if (status_ != Status::Ok) break;
    chunkLeft_ -= n;
    total_ += n;
    if (chunkLeft_ == 0) {
      if (phase_ == Phase::Lzma) status_ = SkipChunkRest(source);
      phase_ = Phase::Control;
    }
    // If skipping the rest failed, the bytes are still reported alongside the failure.
    if (n != 0 || status_ != Status::Ok) {
      *produced = n;
      return status_;
    }
  }
  return status_;
}

}  // namespace unpack7z
