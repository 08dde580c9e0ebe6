// unpack7z: extracts the 7z archive embedded in a file, through the library
// loaded at run time exactly as a setup program loads it.
//
// Exit codes:
//   0  success
//   1  no 7z archive found
//   2  the archive header could not be read
//   3  extraction failed
//   5  cancelled (Ctrl-C, or the low-disk-space question answered no)
//   64 bad command line, or FILE cannot be opened
//   70 the library could not be loaded
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "unpack7z.h"

namespace {

constexpr int kExitUsage = 64;
constexpr int kExitLibrary = 70;

const char kUsage[] =
    "usage: unpack7z [options] FILE DEST\n"
    "Extracts the 7z archive embedded in FILE into the directory DEST.\n"
    "\n"
    "options:\n"
    "  --offset N   where to start looking for the archive (default 0);\n"
    "               the archive is searched for up to 1 MiB after it\n"
    "  --size N     length of the archive window (default: the rest of FILE)\n"
    "  --total      only print the total size of the archive's files\n"
    "  --quiet      print nothing but errors\n"
    "  --yes        when disk space runs short, write anyway\n"
    "  --no         when disk space runs short, stop (the default without a terminal)\n"
    "  --help       show this text\n"
    "\n"
    "exit codes: 0 done, 1 no archive found, 2 header not readable, 3 extraction failed,\n"
    "            5 cancelled, 64 bad arguments, 70 library not loadable\n";

struct Options {
  uint64_t Offset = 0;
  bool SizeGiven = false;
  uint64_t Size = 0;
  bool TotalOnly = false;
  bool Quiet = false;
  enum class LowSpace { Ask, Yes, No } LowSpaceAnswer = LowSpace::Ask;
  const char* File = nullptr;
  const char* Destination = nullptr;
};

bool ParseNumber(const char* text, uint64_t* value) {
  if (!text || !*text) return false;
  uint64_t result = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(*p - '0');
    if (result > (UINT64_MAX - digit) / 10) return false;
    result = result * 10 + digit;
  }
  *value = result;
  return true;
}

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
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (std::strcmp(arg, "--offset") == 0 || std::strcmp(arg, "--size") == 0) {
      const bool isOffset = arg[2] == 'o';
      if (i + 1 >= argc) return UsageError("missing number after", arg);
      uint64_t value;
      if (!ParseNumber(argv[++i], &value)) return UsageError("not a number", argv[i]);
      if (isOffset) {
        options.Offset = value;
      } else {
        options.Size = value;
        options.SizeGiven = true;
      }
    } else if (std::strcmp(arg, "--total") == 0) {
      options.TotalOnly = true;
    } else if (std::strcmp(arg, "--quiet") == 0 || std::strcmp(arg, "-q") == 0) {
      options.Quiet = true;
    } else if (std::strcmp(arg, "--yes") == 0) {
      options.LowSpaceAnswer = Options::LowSpace::Yes;
    } else if (std::strcmp(arg, "--no") == 0) {
      options.LowSpaceAnswer = Options::LowSpace::No;
    } else if (arg[0] == '-' && arg[1] != '\0' && std::strcmp(arg, "--") != 0) {
      return UsageError("unknown option", arg);
    } else {
      if (std::strcmp(arg, "--") == 0) continue;
      if (positional == 0) options.File = arg;
      else if (positional == 1) options.Destination = arg;
      else return UsageError("too many arguments", arg);
      ++positional;
    }
  }
  if (!options.File) return UsageError("missing FILE");
  if (!options.TotalOnly && !options.Destination) return UsageError("missing DEST");
  if (options.Destination && std::strlen(options.Destination) >= 260)
    return UsageError("DEST is too long (at most 259 bytes)", options.Destination);
  if (options.Destination && !*options.Destination) return UsageError("DEST is empty");
  return -1;
}

// The library, loaded from the directory of this program.
class Library {
 public:
  ~Library() {
#ifdef _WIN32
    if (module_) FreeLibrary(module_);
#else
    if (module_) dlclose(module_);
#endif
  }

  bool Load(std::string* error) {
#ifdef _WIN32
    wchar_t path[MAX_PATH + 32];
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return Fail(error, "cannot find this program's path");
    wchar_t* slash = wcsrchr(path, L'\\');
    if (!slash) return Fail(error, "cannot find this program's directory");
    wcscpy(slash + 1, L"unpack7z.dll");
    module_ = LoadLibraryW(path);
    if (!module_) return Fail(error, "cannot load unpack7z.dll beside this program");
#else
    char path[4096];
    ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 32);
    if (length <= 0) return Fail(error, "cannot find this program's path");
    path[length] = '\0';
    char* slash = std::strrchr(path, '/');
    if (!slash) return Fail(error, "cannot find this program's directory");
    std::strcpy(slash + 1, "libunpack7z.so");
    module_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!module_) return Fail(error, dlerror());
#endif
    Init = reinterpret_cast<InitExtractionFn>(Find("InitExtraction"));
    Total = reinterpret_cast<GetTotalFilesSizeFn>(Find("GetTotalFilesSize"));
    Extract = reinterpret_cast<ExtractAllFilesFn>(Find("ExtractAllFiles"));
    End = reinterpret_cast<EndExtractionFn>(Find("EndExtraction"));
    if (!Init || !Total || !Extract || !End)
      return Fail(error, "the library lacks one of its four functions");
    return true;
  }

  InitExtractionFn Init = nullptr;
  GetTotalFilesSizeFn Total = nullptr;
  ExtractAllFilesFn Extract = nullptr;
  EndExtractionFn End = nullptr;

 private:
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
  ~ArchiveFile() {
#ifdef _WIN32
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
#else
    if (fd_ >= 0) close(fd_);
#endif
  }

  bool Open(const char* path, std::string* error) {
#ifdef _WIN32
    handle_ = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) {
      *error = "cannot open";
      return false;
    }
    LARGE_INTEGER size;
    if (!GetFileSizeEx(handle_, &size)) {
      *error = "cannot read its size";
      return false;
    }
    size_ = static_cast<uint64_t>(size.QuadPart);
    DWORD attributes = GetFileAttributesA(path);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      *error = "is a directory";
      return false;
    }
#else
    fd_ = open(path, O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      *error = std::strerror(errno);
      return false;
    }
    struct stat info;
    if (fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
      *error = "not a regular file";
      return false;
    }
    // Read one byte to find out early whether the file is readable at all.
    char probe;
    if (pread(fd_, &probe, 1, 0) < 0) {
      *error = std::strerror(errno);
      return false;
    }
    size_ = static_cast<uint64_t>(info.st_size);
#endif
    return true;
  }

  Unpack7zFileHandle Handle() const {
#ifdef _WIN32
    return handle_;
#else
    return fd_;
#endif
  }
  uint64_t Size() const { return size_; }

 private:
#ifdef _WIN32
  HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
  int fd_ = -1;
#endif
  uint64_t size_ = 0;
};

std::atomic<bool> g_interrupted{false};

#ifdef _WIN32
BOOL WINAPI OnConsoleControl(DWORD type) {
  if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) {
    g_interrupted = true;
    return TRUE;
  }
  return FALSE;
}
void InstallInterruptHandler() { SetConsoleCtrlHandler(OnConsoleControl, TRUE); }
#else
extern "C" void OnInterrupt(int) { g_interrupted = true; }
void InstallInterruptHandler() {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}
#endif

std::string FormatBytes(uint64_t bytes) {
  char text[32];
  const double value = static_cast<double>(bytes);
  if (bytes < 1024)
    std::snprintf(text, sizeof text, "%" PRIu64 " B", bytes);
  else if (bytes < 1024 * 1024)
    std::snprintf(text, sizeof text, "%.1f KiB", value / 1024);
  else if (bytes < 1024ull * 1024 * 1024)
    std::snprintf(text, sizeof text, "%.1f MiB", value / (1024 * 1024));
  else
    std::snprintf(text, sizeof text, "%.2f GiB", value / (1024.0 * 1024 * 1024));
  return text;
}

std::string FormatDuration(double seconds) {
  char text[32];
  const long total = static_cast<long>(seconds + 0.5);
  if (total >= 3600)
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
  else
    std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
  return text;
}

// Shows progress: a redrawn bar on a terminal, a few plain lines otherwise.
class ProgressDisplay {
 public:
  using Clock = std::chrono::steady_clock;

  ProgressDisplay(bool quiet, bool terminal) : quiet_(quiet), terminal_(terminal) {}

  void SetTotal(uint64_t total) {
    total_ = total;
    start_ = Clock::now();
  }

  // The library counts each folder from zero again; a smaller value than the
  // last one means a new folder began.
  void SetFolderCompleted(uint64_t completed) {
    if (completed < folderCompleted_) base_ += folderCompleted_;
    folderCompleted_ = completed;
    Show(false);
  }

  void Finish(bool success) {
    if (success) {
      base_ = total_;
      folderCompleted_ = 0;
    }
    Show(true);
    if (terminal_ && drawn_ && !quiet_) std::fputc('\n', stderr);
  }

 private:
  void Show(bool force) {
    if (quiet_ || total_ == 0) return;
    const uint64_t done = std::min(base_ + folderCompleted_, total_);
    const auto now = Clock::now();
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    const int percent = static_cast<int>(done * 100 / total_);
    if (terminal_) {
      if (!force && drawn_ && now - lastDraw_ < std::chrono::milliseconds(100)) return;
      lastDraw_ = now;
      drawn_ = true;
      constexpr int kWidth = 30;
      char bar[kWidth + 1];
      const int filled = static_cast<int>(done * kWidth / total_);
      for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '.';
      bar[kWidth] = '\0';
      const double speed = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
      std::string eta = "--:--";
      if (speed > 0 && done < total_) eta = FormatDuration(static_cast<double>(total_ - done) / speed);
      if (done >= total_) eta = FormatDuration(elapsed);
      std::fprintf(stderr, "\r[%s] %3d%%  %s / %s  %s/s  %s %s   ", bar, percent,
                   FormatBytes(done).c_str(), FormatBytes(total_).c_str(),
                   FormatBytes(static_cast<uint64_t>(speed)).c_str(),
                   done >= total_ ? "in" : "left", eta.c_str());
      std::fflush(stderr);
    } else {
      // Plain lines at every quarter.
      const int quarter = percent / 25;
      if (quarter <= lastQuarter_ && !(force && percent == 100 && lastQuarter_ < 4)) return;
      lastQuarter_ = quarter;
      std::fprintf(stderr, "%d%%  %s of %s\n", percent, FormatBytes(done).c_str(),
                   FormatBytes(total_).c_str());
    }
  }

  bool quiet_;
  bool terminal_;
  uint64_t total_ = 0;
  uint64_t base_ = 0;
  uint64_t folderCompleted_ = 0;
  Clock::time_point start_ = Clock::now();
  Clock::time_point lastDraw_{};
  bool drawn_ = false;
  int lastQuarter_ = 0;
};

class CommandCallback final : public IExtractionCallback {
 public:
  explicit CommandCallback(ProgressDisplay& display) : display_(display) {}
  void UNPACK7Z_THISCALL Unused0() override {}
  void UNPACK7Z_THISCALL Unused1() override {}
  void UNPACK7Z_THISCALL Unused2() override {}
  void UNPACK7Z_THISCALL Unused3() override {}
  void UNPACK7Z_THISCALL SetTotalSize(uint64_t total) override { display_.SetTotal(total); }
  bool UNPACK7Z_THISCALL SetCompletedSize(uint64_t completed) override {
    display_.SetFolderCompleted(completed);
    return g_interrupted;
  }
  bool UNPACK7Z_THISCALL IsCancelRequested() override { return g_interrupted; }

 private:
  ProgressDisplay& display_;
};

class CommandDiskSpaceHandler final : public IDiskSpaceHandler {
 public:
  CommandDiskSpaceHandler(Options::LowSpace answer, bool quiet) : answer_(answer), quiet_(quiet) {}

  int32_t UNPACK7Z_THISCALL ConfirmLowDiskSpace(const char* directory, uint64_t size) override {
    if (answer_ != Options::LowSpace::Ask || !isatty(fileno(stdin))) {
      const bool yes = answer_ == Options::LowSpace::Yes;
      if (!quiet_ || !yes)
        std::fprintf(stderr, "\nunpack7z: not enough free space in %s for a file of %s; %s\n",
                     directory, FormatBytes(size).c_str(),
                     yes ? "writing it anyway (--yes)" : "stopping");
      return yes ? 1 : 0;
    }
    std::fprintf(stderr, "\nNot enough free space in %s for a file of %s. Write it anyway? [y/N] ",
                 directory, FormatBytes(size).c_str());
    std::fflush(stderr);
    char line[16];
    if (!std::fgets(line, sizeof line, stdin)) return 0;
    return (line[0] == 'y' || line[0] == 'Y') ? 1 : 0;
  }

 private:
  Options::LowSpace answer_;
  bool quiet_;
};

// Ends the extraction on every way out of main.
class RequestGuard {
 public:
  RequestGuard(const Library& library, ExtractionRequest& request)
      : library_(library), request_(request) {}
  ~RequestGuard() { library_.End(&request_); }

 private:
  const Library& library_;
  ExtractionRequest& request_;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (int exitCode = ParseArguments(argc, argv, options); exitCode >= 0) return exitCode;

  ArchiveFile file;
  std::string error;
  if (!file.Open(options.File, &error)) return UsageError(options.File, error.c_str());
  if (options.Offset > file.Size()) return UsageError("--offset lies beyond the end of", options.File);
  const uint64_t windowSize = options.SizeGiven ? options.Size : file.Size() - options.Offset;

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
    std::fprintf(stderr, "unpack7z: no 7z archive found within 1 MiB after offset %" PRIu64 "\n",
                 options.Offset);
    return 1;
  }
  if (opened == HeaderNotRead) {
    std::fprintf(stderr,
                 "unpack7z: the archive header could not be read (damaged, encrypted or not a 7z "
                 "archive)\n");
    return 2;
  }
  if (opened != Success) {
    std::fprintf(stderr, "unpack7z: out of memory\n");
    return 3;
  }

  const uint64_t total = library.Total(&request);
  if (options.TotalOnly) {
    std::printf("%" PRIu64 "\n", total);
    return 0;
  }

  std::strcpy(request.DestinationDirectory, options.Destination);
  const bool terminal = isatty(fileno(stderr)) != 0;
  ProgressDisplay display(options.Quiet, terminal);
  CommandCallback callback(display);
  CommandDiskSpaceHandler diskSpace(options.LowSpaceAnswer, options.Quiet);
  request.Callback = &callback;
  request.DiskSpaceHandler = &diskSpace;
  InstallInterruptHandler();

  const int32_t status = library.Extract(&request);
  display.Finish(status == Success);
  switch (status) {
    case Success:
      if (!options.Quiet)
        std::fprintf(stderr, "extracted %s into %s\n", FormatBytes(total).c_str(),
                     options.Destination);
      return 0;
    case ExtractionAborted:
      std::fprintf(stderr, "unpack7z: cancelled; files written so far stay in %s\n",
                   options.Destination);
      return 5;
    default:
      std::fprintf(stderr,
                   "unpack7z: extraction failed: damaged data, an unsupported method, or a file "
                   "that could not be written\n");
      return 3;
  }
}
