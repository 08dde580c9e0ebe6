// Starting the installed program with the desktop user's normal rights
// from a setup program that runs elevated.
#pragma once

#include <string>

namespace unpack7z_setup {

// Asks the desktop shell (Explorer, which runs with the user's filtered
// token) to start `program`, so that it does not inherit this process's
// administrator rights. False when there is no such shell to ask; the
// caller then starts the program itself. COM must be initialised on this
// thread (single-threaded apartment).
bool StartThroughDesktopShell(const std::wstring& program, const std::wstring& arguments,
                              const std::wstring& directory);

}  // namespace unpack7z_setup
