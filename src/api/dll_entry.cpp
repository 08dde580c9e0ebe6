// The library's entry point records which file functions to use, and does
// nothing else.
#include <windows.h>

#include "fs/file_api_choice.h"

#ifdef _WIN32
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) {
  unpack7z::UseWideFileApi();
  return TRUE;
}
#else
__attribute__((constructor)) static void RecordWideFileApiAtLoad() { unpack7z::UseWideFileApi(); }
#endif
