// Runs a piece of a test as the library runs where the process may use one
// CPU only. Linux only: there the stand-in counts the calling thread's CPUs,
// so a thread confined to one CPU sees a one-CPU machine.
#pragma once

#ifndef _WIN32
#include <functional>

namespace unpack7z::test {

// Runs `body` on a thread of its own confined to the CPU it starts on, and
// waits for it. Fails the test when the thread cannot be confined.
void RunOnOneCpu(const std::function<void()>& body);

}  // namespace unpack7z::test
#endif
