/*
 * Pins a fresh thread, so the caller's own CPU set stays as it was; a failed ASSERT_EQ leaves only
 * the lambda, and the join still follows.
 */
#include "support/one_cpu.h"

#ifndef _WIN32
#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

#include "platform/processors.h"

namespace unpack7z::test {

void RunOnOneCpu(const std::function<void()>& body) {
  std::thread oneCpu([&body] {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(sched_getcpu(), &set);
    ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
    ASSERT_EQ(ProcessorsAvailable(), 1u);
    body();
  });
  oneCpu.join();
}

}  // namespace unpack7z::test
#endif
