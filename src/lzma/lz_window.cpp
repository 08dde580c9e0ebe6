#include "lzma/lz_window.h"

#include <algorithm>
#include <new>

#include "common/cold_code.h"

namespace unpack7z {
namespace {

constexpr size_t kMinDictionary = 4096;
// The window starts at this size and grows as output arrives, up to the
// dictionary size.
constexpr size_t kInitialWindow = size_t{1} << 20;
// A reserved window grows by its size, but by no more than this at a time,
// so that a window committed in full is at most this much beyond the data;
// a heap window doubles, as each growth costs a copy.
constexpr size_t kMaxCommitStep = size_t{16} << 20;

}  // namespace

UNPACK7Z_COLD Status LzWindow::Init(uint32_t dictionarySize, uint64_t unpackSize) {
  reserved_.Release();
  heap_.reset();
  buffer_ = nullptr;
  ring_ = dictionary_ = pos_ = 0;
  cycleBase_ = 0;

  // Distances never exceed the output so far, so a window larger than the
  // whole output would be waste.
  uint64_t dict = std::max<uint64_t>(dictionarySize, kMinDictionary);
  dict = std::min(dict, unpackSize);
  if (dict == 0) dict = 1;
  // A 32-bit build cannot address a 4 GiB window; the window grows only as
  // output arrives, so such a dictionary fails only if it is really needed.
  dict = std::min<uint64_t>(dict, SIZE_MAX - 4 * kCopySlack);
  dictionary_ = static_cast<size_t>(dict);
  // Address space for the whole window, unless it fits the first block: a
  // non-solid archive's small folders then cost no reservation calls.
  if (dictionary_ > kInitialWindow && reserved_.Reserve(dictionary_ + 2 * kCopySlack)) {
    buffer_ = reserved_.Data();
  }
  const size_t ring = std::min(dictionary_, kInitialWindow) + kCopySlack;
  if (!Provide(ring + kCopySlack)) return Status::OutOfMemory;
  ring_ = ring;
  Reset();
  return Status::Ok;
}

UNPACK7Z_COLD void LzWindow::InitInto(uint32_t dictionarySize, size_t unpackSize, uint8_t* buffer) {
  reserved_.Release();
  heap_.reset();
  const uint64_t dict = std::min<uint64_t>(std::max<uint64_t>(dictionarySize, kMinDictionary),
                                           unpackSize);
  dictionary_ = static_cast<size_t>(std::max<uint64_t>(dict, 1));
  buffer_ = buffer;
  ring_ = unpackSize + kCopySlack;
  pos_ = 0;
  cycleBase_ = 0;
  Reset();
}

// At the ring's end. Before the first wrap the history is buffer_[0, pos_):
// a reserved window commits more in place, a heap window moves to one twice
// the size; either grows at most to the dictionary, and the output goes on
// from pos_. A window that holds the dictionary wraps.
Status LzWindow::WrapOrGrow() {
  const size_t size = ring_ - kCopySlack;
  if (cycleBase_ != 0 || size >= dictionary_) {
    cycleBase_ += ring_;
    pos_ = 0;
    return Status::Ok;
  }
  const size_t step = reserved_.Data() != nullptr ? std::min(size, kMaxCommitStep) : size;
  const size_t grown = size <= dictionary_ - step ? size + step : dictionary_;
  const size_t ring = grown + kCopySlack;
  if (!Provide(ring + kCopySlack)) return Status::OutOfMemory;
  ring_ = ring;
  return Status::Ok;
}

// Makes `size` bytes usable at buffer_, keeping its first pos_ bytes.
bool LzWindow::Provide(size_t size) {
  if (reserved_.Data() != nullptr) {
    return reserved_.Commit(size);
  }
  std::unique_ptr<uint8_t[]> grown(new (std::nothrow) uint8_t[size]);
  if (!grown) return false;
  if (pos_ != 0) std::memcpy(grown.get(), buffer_, pos_);
  heap_ = std::move(grown);
  buffer_ = heap_.get();
  return true;
}

}  // namespace unpack7z
