// One libFuzzer program per entry point; UNPACK7Z_FUZZ_ENTRY names the body
// (see tests/robustness/fuzz_entry_points.h for what each one checks).
#include <cstddef>
#include <cstdint>

#include "robustness/fuzz_entry_points.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  unpack7z::fuzz::UNPACK7Z_FUZZ_ENTRY(data, size);
  return 0;
}
