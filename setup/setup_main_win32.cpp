// The setup program for Windows: the window, or a silent install.
//
//   setup.exe [/S | /VERYSILENT | /SILENT] [/SUPPRESSMSGBOXES] [/Y] [/LOG=<file>]
//             [/DIR=<folder>] [/D=<folder>]     /D= comes last and may hold spaces
//   setup.exe /?
#include <windows.h>
#include <objbase.h>

#include <cwctype>
#include <string>

#include "fs/file_api_choice.h"
#include "host_files.h"
#include "setup_install.h"
#include "setup_window_win32.h"
#include "temp_run.h"
#include "temp_run_win32.h"
#include "unelevated_start_win32.h"

using namespace unpack7z_setup;

namespace {

// A setup program is started from a Downloads folder, where anyone may have
// left a DLL named like a system one. The stub imports only kernel32 (and
// msvcrt, a KnownDLL, which always comes from System32); everything else is
// delay-loaded, after this, from System32 alone.
void RestrictDllSearch() {
  using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);
  const auto setDefault = reinterpret_cast<SetDefaultDllDirectoriesFn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories")));
  if (setDefault && setDefault(LOAD_LIBRARY_SEARCH_SYSTEM32)) return;
  // Windows 7 without KB2533623, and older: the current folder leaves the
  // search, and the DLLs that the system DLLs load by name are loaded here
  // by their full path, so that later loads by name find them loaded.
  // comctl32 is not among them: version 6 comes through the manifest.
  SetDllDirectoryW(L"");
  wchar_t system[MAX_PATH];
  const UINT length = GetSystemDirectoryW(system, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return;
  static const wchar_t* const kPreloaded[] = {
      L"version",  L"imm32",   L"uxtheme", L"dwmapi", L"cryptbase", L"userenv", L"propsys",
      L"winmm",    L"profapi", L"user32",  L"gdi32",  L"shell32",   L"ole32",   L"oleaut32",
      L"shlwapi",  L"setupapi", L"apphelp", L"clbcatq", L"oleacc",   L"comres"};
  for (const wchar_t* name : kPreloaded) {
    const std::wstring path = std::wstring(system, length) + L"\\" + name + L".dll";
    LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  }
}

const char kUsage[] =
    "usage: setup.exe [/S | /VERYSILENT | /SILENT] [/SUPPRESSMSGBOXES] [/Y] [/LOG=<file>]\n"
    "                 [/DIR=<folder> | /D=<folder>]\n"
    "  /S, /VERYSILENT    install silently, without a window\n"
    "  /SILENT            the window with progress only: no questions, defaults answered\n"
    "  /SUPPRESSMSGBOXES  no message boxes; with /SILENT, their default answers\n"
    "  /D=<folder>        where to install (a full path); last on the line, may hold\n"
    "                     spaces, no quotes\n"
    "  /DIR=<folder>      the same, as one word (quote it: /DIR=\"C:\\My Apps\\T\")\n"
    "  /LOG=<file>        write the messages and each item installed into <file>\n"
    "  /Y                 when disk space runs short, write anyway (else stop)\n"
    "  /RUN               with /S or /SILENT: start the configured program afterwards,\n"
    "                     with the user's own rights\n"
    "  /?                 this text\n"
    "exit codes: 0 done, 1 no archive, 2 archive or configuration not readable,\n"
    "            3 installation failed, 5 cancelled, 64 bad arguments,\n"
    "            73 the folder cannot be created\n";

struct Switches {
  bool Silent = false;        // /S, /VERYSILENT
  bool ProgressOnly = false;  // /SILENT
  bool NoBoxes = false;       // /SUPPRESSMSGBOXES
  bool Yes = false;
  bool Help = false;
  bool RunAfter = false;      // /RUN
  bool DestinationGiven = false;
  std::wstring Destination;
  std::wstring Log;
  std::wstring Unknown;

  // Whether whoever started the program asked not to be asked: then no
  // box may wait for an answer.
  bool Unattended() const { return Silent || ProgressOnly || NoBoxes; }
};

bool SameSwitch(const std::wstring& word, const wchar_t* name) {
  return (word[0] == L'/' || word[0] == L'-') && _wcsicmp(word.c_str() + 1, name) == 0;
}

// "/NAME=value" with the value, else false.
bool SwitchValue(const std::wstring& word, const wchar_t* name, std::wstring* value) {
  const size_t length = wcslen(name);
  if (word.size() < length + 2 || (word[0] != L'/' && word[0] != L'-') ||
      _wcsnicmp(word.c_str() + 1, name, length) != 0 || word[length + 1] != L'=')
    return false;
  *value = word.substr(length + 2);
  return true;
}

// The switches of the command line, in the manner of other installers: /D=
// takes the rest of the line as it stands (NSIS); the others are words, in
// which quotes group (Inno Setup's /DIR="C:\My Apps").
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
    std::wstring value;
    if (word.empty()) continue;  // ""
    if (SameSwitch(word, L"S") || SameSwitch(word, L"VERYSILENT")) switches.Silent = true;
    else if (SameSwitch(word, L"SILENT")) switches.ProgressOnly = true;
    else if (SameSwitch(word, L"SUPPRESSMSGBOXES")) switches.NoBoxes = true;
    else if (SameSwitch(word, L"Y")) switches.Yes = true;
    else if (SameSwitch(word, L"RUN")) switches.RunAfter = true;
    else if (word == L"/?" || SameSwitch(word, L"H") || word == L"--help") switches.Help = true;
    else if (SwitchValue(word, L"DIR", &value)) {
      switches.Destination = value;
      switches.DestinationGiven = true;
    } else if (SwitchValue(word, L"LOG", &value) && !value.empty()) switches.Log = value;
    else if (switches.Unknown.empty()) switches.Unknown = word;
  }
  // /VERYSILENT wins over /SILENT, as installers have it.
  if (switches.Silent) switches.ProgressOnly = false;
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

// /LOG=: the messages and each item, one UTF-8 line each.
class LogFile {
 public:
  LogFile() = default;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile() {
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  }
  // False with the system's error left as the last error.
  bool Open(const std::wstring& path) {
    file_ = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
    return file_ != INVALID_HANDLE_VALUE;
  }
  void Line(const std::string& text) {
    if (file_ == INVALID_HANDLE_VALUE) return;
    const std::string line = text + "\r\n";
    DWORD written;
    WriteFile(file_, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  }

 private:
  HANDLE file_ = INVALID_HANDLE_VALUE;
};

class SilentObserver final : public InstallObserver {
 public:
  SilentObserver(bool yes, LogFile& log) : yes_(yes), log_(log) {}
  void Started(uint64_t) override {}
  void Progress(uint64_t) override {}
  bool CancelRequested() override { return false; }
  bool ConfirmLowSpace(uint64_t fileSize, uint64_t freeBytes) override {
    const std::string text = "not enough free space for a file of " + FormatSize(fileSize) + " (" +
                             FormatSize(freeBytes) + " free); " +
                             (yes_ ? "writing it anyway (/Y)" : "stopping (/Y writes it anyway)");
    Print("setup: " + text + "\n");
    log_.Line(text);
    return yes_;
  }

 private:
  bool yes_;
  LogFile& log_;
};

// The configured destination; configurations made before it was written
// there install into Program Files, as they always did.
std::wstring DefaultDestination(const SetupConfig& config) {
  if (!config.Directory.empty()) return FromUtf8(config.Directory);
  return L"%ProgramFiles%\\" + FromUtf8(config.Folder.empty() ? config.Title : config.Folder);
}

// The words of this program's command line that it does not take itself,
// as they were written, for the program it runs.
std::wstring PassedOnWords() {
  std::wstring passed;
  for (const std::wstring& word : SplitCommandLineWords<std::wstring>(GetCommandLineW())) {
    // Quotes group, as ParseCommandLine reads them ("/LOG=C:\a b.txt").
    std::wstring bare, value;
    for (wchar_t c : word)
      if (c != L'"') bare += c;
    const bool own = bare.empty() || SameSwitch(bare, L"S") || SameSwitch(bare, L"VERYSILENT") ||
                     SameSwitch(bare, L"SILENT") || SameSwitch(bare, L"SUPPRESSMSGBOXES") ||
                     SameSwitch(bare, L"Y") || SwitchValue(bare, L"LOG", &value);
    if (own) continue;
    if (!passed.empty()) passed += L' ';
    passed += word;
  }
  return passed;
}

// The folder this program's file lies in, without a last backslash.
std::wstring OwnFolder() {
  std::wstring path(32768, L'\0');
  DWORD length = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
  if (length == 0 || length >= path.size()) return {};
  path.resize(length);
  return path.substr(0, path.find_last_of(L'\\'));
}

// Unpacks into a new private temporary folder, runs the configured program
// there, waits for it and passes its exit code on. The folder is deleted
// whatever happened: after the program, a cancel, damage, or a program that
// does not start.
template <class Report>
int RunFromTemporaryFolder(HINSTANCE instance, SetupPackage& package, const Switches& switches,
                           LogFile& log, const Report& report) {
  const SetupConfig& config = package.Config();
  std::wstring folder;
  DWORD error = 0;
  if (!CreatePrivateTempFolder(&folder, &error)) {
    report("cannot create a temporary folder: " + unpack7z_tool::SystemErrorText(error));
    return kExitCannotCreate;
  }
  log.Line("unpacking into " + ToUtf8(folder));
  // The shell, which starts an installer that asks for elevation, wants COM.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  std::string message;
  int exitCode;
  if (switches.Silent) {
    SilentObserver observer(switches.Yes, log);
    exitCode = package.Install(folder, observer, &message);
    if (exitCode != kExitDone) report(message);
  } else {
    exitCode = RunSetupWindow(instance, package, folder, /*progressOnly=*/true, &message);
    if (exitCode != kExitDone && exitCode != kExitCancelled && !message.empty()) report(message);
  }
  if (exitCode == kExitDone) {
    const std::wstring program = ResolveTempProgram(folder, FromUtf8(config.RunTemp));
    if (program.empty()) {
      report("the program to run, '" + config.RunTemp +
             "', is neither in the archive nor in the system folder");
      exitCode = kExitFailed;
    } else {
      std::wstring arguments = ExpandPlaceholders(FromUtf8(config.Arguments), folder, OwnFolder());
      const std::wstring passed = PassedOnWords();
      if (!passed.empty()) arguments += (arguments.empty() ? L"" : L" ") + passed;
      log.Line("running " + ToUtf8(program) + (arguments.empty() ? "" : " " + ToUtf8(arguments)));
      DWORD programExit = 0;
      if (RunAndWait(program, arguments, folder, &programExit, &error)) {
        log.Line("it ended with exit code " + std::to_string(programExit));
        exitCode = static_cast<int>(programExit);
      } else {
        report("cannot start '" + ToUtf8(program) + "': " + unpack7z_tool::SystemErrorText(error));
        exitCode = kExitFailed;
      }
    }
  }
  if (SUCCEEDED(com)) CoUninitialize();
  if (!RemoveFolderTree(folder))
    log.Line("could not delete all of " + ToUtf8(folder) +
             ": what is left goes at the next restart where the rights allow it");
  return exitCode;
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  RestrictDllSearch();
  // The library is linked in, so its load step runs here: it settles once
  // whether the wide file functions are to be used.
  unpack7z::UseWideFileApi();

  const Switches switches = ParseCommandLine(GetCommandLineW());
  if (switches.Help) {
    // To the output of a script or a terminal when there is one, else in a box.
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (switches.Unattended() || (out && out != INVALID_HANDLE_VALUE)) Print(kUsage, STD_OUTPUT_HANDLE);
    else MessageBoxW(nullptr, FromUtf8(kUsage).c_str(), L"Setup", MB_OK | MB_ICONINFORMATION);
    return kExitDone;
  }
  LogFile log;
  // A message for whoever started the program: standard error and the log,
  // and a box unless it was started unattended.
  const auto report = [&](const std::string& text) {
    Print("setup: " + text + "\n");
    log.Line(text);
    if (!switches.Unattended()) ShowSetupError(text);
  };
  if (!switches.Log.empty() && !log.Open(switches.Log)) {
    report("cannot write the log " + ToUtf8(switches.Log) + ": " +
           unpack7z_tool::SystemErrorText(GetLastError()));
    return kExitCannotCreate;
  }

  SetupPackage package;
  package.SetLog([&log](const std::string& line) { log.Line(line); });
  int exitCode = kExitDone;
  std::string message;
  if (!package.Open(&exitCode, &message)) {
    report(message);
    return exitCode;
  }
  // A program run from a temporary folder takes the switches this one does
  // not know.
  if (!package.Config().RunTemp.empty())
    return RunFromTemporaryFolder(instance, package, switches, log, report);
  if (!switches.Unknown.empty()) {
    const std::string text = "unknown switch '" + ToUtf8(switches.Unknown) + "'";
    Print("setup: " + text + "\n" + kUsage);
    if (!switches.Unattended()) ShowSetupError(text + "; try /?");
    return kExitUsage;
  }
  const std::wstring typed =
      switches.DestinationGiven ? switches.Destination : DefaultDestination(package.Config());
  std::wstring destination;
  const bool resolved = ResolveDestination(typed, &destination, &message);

  // Unattended, a destination that cannot be used ends the run: nobody is
  // there to type another.
  if ((switches.Silent || switches.ProgressOnly) && !resolved) {
    report(message);
    return switches.DestinationGiven ? kExitUsage : kExitCannotCreate;
  }
  // The folder picker and the desktop shell need COM on this thread.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  if (switches.Silent) {
    SilentObserver observer(switches.Yes, log);
    exitCode = package.Install(destination, observer, &message);
    if (exitCode != kExitDone) Print("setup: " + message + "\n");
  } else {
    exitCode = RunSetupWindow(instance, package, resolved ? destination : typed,
                              switches.ProgressOnly, &message);
    // /SILENT has no end page to show why.
    if (switches.ProgressOnly && exitCode != kExitDone && !message.empty()) report(message);
  }
  // /RUN: the end page's "Run" box for an install nobody watches. The
  // install is done either way, so a program that cannot start is a warning.
  if (switches.RunAfter && (switches.Silent || switches.ProgressOnly) && exitCode == kExitDone) {
    const SetupConfig& config = package.Config();
    if (config.Run.empty()) {
      report("/RUN: this setup program names no program to run");
    } else {
      std::wstring program = destination + L"\\" + FromUtf8(config.Run);
      for (wchar_t& c : program)
        if (c == L'/') c = L'\\';
      std::wstring why;
      log.Line("starting " + ToUtf8(program));
      if (!StartInstalledProgram(config.Scope == "machine", program, FromUtf8(config.Arguments),
                                 destination, &why))
        report("cannot start " + ToUtf8(program) + ": " + ToUtf8(why));
    }
  }
  if (SUCCEEDED(com)) CoUninitialize();
  return exitCode;
}
