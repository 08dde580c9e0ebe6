#include "codecs/lzma_decoder.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace unpack7z {
namespace {

constexpr unsigned kNumStates = 12;
constexpr unsigned kPosStatesMax = 16;  // 1 << pb, pb <= 4
constexpr unsigned kMatchMinLen = 2;
constexpr unsigned kEndPosModelIndex = 14;  // first slot with direct bits
constexpr unsigned kNumAlignBits = 4;
constexpr uint32_t kLiteralCoderSize = 0x300;
constexpr size_t kMinDictionary = 4096;
// Slack past the ring: match copies move 16 bytes at a time and may write up
// to 15 bytes past a match's end. Those bytes land either outside the ring or
// on ring positions whose history lies further back than any valid distance.
constexpr size_t kCopySlack = 16;
// The window starts at this size and grows as output arrives, up to the
// dictionary size: the declared sizes are untrusted, and a stream may claim
// a 4 GiB dictionary and a terabyte of output while holding ten bytes.
constexpr size_t kInitialWindow = size_t{1} << 20;
// A reserved window grows by its size, but by no more than this at a time,
// so that a window committed in full is at most this much beyond the data;
// a heap window doubles, as each growth costs a copy.
constexpr size_t kMaxCommitStep = size_t{16} << 20;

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
// becomes 0). As in DecodeTree, the next probability is loaded for both
// outcomes before the bit is known.
UNPACK7Z_FORCE_INLINE uint32_t DecodeMatchedLiteral(RangeDecoder& rc, Prob* lit,
                                                    uint32_t matchByte, const uint8_t*& in) {
  uint32_t mb = matchByte << 1;  // the match bit for the current step sits at 0x100
  uint32_t offs = 0x100;
  uint32_t symbol = 1;
  uint32_t index = offs + (mb & offs) + symbol;
  uint32_t prob = lit[index];
  for (int i = 0; i < 7; ++i) {
    const uint32_t matchBit = mb & offs;
    mb <<= 1;
    const uint32_t offs0 = offs & ~matchBit;
    const uint32_t offs1 = offs & matchBit;
    const uint32_t index0 = offs0 + (mb & offs0) + 2 * symbol;
    const uint32_t index1 = offs1 + (mb & offs1) + 2 * symbol + 1;
    const uint32_t prob0 = lit[index0];
    const uint32_t prob1 = lit[index1];
    const uint32_t bit = rc.DecodeBitFlat(lit + index, prob, in);
    const uint32_t take1 = 0u - bit;
    symbol = 2 * symbol + bit;
    offs = offs0 ^ ((offs0 ^ offs1) & take1);
    index = index0 ^ ((index0 ^ index1) & take1);
    prob = prob0 ^ ((prob0 ^ prob1) & take1);
  }
  return 2 * symbol + rc.DecodeBitFlat(lit + index, prob, in);
}

// Copies `len` bytes from `dist` bytes back (1 <= dist < ring). Requires
// kCopySlack writable bytes past pos + len.
UNPACK7Z_FORCE_INLINE void CopyMatch(uint8_t* win, size_t ring, size_t pos, size_t dist,
                                     size_t len) {
  uint8_t* dst = win + pos;
  if (dist <= pos) {
    const uint8_t* src = dst - dist;
    if (dist >= 16) {
      // Each step reads bytes at least 16 behind what it writes, so the
      // steps see the bytes earlier steps wrote, as overlapping matches need.
      for (;;) {
        std::memcpy(dst, src, 16);
        if (len <= 16) return;
        dst += 16;
        src += 16;
        len -= 16;
      }
    }
    if (dist >= 8) {
      for (;;) {
        std::memcpy(dst, src, 8);
        if (len <= 8) return;
        dst += 8;
        src += 8;
        len -= 8;
      }
    }
    if (dist == 1) {
      std::memset(dst, *src, len);
      return;
    }
    do {
      *dst++ = *src++;
    } while (--len != 0);
    return;
  }
  // The source starts in the previous cycle of the ring.
  size_t from = pos + ring - dist;
  do {
    *dst++ = win[from];
    if (++from == ring) from = 0;
  } while (--len != 0);
}

}  // namespace

Status ParseLzmaProperties(const uint8_t* data, size_t size, LzmaProperties* out) {
  if (size < 5 || data[0] >= 9 * 5 * 5) return Status::Unsupported;
  unsigned d = data[0];
  out->Lc = d % 9;
  d /= 9;
  out->Lp = d % 5;
  out->Pb = d / 5;
  out->DictionarySize = static_cast<uint32_t>(data[1]) | static_cast<uint32_t>(data[2]) << 8 |
                        static_cast<uint32_t>(data[3]) << 16 |
                        static_cast<uint32_t>(data[4]) << 24;
  return Status::Ok;
}

LzmaDecoder::LzmaDecoder() = default;
LzmaDecoder::~LzmaDecoder() = default;

Status LzmaDecoder::Init(const LzmaProperties& props, uint64_t unpackSize) {
  if (props.Lc > 8 || props.Lp > 4 || props.Pb > 4) return status_ = Status::Unsupported;
  if (Status s = InitWindow(props.DictionarySize, unpackSize, props.Lc + props.Lp);
      s != Status::Ok)
    return s;
  SetProperties(props.Lc, props.Lp, props.Pb);
  ResetState();
  ResetDictionary();
  BeginChunk(unpackSize);
  return status_;
}

Status LzmaDecoder::InitWindow(uint32_t dictionarySize, uint64_t unpackSize,
                                    unsigned maxLcLp) {
  status_ = Status::Unsupported;
  if (maxLcLp > 12) return status_;

  status_ = Status::OutOfMemory;
  const size_t probsCount = kLiteral + (size_t{kLiteralCoderSize} << maxLcLp);
  if (probsCapacity_ < probsCount) {
    probs_.reset();
    probsCapacity_ = 0;
    probs_.reset(new (std::nothrow) Prob[probsCount]);
    if (!probs_) return status_;
    probsCapacity_ = probsCount;
  }
  maxLcLp_ = maxLcLp;

  // Distances never exceed the output so far, so a window larger than the
  // whole output would be waste.
  uint64_t dict = std::max<uint64_t>(dictionarySize, kMinDictionary);
  dict = std::min(dict, unpackSize);
  if (dict == 0) dict = 1;
  // A 32-bit build cannot address a 4 GiB window; the window grows only as
  // output arrives, so such a dictionary fails only if it is really needed.
  dict = std::min<uint64_t>(dict, SIZE_MAX - 4 * kCopySlack);
  // Nothing of an earlier stream is kept but the memory itself.
  pos_ = 0;
  cycleBase_ = 0;
  // Address space for the whole window, once, unless what is held is large
  // enough; without it the window is a heap block. A window that fits the
  // first heap block is one already: a non-solid archive's small folders
  // then cost no reservation calls.
  const size_t fullWindow = static_cast<size_t>(dict) + 2 * kCopySlack;
  if (dict > kInitialWindow && reserved_.Reserved() < fullWindow) {
    const bool heldReservation = reserved_.Data() != nullptr;
    if (reserved_.Reserve(fullWindow)) {
      heapWindow_.reset();
      window_ = reserved_.Data();
      windowCapacity_ = 0;
    } else if (heldReservation) {
      window_ = nullptr;  // released by Reserve; heapWindow_ is empty
      windowCapacity_ = 0;
    }
  }
  // A window kept from an earlier stream is used as far as it goes.
  const size_t kept = windowCapacity_ > 2 * kCopySlack ? windowCapacity_ - 2 * kCopySlack : 0;
  const size_t ring =
      std::min(static_cast<size_t>(dict), std::max(kInitialWindow, kept)) + kCopySlack;
  if (windowCapacity_ < ring + kCopySlack && !ProvideWindow(ring + kCopySlack)) return status_;
  ringSize_ = ring;
  dictLimit_ = static_cast<size_t>(dict);
  unpackSize_ = 0;
  window_[ring - 1] = 0;
  BeginChunk(0);
  status_ = Status::Ok;
  return status_;
}

void LzmaDecoder::ResetDictionary() {
  pos_ = 0;
  cycleBase_ = 0;
  // The byte "before" the first one: literal contexts start from 0.
  window_[ringSize_ - 1] = 0;
}

Status LzmaDecoder::SetProperties(unsigned lc, unsigned lp, unsigned pb) {
  if (lc > 8 || lp > 4 || pb > 4 || lc + lp > maxLcLp_) return Status::Unsupported;
  lc_ = lc;
  lpMask_ = (1u << lp) - 1;
  pbMask_ = (1u << pb) - 1;
  probsInUse_ = kLiteral + (size_t{kLiteralCoderSize} << (lc + lp));
  return Status::Ok;
}

void LzmaDecoder::ResetState() {
  std::fill_n(probs_.get(), probsInUse_, kProbInit);
  state_ = 0;
  rep0_ = rep1_ = rep2_ = rep3_ = 0;
  pendingLen_ = 0;
}

void LzmaDecoder::BeginChunk(uint64_t size) {
  unpackSize_ = total() + size;
  range_ = code_ = 0;
  chunkPtr_ = chunkEnd_ = nullptr;
  fetched_ = 0;
  spillLen_ = 0;
  inputEnded_ = false;
  rcReady_ = false;
}

Status LzmaDecoder::ReadInitBytes(IByteSource& source) {
  uint8_t bytes[kRangeInitBytes];
  size_t have = 0;
  while (have < kRangeInitBytes) {
    if (chunkPtr_ == chunkEnd_) {
      if (inputEnded_) return Status::Damaged;
      if (!source.Fill(&chunkPtr_, &chunkEnd_)) return Status::InputFailed;
      fetched_ += static_cast<size_t>(chunkEnd_ - chunkPtr_);
      inputEnded_ = chunkPtr_ == chunkEnd_;
      continue;
    }
    bytes[have++] = *chunkPtr_++;
  }
  if (bytes[0] != 0) return Status::Damaged;
  RangeDecoder rc;
  rc.Init(bytes);
  range_ = rc.Range;
  code_ = rc.Code;
  rcReady_ = true;
  return Status::Ok;
}

void LzmaDecoder::CopyPending(size_t limit) {
  const size_t n = std::min<size_t>(pendingLen_, limit - pos_);
  CopyMatch(window_, ringSize_, pos_, size_t{rep0_} + 1, n);
  pos_ += n;
  pendingLen_ -= static_cast<uint32_t>(n);
}

Status LzmaDecoder::Decode(IByteSource& source, size_t maxOut, const uint8_t** out,
                                size_t* produced) {
  *produced = 0;
  *out = window_ + pos_;
  if (status_ != Status::Ok || Finished()) return status_;
  if (!rcReady_) {
    status_ = ReadInitBytes(source);
    if (status_ != Status::Ok) return status_;
  }
  size_t limit;
  status_ = PrepareOutput(maxOut, &limit);
  if (status_ != Status::Ok) return status_;
  *out = window_ + pos_;
  const size_t start = pos_;

  if (pendingLen_ != 0) CopyPending(limit);
  while (pos_ < limit) {
    Status st;
    if (spillLen_ == 0 && static_cast<size_t>(chunkEnd_ - chunkPtr_) >= kMaxSymbolInput) {
      st = Run(chunkPtr_, chunkEnd_ - kMaxSymbolInput, limit);
    } else {
      st = DecodeFromSpill(source, limit);
    }
    if (st != Status::Ok) {
      status_ = st;
      return st;
    }
  }
  *out = window_ + start;
  *produced = pos_ - start;
  return Status::Ok;
}

// Moves to the window's start at its wrap point, or grows it there, and
// sets *limit to where this call's output ends.
Status LzmaDecoder::PrepareOutput(size_t maxOut, size_t* limit) {
  if (pos_ == ringSize_) {
    if (cycleBase_ == 0 && ringSize_ - kCopySlack < dictLimit_) {
      if (Status s = GrowWindow(); s != Status::Ok) return s;
    } else {
      cycleBase_ += ringSize_;
      pos_ = 0;
    }
  }
  size_t end = ringSize_;
  if (maxOut < end - pos_) end = pos_ + maxOut;
  const uint64_t left = unpackSize_ - total();
  if (left < end - pos_) end = pos_ + static_cast<size_t>(left);
  *limit = end;
  return Status::Ok;
}

Status LzmaDecoder::StoreBytes(const uint8_t* data, size_t size, const uint8_t** out,
                                    size_t* stored) {
  *stored = 0;
  *out = window_ + pos_;
  if (status_ != Status::Ok || Finished() || size == 0) return status_;
  size_t limit;
  status_ = PrepareOutput(size, &limit);
  if (status_ != Status::Ok) return status_;
  const size_t n = limit - pos_;
  std::memcpy(window_ + pos_, data, n);
  *out = window_ + pos_;
  *stored = n;
  pos_ += n;
  return Status::Ok;
}

// Before the first wrap the history is window_[0, pos_). A reserved window
// commits more in place; a heap window moves to one twice the size. Either
// grows at most to the dictionary's size, and decoding goes on from pos_.
Status LzmaDecoder::GrowWindow() {
  const size_t size = ringSize_ - kCopySlack;
  const size_t step = reserved_.Data() != nullptr ? std::min(size, kMaxCommitStep) : size;
  const size_t grown = size <= dictLimit_ - step ? size + step : dictLimit_;
  const size_t ring = grown + kCopySlack;
  if (!ProvideWindow(ring + kCopySlack)) return Status::OutOfMemory;
  ringSize_ = ring;
  return Status::Ok;
}

// Makes `size` bytes usable at window_, keeping its first pos_ bytes.
bool LzmaDecoder::ProvideWindow(size_t size) {
  if (reserved_.Data() != nullptr) {
    if (!reserved_.Commit(size)) return false;
    windowCapacity_ = reserved_.Committed();
    return true;
  }
  std::unique_ptr<uint8_t[]> window(new (std::nothrow) uint8_t[size]);
  if (!window) return false;
  if (pos_ != 0) std::memcpy(window.get(), window_, pos_);
  heapWindow_ = std::move(window);
  window_ = heapWindow_.get();
  windowCapacity_ = size;
  return true;
}

// Decodes from the spill buffer: the unread bytes of earlier ranges followed
// by the first bytes of the current one, so that a symbol may straddle Fill
// boundaries, however small the ranges. After the input has ended the buffer
// is padded with zeros, and reading into the padding means the stream was
// cut short.
Status LzmaDecoder::DecodeFromSpill(IByteSource& source, size_t limit) {
  size_t held = spillLen_;  // bytes the spill owns; the current range follows them
  size_t borrowed;          // bytes copied from the current range, not yet taken from it
  for (;;) {
    borrowed = std::min(sizeof(spill_) - held, static_cast<size_t>(chunkEnd_ - chunkPtr_));
    if (borrowed != 0) std::memcpy(spill_ + held, chunkPtr_, borrowed);
    if (held + borrowed >= kMaxSymbolInput || inputEnded_) break;
    // The current range is used up; its bytes now belong to the spill.
    held += borrowed;
    chunkPtr_ = chunkEnd_;
    spillLen_ = held;
    const uint8_t* begin;
    const uint8_t* end;
    if (!source.Fill(&begin, &end)) return Status::InputFailed;
    chunkPtr_ = begin;
    chunkEnd_ = end;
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
  if (used > real) return Status::Damaged;
  if (st != Status::Ok) return st;
  if (used >= held) {
    chunkPtr_ += used - held;
    spillLen_ = 0;
  } else {
    std::memmove(spill_, spill_ + used, held - used);
    spillLen_ = held - used;
  }
  return Status::Ok;
}

// The decoding loop. Decodes whole symbols while the output position is below
// `limit` and `in` has not passed `inFastEnd`, so that kMaxSymbolInput bytes
// are readable at every symbol's start. A match that does not fit below
// `limit` leaves its rest in pendingLen_.
Status LzmaDecoder::Run(const uint8_t*& inRef, const uint8_t* inFastEnd, size_t limit) {
  RangeDecoder rc{range_, code_};
  const uint8_t* in = inRef;
  Prob* const probs = probs_.get();
  uint8_t* const win = window_;
  const size_t ring = ringSize_;
  const size_t dictLimit = dictLimit_;
  const bool wrapped = cycleBase_ != 0;
  const uint32_t baseLow = static_cast<uint32_t>(cycleBase_);
  const uint64_t endPos = unpackSize_ - cycleBase_;  // unpackSize in ring coordinates
  const unsigned lc = lc_;
  const uint32_t lpMask = lpMask_;
  const uint32_t pbMask = pbMask_;
  size_t pos = pos_;
  uint32_t state = state_;
  uint32_t rep0 = rep0_, rep1 = rep1_, rep2 = rep2_, rep3 = rep3_;
  uint32_t prevByte = win[(pos != 0 ? pos : ring) - 1];  // win[ring - 1] is 0 at the start
  Status result = Status::Ok;

  do {
    const uint32_t processed = baseLow + static_cast<uint32_t>(pos);
    const uint32_t posState = processed & pbMask;

    if (!rc.DecodeBit(probs + kIsMatch + state * kPosStatesMax + posState, in)) {
      Prob* lit = probs + kLiteral +
                  kLiteralCoderSize * (((processed & lpMask) << lc) + (prevByte >> (8 - lc)));
      uint32_t symbol;
      if (state < kFirstMatchState) {
        symbol = rc.DecodeTree<8>(lit, in);
      } else {
        // A literal right after a match is coded against the byte the match
        // would have continued with, for as long as their bits agree.
        const uint32_t matchByte = win[pos > rep0 ? pos - rep0 - 1 : pos + ring - rep0 - 1];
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
          prevByte = win[pos > rep0 ? pos - rep0 - 1 : pos + ring - rep0 - 1];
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
    if (pos + len > endPos) {
      result = Status::Damaged;
      break;
    }
    const size_t n = std::min<size_t>(len, limit - pos);
    CopyMatch(win, ring, pos, size_t{rep0} + 1, n);
    pos += n;
    prevByte = win[pos - 1];
    pendingLen_ = len - static_cast<uint32_t>(n);
  } while (pos < limit && in <= inFastEnd);

  range_ = rc.Range;
  code_ = rc.Code;
  inRef = in;
  pos_ = pos;
  state_ = state;
  rep0_ = rep0;
  rep1_ = rep1;
  rep2_ = rep2;
  rep3_ = rep3;
  return result;
}

}  // namespace unpack7z
