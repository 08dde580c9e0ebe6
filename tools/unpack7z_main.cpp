// unpack7z: extracts the 7z archive embedded in a file, through the library
// loaded at run time exactly as a setup program loads it. The command also
// links the library's header reader and folder decoder, to list the archive,
// to follow progress across folders and to say why an extraction failed.
//
// Exit codes:
//   0  success
//   1  no 7z archive found
//   2  the archive header could not be read
//   3  extraction failed
//   5  cancelled (Ctrl-C, or the low-disk-space question answered no)
//   64 bad command line, or FILE cannot be opened
//   70 the library could not be loaded
//   73 DEST could not be created
#include <atomic>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <dlfcn.h>
#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "archive_view.h"
#include "failure_report.h"
#include "host_files.h"
#include "make_setup.h"
#include "method_names.h"
#include "progress_display.h"
#include "read_only_file.h"
#include "unpack7z.h"

using namespace unpack7z_tool;

namespace {

constexpr int kExitNotFound = 1;
constexpr int kExitHeader = 2;
constexpr int kExitFailed = 3;
constexpr int kExitCancelled = 5;
constexpr int kExitUsage = 64;
constexpr int kExitLibrary = 70;
constexpr int kExitCannotCreate = 73;

const char kUsage[] =
    "usage: unpack7z [options] FILE DEST\n"
    "       unpack7z --list [--offset N] FILE\n"
    "       unpack7z --total [--offset N] FILE\n"
    "       unpack7z --make-setup OUT.exe --title T [--text X] [--scope user|machine]\n"
    "                [--folder NAME] [--dir D] [--run PROGRAM [ARGS]] [--stub STUB.exe]\n"
    "                [--run-temp PROGRAM [ARGS]] [--icon FILE.ico] [--version 1.2.3.4]\n"
    "                [--company X] [--copyright X] [--description X] PAYLOAD.7z\n"
    "Extracts the 7z archive embedded in FILE into the directory DEST, which is\n"
    "created with its parents when missing. Files of the same name are replaced.\n"
    "\n"
    "options:\n"
    "  --offset N   the archive lies at byte N of FILE or within 1 MiB after it\n"
    "               (default 0: within the first MiB); the 7z signature is\n"
    "               searched for from N on\n"
    "  --list       list the items (time, size, folder, name) and the folders\n"
    "               (sizes and methods); extracts nothing\n"
    "  --total      only print the total size of the archive's files\n"
    "  --quiet      print nothing but errors\n"
    "  --yes        when disk space runs short, write anyway\n"
    "  --no         when disk space runs short, stop (the default without a terminal)\n"
    "  --help       show this text\n"
    "\n"
    "exit codes: 0 done, 1 no archive found, 2 header not readable, 3 extraction failed,\n"
    "            5 cancelled, 64 bad arguments, 70 library not loadable,\n"
    "            73 DEST cannot be created\n";

// The defaults describe an extraction from offset 0 that asks when space runs short. File and
// Destination point into argv and are not copies.
struct Options {
  uint64_t Offset = 0;
  bool List = false;
  bool TotalOnly = false;
  bool Quiet = false;
  enum class LowSpace { Ask, Yes, No } LowSpaceAnswer = LowSpace::Ask;
  const char* File = nullptr;
  const char* Destination = nullptr;
};

// Accepts decimal digits only, so a sign, a space or a hex prefix fails. On failure *value keeps
// what it held before.
bool ParseNumber(const char* text, uint64_t* value) {
  if (!text || !*text) return false;
  uint64_t result = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(*p - '0');
    // Tests for overflow before multiplying, since the wrapped product could look valid. With
    // result 1844674407370955161, digit 5 gives a limit of 1844674407370955161 and passes as
    // UINT64_MAX; digit 6 lowers the limit to 1844674407370955160 and is refused.
    if (result > (UINT64_MAX - digit) / 10) return false;
    result = result * 10 + digit;
  }
  *value = result;
  return true;
}

// Returns the exit code so that a caller can report and leave in one return statement.
int UsageError(const char* message, const char* detail = nullptr) {
  if (detail)
    std::fprintf(stderr, "unpack7z: %s: %s\n", message, detail);
  else
    std::fprintf(stderr, "unpack7z: %s\n", message);
  std::fprintf(stderr, "try 'unpack7z --help'\n");
  return kExitUsage;
}

// Returns -1 when parsing succeeded, else the exit code.
int ParseArguments(int argc, char** argv, Options& options) {
  int positional = 0;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    // A lone "-" counts as a positional argument, and after "--" so does everything else, which
    // allows a FILE whose name starts with a dash.
    if (optionsEnded || arg[0] != '-' || arg[1] == '\0') {
      if (positional == 0) options.File = arg;
      else if (positional == 1) options.Destination = arg;
      else return UsageError("too many arguments", arg);
      ++positional;
    } else if (std::strcmp(arg, "--") == 0) {
      optionsEnded = true;
    } else if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      std::fputs(kUsage, stdout);
      // Zero is an exit code here, not "go on": main continues only on -1. Help ends the parsing
      // at once, so later arguments go unchecked.
      return 0;
    } else if (std::strcmp(arg, "--offset") == 0) {
      if (i + 1 >= argc) return UsageError("missing number after", arg);
      // The increment consumes the number, so the loop does not take it for FILE. In the error
      // call argv[i] already names the rejected text.
      if (!ParseNumber(argv[++i], &options.Offset)) return UsageError("not a number", argv[i]);
    } else if (std::strcmp(arg, "--list") == 0 || std::strcmp(arg, "-l") == 0) {
      options.List = true;
    } else if (std::strcmp(arg, "--total") == 0) {
      options.TotalOnly = true;
    } else if (std::strcmp(arg, "--quiet") == 0 || std::strcmp(arg, "-q") == 0) {
      options.Quiet = true;
    } else if (std::strcmp(arg, "--yes") == 0) {
      // --yes and --no write the same field, so the last one given wins.
      options.LowSpaceAnswer = Options::LowSpace::Yes;
    } else if (std::strcmp(arg, "--no") == 0) {
      options.LowSpaceAnswer = Options::LowSpace::No;
    } else {
      return UsageError("unknown option", arg);
    }
  }
  // These checks wait until the loop is done because options may follow the positional arguments,
  // as in "FILE --list".
  if (!options.File) return UsageError("missing FILE");
  const bool extracting = !options.List && !options.TotalOnly;
  if (extracting && !options.Destination) return UsageError("missing DEST");
  if (!extracting && options.Destination)
    return UsageError("DEST is not taken with --list or --total", options.Destination);
  // main copies this string with strcpy, which checks no length, so the bound has to be enforced
  // here: 259 bytes plus the terminator make 260.
  if (options.Destination && std::strlen(options.Destination) >= 260)
    return UsageError("DEST is too long (at most 259 bytes)", options.Destination);
  if (options.Destination && !*options.Destination) return UsageError("DEST is empty");
  return -1;
}

// The library, loaded from the directory of this program.
class Library {
 public:
  // Unloading makes the four function pointers invalid, so the object must outlive every call
  // through them. module_ is null when loading failed.
  ~Library() {
#ifdef _WIN32
    if (module_) FreeLibrary(module_);
#else
    if (module_) dlclose(module_);
#endif
  }

  // Builds a full path from the running program's own location, so the current directory plays no
  // part in which library is loaded. On false, *error holds the reason.
  bool Load(std::string* error) {
#ifdef _WIN32
    wchar_t path[MAX_PATH + 32];
    // Only MAX_PATH of the buffer is offered; the other 32 characters leave room for the library
    // name that replaces the program's name. A returned length of MAX_PATH or more means the path
    // was cut off.
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return Fail(error, "cannot find this program's path");
    wchar_t* slash = wcsrchr(path, L'\\');
    if (!slash) return Fail(error, "cannot find this program's directory");
    wcscpy(slash + 1, L"unpack7z.dll");
    module_ = LoadLibraryW(path);
    if (!module_) return Fail(error, "cannot load unpack7z.dll beside this program");
#else
    char path[4096];
    // readlink writes no terminator, so one is added by hand below. The 32 bytes held back leave
    // room for it and for the library's name.
    ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 32);
    if (length <= 0) return Fail(error, "cannot find this program's path");
    path[length] = '\0';
    char* slash = std::strrchr(path, '/');
    if (!slash) return Fail(error, "cannot find this program's directory");
    std::strcpy(slash + 1, "libunpack7z.so");
    // RTLD_NOW makes an unresolved symbol fail here and not in the middle of an extraction.
    // RTLD_LOCAL keeps the library's symbols from being used to resolve those of libraries loaded
    // later.
    module_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!module_) return Fail(error, dlerror());
#endif
    Init = reinterpret_cast<InitExtractionFn>(Find("InitExtraction"));
    Total = reinterpret_cast<GetTotalFilesSizeFn>(Find("GetTotalFilesSize"));
    Extract = reinterpret_cast<ExtractAllFilesFn>(Find("ExtractAllFiles"));
    End = reinterpret_cast<EndExtractionFn>(Find("EndExtraction"));
    // All four are required up front, so the rest of the program calls them without testing for
    // null. The module stays loaded on failure until the destructor releases it.
    if (!Init || !Total || !Extract || !End)
      return Fail(error, "the library lacks one of its four functions");
    return true;
  }

  InitExtractionFn Init = nullptr;
  GetTotalFilesSizeFn Total = nullptr;
  ExtractAllFilesFn Extract = nullptr;
  EndExtractionFn End = nullptr;

 private:
  // Always returns false so that Load can fail in one statement. dlerror may return null, hence
  // the fallback text.
  static bool Fail(std::string* error, const char* text) {
    *error = text ? text : "unknown error";
    return false;
  }
#ifdef _WIN32
  void* Find(const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(module_, name));
  }
  HMODULE module_ = nullptr;
#else
  void* Find(const char* name) { return dlsym(module_, name); }
  void* module_ = nullptr;
#endif
};

// The archive's file, opened for reading; the library borrows the handle.
class ArchiveFile {
 public:
  bool Open(const char* path, std::string* error) {
#ifdef _WIN32
    if (!file_.Open(path)) {
      *error = file_.IsOpen() ? "cannot read its size" : "cannot open";
      return false;
    }
    DWORD attributes = GetFileAttributesA(path);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      *error = "is a directory";
      return false;
    }
#else
    if (!file_.Open(path)) {
      *error = file_.IsOpen() ? "not a regular file" : std::strerror(errno);
      return false;
    }
    const int fd = static_cast<int>(file_.Handle());
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      *error = "not a regular file";
      return false;
    }
    // Read one byte to find out early whether the file is readable at all.
    char probe;
    if (pread(fd, &probe, 1, 0) < 0) {
      *error = std::strerror(errno);
      return false;
    }
#endif
    return true;
  }

  Unpack7zFileHandle Handle() const { return file_.Handle(); }
  uint64_t Size() const { return file_.Size(); }

 private:
  unpack7z_setup::ReadOnlyFile file_;
};

// Set by the signal or console handler and polled by CommandCallback during extraction. It is
// atomic because the handler interrupts the main thread or, on Windows, runs in another one.
// Nothing resets it.
std::atomic<bool> g_interrupted{false};

#ifdef _WIN32
// TRUE tells the system the event is dealt with, which keeps it from ending the process, so the
// extraction can stop in order. Other events, such as closing the console, go on to the next
// handler.
BOOL WINAPI OnConsoleControl(DWORD type) {
  if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) {
    g_interrupted = true;
    return TRUE;
  }
  return FALSE;
}
void InstallInterruptHandler() { SetConsoleCtrlHandler(OnConsoleControl, TRUE); }
#else
// Does nothing but set the flag, since little else is permitted inside a signal handler.
extern "C" void OnInterrupt(int) { g_interrupted = true; }
void InstallInterruptHandler() {
  // The flags stay zero, without SA_RESTART, so a signal also interrupts a read waiting at the
  // disk-space question instead of leaving it blocked.
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}
#endif

// Feeds the library's reports to the display, as bytes of the whole archive.
class CommandCallback final : public IExtractionCallback {
 public:
  CommandCallback(ProgressDisplay& display, FolderProgress& folders)
      : display_(display), folders_(folders) {}
  // The interface has these four methods, but the command has nothing to do in them.
  void UNPACK7Z_THISCALL Unused0() override {}
  void UNPACK7Z_THISCALL Unused1() override {}
  void UNPACK7Z_THISCALL Unused2() override {}
  void UNPACK7Z_THISCALL Unused3() override {}
  void UNPACK7Z_THISCALL SetTotalSize(uint64_t total) override { display_.SetTotal(total); }
  // FolderProgress turns the library's figure into bytes of the whole archive before it is shown.
  // The result is the interrupt flag, the same answer IsCancelRequested gives, so Ctrl-C is
  // noticed at each progress report too.
  bool UNPACK7Z_THISCALL SetCompletedSize(uint64_t completed) override {
    display_.Show(folders_.Report(completed));
    return g_interrupted;
  }
  bool UNPACK7Z_THISCALL IsCancelRequested() override { return g_interrupted; }

 private:
  ProgressDisplay& display_;
  FolderProgress& folders_;
};

// Answers the low-space question from --yes or --no, or by asking at the terminal. The result is 1
// to write the file and 0 to stop.
class CommandDiskSpaceHandler final : public IDiskSpaceHandler {
 public:
  CommandDiskSpaceHandler(Options::LowSpace answer, bool quiet, ProgressDisplay& display)
      : answer_(answer), quiet_(quiet), display_(display) {}

  int32_t UNPACK7Z_THISCALL ConfirmLowDiskSpace(const char* directory, uint64_t size) override {
    std::string shortage = "not enough free space in " + std::string(directory) +
                           " for a file of " + FormatByteCount(size);
    uint64_t free = 0;
    // The free amount is an extra: when it cannot be found out, the message goes without it.
    if (FreeSpace(directory, &free)) shortage += " (" + FormatByteCount(free) + " free)";
    // With no terminal on stdin nobody can answer, so Ask falls through to "no" here: yes is true
    // only for --yes.
    if (answer_ != Options::LowSpace::Ask || !isatty(fileno(stdin))) {
      const bool yes = answer_ == Options::LowSpace::Yes;
      // Silent only when --quiet and --yes are both given. A stop is reported even under --quiet,
      // because it ends the extraction.
      if (!quiet_ || !yes) {
        display_.BreakLine();
        std::fprintf(stderr, "unpack7z: %s; %s\n", shortage.c_str(),
                     yes ? "writing it anyway (--yes)" : "stopping (--yes writes it anyway)");
      }
      return yes ? 1 : 0;
    }
    display_.BreakLine();
    std::fprintf(stderr, "unpack7z: %s. Write it anyway? [y/N] ", shortage.c_str());
    std::fflush(stderr);
    char line[16];
    // End of input or a failed read counts as no. Otherwise only the first character decides:
    // "yes" and "Y" agree, while an empty line or " y" declines.
    if (!std::fgets(line, sizeof line, stdin)) return 0;
    return (line[0] == 'y' || line[0] == 'Y') ? 1 : 0;
  }

 private:
  Options::LowSpace answer_;
  bool quiet_;
  ProgressDisplay& display_;
};

// Ends the extraction on every way out of main.
class RequestGuard {
 public:
  RequestGuard(const Library& library, ExtractionRequest& request)
      : library_(library), request_(request) {}
  // main declares the guard after the library and the file, so it is destroyed before them, and
  // End runs while the module is still loaded and the handle still open.
  ~RequestGuard() { library_.End(&request_); }

 private:
  const Library& library_;
  ExtractionRequest& request_;
};

// `readFailure`, when not empty, is the system's reason why reading failed.
void ReportNotFound(uint64_t offset, const std::string& readFailure) {
  // A read error takes precedence: after one, saying that no archive was found would mislead.
  if (!readFailure.empty()) {
    std::fprintf(stderr, "unpack7z: reading the file failed: %s\n", readFailure.c_str());
    return;
  }
  std::fprintf(stderr, "unpack7z: no 7z archive found within 1 MiB after offset %" PRIu64 "\n",
               offset);
}

void ReportHeaderNotRead(const std::string& reason) {
  std::fprintf(stderr, "unpack7z: the archive header could not be read: %s\n",
               reason.empty() ? "damaged, encrypted or not a 7z archive" : reason.c_str());
}

}  // namespace

int main(int argc, char** argv) {
#ifdef __GLIBC__
  // The command reads the header before the library reads its own copy.
  // Freeing that first copy would raise glibc's sliding mmap threshold to
  // the header's size, and the library's blocks below it would then come
  // from the heap, where the parse's short-lived arrays leave holes that
  // stay resident through the extraction (2.5 MiB of 60 for a solid
  // 100,000-file archive). A fixed threshold gives large blocks back to the
  // system when they are freed.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
  if (argc > 1 && std::strcmp(argv[1], "--make-setup") == 0)
    return MakeSetup(argc - 1, argv + 1, argv[0]);
  Options options;
  if (int exitCode = ParseArguments(argc, argv, options); exitCode >= 0) return exitCode;

  // A setup program's archive lies after its stub and configuration.
  if (options.Offset == 0) FindSetupArchive(options.File, &options.Offset);
  ArchiveFile file;
  std::string error;
  if (!file.Open(options.File, &error)) return UsageError(options.File, error.c_str());
  if (options.Offset > file.Size()) return UsageError("--offset lies beyond the end of", options.File);
  // The window runs to the end of FILE: the library takes its length but
  // reads wherever the archive's header points.
  const uint64_t windowSize = file.Size() - options.Offset;

  // The command's own reading of the header, with the library's reader.
  ArchiveView view;
  std::string headerReason;
  const ReadOutcome read =
      ReadArchive(file.Handle(), options.Offset, windowSize, &view, &headerReason);
  if (options.List) {
    if (read == ReadOutcome::NotFound) {
      ReportNotFound(options.Offset, headerReason);
      return kExitNotFound;
    }
    if (read == ReadOutcome::HeaderNotRead) {
      ReportHeaderNotRead(headerReason);
      return kExitHeader;
    }
    PrintListing(view, stdout);
    return 0;
  }
  // Progress needs only the folder sizes: the header is let go before the
  // library reads its own copy, and read again should an extraction fail.
  std::vector<uint64_t> folderSizes;
  for (uint32_t folder : view.FolderOrder)
    folderSizes.push_back(view.Database.Folders[folder].UnpackSize());
  view = ArchiveView{};

  Library library;
  if (!library.Load(&error)) {
    std::fprintf(stderr, "unpack7z: %s\n", error.c_str());
    return kExitLibrary;
  }

  ExtractionRequest request{};
  request.FileHandle = file.Handle();
  request.ArchiveOffset = options.Offset;
  request.ArchiveSize = windowSize;
  RequestGuard guard(library, request);

  const int32_t opened = library.Init(&request);
  if (opened == ArchiveNotOpened) {
    ReportNotFound(options.Offset, headerReason);
    return kExitNotFound;
  }
  if (opened == HeaderNotRead) {
    ReportHeaderNotRead(headerReason);
    return kExitHeader;
  }
  if (opened != Success) {
    std::fprintf(stderr, "unpack7z: out of memory\n");
    return kExitFailed;
  }

  const uint64_t total = library.Total(&request);
  if (options.TotalOnly) {
    std::printf("%" PRIu64 "\n", total);
    return 0;
  }

  if (!MakeDirectories(options.Destination, &error)) {
    std::fprintf(stderr, "unpack7z: %s\n", error.c_str());
    return kExitCannotCreate;
  }

  std::strcpy(request.DestinationDirectory, options.Destination);
  FolderProgress folders(std::move(folderSizes));
  ProgressDisplay display(options.Quiet, isatty(fileno(stderr)) != 0);
  CommandCallback callback(display, folders);
  CommandDiskSpaceHandler diskSpace(options.LowSpaceAnswer, options.Quiet, display);
  request.Callback = &callback;
  request.DiskSpaceHandler = &diskSpace;
  InstallInterruptHandler();

  const int32_t status = library.Extract(&request);
  display.Finish(status == Success);
  switch (status) {
    case Success:
      if (!options.Quiet)
        std::fprintf(stderr, "extracted %s into %s\n", FormatByteCount(total).c_str(),
                     options.Destination);
      return 0;
    case ExtractionAborted:
      std::fprintf(stderr, "unpack7z: cancelled; files written so far stay in %s\n",
                   options.Destination);
      return kExitCancelled;
    default: {
      const std::string why =
          read == ReadOutcome::Read &&
                  ReadArchive(file.Handle(), options.Offset, windowSize, &view, &headerReason) ==
                      ReadOutcome::Read
              ? ExplainExtractionFailure(view, folders.CurrentFolder(), file.Handle(),
                                         options.Offset, windowSize, options.Destination)
              : std::string("extraction failed");
      std::fprintf(stderr, "unpack7z: %s; files written so far stay in %s\n", why.c_str(),
                   options.Destination);
      return kExitFailed;
    }
  }
}
