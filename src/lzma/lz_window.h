// The sliding window of an LZ decoder (LZMA, LZMA2): the output's recent
// history, which matches copy from, kept as a ring in one buffer.
//
// The window follows the output rather than the declared sizes, which are
// untrusted: a stream may claim a 4 GiB dictionary and a terabyte of output
// while holding ten bytes. Its address space is reserved whole and committed
// from 1 MiB in steps as the output reaches the end of what is committed, so
// the window never moves. Where the address space cannot be reserved (a
// 32-bit process, a dictionary of gigabytes) the window is a heap block that
// grows by copying instead. Until it has grown to the dictionary it never
// wraps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "common/status.h"
#include "platform/reserved_memory.h"

namespace unpack7z {

class LzWindow {
 public:
  // Bytes past the ring that are always writable: match copies move up to 16
  // bytes at a time and may write that far past a match's end. Those bytes
  // land either outside the ring or on ring positions whose history lies
  // further back than any valid distance.
  static constexpr size_t kCopySlack = 16;

  LzWindow() = default;
  LzWindow(const LzWindow&) = delete;
  LzWindow& operator=(const LzWindow&) = delete;

  // Sizes the window for a stream of `unpackSize` bytes: it holds
  // min(dictionarySize, unpackSize) bytes of history (the dictionary counted
  // as at least 4 KiB), starting with at most 1 MiB. Drops whatever an
  // earlier stream left. OutOfMemory when the first block cannot be had.
  Status Init(uint32_t dictionarySize, uint64_t unpackSize);

  // Bytes past its size that a buffer given to InitInto must have.
  static constexpr size_t kOutputSlack = 2 * kCopySlack;

  // As Init, for a stream of `unpackSize` bytes (> 0) that is decoded
  // straight into the caller's `buffer` of unpackSize + kOutputSlack bytes,
  // which must outlive the decoding: from each Reset on, the output lies
  // there in order from its start. Such a window holds the whole output, so
  // it never grows nor wraps; match distances are bounded as in Init. Drops
  // whatever an earlier stream left.
  void InitInto(uint32_t dictionarySize, size_t unpackSize, uint8_t* buffer);

  // Forgets the history: no distance reaches before this point, and
  // Position() counts from it.
  void Reset() {
    pos_ = 0;
    cycleBase_ = 0;
    // The byte "before" the first one: literal contexts start from 0.
    buffer_[ring_ - 1] = 0;
  }

  // Bytes written since the last Reset.
  uint64_t Position() const { return cycleBase_ + pos_; }

  // Readies the window for output at Pos(): at the ring's end it grows (until
  // it holds the whole dictionary) or wraps to the start. After Ok, Room() is
  // not 0. OutOfMemory when it cannot grow.
  Status MakeRoom() {
    return pos_ != ring_ ? Status::Ok : WrapOrGrow();
  }
  // Bytes that may be written at Pos() before the ring's end.
  size_t Room() const { return ring_ - pos_; }

  // Copies up to `size` bytes in (fewer at the ring's end), after MakeRoom;
  // returns how many.
  size_t Store(const uint8_t* data, size_t size) {
    const size_t n = size < Room() ? size : Room();
    std::memcpy(buffer_ + pos_, data, n);
    pos_ += n;
    return n;
  }

  // Raw access for a decoding loop, which works on local copies and hands
  // its position back with SetPos. Ring positions run [0, RingSize());
  // kCopySlack bytes past RingSize() are writable too.
  uint8_t* Buffer() const { return buffer_; }
  size_t RingSize() const { return ring_; }
  size_t Pos() const { return pos_; }
  void SetPos(size_t pos) { pos_ = pos; }
  // Position() of ring position 0.
  uint64_t CycleBase() const { return cycleBase_; }
  bool Wrapped() const { return cycleBase_ != 0; }
  // The largest distance a match may have, counting whole bytes of history
  // (a distance d reads the byte d behind the position).
  size_t DictionarySize() const { return dictionary_; }

  // The byte `dist` (1 <= dist <= history) behind ring position `pos`.
  static uint8_t ByteBack(const uint8_t* buffer, size_t ring, size_t pos, size_t dist) {
    return buffer[pos >= dist ? pos - dist : pos + ring - dist];
  }

  // Copies `len` (> 0) bytes from `dist` bytes back to ring position pos,
  // with pos + len <= ring, and 1 <= dist <= pos or, in a wrapped ring,
  // dist <= ring - kCopySlack (the dictionary); may write up to kCopySlack - 1
  // bytes past pos + len, and reads up to kCopySlack - 1 bytes past the ring.
  static inline void CopyMatch(uint8_t* buffer, size_t ring, size_t pos, size_t dist,
                               size_t len);

 private:
  // Copies len (> 0) bytes 16 at a time, reading up to 15 bytes past src +
  // len and writing as far past dst + len. Each step reads bytes at least 16
  // behind what it writes, or ahead of it, so that the steps see the bytes
  // earlier steps wrote, as overlapping matches need.
  static void CopyForward(uint8_t* dst, const uint8_t* src, size_t len) {
    for (;;) {
      std::memcpy(dst, src, 16);
      if (len <= 16) return;
      dst += 16;
      src += 16;
      len -= 16;
    }
  }

  Status WrapOrGrow();
  bool Provide(size_t size);

  ReservedMemory reserved_;
  std::unique_ptr<uint8_t[]> heap_;  // the window where no reservation could be had
  uint8_t* buffer_ = nullptr;
  size_t ring_ = 0;        // history bytes of the ring, plus kCopySlack
  size_t dictionary_ = 0;  // what the ring grows to, less kCopySlack
  size_t pos_ = 0;         // write position in the ring
  uint64_t cycleBase_ = 0;
};

inline void LzWindow::CopyMatch(uint8_t* buffer, size_t ring, size_t pos, size_t dist,
                                size_t len) {
  if (dist > pos) {
    // The source starts in the previous cycle of the ring, at from > pos.
    // Its part up to the ring's end is copied forward, which only ever
    // overwrites source bytes already read; the overshoot lands at or past
    // dist = pos + head (or past the match), where the rest of the match
    // goes next or which no valid distance reaches. The rest then follows
    // from the ring's start, at the same distance.
    const size_t from = pos + ring - dist;
    const size_t head = ring - from;
    if (len <= head) {
      CopyForward(buffer + pos, buffer + from, len);
      return;
    }
    CopyForward(buffer + pos, buffer + from, head);
    pos += head;  // == dist
    len -= head;
  }
  uint8_t* dst = buffer + pos;
  const uint8_t* src = dst - dist;
  if (dist >= 16) {
    CopyForward(dst, src, len);
    return;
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
}

}  // namespace unpack7z
