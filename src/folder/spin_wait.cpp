#include "folder/spin_wait.h"

#include "platform/processors.h"

namespace unpack7z {

// Asked once per waiter: a folder decoder has a handful, kept for the whole
// extraction.
SpinAdvisor::SpinAdvisor() : manyCpus_(ProcessorsAvailable() > 1) {}

}  // namespace unpack7z
