// Functions of the decoders' files that run once per stream or block (its
// set-up, its tables), not per byte. Those files are built for speed; these
// functions are built for size instead and laid out away from the hot
// loops, and their callers take the calls as unlikely.
//
// UNPACK7Z_COLD_READER is for such a function that reads its tables bit by
// bit: the bit reader's calls are inlined into it all the same, where size
// alone would call them for every bit. UNPACK7Z_KEEP_FAST marks a function
// that cold code calls but whose loops run over every slot of a table (a
// Huffman table's build, the reset of the probabilities): inlined into its
// cold caller, or called only from there, it would be built for size too.
//
// A copy of the library built for size throughout (UNPACK7Z_FOR_SIZE) has no
// hot loops to keep apart, and goes without them.
#pragma once

#if defined(__GNUC__) && !defined(UNPACK7Z_FOR_SIZE)
#define UNPACK7Z_COLD __attribute__((cold))
#define UNPACK7Z_COLD_READER __attribute__((cold, flatten))
#define UNPACK7Z_KEEP_FAST __attribute__((hot, noinline))
#else
#define UNPACK7Z_COLD
#define UNPACK7Z_COLD_READER
#define UNPACK7Z_KEEP_FAST
#endif
