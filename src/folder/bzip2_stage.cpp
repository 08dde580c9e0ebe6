#include "folder/bzip2_stage.h"

#include <algorithm>
#include <new>

#include "bzip2/bzip2_decoder.h"
#include "folder/block_workers.h"

namespace unpack7z {
namespace {

// The output of one expansion step; blocks expand to a few hundred KiB on
// average, and a piece of this size keeps progress and cancellation prompt.
constexpr size_t kExpandSize = 64 * 1024;
// Threads that undo blocks beside the stage's, which reads the blocks and
// writes them out: one fewer than the CPUs, at most this many.
constexpr size_t kMaxUndoThreads = 3;
// Blocks held at once: one being undone per thread, one being read or
// written out by the stage's thread, and one read ahead, so that a thread
// done with its block finds the next waiting. A block holds its bytes (at
// most 900 kB); the tables that undo a block (four bytes per byte) belong
// to the threads, not to the blocks.
constexpr size_t BlocksInFlight(size_t undoThreads) { return undoThreads + 2; }
constexpr size_t kMaxBlocksInFlight = BlocksInFlight(kMaxUndoThreads);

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
    const size_t want = static_cast<size_t>(std::clamp<uint64_t>(remaining, 1, kExpandSize));
    if (Status s = decoder->Decode(input, want, &out, &produced); s != Status::Ok)
      return s;
    if (produced == 0) return remaining == 0 ? Status::Ok : Status::Damaged;
    if (remaining == 0) return Status::Damaged;
    remaining -= produced;
    const uint64_t consumed = decoder->InputConsumed();
    if (Status s = sink.Put(out, produced, &consumed); s != Status::Ok) return s;
  }
}

// A block read and waiting to be undone, or undone and waiting to be
// written out.
struct BlockSlot final : BlockJob {
  Bzip2Block Block;
  uint64_t InputEnd = 0;  // packed bytes consumed once the block was read
  Status Outcome = Status::Ok;
  Bzip2Links* Tables = nullptr;  // one per undoing thread

  // Undoes the Burrows-Wheeler transform, the part of a block's decoding
  // that takes longest, and checks the block's CRC on the way.
  void Run(size_t thread) override {
    Bzip2Links& links = Tables[thread];
    Outcome = links.Reserve(Block.Size());
    if (Outcome == Status::Ok && Block.Unpermute(links) != Block.StoredCrc())
      Outcome = Status::Damaged;
  }
};

// Reads blocks on the stage's thread, has them undone on `undoThreads`
// others, and expands and writes them out in order.
Status RunThreaded(IByteSource& input, IStageSink& sink, uint64_t outSize,
                   size_t undoThreads) {
  const size_t numSlots = std::min(BlocksInFlight(undoThreads), kMaxBlocksInFlight);
  std::unique_ptr<BlockSlot[]> slots(new (std::nothrow) BlockSlot[numSlots]);
  std::unique_ptr<Bzip2Links[]> tables(new (std::nothrow) Bzip2Links[undoThreads]);
  std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[kExpandSize]);
  std::unique_ptr<Bzip2StreamReader> reader(new (std::nothrow) Bzip2StreamReader);
  if (!slots || !tables || !out || !reader) return Status::OutOfMemory;
  for (size_t i = 0; i < numSlots; ++i) slots[i].Tables = tables.get();
  reader->Attach(&input);
  // Declared after what the jobs use: its threads are joined before that goes.
  BlockWorkers workers;
  BlockRing<BlockSlot> ring(slots.get(), numSlots);
  bool started = false;
  uint64_t remaining = outSize;

  auto writeOldest = [&]() -> Status {
    BlockSlot& slot = ring.PopOldest(workers);
    // A damaged block (its CRC checked as it was undone) sends no byte.
    if (slot.Outcome != Status::Ok) return slot.Outcome;
    Bzip2RunExpander expander;
    expander.Begin(slot.Block.Bytes(), slot.Block.Size());
    for (;;) {
      const size_t n = expander.Expand(out.get(), kExpandSize);
      if (n == 0) return Status::Ok;
      if (n > remaining) return Status::Damaged;  // longer than the folder says
      remaining -= n;
      if (Status s = sink.Put(out.get(), n, &slot.InputEnd); s != Status::Ok) return s;
    }
  };
  // A lone block held back is undone here: without threads, Submit runs it.
  auto undoHeld = [&] {
    if (!started && ring.InFlight() == 1) workers.Submit(&ring.Oldest());
  };
  // What was read before a failure still goes out first, as it would when
  // decoding block by block.
  auto drain = [&]() -> Status {
    while (ring.InFlight() > 0)
      if (Status s = writeOldest(); s != Status::Ok) return s;
    return Status::Ok;
  };

  for (;;) {
    if (ring.Full()) {
      if (Status s = writeOldest(); s != Status::Ok) return s;
      continue;
    }
    BlockSlot& slot = ring.Next();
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
    if (!started && ring.InFlight() == 1) {
      started = true;
      workers.Start(undoThreads);
      workers.Submit(&ring.Oldest());
    }
    if (started) workers.Submit(&slot);
    ring.Push();
  }
  undoHeld();
  if (Status s = drain(); s != Status::Ok) return s;
  return remaining == 0 ? Status::Ok : Status::Damaged;
}

class Bzip2Stage final : public ICoderStage {
 public:
  Status Run(std::span<IByteSource* const> inputs, IStageSink& sink,
                  uint64_t outSize) override {
    // The reading thread keeps a CPU busy too.
    const size_t undoThreads = HelperThreadsFor(1, kMaxUndoThreads);
    if (undoThreads == 0) return RunSerial(*inputs[0], sink, outSize);
    return RunThreaded(*inputs[0], sink, outSize, undoThreads);
  }
  // On one CPU too, so that the output goes out in the same pieces: the
  // decoder's, which end where the blocks do, at most kExpandSize.
  bool DecodesAheadOfItsOutput() const override { return true; }
};

}  // namespace

Status CreateBzip2Stage(const CoderInfo& coder, uint64_t, std::unique_ptr<ICoderStage>* stage) {
  if (!coder.Properties.empty()) return Status::Unsupported;
  stage->reset(new (std::nothrow) Bzip2Stage);
  return *stage ? Status::Ok : Status::OutOfMemory;
}

}  // namespace unpack7z
