// One extraction through the library's four functions, run on a worker
// thread while the thread that called the plugin waits for it: that thread
// keeps pumping its messages, moves the page's bar, and asks the user the
// low-space question the library raises on a decoding thread. The worker
// and the library's threads never call a window or NSIS.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "install_page.h"
#include "item_timeline.h"

namespace unpack7z_nsis {

// What to do when the destination runs short of space.
enum class LowSpaceAnswer { Ask, Yes, No };

struct ExtractionSetup {
  HANDLE File = nullptr;
  uint64_t FileSize = 0;
  std::string Destination;      // as the library takes it (8-bit, ANSI code page)
  std::wstring DestinationText; // as the script gave it, for the question
  LowSpaceAnswer LowSpace = LowSpaceAnswer::Ask;
  bool Silent = false;          // a silent installer asks nothing
  HWND Owner = nullptr;         // the window the question belongs to (may be null)
};

struct ExtractionOutcome {
  int32_t Status = 0;          // the library's ExtractionStatus (or InitExtraction's result)
  bool Started = false;        // false: the worker thread could not be started
  size_t FailedFolder = 0;     // position in decoding order of the folder not finished
  bool LowSpaceRefused = false;
  uint64_t RefusedFileSize = 0;
};

// Runs the extraction to its end and returns how it ended.
ExtractionOutcome RunExtraction(const ExtractionSetup& setup, const ItemTimeline& timeline,
                                InstallPage& page);

}  // namespace unpack7z_nsis
