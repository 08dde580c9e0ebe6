// The x86 BCJ2 decoder: four inputs make one output.
//
//   main  the code with the operands of converted branches taken out;
//   call  big-endian absolute targets of converted E8 calls;
//   jump  big-endian absolute targets of converted E9 jumps and 0F 8x jccs;
//   rc    range-coded bits, one after each E8, E9 or 0F 8x of the output,
//         telling whether its operand was converted. An E8's bit is coded
//         with a probability chosen by the byte before it, E9 and jcc have
//         one each.
//
// A converted operand is written back relative to the output position just
// after it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/byte_source.h"
#include "common/status.h"
#include "lzma/range_decoder.h"

namespace unpack7z {

class Bcj2Decoder {
 public:
  Bcj2Decoder() { Init(); }

  // Starts a new stream. Always Ok.
  Status Init();

  // Produces up to `capacity` more bytes into out[0, capacity), pulling from
  // the four inputs, which must be the same sources on every call of one
  // stream (the decoder keeps the unread rest of each one's last range).
  // *produced equals capacity unless the main input has ended (the output
  // then ends with what the inputs gave, and later calls produce 0), so the
  // caller asks for the bytes it still expects and treats a shortfall as
  // damage.
  //
  // The bit after a branch opcode is decoded only when more output is asked
  // for, so the last byte of the output may be such an opcode without a bit
  // behind it, as encoders write it.
  //
  // Returns Truncated when the call, jump or rc input ends where a target
  // or a bit is needed, InputFailed when a Fill failed. Any failure is final.
  Status Decode(IByteSource& main, IByteSource& call, IByteSource& jump, IByteSource& rc,
                     uint8_t* out, size_t capacity, size_t* produced);

 private:
  struct Input {
    const uint8_t* Ptr = nullptr;
    const uint8_t* End = nullptr;
    bool Ended = false;
  };
  // Makes input.Ptr < input.End unless the input has ended; false on failure.
  static bool Refill(IByteSource& source, Input& input);
  Status DecodeBranchBit(IByteSource& rc, unsigned* bit);
  Status ReadTarget(IByteSource& source, Input& input, uint32_t* target);

  Prob probs_[2 + 256];  // [0, 256): E8 by preceding byte; 256: E9; 257: jcc
  RangeDecoder rc_{};
  unsigned rcInitBytes_ = 0;  // bytes of the rc input's 5-byte start read so far
  uint8_t rcStart_[kRangeInitBytes] = {};

  uint32_t outPos_ = 0;  // output position, modulo 2^32 like the targets
  uint32_t prevByte_ = 0;
  bool bitPending_ = false;  // an opcode was output; its bit is still to decode
  uint8_t opcode_ = 0;
  uint8_t opcodePrev_ = 0;  // the byte before the opcode

  uint8_t target_[4] = {};  // a target being read across ranges
  unsigned targetHave_ = 0;
  uint8_t operand_[4] = {};  // a converted operand not yet fully output
  unsigned operandLeft_ = 0;

  Input main_, call_, jump_, rcIn_;
  Status status_ = Status::Ok;
};

}  // namespace unpack7z
