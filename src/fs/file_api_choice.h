// Whether paths are built in UTF-16 for the wide file functions, and which
// code page turns an item's UTF-16 name into an 8-bit name otherwise.
#pragma once

#include <windows.h>

namespace unpack7z {

// True on an NT platform: the one answer to which file functions paths are
// built for and opened with. The entry point asks first, at load. A failed
// version query answers false and is asked again next time; a successful
// answer is kept for the process. Safe to call from any thread.
bool UseWideFileApi();

// The system's default ANSI code page from the locale (0, CP_ACP, when the
// locale answers nothing). Computed once per process.
UINT GetNarrowCodePage();

// Test hook: forgets the computed answers of UseWideFileApi and
// GetNarrowCodePage, so that the next calls ask the system again.
void ForgetFileApiChoice();

}  // namespace unpack7z
