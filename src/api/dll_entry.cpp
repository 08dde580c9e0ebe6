// The library's entry point records the load-time wide-API flag, and does
// nothing else.
#include <windows.h>

#include "fs/file_api_choice.h"

#ifdef _WIN32
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) {
  unpack7z::RecordLoadTimeWideFileApi();
  return TRUE;
}
#else
__attribute__((constructor)) static void RecordWideFileApiAtLoad() {
  unpack7z::RecordLoadTimeWideFileApi();
}
#endif
