// The LZMA2 coder stage. A chunk that resets the dictionary (a stored chunk
// with control byte 0x01, an LZMA chunk of 0xE0..0xFF) starts a block that
// decodes without anything before it, and chunk headers give the packed
// sizes, so the stage can walk the headers ahead of the decoding, have
// helper threads decode whole blocks, and write the finished ones out in
// order from its own thread.
//
// Over a packed stream at rest (one the input can read anywhere) the walk
// reads the chunk headers alone, seeking over the payloads, so the blocks
// are known from the first on: helpers read and decode each block that
// fits the bytes allowed in flight (kMaxLzma2BytesInFlight), and a larger
// one is decoded on the stage's thread as it is read while the helpers go
// on with the blocks after it. Over a pipe, the first block is decoded as
// it is read and the later ones are read into memory for the helpers.
// Either way a stream of one block costs what it always did, and whatever
// the walk does not vouch for (a damaged header, a stream that ends early)
// is decoded as it is read, after the blocks before it have gone out, so
// every failure is the one the decoder gives on one CPU.
#pragma once

#include <cstdint>
#include <memory>

#include "folder/coder_stage.h"

namespace unpack7z {

// The bytes that the blocks read ahead hold together, at most: their packed
// bytes and their output, into which the helpers decode them (it is their
// window). At most three blocks per helper thread are in flight, fewer when
// they are large. A block decoded on the stage's thread has a window of its
// own besides, of at most the dictionary. Blocks of 8 MiB (`7zz a -mmt
// -m0=LZMA2:c=8m`) cost some 11 MiB each: 144 MiB keeps a dozen in flight,
// enough that helpers done early find the next block while the oldest is
// still decoded, on 15 CPUs; on two CPUs three per helper cost a third of it.
inline constexpr uint64_t kMaxLzma2BytesInFlight = uint64_t{144} << 20;

// The method table's entry: one property byte, the dictionary size.
Status CreateLzma2Stage(const CoderInfo& coder, uint64_t outSize,
                        std::unique_ptr<ICoderStage>* stage);

}  // namespace unpack7z
