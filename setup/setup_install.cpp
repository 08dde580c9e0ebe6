#include "setup_install.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <sys/statvfs.h>
#endif

#include "read_only_file.h"
#include "unpack7z.h"

namespace unpack7z_setup {

// This program's own file, kept open for the library while it installs.
class SetupPackage::File final : public ReadOnlyFile {
 public:
  bool OpenSelf() {
#ifdef _WIN32
    std::vector<wchar_t> path(32768);
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0 || length >= path.size()) return false;
    return Open(path.data());
#else
    return Open("/proc/self/exe");
#endif
  }
};

namespace {

bool FreeSpace(const NativeString& directory, uint64_t* bytes) {
#ifdef _WIN32
  ULARGE_INTEGER available;
  if (!GetDiskFreeSpaceExW(directory.c_str(), &available, nullptr, nullptr)) return false;
  *bytes = available.QuadPart;
#else
  struct statvfs info;
  if (statvfs(directory.c_str(), &info) != 0) return false;
  *bytes = static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
#endif
  return true;
}

// The library's reports count each folder's bytes from zero, and only its
// header tells the folders' sizes. Within a folder the reports grow, at
// least a MiB at a time until the folder's last, which gives its size. So a
// report that is not larger than the one before, or one after a report
// under a MiB (which can only be a folder's last), starts the next folder,
// and the bytes of the folders before it are added: progress runs over the
// whole archive. (A report a little larger than a large folder's last can
// still pass for the same folder; the count then lags until the end.)
class ArchiveProgress final : public IExtractionCallback {
 public:
  explicit ArchiveProgress(InstallObserver& observer) : observer_(observer) {}
  void UNPACK7Z_THISCALL Unused0() override {}
  void UNPACK7Z_THISCALL Unused1() override {}
  void UNPACK7Z_THISCALL Unused2() override {}
  void UNPACK7Z_THISCALL Unused3() override {}
  void UNPACK7Z_THISCALL SetTotalSize(uint64_t total) override { total_ = total; }
  bool UNPACK7Z_THISCALL SetCompletedSize(uint64_t completed) override {
    constexpr uint64_t kReportStep = 1u << 20;
    if (completed <= lastReport_ || lastReport_ < kReportStep) finishedFolders_ += lastReport_;
    lastReport_ = completed;
    uint64_t done = finishedFolders_ + completed;
    if (total_ && done > total_) done = total_;
    observer_.Progress(done);
    return observer_.CancelRequested();
  }
  bool UNPACK7Z_THISCALL IsCancelRequested() override { return observer_.CancelRequested(); }

 private:
  InstallObserver& observer_;
  uint64_t total_ = 0;
  uint64_t lastReport_ = 0;
  uint64_t finishedFolders_ = 0;
};

class LowSpaceQuestion final : public IDiskSpaceHandler {
 public:
  LowSpaceQuestion(InstallObserver& observer, const NativeString& destination)
      : observer_(observer), destination_(destination) {}
  int32_t UNPACK7Z_THISCALL ConfirmLowDiskSpace(const char*, uint64_t size) override {
    uint64_t free = 0;
    FreeSpace(destination_, &free);
    return observer_.ConfirmLowSpace(size, free) ? 1 : 0;
  }

 private:
  InstallObserver& observer_;
  const NativeString& destination_;
};

// Ends the library's work on the record on every way out.
class RequestGuard {
 public:
  explicit RequestGuard(ExtractionRequest& request) : request_(request) {}
  ~RequestGuard() { EndExtraction(&request_); }

 private:
  ExtractionRequest& request_;
};

// The destination as the library takes it: 8-bit, in the ANSI code page on
// Windows. A path that code page cannot spell is handed over in its short
// (8.3) form, which always can.
bool NarrowDestination(const NativeString& destination, char (&out)[260]) {
#ifdef _WIN32
  auto convert = [&out](const wchar_t* path) {
    const bool utf8 = GetACP() == CP_UTF8;
    BOOL lossy = FALSE;
    const int length = WideCharToMultiByte(CP_ACP, utf8 ? 0 : WC_NO_BEST_FIT_CHARS, path, -1, out,
                                           sizeof out, nullptr, utf8 ? nullptr : &lossy);
    return length > 0 && !lossy;
  };
  if (convert(destination.c_str())) return true;
  wchar_t shortPath[MAX_PATH];
  const DWORD length = GetShortPathNameW(destination.c_str(), shortPath, MAX_PATH);
  return length > 0 && length < MAX_PATH && convert(shortPath);
#else
  if (destination.size() >= sizeof out) return false;
  std::memcpy(out, destination.c_str(), destination.size() + 1);
  return true;
#endif
}

}  // namespace

SetupPackage::SetupPackage() = default;
SetupPackage::~SetupPackage() = default;

bool SetupPackage::Open(int* exitCode, std::string* message) {
  file_ = std::make_unique<File>();
  if (!file_->OpenSelf()) {
    *exitCode = kExitHeader;
    *message = "this setup program cannot read its own file";
    return false;
  }
  switch (ReadConfig(*file_, &config_, &archiveOffset_)) {
    case ConfigStatus::Found: return true;
    case ConfigStatus::Missing:
      *message = "this setup program holds no configuration: make it with unpack7z --make-setup";
      break;
    case ConfigStatus::Damaged:
      *message = "this setup program's configuration is damaged: the file was changed or cut short";
      break;
  }
  *exitCode = kExitHeader;
  return false;
}

int SetupPackage::Install(const NativeString& destination, InstallObserver& observer,
                          std::string* message) {
  const std::string where = ToUtf8(destination);
  if (destination.empty()) {
    *message = "no destination folder was given";
    return kExitCannotCreate;
  }
  if (!MakeDirectories(destination)) {
    *message = "cannot create the folder " + where;
    return kExitCannotCreate;
  }
  ExtractionRequest request{};
  if (!NarrowDestination(destination, request.DestinationDirectory)) {
    *message = "the folder's path is too long: " + where;
    return kExitCannotCreate;
  }
  request.FileHandle = file_->Handle();
  request.ArchiveOffset = archiveOffset_;
  request.ArchiveSize = file_->Size() - archiveOffset_;
  RequestGuard guard(request);
  switch (InitExtraction(&request)) {
    case Success: break;
    case ArchiveNotOpened:
      *message = "this setup program holds no archive after its configuration: the file is cut short";
      return kExitNoArchive;
    case HeaderNotRead:
      *message = "the archive in this setup program could not be read: it is damaged";
      return kExitHeader;
    default:
      *message = "out of memory";
      return kExitFailed;
  }
  ArchiveProgress progress(observer);
  LowSpaceQuestion lowSpace(observer, destination);
  request.Callback = &progress;
  request.DiskSpaceHandler = &lowSpace;
  observer.Started(GetTotalFilesSize(&request));
  switch (ExtractAllFiles(&request)) {
    case Success: return kExitDone;
    case ExtractionAborted:
      *message = "installation cancelled; files written so far stay in " + where;
      return kExitCancelled;
    default: {
      uint64_t free = 0;
      const bool full = FreeSpace(destination, &free) && free == 0;
      *message = full ? "the disk is full; files written so far stay in " + where
                      : "the archive is damaged, or a file could not be written into " + where +
                            "; files written so far stay there";
      return kExitFailed;
    }
  }
}

bool SetupPackage::TotalSize(uint64_t* bytes) {
  ExtractionRequest request{};
  request.FileHandle = file_->Handle();
  request.ArchiveOffset = archiveOffset_;
  request.ArchiveSize = file_->Size() - archiveOffset_;
  RequestGuard guard(request);
  if (InitExtraction(&request) != Success) return false;
  *bytes = GetTotalFilesSize(&request);
  return true;
}

bool ResolveDestination(const NativeString& typed, NativeString* resolved, std::string* message) {
  NativeString path = typed;
#ifdef _WIN32
  wchar_t expanded[MAX_PATH];
  const DWORD length = ExpandEnvironmentStringsW(typed.c_str(), expanded, MAX_PATH);
  if (length > 0 && length <= MAX_PATH) path = expanded;
#endif
  if (path.empty()) {
    *message = "no destination folder was given";
    return false;
  }
  *resolved = path;
  return true;
}

bool FreeSpaceFor(const NativeString& path, uint64_t* bytes) {
  NativeString existing = path;
  while (!existing.empty() && !FreeSpace(existing, bytes)) {
    const size_t cut = existing.find_last_of(
#ifdef _WIN32
        L"\\/"
#else
        "/"
#endif
    );
    if (cut == NativeString::npos || cut == 0) return false;
    existing.resize(cut);
  }
  return !existing.empty();
}

bool MakeDirectories(const NativeString& path) {
#ifdef _WIN32
  const auto isDirectory = [](const std::wstring& p) {
    const DWORD attributes = GetFileAttributesW(p.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
  };
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != L'\\' && path[i] != L'/') continue;
    const std::wstring prefix = path.substr(0, i);
    // Drive roots and server shares are there or not; they are not made.
    if (prefix.size() <= 3 && prefix.size() >= 2 && prefix[1] == L':') continue;
    if (!isDirectory(prefix)) CreateDirectoryW(prefix.c_str(), nullptr);
  }
  return isDirectory(path);
#else
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    const std::string prefix = path.substr(0, i);
    if (mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return false;
  }
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
#endif
}

std::string ToUtf8(const NativeString& text) {
#ifdef _WIN32
  if (text.empty()) return std::string();
  const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length,
                      nullptr, nullptr);
  return out;
#else
  return text;
#endif
}

NativeString FromUtf8(const std::string& text) {
#ifdef _WIN32
  if (text.empty()) return std::wstring();
  const int length =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length);
  return out;
#else
  return text;
#endif
}

// Without printf: in the stub it would link mingw's whole formatted-output
// engine, a tenth of the stub's size, for this one line.
std::string FormatSize(uint64_t bytes) {
  static const char* const kUnits[] = {"bytes", "KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  while (value >= 1024 && unit < 4) {
    value /= 1024;
    ++unit;
  }
  if (unit == 0) return std::to_string(bytes) + " bytes";
  const auto tenths = static_cast<uint64_t>(value * 10 + 0.5);
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " " + kUnits[unit];
}

}  // namespace unpack7z_setup
