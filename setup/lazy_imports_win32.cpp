// The setup stub's binding of the system DLLs other than kernel32, late:
// cmake/lazy_imports.sh makes a thunk for each of their functions, and a
// call's first pass comes here. The DLL is loaded by its name alone, so the
// DLL search limited to System32 at start (setup_main_win32.cpp) applies to
// it and to every DLL it brings in.
#include <windows.h>

namespace {

struct LazyImport {
  void* volatile* Slot;  // the __imp_ pointer calls go through
  const char* Name;
  const wchar_t* Dll;
};

}  // namespace

// Called from the thunks with the calling thread's arguments kept aside;
// returns the function, now also in the slot. Two threads may bind the same
// function at once: both find the same address.
extern "C" void* Unpack7zBindImport(const LazyImport* import) {
  const HMODULE module = LoadLibraryW(import->Dll);
  void* function = module ? reinterpret_cast<void*>(GetProcAddress(module, import->Name)) : nullptr;
  if (!function) {
    // A system DLL without a function the stub calls: a Windows older than
    // the stub supports. Nothing sensible can follow.
    static const char kText[] = "setup: a system function is missing: this Windows is too old\n";
    DWORD written;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), kText, sizeof kText - 1, &written, nullptr);
    ExitProcess(3);
  }
  InterlockedExchangePointer(const_cast<void**>(import->Slot), function);
  return function;
}
