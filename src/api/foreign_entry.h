// Marks the functions that code outside the library calls directly: the
// exports and the image's entry point.
#pragma once

// A 32-bit Windows caller promises only 4-byte stack alignment (MSVC's x86
// ABI), while this compiler assumes 16 bytes wherever it keeps SSE values on
// the stack (the CRC-32 folding). Each entry therefore realigns the stack
// once, so everything below it, the C++ runtime included, runs on a 16-byte
// aligned stack. Threads need nothing of their own: winpthread's start
// routine realigns before it calls std::thread's function.
#if defined(_WIN32) && defined(__i386__)
#define UNPACK7Z_FOREIGN_ENTRY __attribute__((force_align_arg_pointer))
#else
#define UNPACK7Z_FOREIGN_ENTRY
#endif
