// The one place where internal results become the host's status codes.
#pragma once

#include <windows.h>

#include "unpack7z.h"

namespace unpack7z {

inline int32_t StatusFromFolderResult(HRESULT result) {
  if (result == S_OK) return Success;
  if (result == E_ABORT) return ExtractionAborted;
  return ExtractionFailed;
}

}  // namespace unpack7z
