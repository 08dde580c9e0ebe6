#include "filters/bcj2_decoder.h"

#include <algorithm>
#include <cstring>

namespace unpack7z {
namespace {

constexpr unsigned kProbE9 = 256;
constexpr unsigned kProbJcc = 257;

inline bool IsBranch(uint32_t prev, uint32_t b) {
  return (b & 0xFE) == 0xE8 || (prev == 0x0F && (b & 0xF0) == 0x80);
}

// Whether any of the eight bytes at p is E8, E9 or 0F.
inline bool MayHoldBranch(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  constexpr uint64_t kOnes = 0x0101010101010101u;
  constexpr uint64_t kHighs = 0x8080808080808080u;
  const uint64_t call = (w & (0xFE * kOnes)) ^ (0xE8 * kOnes);  // zero bytes: E8, E9
  const uint64_t prefix = w ^ (0x0F * kOnes);                  // zero bytes: 0F
  // A byte of v is zero exactly when the lowest set high bit of this marks it.
  const uint64_t zeros = ((call - kOnes) & ~call) | ((prefix - kOnes) & ~prefix);
  return (zeros & kHighs) != 0;
}

}  // namespace

Status Bcj2Decoder::Init() {
  std::fill_n(probs_, sizeof(probs_) / sizeof(probs_[0]), kProbInit);
  rc_ = RangeDecoder{};
  rcInitBytes_ = 0;
  outPos_ = 0;
  prevByte_ = 0;
  bitPending_ = false;
  targetHave_ = 0;
  operandLeft_ = 0;
  main_ = call_ = jump_ = rcIn_ = Input{};
  status_ = Status::Ok;
  return status_;
}

bool Bcj2Decoder::Refill(IByteSource& source, Input& input) {
  while (input.Ptr == input.End && !input.Ended) {
    if (!source.Fill(&input.Ptr, &input.End)) return false;
    input.Ended = input.Ptr == input.End;
  }
  return true;
}

Status Bcj2Decoder::DecodeBranchBit(IByteSource& rc, unsigned* bit) {
  // The rc input's start is read when the first bit is needed, so an output
  // without branch opcodes needs no rc input at all.
  while (rcInitBytes_ < kRangeInitBytes) {
    if (!Refill(rc, rcIn_)) return Status::InputFailed;
    if (rcIn_.Ended) return Status::Truncated;
    rcStart_[rcInitBytes_++] = *rcIn_.Ptr++;
    if (rcInitBytes_ == kRangeInitBytes) rc_.Init(rcStart_);
  }
  if (rc_.NeedsByte()) {
    if (!Refill(rc, rcIn_)) return Status::InputFailed;
    if (rcIn_.Ended) return Status::Truncated;
    rc_.ShiftIn(*rcIn_.Ptr++);
  }
  const unsigned index = opcode_ == 0xE8 ? opcodePrev_ : opcode_ == 0xE9 ? kProbE9 : kProbJcc;
  *bit = rc_.DecodeBitNoNorm(probs_ + index);
  return Status::Ok;
}

Status Bcj2Decoder::ReadTarget(IByteSource& source, Input& input, uint32_t* target) {
  while (targetHave_ < 4) {
    if (!Refill(source, input)) return Status::InputFailed;
    if (input.Ended) return Status::Truncated;
    const size_t n = std::min<size_t>(4 - targetHave_, static_cast<size_t>(input.End - input.Ptr));
    std::memcpy(target_ + targetHave_, input.Ptr, n);
    input.Ptr += n;
    targetHave_ += static_cast<unsigned>(n);
  }
  targetHave_ = 0;
  *target = static_cast<uint32_t>(target_[0]) << 24 | static_cast<uint32_t>(target_[1]) << 16 |
            static_cast<uint32_t>(target_[2]) << 8 | static_cast<uint32_t>(target_[3]);
  return Status::Ok;
}

Status Bcj2Decoder::Decode(IByteSource& main, IByteSource& call, IByteSource& jump,
                                IByteSource& rc, uint8_t* out, size_t capacity,
                                size_t* produced) {
  *produced = 0;
  if (status_ != Status::Ok) return status_;
  size_t done = 0;
  Status st = Status::Ok;

  while (done < capacity) {
    if (operandLeft_ != 0) {
      const size_t n = std::min<size_t>(operandLeft_, capacity - done);
      std::memcpy(out + done, operand_ + (4 - operandLeft_), n);
      done += n;
      operandLeft_ -= static_cast<unsigned>(n);
      continue;
    }

    if (bitPending_) {
      unsigned bit;
      st = DecodeBranchBit(rc, &bit);
      if (st != Status::Ok) break;
      if (bit == 0) {
        prevByte_ = opcode_;
      } else {
        uint32_t target;
        st = opcode_ == 0xE8 ? ReadTarget(call, call_, &target) : ReadTarget(jump, jump_, &target);
        if (st != Status::Ok) break;
        const uint32_t rel = target - (outPos_ + 4);
        operand_[0] = static_cast<uint8_t>(rel);
        operand_[1] = static_cast<uint8_t>(rel >> 8);
        operand_[2] = static_cast<uint8_t>(rel >> 16);
        operand_[3] = static_cast<uint8_t>(rel >> 24);
        operandLeft_ = 4;
        outPos_ += 4;
        prevByte_ = operand_[3];
      }
      bitPending_ = false;
      continue;
    }

    if (!Refill(main, main_)) {
      st = Status::InputFailed;
      break;
    }
    if (main_.Ended) break;

    // Copy main bytes up to and including the next branch opcode.
    const uint8_t* const from = main_.Ptr;
    const uint8_t* const stop =
        from + std::min<size_t>(capacity - done, static_cast<size_t>(main_.End - from));
    const uint8_t* p = from;
    uint32_t prev = prevByte_;
    bool found = false;
    while (p < stop && !found) {
      // Most of the code holds no branch opcode: step over eight bytes at a
      // time while none of them is E8, E9 or 0F (which a jcc follows), and
      // look at the bytes one by one only where one is.
      if (prev != 0x0F && stop - p >= 8 && !MayHoldBranch(p)) {
        p += 8;
        prev = p[-1];
        continue;
      }
      const uint8_t* const pieceEnd = stop - p > 8 ? p + 8 : stop;
      do {
        const uint32_t b = *p++;
        if (IsBranch(prev, b)) {
          found = true;
          bitPending_ = true;
          opcode_ = static_cast<uint8_t>(b);
          opcodePrev_ = static_cast<uint8_t>(prev);
          break;
        }
        prev = b;
      } while (p < pieceEnd);
    }
    const size_t n = static_cast<size_t>(p - from);
    std::memcpy(out + done, from, n);
    done += n;
    main_.Ptr = p;
    outPos_ += static_cast<uint32_t>(n);
    prevByte_ = prev;
  }

  *produced = done;
  status_ = st;
  return st;
}

}  // namespace unpack7z
