// The DLL image's entry point on 32-bit Windows (the link names it; only the
// DLL is built with it). The loader may call the entry on the host's
// misaligned stack, and the runtime's own entry runs the static constructors,
// DllMain and, at unload, the destructors, so the stack is realigned before
// any of them.
#include <windows.h>

#include "api/foreign_entry.h"

extern "C" BOOL WINAPI DllMainCRTStartup(HINSTANCE, DWORD, LPVOID);

extern "C" UNPACK7Z_FOREIGN_ENTRY BOOL WINAPI Unpack7zImageEntry(HINSTANCE instance, DWORD reason,
                                                                 LPVOID reserved) {
  return DllMainCRTStartup(instance, reason, reserved);
}
