#include "folder/lzma2_stage.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "folder/block_workers.h"
#include "folder/coder_pipe.h"
#include "lzma/lzma2_decoder.h"

namespace unpack7z {
namespace {

// Largest piece handed on at once, as the other stages do.
constexpr size_t kPieceSize = 1u << 20;
// Helper threads at most; blocks in flight bound them further.
constexpr size_t kMaxHelpers = 16;
// Blocks in flight per helper thread, at most.
constexpr size_t kSlotsPerHelper = 3;
// A stream this small is decoded as on one CPU, in the same pieces: a
// folder's output that fits one pipe block reaches the host as the stage
// hands it on (no writer cuts it into the pipe's blocks), and its calls
// must be the ones one CPU makes. Threads would gain nothing there anyway.
constexpr uint64_t kSerialStreamBytes = CoderPipe::kBlockSize;
// Reads of a stream at rest for a block decoded as it is read.
constexpr size_t kReadPieceSize = 256 * 1024;
// Chunk headers the walk reads ahead per piece decoded on the stage's
// thread: far more than a piece's chunks (at most 64 KiB packed each),
// so the walk outpaces the decoding, and few enough to cost nothing beside it.
constexpr size_t kWalkStepsPerPiece = 32;
// A block's packed buffer starts at this size and doubles.
constexpr size_t kFirstPackedCapacity = 256 * 1024;
// The least a job handed to a helper holds (packed and unpacked bytes):
// blocks smaller than this are joined with those after them and decoded as
// one stream. A hand-off costs some 10 to 20 us; decoding a MiB takes longer
// even for stored chunks, so no stream of small blocks is slower on many
// CPUs than on one.
constexpr uint64_t kMinJobCost = uint64_t{1} << 20;
// After a chunk of fewer packed bytes than kTinyChunk the walk reads the
// headers that follow kWalkReadSize bytes at a time: a stream of tiny
// chunks costs one read (and one turn of the archive's lock) per thousand
// of them. After a larger chunk it reads the header alone, so a stream of
// ordinary chunks is read once.
constexpr size_t kWalkReadSize = 4096;
constexpr uint64_t kTinyChunk = 256;

bool ResetsDictionary(unsigned control) { return control == 0x01 || control >= 0xE0; }

// A chunk header's size by its control byte; 0 for a byte that starts no
// chunk (the end byte among them).
size_t HeaderSize(unsigned control) {
  if (control >= 0xC0) return 6;  // with the lc/lp/pb byte
  if (control >= 0x80) return 5;
  return control == 0x01 || control == 0x02 ? 3 : 0;
}

// What a block read ahead holds: its packed bytes and its output. The
// helpers' decoders (each with a window of the dictionary) come on top.
uint64_t BlockCost(uint64_t packed, uint64_t unpacked) { return packed + unpacked; }

// Walks the chunk headers of an LZMA2 stream as its bytes pass, without
// decoding, and hands out the bytes of one block at a time. What it does not
// vouch for it passes on as it is, to the end of the input: a control byte
// that is not a chunk's, a chunk that runs past the unpack size, and a
// stream that ends early are the decoder's to judge.
class BlockReader {
 public:
  enum class End {
    None,        // the block goes on
    Block,       // the next chunk resets the dictionary: a new block starts
    Stream,      // the chunks add up to the unpack size; nothing more is read
    Unchecked,   // the input ended; the block's bytes since the walk gave up
                 // were passed on unchecked
  };

  BlockReader(IByteSource& input, uint64_t outSize) : input_(input), outSize_(outSize) {}

  void BeginBlock() {
    end_ = End::None;
    chunks_ = 0;
    blocks_ = 1;
    blockUnpacked_ = 0;
    blockPacked_ = 0;
  }

  // The next bytes of the current block, in place in the input's range; an
  // empty range at the block's end (see BlockEnd). False when the input
  // failed.
  bool Next(const uint8_t** begin, const uint8_t** end);

  End BlockEnd() const { return end_; }
  // The unpacked size of the block's chunks so far; meaningful for a block
  // that ended at End::Block or End::Stream.
  uint64_t BlockUnpacked() const { return blockUnpacked_; }
  // The blocks (each from a dictionary reset) joined in the current one.
  uint64_t Blocks() const { return blocks_; }
  // Input bytes handed out so far.
  uint64_t Consumed() const { return consumed_; }

 private:
  void HandOut(const uint8_t** begin, const uint8_t** end, size_t n) {
    *begin = ptr_;
    *end = ptr_ + n;
    ptr_ += n;
    consumed_ += n;
    blockPacked_ += n;
  }
  void ParseHeader();

  IByteSource& input_;
  const uint64_t outSize_;
  const uint8_t* ptr_ = nullptr;
  const uint8_t* inEnd_ = nullptr;
  bool inputEnded_ = false;
  bool unchecked_ = false;
  End end_ = End::None;
  uint8_t header_[6] = {};
  size_t headerLen_ = 0;
  size_t headerNeed_ = 0;
  uint64_t payloadLeft_ = 0;  // packed bytes of the current chunk still to come
  uint64_t walked_ = 0;       // unpacked bytes of every chunk seen
  uint64_t blockUnpacked_ = 0;
  uint64_t consumed_ = 0;
  uint64_t chunks_ = 0;  // of the current block
  uint64_t blocks_ = 1;
  uint64_t blockPacked_ = 0;
};

bool BlockReader::Next(const uint8_t** begin, const uint8_t** end) {
  *begin = *end = ptr_;
  if (end_ != End::None) return true;
  for (;;) {
    const bool atHeader = !unchecked_ && payloadLeft_ == 0 && headerLen_ == 0;
    // The decoder never reads past the last chunk (not even the end byte).
    if (atHeader && walked_ == outSize_) {
      end_ = End::Stream;
      return true;
    }
    if (ptr_ == inEnd_) {
      if (inputEnded_) {
        unchecked_ = true;
        end_ = End::Unchecked;
        *begin = *end = nullptr;
        return true;
      }
      if (!input_.Fill(&ptr_, &inEnd_)) return false;
      inputEnded_ = ptr_ == inEnd_;
      continue;
    }
    const size_t available = static_cast<size_t>(inEnd_ - ptr_);
    if (unchecked_) {
      HandOut(begin, end, available);
      return true;
    }
    if (payloadLeft_ > 0) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(payloadLeft_, available));
      payloadLeft_ -= n;
      HandOut(begin, end, n);
      return true;
    }
    if (headerLen_ == 0) {
      const unsigned control = *ptr_;
      if (chunks_ > 0 && ResetsDictionary(control)) {
        if (BlockCost(blockPacked_, blockUnpacked_) >= kMinJobCost) {
          end_ = End::Block;
          return true;
        }
        ++blocks_;  // too small a job alone: the block goes on with this one
      }
      headerNeed_ = HeaderSize(control);
      if (headerNeed_ == 0) {
        unchecked_ = true;  // the end byte too early, or no chunk's control byte
        continue;
      }
    }
    const size_t n = std::min(headerNeed_ - headerLen_, available);
    std::memcpy(header_ + headerLen_, ptr_, n);
    headerLen_ += n;
    HandOut(begin, end, n);
    if (headerLen_ == headerNeed_) ParseHeader();
    return true;
  }
}

void BlockReader::ParseHeader() {
  headerLen_ = 0;
  const unsigned control = header_[0];
  uint64_t unpacked = (uint64_t{header_[1]} << 8 | header_[2]) + 1;
  uint64_t packed = unpacked;
  if (control >= 0x80) {
    unpacked += uint64_t{control & 0x1F} << 16;
    packed = (uint64_t{header_[3]} << 8 | header_[4]) + 1;
  }
  if (unpacked > outSize_ - walked_) {
    unchecked_ = true;  // past the unpack size: the decoder says so
    return;
  }
  walked_ += unpacked;
  blockUnpacked_ += unpacked;
  payloadLeft_ = packed;
  ++chunks_;
}

// What the decoder reads for a block decoded as it is read: the bytes read
// ahead of it first, then the rest of the block.
class BlockSource final : public IByteSource {
 public:
  BlockSource(BlockReader& reader, const uint8_t* prefix, size_t prefixSize,
              const uint8_t* more = nullptr, size_t moreSize = 0)
      : reader_(reader), prefix_(prefix), prefixSize_(prefixSize), more_(more), moreSize_(moreSize) {}
  bool Fill(const uint8_t** begin, const uint8_t** end) override {
    if (prefixSize_ > 0) {
      *begin = prefix_;
      *end = prefix_ + prefixSize_;
      prefixSize_ = 0;
      return true;
    }
    if (moreSize_ > 0) {
      *begin = more_;
      *end = more_ + moreSize_;
      moreSize_ = 0;
      return true;
    }
    return reader_.Next(begin, end);
  }

 private:
  BlockReader& reader_;
  const uint8_t* prefix_;
  size_t prefixSize_;
  const uint8_t* more_;  // read after the prefix, before the reader's next
  size_t moreSize_;
};

// The blocks of a stream at rest, found by reading the chunk headers alone
// and seeking over the payloads. The walk vouches for what it steps over:
// whole chunks that fit the unpack size and the stream, the first of a
// block resetting the dictionary. Where it cannot (a byte that starts no
// chunk, the end byte too early, a header or payload past the stream's end,
// a chunk past the unpack size) it gives up, and the rest of the stream
// from the start of the block it was in is the decoder's to judge.
class HeaderWalk {
 public:
  enum class State {
    Walking,
    Stream,  // the chunks add up to the unpack size: every block is known
    GaveUp,  // the open block onwards is unchecked
    Failed,  // a read failed; the input keeps why
  };
  struct Span {
    uint64_t Start = 0;  // offsets in the packed stream
    uint64_t End = 0;
    uint64_t Unpacked = 0;
    uint64_t Blocks = 1;  // dictionary resets joined in it
  };
  // Blocks found and not yet taken, at most: the walk steps on only while
  // none waits, and one step can end a block and then the stream.
  static constexpr size_t kMaxQueued = 2;

  HeaderWalk(IRandomAccessInput& input, uint64_t outSize)
      : input_(input), outSize_(outSize), size_(input.Size()) {
    if (outSize_ == 0) state_ = State::Stream;
  }

  State GetState() const { return state_; }
  bool Walking() const { return state_ == State::Walking; }
  // Where the walk is: the bytes before it are whole chunks it vouched for.
  uint64_t Offset() const { return offset_; }
  uint64_t InputSize() const { return size_; }

  // The block the walk is in, whose end it has not found yet.
  uint64_t OpenStart() const { return openStart_; }
  uint64_t OpenCost() const { return BlockCost(offset_ - openStart_, openUnpacked_); }

  // The blocks found, oldest first.
  size_t Queued() const { return queued_; }
  const Span& Front() const { return queue_[head_]; }
  Span Pop() {
    const Span span = queue_[head_];
    head_ = (head_ + 1) % kMaxQueued;
    --queued_;
    return span;
  }

  // Reads the chunk header at Offset(); only while Walking with no block
  // waiting to be taken.
  void Step();

 private:
  void EndOpenBlock() {
    queue_[(head_ + queued_) % kMaxQueued] = {openStart_, offset_, openUnpacked_, openBlocks_};
    ++queued_;
    openStart_ = offset_;
    openUnpacked_ = 0;
    openChunks_ = 0;
    openBlocks_ = 1;
  }
  // The header bytes at offset_, through a buffer of kWalkReadSize.
  bool ReadHeader(uint8_t* header, size_t* got);

  IRandomAccessInput& input_;
  const uint64_t outSize_;
  const uint64_t size_;
  State state_ = State::Walking;
  uint64_t offset_ = 0;
  uint64_t walked_ = 0;  // unpacked bytes of every chunk stepped over
  uint64_t openStart_ = 0;
  uint64_t openUnpacked_ = 0;
  uint64_t openChunks_ = 0;
  uint64_t openBlocks_ = 1;
  uint8_t buffer_[kWalkReadSize];
  uint64_t bufferStart_ = 0;
  size_t bufferSize_ = 0;
  bool bufferAtEnd_ = false;
  uint64_t lastPacked_ = kTinyChunk;  // payload of the chunk stepped over last
  Span queue_[kMaxQueued];
  size_t head_ = 0;
  size_t queued_ = 0;
};

bool HeaderWalk::ReadHeader(uint8_t* header, size_t* got) {
  constexpr size_t kHeader = 6;
  const uint64_t bufferEnd = bufferStart_ + bufferSize_;
  const bool covered = offset_ >= bufferStart_ && offset_ <= bufferEnd &&
                       (offset_ + kHeader <= bufferEnd || bufferAtEnd_);
  if (!covered) {
    const size_t want = lastPacked_ < kTinyChunk ? sizeof buffer_ : kHeader;
    if (!input_.ReadAt(offset_, buffer_, want, &bufferSize_)) return false;
    bufferStart_ = offset_;
    bufferAtEnd_ = bufferSize_ < want;  // the input ends in it
  }
  const size_t at = static_cast<size_t>(offset_ - bufferStart_);
  *got = std::min(kHeader, bufferSize_ - at);
  if (*got > 0) std::memcpy(header, buffer_ + at, *got);
  return true;
}

void HeaderWalk::Step() {
  uint8_t header[6];
  size_t got;
  if (!ReadHeader(header, &got)) {
    state_ = State::Failed;
    return;
  }
  const unsigned control = got > 0 ? header[0] : 0;
  const size_t headerSize = HeaderSize(control);
  if (headerSize == 0 || got < headerSize || (openChunks_ == 0 && !ResetsDictionary(control))) {
    state_ = State::GaveUp;
    return;
  }
  if (openChunks_ > 0 && ResetsDictionary(control)) {
    if (OpenCost() >= kMinJobCost) {
      EndOpenBlock();
    } else {
      ++openBlocks_;  // too small a job alone: joined with the next
    }
  }
  uint64_t unpacked = (uint64_t{header[1]} << 8 | header[2]) + 1;
  uint64_t packed = unpacked;
  if (control >= 0x80) {
    unpacked += uint64_t{control & 0x1F} << 16;
    packed = (uint64_t{header[3]} << 8 | header[4]) + 1;
  }
  const uint64_t chunkEnd = offset_ + headerSize + packed;
  if (unpacked > outSize_ - walked_ || chunkEnd > size_) {
    state_ = State::GaveUp;
    return;
  }
  offset_ = chunkEnd;
  lastPacked_ = packed;
  walked_ += unpacked;
  openUnpacked_ += unpacked;
  ++openChunks_;
  if (walked_ == outSize_) {
    // The decoder reads nothing after the last chunk, not even the end byte.
    EndOpenBlock();
    state_ = State::Stream;
  }
}

// What the stage's thread decodes a block from when it decodes one as it
// is read: the stream from the block's start, in pieces, as far as the walk
// vouches for. Reading on, it walks on; at the block's end, once the walk
// has found it, the input ends; past where the walk gave up, the rest of
// the stream comes unchecked.
class WalkedSource final : public IByteSource {
 public:
  WalkedSource(HeaderWalk& walk, IRandomAccessInput& input, uint8_t* buffer, size_t capacity,
               uint64_t start)
      : walk_(walk), input_(input), buffer_(buffer), capacity_(capacity), position_(start) {
    span_.Start = start;
  }

  // The block's span, once the walk has found its end (it is then taken
  // from the walk's queue).
  bool EndKnown() {
    if (!endKnown_ && walk_.Queued() > 0 && walk_.Front().Start == span_.Start) {
      span_ = walk_.Pop();
      endKnown_ = true;
    }
    return endKnown_;
  }
  const HeaderWalk::Span& Span() const { return span_; }
  void SetSpan(const HeaderWalk::Span& span) {
    span_ = span;
    endKnown_ = true;
  }

  bool Fill(const uint8_t** begin, const uint8_t** end) override {
    *begin = *end = buffer_;
    for (;;) {
      uint64_t limit;
      if (EndKnown()) {
        limit = span_.End;
      } else if (walk_.GetState() == HeaderWalk::State::GaveUp) {
        limit = walk_.InputSize();
      } else {
        limit = walk_.Offset();
      }
      if (position_ < limit) {
        size_t got;
        if (!input_.ReadAt(position_, buffer_,
                           static_cast<size_t>(std::min<uint64_t>(limit - position_, capacity_)),
                           &got))
          return false;
        position_ += got;
        *end = buffer_ + got;  // none: the archive ends early
        return true;
      }
      if (endKnown_ || walk_.GetState() == HeaderWalk::State::GaveUp) return true;
      if (walk_.GetState() == HeaderWalk::State::Failed) return false;
      walk_.Step();
    }
  }

 private:
  HeaderWalk& walk_;
  IRandomAccessInput& input_;
  uint8_t* buffer_;
  size_t capacity_;
  uint64_t position_;
  HeaderWalk::Span span_;
  bool endKnown_ = false;
};

// A helper's decoder. Every block starts with a chunk that resets the
// dictionary, so it decodes each block as a stream of its own, straight
// into the block's output buffer, which is its window: no window besides,
// and no copy out of one.
struct HelperDecoder {
  Lzma2Decoder Decoder;
};

// A block read ahead: its packed bytes, then its output.
struct BlockSlot final : BlockJob {
  std::unique_ptr<uint8_t[]> Packed;
  size_t PackedCapacity = 0;
  size_t PackedSize = 0;
  std::unique_ptr<uint8_t[]> Output;  // the decoder's window too: kOutputSlack more
  size_t OutputCapacity = 0;
  size_t Unpacked = 0;
  uint64_t InputEnd = 0;  // the stream's packed bytes up to the block's end
  Status Outcome = Status::Ok;
  uint32_t DictionarySize = 0;
  HelperDecoder* Decoders = nullptr;  // one per helper thread
  const BlockWorkers* Workers = nullptr;
  // Where the helper reads the packed bytes itself (PackedSize of them from
  // Start), when the stream is at rest; null when the stage has read them.
  IRandomAccessInput* Input = nullptr;
  uint64_t Start = 0;
  // Blocks joined in this one: more than one are decoded through a window
  // of the helper's (each reset would start the output over in place).
  uint64_t Blocks = 1;
  // The block's memory, declared to the stage's budget.
  BudgetClaim Claim;
  bool InRing = false;  // handed in and not yet written out
  size_t Held() const { return PackedCapacity + OutputCapacity; }

  // Room for a block of `packed` and `unpacked` bytes, keeping the buffers
  // an earlier block left where they are large enough and both stay within
  // `limit`. False when they cannot be had.
  bool ReserveBlock(size_t packed, size_t unpacked, size_t limit) {
    PackedSize = 0;
    Unpacked = unpacked;
    if (PackedCapacity < packed || std::max(PackedCapacity, packed) + unpacked > limit) {
      Packed.reset();
      PackedCapacity = 0;
    }
    if (OutputCapacity < unpacked || std::max(PackedCapacity, packed) + OutputCapacity > limit)
      ReleaseOutput();
    if (!Packed) {
      // Some room to spare: the next block's packed size is seldom the same.
      const size_t capacity =
          std::max(packed, std::min(limit - std::max(OutputCapacity, unpacked),
                                   packed + packed / 4 + 4096));
      Packed.reset(new (std::nothrow) uint8_t[capacity]);
      if (!Packed) return false;
      PackedCapacity = capacity;
    }
    if (!Output) {
      Output.reset(new (std::nothrow) uint8_t[unpacked + LzWindow::kOutputSlack]);
      if (!Output) return false;
      OutputCapacity = unpacked;
    }
    PackedSize = packed;
    return true;
  }

  // Room for `size` packed bytes, keeping those in, growing by doubling;
  // with the output buffer kept from an earlier block, within `limit` (the
  // kept buffer goes when both do not fit). False when it cannot be had.
  bool GrowPacked(size_t size, size_t limit) {
    if (size <= PackedCapacity) return true;
    if (size > limit || OutputCapacity > limit - size) ReleaseOutput();
    size_t capacity = std::max(PackedCapacity * 2, kFirstPackedCapacity);
    capacity = std::max(std::min(capacity, limit - std::min(limit, OutputCapacity)), size);
    return ResizePacked(capacity);
  }

  // Room for the output, the packed bytes' buffer and it within `limit`
  // (which PackedSize + Unpacked is). False when it cannot be had.
  bool ReserveOutput(size_t limit) {
    if (Unpacked <= OutputCapacity && PackedCapacity + OutputCapacity <= limit) return true;
    ReleaseOutput();
    if (PackedCapacity + Unpacked > limit && !ResizePacked(PackedSize)) return false;
    Output.reset(new (std::nothrow) uint8_t[Unpacked + LzWindow::kOutputSlack]);
    OutputCapacity = Output ? Unpacked : 0;
    return Output != nullptr;
  }

  void ReleaseOutput() {
    Output.reset();
    OutputCapacity = 0;
  }

  bool ResizePacked(size_t capacity) {
    std::unique_ptr<uint8_t[]> resized(new (std::nothrow) uint8_t[capacity]);
    if (!resized) return false;
    if (PackedSize > 0) std::memcpy(resized.get(), Packed.get(), PackedSize);
    Packed = std::move(resized);
    PackedCapacity = capacity;
    return true;
  }

  // Decodes the block into Output, stopping early when the output is no
  // longer wanted.
  void Run(size_t helper) override {
    Lzma2Decoder& decoder = Decoders[helper].Decoder;
    Outcome = Blocks > 1 ? decoder.Init(DictionarySize, Unpacked)
                         : decoder.InitInto(DictionarySize, Unpacked, Output.get());
    if (Outcome != Status::Ok) return;
    if (Input) {
      size_t got;
      if (!Input->ReadAt(Start, Packed.get(), PackedSize, &got)) {
        Outcome = Status::InputFailed;
        return;
      }
      PackedSize = got;  // less when the archive ends early: the decoder says so
    }
    MemoryByteSource source(Packed.get(), PackedSize);
    size_t done = 0;
    while (done < Unpacked) {
      if (Workers->Stopping()) {
        Outcome = Status::OutputClosed;
        return;
      }
      const uint8_t* out;
      size_t produced;
      Outcome = decoder.Decode(source, std::min(Unpacked - done, kPieceSize), &out, &produced);
      if (Outcome != Status::Ok) return;
      if (produced == 0) {
        Outcome = Status::Damaged;  // a decoder that stalls
        return;
      }
      if (Blocks > 1) std::memcpy(Output.get() + done, out, produced);
      done += produced;  // in place in Output when one block
    }
  }

  void ReleaseAll() {
    ReleaseOutput();
    Packed.reset();
    PackedCapacity = 0;
    Claim.Release();
  }
};

// Gives each slot what its helper needs: the dictionary, the helpers'
// decoders, the workers (for a stop) and, at rest, the input to read from.
void WireSlots(BlockSlot* slots, size_t numSlots, uint32_t dictionarySize,
               HelperDecoder* decoders, const BlockWorkers* workers, IRandomAccessInput* input) {
  for (size_t i = 0; i < numSlots; ++i) {
    slots[i].DictionarySize = dictionarySize;
    slots[i].Decoders = decoders;
    slots[i].Workers = workers;
    slots[i].Input = input;
  }
}

// Hands the blocks read ahead on to the sink in order, oldest first, as
// their helpers finish them; `Remaining` counts down the stream's bytes.
struct InOrderWriter {
  BlockRing<BlockSlot>& Ring;
  BlockWorkers& Workers;
  IStageSink& Sink;
  uint64_t& Remaining;

  // The block whose helper ran short of memory, and where it lies (at
  // rest), for the stage to decode it and the rest itself.
  BlockSlot* Short = nullptr;
  uint64_t ShortAt = 0;

  Status WriteOldest() {
    BlockSlot& slot = Ring.PopOldest(Workers);
    slot.InRing = false;
    if (slot.Outcome == Status::OutOfMemory) {
      Short = &slot;
      ShortAt = slot.Start;
    }
    if (slot.Outcome != Status::Ok) return slot.Outcome;
    for (size_t at = 0; at < slot.Unpacked;) {
      const size_t n = std::min(slot.Unpacked - at, kPieceSize);
      if (Status s = Sink.Put(slot.Output.get() + at, n, &slot.InputEnd); s != Status::Ok)
        return s;
      at += n;
    }
    Remaining -= slot.Unpacked;
    return Status::Ok;
  }
  // Every block in flight.
  Status Drain() {
    while (Ring.InFlight() > 0)
      if (Status s = WriteOldest(); s != Status::Ok) return s;
    return Status::Ok;
  }
};

class Lzma2Stage final : public ICoderStage {
 public:
  explicit Lzma2Stage(uint32_t dictionarySize) : dictionarySize_(dictionarySize) {}

  Status Run(std::span<IByteSource* const> inputs, IStageSink& sink,
             uint64_t outSize) override {
    const size_t helpers = HelperThreadsFor(0, kMaxHelpers);
    if (helpers == 0 || outSize <= kSerialStreamBytes) return RunSerial(*inputs[0], sink, outSize);
    if (IRandomAccessInput* input = inputs[0]->RandomAccess())
      return RunAtRest(*inputs[0], *input, sink, outSize, helpers);
    return RunBlocks(*inputs[0], sink, outSize, helpers);
  }

 private:
  enum class BlockResult { Next, Done };

  Status RunSerial(IByteSource& input, IStageSink& sink, uint64_t outSize);
  Status RunBlocks(IByteSource& input, IStageSink& sink, uint64_t outSize, size_t helpers);
  Status DecodeAsRead(Lzma2Decoder& decoder, BlockReader& reader, const uint8_t* prefix,
                      size_t prefixSize, uint64_t blockStart, IStageSink& sink,
                      uint64_t* remaining, BlockResult* result, const uint8_t* more = nullptr,
                      size_t moreSize = 0);
  Status RunAtRest(IByteSource& stream, IRandomAccessInput& input, IStageSink& sink,
                   uint64_t outSize, size_t helpers);
  Status DecodeRest(IByteSource& stream, uint64_t from, uint64_t remaining, IStageSink& sink);

  uint32_t dictionarySize_;
};

Status Lzma2Stage::RunSerial(IByteSource& input, IStageSink& sink, uint64_t outSize) {
  std::unique_ptr<Lzma2Decoder> decoder(new (std::nothrow) Lzma2Decoder);
  if (!decoder) return Status::OutOfMemory;
  if (Status s = decoder->Init(dictionarySize_, outSize); s != Status::Ok) return s;
  while (!decoder->Finished()) {
    const uint8_t* out;
    size_t produced;
    if (Status s = decoder->Decode(input, kPieceSize, &out, &produced); s != Status::Ok) return s;
    if (produced == 0) return Status::Damaged;  // a decoder that stalls
    const uint64_t consumed = decoder->InputConsumed();
    if (Status s = sink.Put(out, produced, &consumed); s != Status::Ok) return s;
  }
  return Status::Ok;
}

// The stream in turn from `from` on: what comes before is read and passed
// over. Only the fallback to the serial path reads this way, so it needs no
// buffer of its own, as the serial path does not.
class SkippingSource final : public IByteSource {
 public:
  SkippingSource(IByteSource& input, uint64_t from) : input_(input), skip_(from) {}
  bool Fill(const uint8_t** begin, const uint8_t** end) override {
    for (;;) {
      if (!input_.Fill(begin, end)) return false;
      const uint64_t got = static_cast<uint64_t>(*end - *begin);
      if (skip_ == 0 || got == 0) return true;
      if (got > skip_) {
        *begin += skip_;
        skip_ = 0;
        return true;
      }
      skip_ -= got;
    }
  }

 private:
  IByteSource& input_;
  uint64_t skip_;
};

// The serial path from a block's start on: the rest of the stream as one
// CPU decodes it, which a decoder begun at a dictionary reset does alike.
Status Lzma2Stage::DecodeRest(IByteSource& stream, uint64_t from, uint64_t remaining,
                              IStageSink& sink) {
  if (remaining == 0) return Status::Ok;
  std::unique_ptr<Lzma2Decoder> decoder(new (std::nothrow) Lzma2Decoder);
  if (!decoder) return Status::OutOfMemory;
  if (Status s = decoder->Init(dictionarySize_, remaining); s != Status::Ok) return s;
  SkippingSource source(stream, from);
  while (!decoder->Finished()) {
    const uint8_t* out;
    size_t produced;
    if (Status s = decoder->Decode(source, kPieceSize, &out, &produced); s != Status::Ok) return s;
    if (produced == 0) return Status::Damaged;
    const uint64_t consumed = from + decoder->InputConsumed();
    if (Status s = sink.Put(out, produced, &consumed); s != Status::Ok) return s;
  }
  return Status::Ok;
}

// Decodes the current block on the stage's thread as its bytes are read
// (`prefix` first, the part of it read ahead), writing the output on. The
// decoder is set for the rest of the stream, so a block the walk gave up on
// ends as it would on one CPU. *result is Next when the block ended at the
// start of another, Done when the stream did.
Status Lzma2Stage::DecodeAsRead(Lzma2Decoder& decoder, BlockReader& reader,
                                const uint8_t* prefix, size_t prefixSize, uint64_t blockStart,
                                IStageSink& sink, uint64_t* remaining, BlockResult* result,
                                const uint8_t* more, size_t moreSize) {
  if (Status s = decoder.Init(dictionarySize_, *remaining); s != Status::Ok) return s;
  BlockSource source(reader, prefix, prefixSize, more, moreSize);
  uint64_t decoded = 0;
  while (!decoder.Finished()) {
    const uint8_t* out;
    size_t produced;
    const Status s = decoder.Decode(source, kPieceSize, &out, &produced);
    if (s == Status::Truncated && reader.BlockEnd() == BlockReader::End::Block &&
        decoded == reader.BlockUnpacked()) {
      // Only the block's bytes were offered, and it came out whole.
      *result = BlockResult::Next;
      return Status::Ok;
    }
    if (s != Status::Ok) return s;
    if (produced == 0) return Status::Damaged;
    decoded += produced;
    *remaining -= produced;
    const uint64_t consumed = blockStart + decoder.InputConsumed();
    if (Status p = sink.Put(out, produced, &consumed); p != Status::Ok) return p;
  }
  *result = BlockResult::Done;
  return Status::Ok;
}

Status Lzma2Stage::RunBlocks(IByteSource& input, IStageSink& sink, uint64_t outSize,
                             size_t helpers) {
  std::unique_ptr<Lzma2Decoder> own(new (std::nothrow) Lzma2Decoder);
  if (!own) return Status::OutOfMemory;
  BlockReader reader(input, outSize);
  uint64_t remaining = outSize;

  // The first block as it comes: one block may be all there is.
  reader.BeginBlock();
  BlockResult result;
  if (Status s = DecodeAsRead(*own, reader, nullptr, 0, 0, sink, &remaining, &result);
      s != Status::Ok || result == BlockResult::Done)
    return s;
  own.reset();  // its window; a block decoded here again gets a new one

  // Blocks like the first, read ahead: as many as the bytes in flight allow,
  // up to kSlotsPerHelper per helper, so that a helper that is done with a
  // quick block finds another while a slow one holds up the writing.
  const uint64_t firstCost = BlockCost(reader.Consumed(), reader.BlockUnpacked());
  const uint64_t fit = kMaxLzma2BytesInFlight / std::max<uint64_t>(firstCost, 1);
  const size_t numSlots =
      static_cast<size_t>(std::clamp<uint64_t>(fit, 2, kSlotsPerHelper * helpers));
  const size_t numHelpers = std::min(helpers, numSlots - 1);
  const uint64_t maxBlockCost = kMaxLzma2BytesInFlight / numSlots;
  std::unique_ptr<BlockSlot[]> slots(new (std::nothrow) BlockSlot[numSlots]);
  std::unique_ptr<HelperDecoder[]> decoders(new (std::nothrow) HelperDecoder[numHelpers]);
  // Without them the blocks are decoded as read, as on one CPU.
  bool serialOnly = !slots || !decoders;
  if (serialOnly) {
    slots.reset();
    decoders.reset();
  }
  // Declared after what the jobs use: its threads are joined before that goes.
  BlockWorkers workers;
  if (!serialOnly) {
    WireSlots(slots.get(), numSlots, dictionarySize_, decoders.get(), &workers, nullptr);
    workers.Start(numHelpers);
  }
  BlockRing<BlockSlot> ring(slots.get(), serialOnly ? 1 : numSlots);

  auto fail = [&](Status s) {
    workers.Stop();
    return s;
  };
  InOrderWriter writer{ring, workers, sink, remaining};
  // Decodes a block read ahead from the packed bytes it holds, here.
  auto decodeHeld = [&](BlockSlot& slot) -> Status {
    slot.ReleaseOutput();
    if (!own) own.reset(new (std::nothrow) Lzma2Decoder);
    if (!own) return Status::OutOfMemory;
    if (Status s = own->Init(dictionarySize_, slot.Unpacked); s != Status::Ok) return s;
    MemoryByteSource held(slot.Packed.get(), slot.PackedSize);
    const uint64_t start = slot.InputEnd - slot.PackedSize;
    while (!own->Finished()) {
      const uint8_t* out;
      size_t produced;
      if (Status s = own->Decode(held, kPieceSize, &out, &produced); s != Status::Ok) return s;
      if (produced == 0) return Status::Damaged;
      remaining -= produced;
      const uint64_t consumed = start + own->InputConsumed();
      if (Status s = sink.Put(out, produced, &consumed); s != Status::Ok) return s;
    }
    return Status::Ok;
  };
  // Writes the oldest block out. When its helper ran short of memory, the
  // helpers stop, and it and every block after it are decoded here from
  // their packed bytes, the helpers' memory given back; the rest of the
  // stream is decoded as read.
  auto writeOldest = [&]() -> Status {
    const Status s = writer.WriteOldest();
    if (s != Status::OutOfMemory || writer.Short == nullptr) return s;
    BlockSlot* slot = writer.Short;
    writer.Short = nullptr;
    workers.Stop();
    serialOnly = true;
    for (;;) {
      if (Status d = decodeHeld(*slot); d != Status::Ok) return d;
      if (ring.InFlight() == 0) break;
      slot = &ring.PopOldest(workers);
    }
    decoders.reset();  // idle: every job has run
    return Status::Ok;
  };
  auto drain = [&]() -> Status {
    while (ring.InFlight() > 0)
      if (Status s = writeOldest(); s != Status::Ok) return s;
    return Status::Ok;
  };
  // Decodes the block begun at `blockStart` here, as it is read, after the
  // blocks before it: `prefix` and `more` are its bytes read so far.
  auto decodeHere = [&](uint64_t blockStart, const uint8_t* prefix, size_t prefixSize,
                        const uint8_t* more, size_t moreSize) -> Status {
    if (Status s = drain(); s != Status::Ok) return s;
    if (!own) own.reset(new (std::nothrow) Lzma2Decoder);
    if (!own) return Status::OutOfMemory;
    return DecodeAsRead(*own, reader, prefix, prefixSize, blockStart, sink, &remaining, &result,
                        more, moreSize);
  };
  // Memory short for a block read ahead: the blocks before it go out, every
  // other slot's memory is given back, and it and the rest are decoded here.
  auto fallBack = [&](BlockSlot& slot, uint64_t blockStart, const uint8_t* more,
                      size_t moreSize) -> Status {
    if (Status s = drain(); s != Status::Ok) return s;
    for (size_t i = 0; i < numSlots; ++i)
      if (&slots[i] != &slot) slots[i].ReleaseAll();
    slot.ReleaseOutput();
    decoders.reset();  // idle: every job has run
    serialOnly = true;
    return decodeHere(blockStart, slot.Packed.get(), slot.PackedSize, more, moreSize);
  };

  for (;;) {
    const uint64_t blockStart = reader.Consumed();
    if (serialOnly) {
      reader.BeginBlock();
      if (Status s = decodeHere(blockStart, nullptr, 0, nullptr, 0);
          s != Status::Ok || result == BlockResult::Done)
        return fail(s);
      continue;
    }
    if (ring.Full()) {
      if (Status s = writeOldest(); s != Status::Ok) return fail(s);
      continue;
    }
    BlockSlot& slot = ring.Next();
    reader.BeginBlock();
    slot.PackedSize = 0;
    if (slot.Claim.Bytes() == 0 && !slot.Claim.Claim(budget_, maxBlockCost)) {
      // No room in the budget: this block is decoded as it is read.
      if (Status s = decodeHere(blockStart, nullptr, 0, nullptr, 0);
          s != Status::Ok || result == BlockResult::Done)
        return fail(s);
      continue;
    }
    bool fits = true;
    for (;;) {
      const uint8_t* begin;
      const uint8_t* end;
      if (!reader.Next(&begin, &end)) {
        // As on one CPU: what came before goes out, then the failure.
        if (Status s = drain(); s != Status::Ok) return fail(s);
        return Status::InputFailed;
      }
      const size_t n = static_cast<size_t>(end - begin);
      if (n == 0) break;
      if (!slot.GrowPacked(slot.PackedSize + n, static_cast<size_t>(maxBlockCost))) {
        if (Status s = fallBack(slot, blockStart, begin, n);
            s != Status::Ok || result == BlockResult::Done)
          return fail(s);
        fits = false;
        break;
      }
      std::memcpy(slot.Packed.get() + slot.PackedSize, begin, n);
      slot.PackedSize += n;
      if (BlockCost(slot.PackedSize, reader.BlockUnpacked()) > maxBlockCost) {
        fits = false;
        break;
      }
    }
    if (serialOnly) continue;  // the block went out in the fallback
    const BlockReader::End blockEnd = reader.BlockEnd();
    if (fits && (blockEnd == BlockReader::End::Block || blockEnd == BlockReader::End::Stream)) {
      slot.Unpacked = static_cast<size_t>(reader.BlockUnpacked());
      slot.InputEnd = reader.Consumed();
      slot.Blocks = reader.Blocks();
      if (!slot.ReserveOutput(static_cast<size_t>(maxBlockCost))) {
        if (Status s = fallBack(slot, blockStart, nullptr, 0);
            s != Status::Ok || result == BlockResult::Done)
          return fail(s);
        continue;
      }
      workers.Submit(&slot);
      ring.Push();
      if (blockEnd == BlockReader::End::Stream) break;
      continue;
    }
    // Too large to read ahead, or not vouched for: decoded here, in turn.
    if (Status s = decodeHere(blockStart, slot.Packed.get(), slot.PackedSize, nullptr, 0);
        s != Status::Ok || result == BlockResult::Done)
      return fail(s);
  }
  if (Status s = drain(); s != Status::Ok) return fail(s);
  return remaining == 0 ? Status::Ok : Status::Damaged;
}

// The stage over a stream at rest: the header walk finds the blocks ahead
// of the decoding, helpers read and decode those that fit the bytes in
// flight, from the first on, and the stage's thread writes them out in
// order. A block too large for that, and the unchecked rest of a stream the
// walk gave up on, the stage's thread decodes as it reads it, once the blocks
// before it are out; meanwhile it walks on, and the helpers decode the
// blocks after it.
Status Lzma2Stage::RunAtRest(IByteSource& stream, IRandomAccessInput& input, IStageSink& sink,
                             uint64_t outSize, size_t helpers) {
  HeaderWalk walk(input, outSize);
  // The first block sizes the slots, as far as the walk has to go to know
  // whether it could be read ahead at all.
  while (walk.Walking() && walk.Queued() == 0 &&
         walk.OpenCost() <= kMaxLzma2BytesInFlight / 2)
    walk.Step();
  const uint64_t firstCost = walk.Queued() > 0
                                 ? BlockCost(walk.Front().End - walk.Front().Start,
                                             walk.Front().Unpacked)
                                 : walk.OpenCost();
  const uint64_t fit = kMaxLzma2BytesInFlight / std::max<uint64_t>(firstCost, 1);
  const size_t numSlots =
      static_cast<size_t>(std::clamp<uint64_t>(fit, 2, kSlotsPerHelper * helpers));
  const size_t numHelpers = std::min(helpers, numSlots);
  // The slots share the bytes in flight: a block of up to half of them is
  // read ahead once the blocks before it leave room, whatever the first
  // one's size (blocks of one stream compress unequally: text beside
  // programs).
  const uint64_t maxBlockCost = kMaxLzma2BytesInFlight / 2;
  auto fits = [&](const HeaderWalk::Span& span) {
    return BlockCost(span.End - span.Start, span.Unpacked) <= maxBlockCost;
  };

  std::unique_ptr<BlockSlot[]> slots(new (std::nothrow) BlockSlot[numSlots]);
  std::unique_ptr<HelperDecoder[]> decoders(new (std::nothrow) HelperDecoder[numHelpers]);
  if (!slots || !decoders) {
    slots.reset();
    decoders.reset();
    return DecodeRest(stream, 0, outSize, sink);
  }
  // Declared after what the jobs use: its threads are joined before that goes.
  BlockWorkers workers;
  WireSlots(slots.get(), numSlots, dictionarySize_, decoders.get(), &workers, &input);
  BlockRing<BlockSlot> ring(slots.get(), numSlots);
  uint64_t remaining = outSize;

  auto fail = [&](Status s) {
    workers.Stop();
    return s;
  };
  InOrderWriter writer{ring, workers, sink, remaining};
  // Memory short beside the serial path (a block's buffers, a helper's
  // window): the blocks before `from` go out (those after it, in flight
  // when a helper ran short, are dropped), every helper's memory is given
  // back, and the rest is decoded as on one CPU.
  auto fallBack = [&](uint64_t from, bool dropInFlight) -> Status {
    if (!dropInFlight) {
      // A helper short of memory among them: the rest from its block on.
      const Status s = writer.Drain();
      if (s == Status::OutOfMemory && writer.Short) {
        from = writer.ShortAt;
        dropInFlight = true;
      } else if (s != Status::Ok) {
        return fail(s);
      }
    }
    if (dropInFlight) {
      workers.Stop();
      while (ring.InFlight() > 0) ring.PopOldest(workers);
    }
    for (size_t i = 0; i < numSlots; ++i) slots[i].ReleaseAll();
    decoders.reset();  // idle: every job has run
    return DecodeRest(stream, from, remaining, sink);
  };
  // Where the blocks not yet handed on start.
  auto nextStart = [&] { return walk.Queued() > 0 ? walk.Front().Start : walk.OpenStart(); };
  enum class Handed { Yes, Full, NoRoom, NoMemory };
  // The bytes the slots other than `slot` hold; with `releaseIdle`, those
  // not in flight give theirs back first.
  auto heldBeside = [&](const BlockSlot& slot, bool releaseIdle) {
    uint64_t held = 0;
    for (size_t i = 0; i < numSlots; ++i) {
      if (&slots[i] == &slot) continue;
      if (releaseIdle && !slots[i].InRing) slots[i].ReleaseAll();
      held += slots[i].Held();
    }
    return held;
  };
  // Hands the block at the walk's front to the helpers (a slot is free):
  // Full while the blocks in flight leave too few bytes for it, NoRoom when
  // the budget has none.
  auto submit = [&]() -> Handed {
    const HeaderWalk::Span span = walk.Front();
    BlockSlot& slot = ring.Next();
    const uint64_t bytes = BlockCost(span.End - span.Start, span.Unpacked);
    if (heldBeside(slot, false) + bytes > kMaxLzma2BytesInFlight &&
        heldBeside(slot, true) + bytes > kMaxLzma2BytesInFlight)
      return Handed::Full;
    const uint64_t cost = bytes + (span.Blocks > 1 ? span.Unpacked : 0);
    if (!slot.Claim.Claim(budget_, cost)) {
      slot.ReleaseAll();
      return Handed::NoRoom;
    }
    // The threads start with the first block for them: a stream decoded
    // here whole (one block among them) starts none.
    workers.Start(numHelpers);
    if (!slot.ReserveBlock(static_cast<size_t>(span.End - span.Start),
                           static_cast<size_t>(span.Unpacked), static_cast<size_t>(maxBlockCost))) {
      slot.ReleaseAll();
      return Handed::NoMemory;
    }
    walk.Pop();
    slot.Start = span.Start;
    slot.InputEnd = span.End;
    slot.Blocks = span.Blocks;
    slot.InRing = true;
    workers.Submit(&slot);
    ring.Push();
    return Handed::Yes;
  };
  bool serialOnly = false;  // memory ran short: the rest goes as on one CPU

  std::unique_ptr<Lzma2Decoder> own;
  std::unique_ptr<uint8_t[]> readBuffer;
  for (;;) {
    if (serialOnly) return fallBack(nextStart(), false);
    while (walk.Walking() && walk.Queued() == 0 && walk.OpenCost() <= maxBlockCost) walk.Step();
    // The stream's last block with nothing else in flight (a stream of one
    // block among them) goes here too: no helper would decode beside it, and
    // it costs its window alone, not its bytes besides.
    const bool alone = ring.InFlight() == 0 && walk.Queued() == 1 &&
                       walk.GetState() == HeaderWalk::State::Stream;
    if (walk.Queued() > 0 && fits(walk.Front()) && !alone) {
      const Handed handed = ring.Full() ? Handed::Full : submit();
      if (handed == Handed::Full) {
        if (Status s = writer.WriteOldest(); s == Status::OutOfMemory && writer.Short) {
          return fallBack(writer.ShortAt, true);
        } else if (s != Status::Ok) {
          return fail(s);
        }
        continue;
      }
      if (handed == Handed::Yes) continue;
      if (handed == Handed::NoMemory) return fallBack(walk.Front().Start, false);
      // No room in the budget: decoded here, as a block too large is.
    }
    if (walk.Queued() == 0 && walk.GetState() == HeaderWalk::State::Stream) break;
    // The next block is decoded here: one too large to read ahead, found
    // whole or not yet, or the rest of the stream, unchecked. As on one
    // CPU, what comes before it goes out first, a failure to read included.
    if (Status s = writer.Drain(); s == Status::OutOfMemory && writer.Short) {
      return fallBack(writer.ShortAt, true);
    } else if (s != Status::Ok) {
      return fail(s);
    }
    if (walk.Queued() == 0 && walk.GetState() == HeaderWalk::State::Failed)
      return Status::InputFailed;
    if (!own) own.reset(new (std::nothrow) Lzma2Decoder);
    if (!readBuffer) readBuffer.reset(new (std::nothrow) uint8_t[kReadPieceSize]);
    if (!own || !readBuffer) {
      own.reset();
      readBuffer.reset();
      return fallBack(nextStart(), false);
    }
    const bool whole = walk.Queued() > 0;
    WalkedSource source(walk, input, readBuffer.get(), kReadPieceSize,
                        whole ? walk.Front().Start : walk.OpenStart());
    if (whole) source.SetSpan(walk.Pop());

    // The blocks after it go to the helpers while it is decoded, as far as
    // the slots and the walk's pace allow; the walk stops at a block too
    // large for them, which comes here next.
    auto lookAhead = [&]() {
      for (size_t steps = 0;;) {
        if (!source.EndKnown()) {
          if (!walk.Walking() || steps == kWalkStepsPerPiece) return true;
          walk.Step();
          ++steps;
          continue;
        }
        if (walk.Queued() > 0) {
          if (serialOnly || !fits(walk.Front()) || ring.Full()) return true;
          const Handed handed = submit();
          if (handed == Handed::Full || handed == Handed::NoRoom) return true;
          if (handed == Handed::NoMemory) serialOnly = true;
          if (handed != Handed::Yes) return true;
          continue;
        }
        if (!walk.Walking() || steps == kWalkStepsPerPiece || walk.OpenCost() > maxBlockCost)
          return true;
        walk.Step();
        ++steps;
      }
    };

    if (Status s = own->Init(dictionarySize_, remaining); s != Status::Ok) return fail(s);
    uint64_t decoded = 0;
    bool blockDone = false;
    while (!own->Finished()) {
      lookAhead();
      const uint8_t* out;
      size_t produced;
      const Status s = own->Decode(source, kPieceSize, &out, &produced);
      if (s == Status::Truncated && source.EndKnown() && decoded == source.Span().Unpacked) {
        // Only the block's bytes were offered, and it came out whole.
        blockDone = true;
        break;
      }
      if (s != Status::Ok) return fail(s);
      if (produced == 0) return fail(Status::Damaged);
      decoded += produced;
      remaining -= produced;
      const uint64_t consumed = source.Span().Start + own->InputConsumed();
      if (Status p = sink.Put(out, produced, &consumed); p != Status::Ok) return fail(p);
    }
    // The decoder's end: the unpack size is reached, so nothing came after.
    if (!blockDone) break;
  }
  if (Status s = writer.Drain(); s == Status::OutOfMemory && writer.Short != nullptr) {
    return fallBack(writer.ShortAt, true);
  } else if (s != Status::Ok) {
    return fail(s);
  }
  return remaining == 0 ? Status::Ok : Status::Damaged;
}

}  // namespace

Status CreateLzma2Stage(const CoderInfo& coder, uint64_t, std::unique_ptr<ICoderStage>* stage) {
  uint32_t dictionarySize;
  if (ParseLzma2Properties(coder.Properties.data(), coder.Properties.size(), &dictionarySize) !=
      Status::Ok)
    return Status::Unsupported;
  stage->reset(new (std::nothrow) Lzma2Stage(dictionarySize));
  return *stage ? Status::Ok : Status::OutOfMemory;
}

}  // namespace unpack7z
