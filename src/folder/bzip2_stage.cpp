#include "folder/bzip2_stage.h"

#include <algorithm>
#include <new>
#include <utility>

#include "bzip2/bzip2_decoder.h"
#include "folder/block_workers.h"

namespace unpack7z {
namespace {

// The output of one expansion step; blocks expand to a few hundred KiB on
// average, and a piece of this size keeps progress and cancellation prompt.
constexpr size_t kExpandSize = 64 * 1024;
// Threads that undo blocks beside the stage's, which reads the blocks and
// writes them out: one. Each more would hold a table of 3.6 MB and a block
// of 0.9 MB besides, and peak memory must stay at 7-Zip's (12 MiB on the
// bench's BZip2 archive, on any number of CPUs); one already decodes at
// 0.6 of `7zz x`'s time.
constexpr size_t kMaxUndoThreads = 1;
// Blocks held at once: one being undone per thread, one being read or
// written out by the stage's thread, and one read ahead, so that a thread
// done with its block finds the next waiting. A block holds its bytes (at
// most 900 kB); the tables that undo a block (four bytes per byte) belong
// to the threads, not to the blocks.
constexpr size_t BlocksInFlight(size_t undoThreads) { return undoThreads + 2; }
constexpr size_t kMaxBlocksInFlight = BlocksInFlight(kMaxUndoThreads);
// A block smaller than this is undone on the stage's thread, in its turn:
// undoing it takes less than handing it over (some 10 to 20 us), so a
// stream of tiny blocks costs what it costs on one CPU.
constexpr uint32_t kMinHandedBlock = 64 * 1024;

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
  Bzip2Links* Tables = nullptr;  // one per undoing thread, and the stage's
  bool Handed = false;  // to a helper; otherwise undone in its turn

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
Status RunThreaded(IByteSource& input, IStageSink& sink, uint64_t outSize, size_t undoThreads,
                   MemoryBudget* budget) {
  const size_t numSlots = std::min(BlocksInFlight(undoThreads), kMaxBlocksInFlight);
  // The blocks in flight and the helpers' tables, beside what one CPU takes.
  BudgetClaim claim;
  if (!claim.Claim(budget, uint64_t{kBzip2MaxBlockSize} * (numSlots + 4 * undoThreads)))
    return RunSerial(input, sink, outSize);
  std::unique_ptr<BlockSlot[]> slots(new (std::nothrow) BlockSlot[numSlots]);
  // One more table: the stage's own, for the blocks it undoes itself.
  const size_t ownTable = undoThreads;
  std::unique_ptr<Bzip2Links[]> tables(new (std::nothrow) Bzip2Links[undoThreads + 1]);
  std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[kExpandSize]);
  std::unique_ptr<Bzip2StreamReader> reader(new (std::nothrow) Bzip2StreamReader);
  if (!slots || !tables || !out || !reader) {
    slots.reset();
    tables.reset();
    out.reset();
    reader.reset();
    return RunSerial(input, sink, outSize);
  }
  for (size_t i = 0; i < numSlots; ++i) slots[i].Tables = tables.get();
  reader->Attach(&input);
  // Declared after what the jobs use: its threads are joined before that goes.
  BlockWorkers workers;
  BlockRing<BlockSlot> ring(slots.get(), numSlots);
  bool started = false;
  bool serialOnly = false;  // a helper ran short of memory
  uint64_t remaining = outSize;

  auto handOff = [&](BlockSlot& slot) {
    if (serialOnly || slot.Block.Size() < kMinHandedBlock) return;
    if (!started) {
      started = true;
      workers.Start(undoThreads);
    }
    slot.Handed = true;
    workers.Submit(&slot);
  };
  // Short of memory beside the serial path: once every helper is done, the
  // stage keeps the largest of their tables as its own and the others are
  // given back; this block and the rest are undone here, as on one CPU.
  auto giveBackHelpers = [&] {
    serialOnly = true;
    for (size_t i = 0; i < numSlots; ++i)
      if (slots[i].Handed) workers.Wait(&slots[i]);
    for (size_t i = 0; i < undoThreads; ++i) {
      if (tables[i].Capacity() > tables[ownTable].Capacity()) std::swap(tables[i], tables[ownTable]);
      tables[i] = Bzip2Links();
    }
  };
  auto writeOldest = [&]() -> Status {
    BlockSlot& oldest = ring.Oldest();
    if (!oldest.Handed) {
      workers.RunHere(&oldest, ownTable);
      if (oldest.Outcome == Status::OutOfMemory && !serialOnly) {
        giveBackHelpers();
        workers.RunHere(&oldest, ownTable);
      }
    }
    BlockSlot& slot = ring.PopOldest(workers);
    if (slot.Outcome == Status::OutOfMemory && slot.Handed) {
      giveBackHelpers();
      workers.RunHere(&slot, ownTable);
    }
    slot.Handed = false;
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
  // What was read before a failure still goes out first, as it would when
  // decoding block by block.
  auto drain = [&]() -> Status {
    while (ring.InFlight() > 0)
      if (Status s = writeOldest(); s != Status::Ok) return s;
    return Status::Ok;
  };

  size_t read = 0;
  for (;;) {
    if (ring.Full()) {
      if (Status s = writeOldest(); s != Status::Ok) return s;
      continue;
    }
    BlockSlot& slot = ring.Next();
    bool haveBlock;
    if (Status s = reader->Next(slot.Block, &haveBlock); s != Status::Ok) {
      if (Status d = drain(); d != Status::Ok) return d;
      return s;
    }
    if (!haveBlock) break;
    slot.InputEnd = reader->InputConsumed();
    slot.Handed = false;
    // Threads only for a stream of more than one block: the first is held
    // until a second shows, and undone here when none does.
    if (++read == 2) handOff(ring.Oldest());
    if (read >= 2) handOff(slot);
    ring.Push();
  }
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
    return RunThreaded(*inputs[0], sink, outSize, undoThreads, budget_);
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
