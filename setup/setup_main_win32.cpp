// The setup program for Windows: the window, or with /S a silent install.
//
//   setup.exe [/S] [/Y] [/D=<dir>]     /D= comes last and may hold spaces
//   setup.exe /?
#include <windows.h>
#include <objbase.h>

#include <cwctype>
#include <string>

#include "fs/file_api_choice.h"
#include "setup_install.h"
#include "setup_window_win32.h"

using namespace unpack7z_setup;

namespace {

const char kUsage[] =
    "usage: setup.exe [/S] [/Y] [/D=<folder>]\n"
    "  /S           install silently, without a window\n"
    "  /D=<folder>  where to install; last on the line, may hold spaces, no quotes\n"
    "  /Y           silent mode: when disk space runs short, write anyway (else stop)\n"
    "  /?           this text\n"
    "exit codes: 0 done, 1 no archive, 2 archive or configuration not readable,\n"
    "            3 installation failed, 5 cancelled, 64 bad arguments,\n"
    "            73 the folder cannot be created\n";

struct Switches {
  bool Silent = false;
  bool Yes = false;
  bool Help = false;
  bool DestinationGiven = false;
  std::wstring Destination;
  std::wstring Unknown;
};

bool SameSwitch(const std::wstring& word, const wchar_t* name) { return _wcsicmp(word.c_str(), name) == 0; }

// The switches of the command line, in the manner of other installers: /D=
// takes the rest of the line as it stands.
Switches ParseCommandLine(const wchar_t* line) {
  Switches switches;
  const wchar_t* p = line;
  // The program's own name, quoted or not.
  if (*p == L'"') {
    for (++p; *p && *p != L'"'; ++p) {
    }
    if (*p) ++p;
  } else {
    while (*p && *p != L' ' && *p != L'\t') ++p;
  }
  while (*p) {
    while (*p == L' ' || *p == L'\t') ++p;
    if (!*p) break;
    // A program that starts this one may quote the whole switch ("/D=C:\a b").
    const bool quotedSwitch = p[0] == L'"';
    const wchar_t* s = quotedSwitch ? p + 1 : p;
    if ((s[0] == L'/' || s[0] == L'-') && (s[1] == L'D' || s[1] == L'd') && s[2] == L'=') {
      std::wstring rest = s + 3;
      while (!rest.empty() && (rest.back() == L' ' || rest.back() == L'\t')) rest.pop_back();
      if (quotedSwitch && !rest.empty() && rest.back() == L'"') rest.pop_back();
      if (rest.size() >= 2 && rest.front() == L'"' && rest.back() == L'"') rest = rest.substr(1, rest.size() - 2);
      switches.Destination = rest;
      switches.DestinationGiven = true;
      break;
    }
    std::wstring word;
    bool quoted = false;
    for (; *p && (quoted || (*p != L' ' && *p != L'\t')); ++p) {
      if (*p == L'"') quoted = !quoted;
      else word += *p;
    }
    if (SameSwitch(word, L"/S") || SameSwitch(word, L"-S")) switches.Silent = true;
    else if (SameSwitch(word, L"/Y") || SameSwitch(word, L"-Y")) switches.Yes = true;
    else if (word == L"/?" || SameSwitch(word, L"/H") || SameSwitch(word, L"--help")) switches.Help = true;
    else if (switches.Unknown.empty()) switches.Unknown = word;
  }
  return switches;
}

// Text for whoever started the program: its standard error (a console, a
// pipe or a file), or the console of the command prompt it was started
// from. A program with a window has none of them of its own.
void Print(const std::string& text, DWORD which = STD_ERROR_HANDLE) {
  HANDLE out = GetStdHandle(which);
  if (!out || out == INVALID_HANDLE_VALUE) {
    if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
    out = CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (out == INVALID_HANDLE_VALUE) return;
  }
  DWORD mode, written;
  if (GetConsoleMode(out, &mode)) {
    const std::wstring wide = FromUtf8(text);
    WriteConsoleW(out, wide.c_str(), static_cast<DWORD>(wide.size()), &written, nullptr);
  } else {
    WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  }
}

class SilentObserver final : public InstallObserver {
 public:
  explicit SilentObserver(bool yes) : yes_(yes) {}
  void Started(uint64_t) override {}
  void Progress(uint64_t) override {}
  bool CancelRequested() override { return false; }
  bool ConfirmLowSpace(uint64_t fileSize, uint64_t freeBytes) override {
    Print("setup: not enough free space for a file of " + FormatSize(fileSize) + " (" +
          FormatSize(freeBytes) + " free); " +
          (yes_ ? "writing it anyway (/Y)\n" : "stopping (/Y writes it anyway)\n"));
    return yes_;
  }

 private:
  bool yes_;
};

std::wstring DefaultDestination(const SetupConfig& config) {
  std::wstring configured = FromUtf8(config.Directory);
  if (configured.empty()) configured = L"%ProgramFiles%\\" + FromUtf8(config.Title);
  wchar_t expanded[MAX_PATH];
  const DWORD length = ExpandEnvironmentStringsW(configured.c_str(), expanded, MAX_PATH);
  return length > 0 && length <= MAX_PATH ? std::wstring(expanded) : configured;
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  // The library is linked in, so its load step runs here: it settles once
  // whether the wide file functions are to be used.
  unpack7z::UseWideFileApi();

  const Switches switches = ParseCommandLine(GetCommandLineW());
  if (switches.Help) {
    // To the output of a script or a terminal when there is one, else in a box.
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (switches.Silent || (out && out != INVALID_HANDLE_VALUE)) Print(kUsage, STD_OUTPUT_HANDLE);
    else MessageBoxW(nullptr, FromUtf8(kUsage).c_str(), L"Setup", MB_OK | MB_ICONINFORMATION);
    return kExitDone;
  }
  if (!switches.Unknown.empty()) {
    const std::string text = "unknown switch '" + ToUtf8(switches.Unknown) + "'; try /?";
    if (switches.Silent) Print("setup: " + text + "\n");
    else ShowSetupError(text);
    return kExitUsage;
  }

  SetupPackage package;
  int exitCode = kExitDone;
  std::string message;
  if (!package.Open(&exitCode, &message)) {
    if (switches.Silent) Print("setup: " + message + "\n");
    else ShowSetupError(message);
    return exitCode;
  }
  std::wstring destination =
      switches.DestinationGiven ? switches.Destination : DefaultDestination(package.Config());

  if (switches.Silent) {
    wchar_t expanded[MAX_PATH];
    const DWORD length = ExpandEnvironmentStringsW(destination.c_str(), expanded, MAX_PATH);
    if (length > 0 && length <= MAX_PATH) destination = expanded;
    SilentObserver observer(switches.Yes);
    exitCode = package.Install(destination, observer, &message);
    if (exitCode != kExitDone) Print("setup: " + message + "\n");
    return exitCode;
  }

  // The folder picker needs COM on this thread.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  exitCode = RunSetupWindow(instance, package, destination, false);
  if (SUCCEEDED(com)) CoUninitialize();
  return exitCode;
}
