#include "lzma/lzma_decoder.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/cold_code.h"

namespace unpack7z {
namespace {

constexpr unsigned kNumStates = 12;
constexpr unsigned kPosStatesMax = 16;  // 1 << pb, pb <= 4
constexpr unsigned kMatchMinLen = 2;
constexpr unsigned kEndPosModelIndex = 14;  // first slot with direct bits
constexpr unsigned kNumAlignBits = 4;
constexpr uint32_t kLiteralCoderSize = 0x300;
// The length coder: choice bits, then 3-bit trees for lengths 2..9 and
// 10..17 per position state, and one 8-bit tree for 18..273.
constexpr unsigned kLenChoice = 0;
constexpr unsigned kLenChoice2 = 1;
constexpr unsigned kLenLow = 2;
constexpr unsigned kLenMid = kLenLow + kPosStatesMax * 8;
constexpr unsigned kLenHigh = kLenMid + kPosStatesMax * 8;
constexpr unsigned kLenCoderSize = kLenHigh + 256;

// Offsets into the probability array.
constexpr unsigned kIsMatch = 0;
constexpr unsigned kIsRep = kIsMatch + kNumStates * kPosStatesMax;
constexpr unsigned kIsRepG0 = kIsRep + kNumStates;
constexpr unsigned kIsRepG1 = kIsRepG0 + kNumStates;
constexpr unsigned kIsRepG2 = kIsRepG1 + kNumStates;
constexpr unsigned kIsRep0Long = kIsRepG2 + kNumStates;
constexpr unsigned kPosSlot = kIsRep0Long + kNumStates * kPosStatesMax;  // 4 trees of 64
constexpr unsigned kSpecPos = kPosSlot + 4 * 64;  // reverse trees of slots 4..13
constexpr unsigned kAlign = kSpecPos + 1 + (1u << (kEndPosModelIndex / 2)) - kEndPosModelIndex;
constexpr unsigned kLenCoder = kAlign + (1u << kNumAlignBits);
constexpr unsigned kRepLenCoder = kLenCoder + kLenCoderSize;
constexpr unsigned kLiteral = (kRepLenCoder + kLenCoderSize + 31) & ~31u;

// States 0..6 follow a literal, 7..11 a match of some kind.
constexpr uint8_t kNextStateAfterLiteral[kNumStates] = {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 4, 5};
constexpr unsigned kFirstMatchState = 7;

UNPACK7Z_FORCE_INLINE uint32_t DecodeLength(RangeDecoder& rc, Prob* coder, uint32_t posState,
                                            const uint8_t*& in) {
  if (!rc.DecodeBit(coder + kLenChoice, in)) {
    return rc.DecodeTree<3>(coder + kLenLow + posState * 8, in);
  }
  if (!rc.DecodeBit(coder + kLenChoice2, in)) {
    return 8 + rc.DecodeTree<3>(coder + kLenMid + posState * 8, in);
  }
  return 16 + rc.DecodeTree<8>(coder + kLenHigh, in);
}

// `len` is the match length less 2. Returns the distance less 1.
UNPACK7Z_FORCE_INLINE uint32_t DecodeDistance(RangeDecoder& rc, Prob* probs, uint32_t len,
                                              const uint8_t*& in) {
  const uint32_t lenState = len < 3 ? len : 3;
  const uint32_t slot = rc.DecodeTree<6>(probs + kPosSlot + lenState * 64, in);
  if (slot < 4) return slot;
  const unsigned directBits = (slot >> 1) - 1;
  uint32_t dist = (2 | (slot & 1)) << directBits;
  if (slot < kEndPosModelIndex) {
    return dist + rc.DecodeReverseTree(probs + kSpecPos + dist - slot, directBits, in);
  }
  dist += rc.DecodeDirect(directBits - kNumAlignBits, in) << kNumAlignBits;
  return dist + rc.DecodeReverseTree(probs + kAlign, kNumAlignBits, in);
}

// A literal after a match: while its bits agree with those of `matchByte`,
// each bit has probabilities of its own for the match bit being 0 or 1 (offs
// stays 0x100); after the first disagreement it is an ordinary literal (offs
// becomes 0). Per bit: the index is offs + matchBit + symbol, and a decoded
// bit that differs from the match bit clears offs.
//
// The indices of both possible next bits are known before the current bit
// is, so both probabilities are loaded while it is being decided, as in
// DecodeTree: the load is then off the chain from one bit to the next. The
// last bit has no next one, which keeps every index below 0x300.
UNPACK7Z_FORCE_INLINE uint32_t DecodeMatchedLiteral(RangeDecoder& rc, Prob* lit,
                                                    uint32_t matchByte, const uint8_t*& in) {
  uint32_t offs = 0x100;
  uint32_t symbol = 1;
  matchByte <<= 1;  // its top bit at 0x100
  uint32_t prob = lit[offs + (matchByte & offs) + symbol];
#if defined(__GNUC__)
#pragma GCC unroll 7
#endif
  for (unsigned i = 0; i < 7; ++i) {
    const uint32_t matchBit = matchByte & offs;
    Prob* const p = lit + offs + matchBit + symbol;
    matchByte <<= 1;
    // After a 0 the literal stays matched if the match bit was 0, after a 1
    // if it was 1.
    const uint32_t offs0 = offs ^ matchBit;
    uint32_t child = 2 * symbol;
    const uint32_t mask =
        rc.DecodeBitMaskNext(p, prob, lit[offs0 + (matchByte & offs0) + child],
                             lit[matchBit + (matchByte & matchBit) + child + 1], &prob, child, in);
    symbol = child;
    offs = offs0 ^ (offs & mask);
  }
  const uint32_t matchBit = matchByte & offs;
  return 2 * symbol - rc.DecodeBitMask(lit + offs + matchBit + symbol, prob, in);
}

}  // namespace

UNPACK7Z_COLD bool ParseLcLpPb(uint8_t byte, LzmaProperties* out) {
  if (byte >= 9 * 5 * 5) return false;
  unsigned d = byte;
  out->Lc = d % 9;
  d /= 9;
  out->Lp = d % 5;
  out->Pb = d / 5;
  return true;
}

UNPACK7Z_COLD Status ParseLzmaProperties(const uint8_t* data, size_t size, LzmaProperties* out) {
  if (size < 5 || !ParseLcLpPb(data[0], out)) return Status::Unsupported;
  out->DictionarySize = static_cast<uint32_t>(data[1]) | static_cast<uint32_t>(data[2]) << 8 |
                        static_cast<uint32_t>(data[3]) << 16 |
                        static_cast<uint32_t>(data[4]) << 24;
  return Status::Ok;
}

UNPACK7Z_COLD Status LzmaDecoder::Init(const LzmaProperties& props, uint64_t unpackSize) {
  status_ = Status::Unsupported;
  if (props.Lc > 8 || props.Lp > 4 || props.Pb > 4) return status_;
  status_ = symbols_.Allocate(props.Lc + props.Lp);
  if (status_ != Status::Ok) return status_;
  status_ = window_.Init(props.DictionarySize, unpackSize);
  if (status_ != Status::Ok) return status_;
  symbols_.SetProperties(props);
  symbols_.ResetState();
  symbols_.BeginStream(unpackSize);
  return status_;
}

Status LzmaDecoder::Decode(IByteSource& source, size_t maxOut, const uint8_t** out,
                           size_t* produced) {
  if (status_ != Status::Ok) {
    *out = nullptr;
    *produced = 0;
    return status_;
  }
  status_ = symbols_.Decode(source, maxOut, out, produced);
  return status_;
}

UNPACK7Z_COLD Status LzmaSymbolDecoder::Allocate(unsigned maxLcLp) {
  if (maxLcLp > 12) return Status::Unsupported;
  probs_.reset();
  probs_.reset(new (std::nothrow) Prob[kLiteral + (size_t{kLiteralCoderSize} << maxLcLp)]);
  if (!probs_) return Status::OutOfMemory;
  maxLcLp_ = maxLcLp;
  probsInUse_ = 0;
  return Status::Ok;
}

UNPACK7Z_COLD Status LzmaSymbolDecoder::SetProperties(const LzmaProperties& props) {
  if (props.Lc > 8 || props.Lp > 4 || props.Pb > 4 || props.Lc + props.Lp > maxLcLp_)
    return Status::Unsupported;
  lc_ = props.Lc;
  lpMask_ = (1u << props.Lp) - 1;
  pbMask_ = (1u << props.Pb) - 1;
  probsInUse_ = kLiteral + (size_t{kLiteralCoderSize} << (props.Lc + props.Lp));
  return Status::Ok;
}

UNPACK7Z_KEEP_FAST void LzmaSymbolDecoder::ResetState() {
  std::fill_n(probs_.get(), probsInUse_, kProbInit);
  state_ = 0;
  rep0_ = rep1_ = rep2_ = rep3_ = 0;
  pendingLen_ = 0;
}

void LzmaSymbolDecoder::BeginStream(uint64_t size) {
  streamEnd_ = window_.Position() + size;
  range_ = code_ = 0;
  inNext_ = inEnd_ = nullptr;
  fetched_ = 0;
  spillLen_ = 0;
  inputEnded_ = false;
  rcReady_ = false;
}

Status LzmaSymbolDecoder::ReadInitBytes(IByteSource& source) {
  uint8_t bytes[kRangeInitBytes];
  size_t have = 0;
  while (have < kRangeInitBytes) {
    if (inNext_ == inEnd_) {
      if (inputEnded_) return Status::Truncated;
      if (!source.Fill(&inNext_, &inEnd_)) return Status::InputFailed;
      fetched_ += static_cast<size_t>(inEnd_ - inNext_);
      inputEnded_ = inNext_ == inEnd_;
      continue;
    }
    bytes[have++] = *inNext_++;
  }
  if (bytes[0] != 0) return Status::Damaged;
  RangeDecoder rc;
  rc.Init(bytes);
  range_ = rc.Range;
  code_ = rc.Code;
  rcReady_ = true;
  return Status::Ok;
}

void LzmaSymbolDecoder::CopyPending(size_t limit) {
  const size_t pos = window_.Pos();
  const size_t n = std::min<size_t>(pendingLen_, limit - pos);
  LzWindow::CopyMatch(window_.Buffer(), window_.RingSize(), pos, size_t{rep0_} + 1, n);
  window_.SetPos(pos + n);
  pendingLen_ -= static_cast<uint32_t>(n);
}

Status LzmaSymbolDecoder::Decode(IByteSource& source, size_t maxOut, const uint8_t** out,
                                 size_t* produced) {
  *produced = 0;
  *out = window_.Buffer() + window_.Pos();
  if (Finished()) return Status::Ok;
  if (!rcReady_) {
    if (Status s = ReadInitBytes(source); s != Status::Ok) return s;
  }
  if (Status s = window_.MakeRoom(); s != Status::Ok) return s;
  const size_t start = window_.Pos();
  size_t n = window_.Room();
  if (maxOut < n) n = maxOut;
  const uint64_t left = streamEnd_ - window_.Position();
  if (left < n) n = static_cast<size_t>(left);
  const size_t limit = start + n;

  if (pendingLen_ != 0) CopyPending(limit);
  while (window_.Pos() < limit) {
    Status st;
    if (spillLen_ == 0 && static_cast<size_t>(inEnd_ - inNext_) >= kMaxSymbolInput) {
      st = Run(inNext_, inEnd_ - kMaxSymbolInput, limit);
    } else {
      st = DecodeFromSpill(source, limit);
    }
    if (st != Status::Ok) return st;
  }
  *out = window_.Buffer() + start;
  *produced = window_.Pos() - start;
  return Status::Ok;
}

// Decodes from the spill buffer: the unread bytes of earlier pieces of input
// followed by the first bytes of the current one, so that a symbol may
// straddle Fill boundaries, however small the pieces. After the input has
// ended the buffer is padded with zeros, and reading into the padding means
// the stream was cut short.
Status LzmaSymbolDecoder::DecodeFromSpill(IByteSource& source, size_t limit) {
  size_t held = spillLen_;  // bytes the spill owns; the current piece follows them
  size_t borrowed;          // bytes copied from the current piece, not yet taken from it
  for (;;) {
    borrowed = std::min(sizeof(spill_) - held, static_cast<size_t>(inEnd_ - inNext_));
    if (borrowed != 0) std::memcpy(spill_ + held, inNext_, borrowed);
    if (held + borrowed >= kMaxSymbolInput || inputEnded_) break;
    // The current piece is used up; its bytes now belong to the spill.
    held += borrowed;
    inNext_ = inEnd_;
    spillLen_ = held;
    const uint8_t* begin;
    const uint8_t* end;
    if (!source.Fill(&begin, &end)) return Status::InputFailed;
    inNext_ = begin;
    inEnd_ = end;
    fetched_ += static_cast<size_t>(end - begin);
    inputEnded_ = begin == end;
  }

  const size_t real = held + borrowed;
  const uint8_t* fastEnd = spill_;
  if (real >= kMaxSymbolInput) {
    fastEnd = spill_ + (real - kMaxSymbolInput);
  } else {
    std::memset(spill_ + real, 0, kMaxSymbolInput - real);
  }
  const uint8_t* in = spill_;
  const Status st = Run(in, fastEnd, limit);
  const size_t used = static_cast<size_t>(in - spill_);
  if (used > real) return Status::Truncated;
  if (st != Status::Ok) return st;
  if (used >= held) {
    inNext_ += used - held;
    spillLen_ = 0;
  } else {
    std::memmove(spill_, spill_ + used, held - used);
    spillLen_ = held - used;
  }
  return Status::Ok;
}

// The decoding loop. Decodes whole symbols while the output position is below
// `limit` and `in` has not passed `inFastEnd`, so that kMaxSymbolInput bytes
// are readable at every symbol's start. The refills inside a symbol read the
// next byte whether or not they take it; a symbol takes at most
// kMaxSymbolInput bytes, so such a read stays within them. A match that does
// not fit below `limit` leaves its rest in pendingLen_.
Status LzmaSymbolDecoder::Run(const uint8_t*& inRef, const uint8_t* inFastEnd, size_t limit) {
  RangeDecoder rc{range_, code_};
  const uint8_t* in = inRef;
  Prob* const probs = probs_.get();
  uint8_t* const win = window_.Buffer();
  const size_t ring = window_.RingSize();
  const size_t dictLimit = window_.DictionarySize();
  const bool wrapped = window_.Wrapped();
  const uint32_t baseLow = static_cast<uint32_t>(window_.CycleBase());
  const uint64_t endPos = streamEnd_ - window_.CycleBase();  // the end in ring coordinates
  const uint32_t litMask = (lpMask_ << 8) | 0xFF;
  const unsigned litShift = 8 - lc_;
  const uint32_t pbMask = pbMask_;
  size_t pos = window_.Pos();
  uint32_t state = state_;
  uint32_t rep0 = rep0_, rep1 = rep1_, rep2 = rep2_, rep3 = rep3_;
  uint32_t prevByte = win[(pos != 0 ? pos : ring) - 1];  // win[ring - 1] is 0 at the start
  uint32_t pendingLen = 0;
  Status result = Status::Ok;

  do {
    const uint32_t processed = baseLow + static_cast<uint32_t>(pos);
    const uint32_t posState = processed & pbMask;

    if (!rc.DecodeBit(probs + kIsMatch + state * kPosStatesMax + posState, in)) {
      // ((processed & lpMask) << lc) + (prevByte >> (8 - lc)), with one shift.
      Prob* lit = probs + kLiteral +
                  kLiteralCoderSize * ((((processed << 8) + prevByte) & litMask) >> litShift);
      uint32_t symbol;
      if (state < kFirstMatchState) {
        symbol = rc.DecodeTree<8>(lit, in);
      } else {
        // A literal right after a match is coded against the byte the match
        // would have continued with, for as long as their bits agree.
        const uint32_t matchByte = LzWindow::ByteBack(win, ring, pos, size_t{rep0} + 1);
        symbol = DecodeMatchedLiteral(rc, lit, matchByte, in);
      }
      prevByte = symbol & 0xFF;
      win[pos++] = static_cast<uint8_t>(prevByte);
      state = kNextStateAfterLiteral[state];
      continue;
    }

    uint32_t len;
    if (!rc.DecodeBit(probs + kIsRep + state, in)) {
      len = DecodeLength(rc, probs + kLenCoder, posState, in);
      state = state < kFirstMatchState ? 7 : 10;
      const uint32_t dist = DecodeDistance(rc, probs, len, in);
      rep3 = rep2;
      rep2 = rep1;
      rep1 = rep0;
      rep0 = dist;
    } else {
      if (!rc.DecodeBit(probs + kIsRepG0 + state, in)) {
        if (!rc.DecodeBit(probs + kIsRep0Long + state * kPosStatesMax + posState, in)) {
          // One byte from the last distance.
          state = state < kFirstMatchState ? 9 : 11;
          if (rep0 >= (wrapped ? dictLimit : std::min(pos, dictLimit))) {
            result = Status::Damaged;
            break;
          }
          prevByte = LzWindow::ByteBack(win, ring, pos, size_t{rep0} + 1);
          win[pos++] = static_cast<uint8_t>(prevByte);
          continue;
        }
      } else {
        uint32_t dist;
        if (!rc.DecodeBit(probs + kIsRepG1 + state, in)) {
          dist = rep1;
        } else {
          if (!rc.DecodeBit(probs + kIsRepG2 + state, in)) {
            dist = rep2;
          } else {
            dist = rep3;
            rep3 = rep2;
          }
          rep2 = rep1;
        }
        rep1 = rep0;
        rep0 = dist;
      }
      len = DecodeLength(rc, probs + kRepLenCoder, posState, in);
      state = state < kFirstMatchState ? 8 : 11;
    }

    // Also catches the end marker (distance 2^32), which may only follow the
    // last byte, and this loop never runs past the last byte.
    if (rep0 >= (wrapped ? dictLimit : std::min(pos, dictLimit))) {
      result = Status::Damaged;
      break;
    }
    len += kMatchMinLen;
    // limit <= endPos, so a match that ends by the limit needs no other
    // check; only one that runs past it may run past the stream's end.
    size_t n = len;
    if (pos + len > limit) {
      if (pos + len > endPos) {
        result = Status::Damaged;
        break;
      }
      n = limit - pos;
      pendingLen = len - static_cast<uint32_t>(n);
    }
    const size_t dist = size_t{rep0} + 1;
    // The next literal's context is the last byte copied. Unless the match
    // overlaps itself, it is read from the source rather than from what the
    // copy wrote, which keeps the copy off the path to the next symbol.
    const size_t end = pos + n - 1;
    const size_t last = n > dist ? end : end >= dist ? end - dist : end + ring - dist;
    LzWindow::CopyMatch(win, ring, pos, dist, n);
    prevByte = win[last];
    pos += n;
  } while (pos < limit && in <= inFastEnd);

  range_ = rc.Range;
  code_ = rc.Code;
  inRef = in;
  window_.SetPos(pos);
  state_ = state;
  rep0_ = rep0;
  rep1_ = rep1;
  rep2_ = rep2;
  rep3_ = rep3;
  pendingLen_ = pendingLen;
  return result;
}

}  // namespace unpack7z
