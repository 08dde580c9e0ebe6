// Results private to the folder decoder's threads. They never leave
// DecodeFolder: they describe a stage that stopped because of another.
#pragma once

#include <windows.h>

namespace unpack7z {

// An input could not be read because the folder is being torn down, or
// because a packed read failed (whose own result is already recorded).
inline constexpr HRESULT kInputUnavailable = static_cast<HRESULT>(0xA0DE0001u);
// The consumer of this stage's output has everything it needs.
inline constexpr HRESULT kOutputNotWanted = static_cast<HRESULT>(0xA0DE0002u);

}  // namespace unpack7z
