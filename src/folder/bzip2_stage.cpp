#include "folder/bzip2_stage.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "bzip2/bzip2_decoder.h"

namespace unpack7z {
namespace {

constexpr size_t kPieceSize = 1u << 20;
// The output of one expansion step; blocks expand to a few hundred KiB on
// average, and a piece of this size keeps progress and cancellation prompt.
constexpr size_t kExpandSize = 256 * 1024;
// Threads that undo blocks beside the thread that reads them: one fewer
// than the cores, at most this many.
constexpr size_t kMaxUndoThreads = 3;
// Blocks held at once, about 4.5 MB each at 900k (one more than the undo
// threads): the one being read, and the others being undone or waiting for
// their turn to be written out.
constexpr size_t kMaxBlocksInFlight = kMaxUndoThreads + 1;

// Decodes the stream on the stage's own thread.
Status RunSerial(IByteSource& input, IStageSink& sink, uint64_t outSize) {
  std::unique_ptr<Bzip2Decoder> decoder(new (std::nothrow) Bzip2Decoder);
  if (!decoder) return Status::OutOfMemory;
  if (Status s = decoder->Init(); s != Status::Ok) return s;
  uint64_t remaining = outSize;
  for (;;) {
    const uint8_t* out;
    size_t produced;
    // Past the unpack size the decoder still reads on, to check the last
    // block's and the stream's CRCs; output there means a longer stream.
    const size_t want = static_cast<size_t>(std::clamp<uint64_t>(remaining, 1, kPieceSize));
    if (Status s = decoder->Decode(input, want, &out, &produced); s != Status::Ok)
      return s;
    if (produced == 0) return remaining == 0 ? Status::Ok : Status::Damaged;
    if (remaining == 0) return Status::Damaged;
    remaining -= produced;
    const uint64_t consumed = decoder->InputConsumed();
    if (Status s = sink.Put(out, produced, &consumed); s != Status::Ok) return s;
  }
}

struct BlockSlot {
  Bzip2Block Block;
  uint64_t InputEnd = 0;  // packed bytes consumed once the block was read
  bool Undone = false;
  bool CrcMatches = false;
};

// Undoes the Burrows-Wheeler transform of a block and checks its CRC.
void UndoBlock(BlockSlot& slot) {
  slot.Block.Unpermute();
  Bzip2RunExpander expander;
  expander.Begin(slot.Block.Bytes(), slot.Block.Size());
  uint32_t crc = 0xFFFFFFFFu;
  expander.ComputeCrc(&crc);
  slot.CrcMatches = ~crc == slot.Block.StoredCrc();
}

// The threads that undo blocks, in the order they are handed in. Every
// thread is joined when the owner goes, on every path; without threads
// (none could be started) blocks are undone on the caller's thread.
class BlockUndoers {
 public:
  BlockUndoers() = default;
  BlockUndoers(const BlockUndoers&) = delete;
  BlockUndoers& operator=(const BlockUndoers&) = delete;

  ~BlockUndoers() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    work_.notify_all();
    for (size_t i = 0; i < numThreads_; ++i) threads_[i].join();
  }

  void Start(size_t count) {
    try {
      while (numThreads_ < count) {
        threads_[numThreads_] = std::thread([this] { Loop(); });
        ++numThreads_;
      }
    } catch (...) {
      // Fewer threads, or none: the work gets done all the same.
    }
  }

  void Submit(BlockSlot* slot) {
    slot->Undone = false;
    if (numThreads_ == 0) {
      UndoBlock(*slot);
      slot->Undone = true;
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_[(queueHead_ + queueCount_) % kMaxBlocksInFlight] = slot;
      ++queueCount_;
    }
    work_.notify_one();
  }

  void WaitUndone(BlockSlot* slot) {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return slot->Undone; });
  }

 private:
  void Loop() {
    for (;;) {
      BlockSlot* slot;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        work_.wait(lock, [&] { return stopping_ || queueCount_ > 0; });
        if (stopping_) return;
        slot = queue_[queueHead_];
        queueHead_ = (queueHead_ + 1) % kMaxBlocksInFlight;
        --queueCount_;
      }
      UndoBlock(*slot);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        slot->Undone = true;
      }
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  BlockSlot* queue_[kMaxBlocksInFlight] = {};
  size_t queueHead_ = 0;
  size_t queueCount_ = 0;
  bool stopping_ = false;
  std::thread threads_[kMaxUndoThreads];
  size_t numThreads_ = 0;
};

// Reads blocks on the stage's thread, has them undone on `undoThreads`
// others, and expands and writes them out in order.
Status RunThreaded(IByteSource& input, IStageSink& sink, uint64_t outSize,
                        size_t undoThreads) {
  const size_t numSlots = undoThreads + 1;
  std::unique_ptr<BlockSlot[]> slots(new (std::nothrow) BlockSlot[numSlots]);
  std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[kExpandSize]);
  std::unique_ptr<Bzip2StreamReader> reader(new (std::nothrow) Bzip2StreamReader);
  if (!slots || !out || !reader) return Status::OutOfMemory;
  reader->Attach(&input);
  // Declared after the slots: its threads are joined before the slots go.
  BlockUndoers undoers;
  bool started = false;
  size_t oldest = 0;
  size_t inFlight = 0;
  uint64_t remaining = outSize;

  auto writeOldest = [&]() -> Status {
    BlockSlot& slot = slots[oldest];
    undoers.WaitUndone(&slot);
    oldest = (oldest + 1) % numSlots;
    --inFlight;
    if (!slot.CrcMatches) return Status::Damaged;
    Bzip2RunExpander expander;
    expander.Begin(slot.Block.Bytes(), slot.Block.Size());
    for (;;) {
      const size_t n = expander.Expand(out.get(), kExpandSize, nullptr);
      if (n == 0) return Status::Ok;
      if (n > remaining) return Status::Damaged;  // longer than the folder says
      remaining -= n;
      if (Status s = sink.Put(out.get(), n, &slot.InputEnd); s != Status::Ok)
        return s;
    }
  };
  // A lone block held back is undone here.
  auto undoHeld = [&] {
    if (started || inFlight == 0) return;
    UndoBlock(slots[oldest]);
    slots[oldest].Undone = true;
  };
  // What was read before a failure still goes out first, as it would when
  // decoding block by block.
  auto drain = [&]() -> Status {
    while (inFlight > 0)
      if (Status s = writeOldest(); s != Status::Ok) return s;
    return Status::Ok;
  };

  for (;;) {
    if (inFlight == numSlots) {
      if (Status s = writeOldest(); s != Status::Ok) return s;
      continue;
    }
    BlockSlot& slot = slots[(oldest + inFlight) % numSlots];
    bool haveBlock;
    if (Status s = reader->Next(slot.Block, &haveBlock); s != Status::Ok) {
      undoHeld();
      if (Status d = drain(); d != Status::Ok) return d;
      return s;
    }
    if (!haveBlock) break;
    slot.InputEnd = reader->InputConsumed();
    // Threads only for a stream of more than one block: the first is held
    // until a second shows.
    if (!started && inFlight == 1) {
      started = true;
      undoers.Start(undoThreads);
      undoers.Submit(&slots[oldest]);
    }
    if (started) {
      undoers.Submit(&slot);
    } else {
      slot.Undone = false;
    }
    ++inFlight;
  }
  undoHeld();
  if (Status s = drain(); s != Status::Ok) return s;
  return remaining == 0 ? Status::Ok : Status::Damaged;
}

class Bzip2Stage final : public ICoderStage {
 public:
  Status Run(std::span<IByteSource* const> inputs, IStageSink& sink,
                  uint64_t outSize) override {
    const size_t cores = std::thread::hardware_concurrency();
    if (cores <= 1) return RunSerial(*inputs[0], sink, outSize);
    // The reading thread keeps a core busy too.
    return RunThreaded(*inputs[0], sink, outSize, std::min(cores - 1, kMaxUndoThreads));
  }
};

}  // namespace

Status CreateBzip2Stage(const CoderInfo& coder, uint64_t, std::unique_ptr<ICoderStage>* stage) {
  if (!coder.Properties.empty()) return Status::Unsupported;
  stage->reset(new (std::nothrow) Bzip2Stage);
  return *stage ? Status::Ok : Status::OutOfMemory;
}

}  // namespace unpack7z
