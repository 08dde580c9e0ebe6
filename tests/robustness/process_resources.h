// What a process holds that an extraction must give back: open descriptors
// and threads (counted on Linux from /proc/self; elsewhere both read 0, so
// before/after comparisons hold trivially), and resident memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace unpack7z::fuzz {

struct ProcessResources {
  int64_t OpenDescriptors = 0;
  int64_t Threads = 0;
};

inline int64_t CountEntries(const char* directory) {
  std::error_code error;
  int64_t count = 0;
  for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
       it.increment(error))
    ++count;
  return count;
}

inline ProcessResources CurrentProcessResources() {
  ProcessResources resources;
#ifdef __linux__
  // The iterator's own descriptor is counted in both readings alike.
  resources.OpenDescriptors = CountEntries("/proc/self/fd");
  resources.Threads = CountEntries("/proc/self/task");
#endif
  return resources;
}

// What the process holds once it has settled back to `before`, or after a
// second: a joined thread leaves /proc/self/task a moment after the join
// returns (the kernel wakes the joiner before it removes the task).
inline ProcessResources SettledProcessResources(const ProcessResources& before) {
  ProcessResources now = CurrentProcessResources();
  for (int i = 0; i < 100 && now.Threads > before.Threads; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    now = CurrentProcessResources();
  }
  return now;
}

// Resident-set figures of /proc/self/status ("VmRSS", "VmHWM") in KiB, or
// -1 where there are none.
inline int64_t ReadStatusKiB(const char* field) {
#ifdef __linux__
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line))
    if (line.compare(0, prefix.size(), prefix) == 0) return std::stoll(line.substr(prefix.size()));
#endif
  (void)field;
  return -1;
}

// Starts a new peak: afterwards VmHWM reports the peak since this call
// (Linux 4.0 and later; false where that cannot be done).
inline bool ResetPeakResident() {
#ifdef __linux__
  std::ofstream clearRefs("/proc/self/clear_refs");
  clearRefs << "5";
  clearRefs.flush();
  return clearRefs.good();
#else
  return false;
#endif
}

inline unsigned long CurrentProcessId() {
#ifdef _WIN32
  return GetCurrentProcessId();
#else
  return static_cast<unsigned long>(getpid());
#endif
}

}  // namespace unpack7z::fuzz
