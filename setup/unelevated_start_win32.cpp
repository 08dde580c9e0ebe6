#include "unelevated_start_win32.h"

#include <windows.h>
#include <exdisp.h>
#include <servprov.h>
#include <shldisp.h>
#include <shlguid.h>
#include <shellapi.h>
#include <shlobj.h>
#include <winsafer.h>

namespace unpack7z_setup {
namespace {

// Owns one COM interface pointer.
template <typename Interface>
class ComPointer {
 public:
  ComPointer() = default;
  ComPointer(const ComPointer&) = delete;
  ComPointer& operator=(const ComPointer&) = delete;
  ~ComPointer() {
    if (pointer_) pointer_->Release();
  }
  Interface* operator->() const { return pointer_; }
  explicit operator bool() const { return pointer_ != nullptr; }
  Interface** Put() { return &pointer_; }
  void** PutVoid() { return reinterpret_cast<void**>(&pointer_); }

 private:
  Interface* pointer_ = nullptr;
};

// The BSTR functions, from oleaut32 in System32: the stub links only what
// it needs at start, and a string handed to another process must be a real
// BSTR (its length is read before it).
class BstrFunctions {
 public:
  BstrFunctions() {
    HMODULE module = GetModuleHandleW(L"oleaut32.dll");
    if (!module) module = LoadLibraryExW(L"oleaut32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module) return;
    allocate_ = reinterpret_cast<AllocateFn>(reinterpret_cast<void*>(GetProcAddress(module, "SysAllocString")));
    free_ = reinterpret_cast<FreeFn>(reinterpret_cast<void*>(GetProcAddress(module, "SysFreeString")));
  }
  bool Loaded() const { return allocate_ && free_; }
  BSTR Allocate(const std::wstring& text) const { return allocate_(text.c_str()); }
  void Free(BSTR text) const { free_(text); }

 private:
  using AllocateFn = BSTR(WINAPI*)(const OLECHAR*);
  using FreeFn = void(WINAPI*)(BSTR);
  AllocateFn allocate_ = nullptr;
  FreeFn free_ = nullptr;
};

class Bstr {
 public:
  Bstr(const BstrFunctions& functions, const std::wstring& text)
      : functions_(functions), text_(functions.Allocate(text)) {}
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  ~Bstr() {
    if (text_) functions_.Free(text_);
  }
  BSTR Get() const { return text_; }

 private:
  const BstrFunctions& functions_;
  BSTR text_;
};

VARIANT StringVariant(BSTR text) {
  VARIANT variant{};
  variant.vt = VT_BSTR;
  variant.bstrVal = text;
  return variant;
}

}  // namespace

// The desktop's folder view gives the shell's automation object, whose
// ShellExecute runs inside Explorer. Each step fails where there is no
// desktop shell (Windows without Explorer, or Wine, whose desktop offers no
// folder view); the caller then starts the program itself.
bool StartThroughDesktopShell(const std::wstring& program, const std::wstring& arguments,
                              const std::wstring& directory) {
  const BstrFunctions bstr;
  if (!bstr.Loaded()) return false;
  ComPointer<IShellWindows> windows;
  if (FAILED(CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_LOCAL_SERVER, IID_IShellWindows,
                              windows.PutVoid())))
    return false;
  VARIANT none{};  // VT_EMPTY
  long desktopWindow = 0;
  ComPointer<IDispatch> desktop;
  if (windows->FindWindowSW(&none, &none, SWC_DESKTOP, &desktopWindow, SWFO_NEEDDISPATCH,
                            desktop.Put()) != S_OK ||
      !desktop)
    return false;
  ComPointer<IServiceProvider> services;
  ComPointer<IShellBrowser> browser;
  ComPointer<IShellView> view;
  ComPointer<IDispatch> background;
  ComPointer<IShellFolderViewDual> folderView;
  ComPointer<IDispatch> application;
  ComPointer<IShellDispatch2> shell;
  if (FAILED(desktop->QueryInterface(IID_IServiceProvider, services.PutVoid())) ||
      FAILED(services->QueryService(SID_STopLevelBrowser, IID_IShellBrowser, browser.PutVoid())) ||
      FAILED(browser->QueryActiveShellView(view.Put())) ||
      FAILED(view->GetItemObject(SVGIO_BACKGROUND, IID_IDispatch, background.PutVoid())) ||
      FAILED(background->QueryInterface(IID_IShellFolderViewDual, folderView.PutVoid())) ||
      FAILED(folderView->get_Application(application.Put())) ||
      FAILED(application->QueryInterface(IID_IShellDispatch2, shell.PutVoid())))
    return false;
  const Bstr file(bstr, program), args(bstr, arguments), folder(bstr, directory);
  if (!file.Get() || !args.Get() || !folder.Get()) return false;
  VARIANT operation{};  // VT_EMPTY: the default verb
  VARIANT show{};
  show.vt = VT_I4;
  show.lVal = SW_SHOWNORMAL;
  return SUCCEEDED(shell->ShellExecute(file.Get(), StringVariant(args.Get()),
                                       StringVariant(folder.Get()), operation, show));
}

namespace {

// Whether this process holds an administrator's full token. Where that
// cannot be told, it is taken to: the program is then not started directly.
bool RunsElevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return true;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const bool known = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
  CloseHandle(token);
  return !known || elevation.TokenIsElevated != 0;
}

// Starts `program` with this account's rights as a standard user: the
// system's "normal user" level of this process's token, at medium
// integrity. For an elevated process with no desktop shell to ask (a
// deployment tool's session, or Wine); the program then runs as the
// account that approved the elevation, without its administrator rights.
bool StartAsNormalUser(const std::wstring& program, const std::wstring& arguments,
                       const std::wstring& directory) {
  SAFER_LEVEL_HANDLE level = nullptr;
  if (!SaferCreateLevel(SAFER_SCOPEID_USER, SAFER_LEVELID_NORMALUSER, SAFER_LEVEL_OPEN, &level,
                        nullptr))
    return false;
  HANDLE token = nullptr;
  const bool computed = SaferComputeTokenFromLevel(level, nullptr, &token, 0, nullptr);
  SaferCloseLevel(level);
  if (!computed) return false;
  // The level keeps the high integrity of the token it came from.
  SID_IDENTIFIER_AUTHORITY labels = SECURITY_MANDATORY_LABEL_AUTHORITY;
  PSID medium = nullptr;
  if (AllocateAndInitializeSid(&labels, 1, SECURITY_MANDATORY_MEDIUM_RID, 0, 0, 0, 0, 0, 0, 0,
                               &medium)) {
    TOKEN_MANDATORY_LABEL label{};
    label.Label.Attributes = SE_GROUP_INTEGRITY;
    label.Label.Sid = medium;
    SetTokenInformation(token, TokenIntegrityLevel, &label, sizeof label + GetLengthSid(medium));
    FreeSid(medium);
  }
  std::wstring commandLine = L"\"" + program + L"\"";
  if (!arguments.empty()) commandLine += L" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  const bool started = CreateProcessAsUserW(token, program.c_str(), &commandLine[0], nullptr,
                                            nullptr, FALSE, 0, nullptr, directory.c_str(),
                                            &startup, &process);
  CloseHandle(token);
  if (!started) return false;
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return true;
}

}  // namespace

bool StartInstalledProgram(bool machineScope, const std::wstring& program,
                           const std::wstring& arguments, const std::wstring& directory,
                           std::wstring* why) {
  if (machineScope && StartThroughDesktopShell(program, arguments, directory)) return true;
  if (machineScope && RunsElevated()) {
    if (StartAsNormalUser(program, arguments, directory)) return true;
    *why = L"there is no desktop shell to start it with your own rights, and this setup "
           L"program runs as administrator; start it yourself";
    return false;
  }
  const auto result = reinterpret_cast<INT_PTR>(ShellExecuteW(
      nullptr, nullptr, program.c_str(), arguments.empty() ? nullptr : arguments.c_str(),
      directory.c_str(), SW_SHOWNORMAL));
  if (result > 32) return true;
  *why = L"the system could not start it";
  return false;
}

}  // namespace unpack7z_setup
