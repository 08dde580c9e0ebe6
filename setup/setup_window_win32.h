// The setup program's window: the destination page, the progress page and
// the end page, in plain Win32 with the common controls.
#pragma once

#include <windows.h>

#include <string>

#include "setup_install.h"

namespace unpack7z_setup {

// Shows the window until the user finishes or cancels; returns the exit
// code (kExitCancelled when cancelled before or during the installation).
// With `progressOnly` (/SILENT) it shows the progress alone and asks
// nothing.
int RunSetupWindow(HINSTANCE instance, SetupPackage& package, const std::wstring& destination,
                   bool progressOnly);

// A message box for errors before the window exists (no configuration).
void ShowSetupError(const std::string& message);

}  // namespace unpack7z_setup
