/*
 * Turns an LZMA2 stream into output pieces by alternating between chunk headers and chunk bodies,
 * with phase_ saying which comes next. Both kinds of chunk write to one window, so a match in a
 * later LZMA chunk can reach back into stored bytes. The header reader, the stored copy and
 * ChunkSource all advance the same input range, ptr_ to end_. Init or InitInto must run before
 * Decode, and once status_ holds a failure every later Decode returns it.
 */
#include "lzma/lzma2_decoder.h"

#include <algorithm>

#include "common/cold_code.h"

namespace unpack7z {
namespace {

// Control bytes of LZMA chunks by the resets they bring.
constexpr unsigned kControlResetDictionary = 0xE0;
constexpr unsigned kControlNewProperties = 0xC0;
constexpr unsigned kControlLzma = 0x80;
// The probability table is allocated once for this bound, so chunks can change lc and lp without
// reallocating; SetProperties refuses a larger sum.
constexpr unsigned kMaxLcLp = 4;

}  // namespace

uint32_t Lzma2DictionarySize(uint8_t b) {
  if (b > 40) return 0;
  // 24 gives 2 << 23 (16 MiB) and 25 gives 3 << 23 (24 MiB). For 40 the formula would need 2^32,
  // which does not fit, hence the separate case.
  return b == 40 ? 0xFFFFFFFFu : (2u | (b & 1)) << (b / 2 + 11);
}

UNPACK7Z_COLD Status ParseLzma2Properties(const uint8_t* data, size_t size, uint32_t* dictionarySize) {
  if (size != 1 || data[0] > 40) return Status::Unsupported;
  *dictionarySize = Lzma2DictionarySize(data[0]);
  return Status::Ok;
}

UNPACK7Z_COLD Status Lzma2Decoder::Init(uint32_t dictionarySize, uint64_t unpackSize) {
  Restart(unpackSize);
  status_ = symbols_.Allocate(kMaxLcLp);
  if (status_ == Status::Ok) status_ = window_.Init(dictionarySize, unpackSize);
  return status_;
}

UNPACK7Z_COLD Status Lzma2Decoder::InitInto(uint32_t dictionarySize, size_t unpackSize, uint8_t* output) {
  Restart(unpackSize);
  status_ = symbols_.Allocate(kMaxLcLp);
  if (status_ == Status::Ok) window_.InitInto(dictionarySize, unpackSize, output);
  return status_;
}

void Lzma2Decoder::Restart(uint64_t unpackSize) {
  phase_ = Phase::Control;
  lowestLzmaControl_ = kControlResetDictionary;
  headerLen_ = 0;
  chunkLeft_ = 0;
  total_ = 0;
  unpackSize_ = unpackSize;
  ptr_ = end_ = nullptr;
  fetched_ = 0;
  inputEnded_ = false;
}

// Call only when ptr_ has reached end_, as the old range is dropped. An empty range from the
// source marks the end of input.
bool Lzma2Decoder::NextBytes(IByteSource& source) {
  if (!source.Fill(&ptr_, &end_)) return false;
  fetched_ += static_cast<size_t>(end_ - ptr_);
  inputEnded_ = ptr_ == end_;
  return true;
}

bool Lzma2Decoder::ChunkSource::Fill(const uint8_t** begin, const uint8_t** end) {
  Lzma2Decoder& d = owner_;
  // Once Left is 0 the source is not asked again: the symbol decoder gets an empty range, which it
  // takes as the end of its input.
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
    // The control byte decides how long the header is, so need is worked out again once that byte
    // is in.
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
      if (inputEnded_) return Status::Truncated;
      if (!NextBytes(source)) return Status::InputFailed;
      continue;
    }
    header_[headerLen_++] = *ptr_++;
  }
  headerLen_ = 0;

  const unsigned control = header_[0];
  uint64_t size = (uint64_t{header_[1]} << 8 | header_[2]) + 1;
  if (control < 0x80) {
    // The reset leaves no earlier data to refer to, and the next LZMA chunk must be at least 0xC0:
    // 0xA0 would then be refused.
    if (control == 1) {
      window_.Reset();
      lowestLzmaControl_ = kControlNewProperties;
    } else if (lowestLzmaControl_ == kControlResetDictionary) {
      return Status::Damaged;
    }
    // total_ never exceeds unpackSize_, because each chunk is checked here or below before it
    // starts, so the subtraction cannot wrap.
    if (size > unpackSize_ - total_) return Status::Damaged;
    chunkLeft_ = size;
    phase_ = Phase::Stored;
    return Status::Ok;
  }

  if (control < lowestLzmaControl_) return Status::Damaged;
  lowestLzmaControl_ = kControlLzma;
  // Control 0xE1 with size bytes 00 00 gives 1 + 0x10000 = 65537; the largest chunk is 2 MiB.
  size += uint64_t{control & 0x1F} << 16;
  if (size > unpackSize_ - total_) return Status::Damaged;
  const unsigned reset = (control >> 5) & 3;
  if (reset == 3) window_.Reset();
  if (reset >= 2) {
    LzmaProperties props;
    // Must precede ResetState, which fills just as many probabilities as SetProperties has put in
    // use.
    if (!ParseLcLpPb(header_[5], &props) || symbols_.SetProperties(props) != Status::Ok)
      return Status::Damaged;
  }
  if (reset >= 1) symbols_.ResetState();
  // Takes the chunk's end from the window's current position, so it follows any window reset.
  // Probabilities, state and repeat distances survive it, which lets a chunk with reset 0 continue
  // from the previous one.
  symbols_.BeginStream(size);
  chunk_.Left = (uint32_t{header_[3]} << 8 | header_[4]) + 1;
  chunk_.Outer = &source;
  chunkLeft_ = size;
  phase_ = Phase::Lzma;
  return Status::Ok;
}

// The LZMA decoder may leave a chunk's last bytes unread (its flush); they
// are passed over so that the next header is read where it starts.
Status Lzma2Decoder::SkipChunkRest(IByteSource& source) {
  // Left counts only bytes not yet handed out; those the symbol decoder still holds are dropped by
  // the next BeginStream.
  while (chunk_.Left != 0) {
    if (ptr_ == end_) {
      if (inputEnded_) return Status::Truncated;
      if (!NextBytes(source)) return Status::InputFailed;
      continue;
    }
    const size_t n = std::min<size_t>(chunk_.Left, static_cast<size_t>(end_ - ptr_));
    ptr_ += n;
    chunk_.Left -= static_cast<uint32_t>(n);
  }
  return Status::Ok;
}

// Copies a stored chunk's bytes from the input into the window, as many as
// the input, the window and maxOut allow.
Status Lzma2Decoder::DecodeStored(IByteSource& source, size_t maxOut, const uint8_t** out,
                                  size_t* stored) {
  *stored = 0;
  while (ptr_ == end_) {
    if (inputEnded_) return Status::Truncated;
    if (!NextBytes(source)) return Status::InputFailed;
  }
  // Room is made before the output position is read, so that *out points to where Store puts the
  // bytes.
  if (Status s = window_.MakeRoom(); s != Status::Ok) return s;
  const size_t want = static_cast<size_t>(
      std::min<uint64_t>({chunkLeft_, maxOut, static_cast<uint64_t>(end_ - ptr_)}));
  *out = window_.Buffer() + window_.Pos();
  *stored = window_.Store(ptr_, want);
  ptr_ += *stored;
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
      // The caller may pass a different source object on each call, even in the middle of a chunk.
      chunk_.Outer = &source;
      status_ = symbols_.Decode(chunk_, maxOut, out, &n);
      // All the packed bytes the chunk declared came, and were not enough.
      if (status_ == Status::Truncated && chunk_.Left == 0) status_ = Status::Damaged;
    } else {
      status_ = DecodeStored(source, maxOut, out, &n);
    }
    if (status_ != Status::Ok) break;
    chunkLeft_ -= n;
    total_ += n;
    if (chunkLeft_ == 0) {
      if (phase_ == Phase::Lzma) status_ = SkipChunkRest(source);
      phase_ = Phase::Control;
    }
    // If skipping the chunk's rest failed, the bytes already decoded are still reported along with
    // that failure.
    if (n != 0 || status_ != Status::Ok) {
      *produced = n;
      return status_;
    }
  }
  return status_;
}

}  // namespace unpack7z
