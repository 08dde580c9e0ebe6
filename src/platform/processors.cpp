/*
 * Counts the CPUs in the process affinity mask, falling back to 1.
 */
#include "platform/processors.h"

#include <windows.h>

namespace unpack7z {

unsigned ProcessorsAvailable() {
  DWORD_PTR process = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return 1;
  unsigned count = 0;
  // Each step clears the lowest set bit: 0b1100, 0b1000, 0 counts 2.
  for (; process != 0; process &= process - 1) ++count;
  return count != 0 ? count : 1;
}

}  // namespace unpack7z
