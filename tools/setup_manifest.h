// The execution level in a Windows setup stub's manifest. The stub's
// manifest leaves room after level="asInvoker" for the longer
// "requireAdministrator", so the level is rewritten in place: the same
// number of bytes, no resource rebuilt.
#pragma once

#include <string>

namespace unpack7z_tool {

enum class ExecutionLevel { AsInvoker, RequireAdministrator };

// Sets the level in the stub's image. False, with the image unchanged,
// when the image does not hold the level's slot exactly once (a stub not
// built from this source, or one whose manifest was replaced).
bool SetExecutionLevel(std::string* image, ExecutionLevel level);

}  // namespace unpack7z_tool
