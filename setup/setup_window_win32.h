// The setup program's window: the destination page, the progress page and
// the end page, in plain Win32 with the common controls.
#pragma once

#include <windows.h>

#include <string>

#include "setup_install.h"

namespace unpack7z_setup {

// Shows the window until the user finishes or cancels; returns the exit
// code (kExitCancelled when cancelled before or during the installation).
// With `progressOnly` (unattended runs with progress) it installs into
// `destination` at once, shows the progress page only, asks nothing (each
// question takes its default answer) and closes when done. `message`, when
// given, receives why an installation did not finish (UTF-8, as Install's).
int RunSetupWindow(HINSTANCE instance, SetupPackage& package, const std::wstring& destination,
                   bool progressOnly, std::string* message = nullptr);

// A message box for errors before the window exists (no configuration).
void ShowSetupError(const std::string& message);

}  // namespace unpack7z_setup
