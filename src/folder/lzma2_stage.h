// The LZMA2 coder stage. A chunk that resets the dictionary (a stored chunk
// with control byte 0x01, an LZMA chunk of 0xE0..0xFF) starts a block that
// decodes without anything before it, and chunk headers give the packed
// sizes, so the stage can walk the headers ahead of the decoding, read
// whole blocks and have helper threads decode them while its own thread
// writes the finished ones out in order.
//
// The first block is decoded as it is read, as on one CPU: a stream of one
// block costs what it always did. Blocks after it are read ahead while they
// fit the bytes allowed in flight (kMaxLzma2BytesInFlight); a larger one,
// and whatever the header walk does not vouch for (a damaged header, a
// stream that ends early), is decoded as it is read, after the blocks
// before it have gone out, so every failure is the one the decoder gives
// on one CPU.
#pragma once

#include <cstdint>
#include <memory>

#include "folder/coder_stages.h"

namespace unpack7z {

// The bytes that the blocks read ahead hold together, at most: their packed
// bytes and their output. At most three blocks per helper thread are in
// flight, fewer when they are large, and never more helpers than blocks in
// flight less one. Each helper's decoder has a window besides, which grows
// to about the largest block it decoded (a block starts it afresh), so the
// whole stays about twice this at most.
inline constexpr uint64_t kMaxLzma2BytesInFlight = uint64_t{96} << 20;

// The method table's entry: one property byte, the dictionary size.
Status CreateLzma2Stage(const CoderInfo& coder, uint64_t outSize,
                        std::unique_ptr<ICoderStage>* stage);

}  // namespace unpack7z
