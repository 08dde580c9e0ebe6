// How many CPUs the process may run on: its affinity mask, which a single
// core virtual machine, `taskset` or `start /affinity` narrow.
#pragma once

namespace unpack7z {

// At least 1; 1 also when the system does not say.
unsigned ProcessorsAvailable();

}  // namespace unpack7z
