// The test program links the library's code in statically, so the library's
// entry point (DllMain, or the shared library's load constructor) never runs
// here. Record the load-time wide-API flag as that entry point would, before
// any test runs.
#include "fs/file_api_choice.h"

namespace {

const bool kLoadTimeFlagRecorded = [] {
  unpack7z::RecordLoadTimeWideFileApi();
  return true;
}();

}  // namespace
