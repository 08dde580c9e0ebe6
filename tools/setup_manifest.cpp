#include "setup_manifest.h"

namespace unpack7z_tool {
namespace {

// Both spellings fill the slot exactly; XML allows the spaces in the tag.
constexpr char kTag[] = "<requestedExecutionLevel ";
constexpr char kAsInvokerSlot[] = "level=\"asInvoker\"           ";
constexpr char kAdministratorSlot[] = "level=\"requireAdministrator\"";
static_assert(sizeof kAsInvokerSlot == sizeof kAdministratorSlot);

}  // namespace

bool SetExecutionLevel(std::string* image, ExecutionLevel level) {
  const std::string slot = std::string(kTag) + kAsInvokerSlot;
  const size_t at = image->find(slot);
  if (at == std::string::npos || image->find(slot, at + 1) != std::string::npos) return false;
  if (level == ExecutionLevel::RequireAdministrator)
    image->replace(at + sizeof kTag - 1, sizeof kAsInvokerSlot - 1, kAdministratorSlot);
  return true;
}

}  // namespace unpack7z_tool
