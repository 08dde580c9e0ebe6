#include "setup_install.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#endif

#include "api/extraction_context.h"
#include "archive/header_format.h"
#include "common/crc32.h"
#include "fs/destination_path.h"
#include "host_files.h"
#include "item_failure.h"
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

// Counts the space this user may fill, not all free blocks, which can include a reserve. On
// failure bytes is left as it was.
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
    // Reports of 1 MiB, 2 MiB, 2.5 MiB and then 1 MiB: the last is smaller than the one before, so
    // 2.5 MiB moves to finishedFolders_ and done is 3.5 MiB. On the very first report lastReport_
    // is 0, so the addition changes nothing.
    if (completed <= lastReport_ || lastReport_ < kReportStep) finishedFolders_ += lastReport_;
    lastReport_ = completed;
    uint64_t done = finishedFolders_ + completed;
    if (total_ && done > total_) done = total_;
    observer_.Progress(done);
    // The library may call from its decoding thread, so the observer can be reached outside the
    // thread that runs Install.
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
  // Measures the space again, through the native path rather than the narrow one passed in, to
  // show it beside the size needed. If that fails, the observer is told 0 bytes are free.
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
    // With UTF-8 as the ANSI code page, WideCharToMultiByte rejects both this flag and the lossy
    // pointer. With other code pages the flag stops a character from being silently replaced by a
    // similar one, which would name a different folder.
    const bool utf8 = GetACP() == CP_UTF8;
    BOOL lossy = FALSE;
    const int length = WideCharToMultiByte(CP_ACP, utf8 ? 0 : WC_NO_BEST_FIT_CHARS, path, -1, out,
                                           sizeof out, nullptr, utf8 ? nullptr : &lossy);
    return length > 0 && !lossy;
  };
  if (convert(destination.c_str())) return true;
  wchar_t shortPath[MAX_PATH];
  // Works only for a path that exists, so Install creates the folder before it calls this
  // function. A result of MAX_PATH or more means the buffer was too small.
  const DWORD length = GetShortPathNameW(destination.c_str(), shortPath, MAX_PATH);
  return length > 0 && length < MAX_PATH && convert(shortPath);
#else
  // Leaves room for the terminator: at most 259 bytes of path.
  if (destination.size() >= sizeof out) return false;
  std::memcpy(out, destination.c_str(), destination.size() + 1);
  return true;
#endif
}

// The archive's start header tells how long the archive is; a file shorter
// than that is a download cut short, which would otherwise look normal until
// the install fails halfway. A start header that is not there or fails its
// CRC is left for the library to report.
bool ArchiveIsWhole(ReadOnlyFile& file, uint64_t archiveOffset, std::string* message) {
  static const uint8_t kSignature[unpack7z::kSignatureSize] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
  const uint64_t size = file.Size();
  uint8_t start[unpack7z::kStartHeaderSize];
  if (archiveOffset + sizeof start > size) {
    *message = "the setup file is incomplete: " + std::to_string(size) +
               " bytes, cut before its archive; download it again";
    return false;
  }
  if (!file.ReadAt(archiveOffset, start, sizeof start) ||
      std::memcmp(start, kSignature, sizeof kSignature) != 0 ||
      unpack7z::Crc32(start + unpack7z::kStartHeaderBodyOffset, unpack7z::kStartHeaderBodySize) !=
          unpack7z::LoadLittleEndian32(start + unpack7z::kStartHeaderCrcOffset))
    return true;
  const uint64_t nextOffset = unpack7z::LoadLittleEndian64(start + unpack7z::kStartHeaderBodyOffset);
  const uint64_t nextSize = unpack7z::LoadLittleEndian64(start + unpack7z::kStartHeaderBodyOffset + 8);
  const uint64_t room = UINT64_MAX - archiveOffset - sizeof start;
  if (nextOffset > room || nextSize > room - nextOffset) return true;  // damaged: the library says so
  const uint64_t expected = archiveOffset + sizeof start + nextOffset + nextSize;
  // More than expected is fine: a signature is appended after making.
  if (size >= expected) return true;
  *message = "the setup file is incomplete: " + std::to_string(size) + " of " +
             std::to_string(expected) + " bytes; download it again";
  return false;
}

#ifdef _WIN32
bool IsPathSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }
#else
bool IsPathSeparator(char c) { return c == '/'; }
#endif

// Length of the part of an absolute path that names a drive or a share:
// "C:", "\\server\share"; "/" on POSIX (0 there: nothing to skip).
size_t RootLength(const NativeString& path) {
#ifdef _WIN32
  if (path.size() >= 2 && path[1] == L':') return 2;
  if (path.size() >= 2 && IsPathSeparator(path[0]) && IsPathSeparator(path[1])) {
    size_t end = 2;
    for (int component = 0; component < 2; ++component) {
      while (end < path.size() && !IsPathSeparator(path[end])) ++end;
      if (component == 0 && end < path.size()) ++end;
    }
    return end;
  }
#endif
  (void)path;
  return 0;
}

std::string SystemReason(unsigned long code) { return unpack7z_tool::SystemErrorText(code); }

// Creates `path` and every missing folder above it. *created gets the first
// folder made (the top of what this run adds), empty when `path` was there.
bool MakeDestination(const NativeString& path, NativeString* created, std::string* why) {
  for (size_t i = RootLength(path) + 1; i <= path.size(); ++i) {
    if (i < path.size() && !IsPathSeparator(path[i])) continue;
    if (IsPathSeparator(path[i - 1])) continue;
    const NativeString prefix = path.substr(0, i);
#ifdef _WIN32
    const DWORD attributes = GetFileAttributesW(prefix.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      if (attributes & FILE_ATTRIBUTE_DIRECTORY) continue;
      *why = "'" + ToUtf8(prefix) + "' is a file, not a folder";
      return false;
    }
    if (!CreateDirectoryW(prefix.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      *why = SystemReason(GetLastError());
      return false;
    }
#else
    struct stat info;
    if (stat(prefix.c_str(), &info) == 0) {
      if (S_ISDIR(info.st_mode)) continue;
      *why = "'" + prefix + "' is a file, not a folder";
      return false;
    }
    if (mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
      *why = SystemReason(static_cast<unsigned long>(errno));
      return false;
    }
#endif
    if (created->empty()) *created = prefix;
  }
  return true;
}

// Removes `path` and everything in it; a link or junction inside is removed
// itself, never followed.
void RemoveTree(const NativeString& path) {
#ifdef _WIN32
  struct Find {
    HANDLE Handle;
    ~Find() {
      if (Handle != INVALID_HANDLE_VALUE) FindClose(Handle);
    }
  };
  WIN32_FIND_DATAW entry;
  Find find{FindFirstFileW((path + L"\\*").c_str(), &entry)};
  if (find.Handle != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = entry.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring child = path + L"\\" + name;
      const DWORD attributes = entry.dwFileAttributes;
      if (attributes & FILE_ATTRIBUTE_READONLY)
        SetFileAttributesW(child.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
      if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        RemoveTree(child);
      else if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        RemoveDirectoryW(child.c_str());
      else
        DeleteFileW(child.c_str());
    } while (FindNextFileW(find.Handle, &entry));
  }
  RemoveDirectoryW(path.c_str());
#else
  struct Directory {
    DIR* Handle;
    ~Directory() {
      if (Handle) closedir(Handle);
    }
  };
  {
    Directory directory{opendir(path.c_str())};
    if (directory.Handle) {
      while (const dirent* entry = readdir(directory.Handle)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string child = path + "/" + name;
        struct stat info;
        if (lstat(child.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) RemoveTree(child);
        else unlink(child.c_str());
      }
    }
  }
  rmdir(path.c_str());
#endif
}

// The folder an install made, removed unless the install succeeded.
class FolderMadeHere {
 public:
  explicit FolderMadeHere(const NativeString& path) : path_(path) {}
  ~FolderMadeHere() { Remove(); }
  void Keep() { path_.clear(); }
  // True when there was a folder to remove (it is gone, or as much of it
  // as the system let go).
  bool Remove() {
    if (path_.empty()) return false;
    RemoveTree(path_);
    path_.clear();
    return true;
  }

 private:
  NativeString path_;
};

template <typename Log>
void LogItems(const unpack7z::ArchiveDatabase& db, const std::string& destination, bool all,
              const Log& log) {
  for (const unpack7z::ArchiveItem& item : db.Items) {
    if (item.IsAnti || !unpack7z::HasUsableName(item.Name.c_str())) continue;
    if (item.IsDirectory) {
      if (all) log("made " + unpack7z_tool::Quoted(item));
    } else if (all || unpack7z_tool::LooksFinished(item, destination)) {
      log("wrote " + unpack7z_tool::Quoted(item) + " (" + std::to_string(item.Size) + " bytes)");
    }
  }
}

bool IsDataItem(const unpack7z::ArchiveItem& item) {
  return !item.IsDirectory && !item.IsAnti && item.Size != 0;
}

// The library says only that it failed. It writes the items in their order,
// so the first one that cannot be opened for writing now, or is not
// finished on disk, is where it stopped; trying what the library tried
// there gives the system's reason. (A file held open by another program is
// still the finished one of an earlier install.)
std::string ExplainInstallFailure(const unpack7z::ArchiveDatabase& db, const std::string& destination,
                                  bool* retryMayHelp) {
  using namespace unpack7z_tool;
  std::string why;
  for (size_t i = 0; i < db.Items.size(); ++i) {
    const unpack7z::ArchiveItem& item = db.Items[i];
    if (!IsDataItem(item)) continue;
    if (NameRefused(db, i, destination, &why)) return why;
    if (const unsigned long code = ItemPath(destination, item.Name.ToString()).TryCreate(false)) {
      *retryMayHelp = IsInUse(code);
      return CannotCreate(item, code, destination);
    }
    if (LooksFinished(item, destination)) continue;
    uint64_t free = 0;
    if (unpack7z_tool::FreeSpace(destination, &free) && free < item.Size)
      return "cannot write " + Quoted(item) + ": the disk is full (" + FormatSize(free) +
             " free, the file needs " + FormatSize(item.Size) + ")";
    return "the archive is damaged at " + Quoted(item) + ": download the setup program again";
  }
  return ExplainItemsWithoutData(db, destination);
}

// The file an install stopped in, left behind with part of its bytes.
std::string IncompleteItem(const unpack7z::ArchiveDatabase& db, const std::string& destination) {
  using namespace unpack7z_tool;
  for (const unpack7z::ArchiveItem& item : db.Items) {
    if (!IsDataItem(item) || LooksFinished(item, destination)) continue;
    uint64_t size = 0;
    int64_t modified = 0;
    if (!unpack7z::HasUsableName(item.Name.c_str()) ||
        ItemPath(destination, item.Name.ToString()).Inspect(&size, &modified) != ItemPath::Kind::File)
      return std::string();
    return Quoted(item);
  }
  return std::string();
}

// %NAME% replaced by the variable's value. A variable that is not set is an
// error: left as it stands it would become a folder's name.
bool ExpandVariables(const NativeString& text, NativeString* out, std::string* message) {
  NativeString result;
  size_t i = 0;
  while (i < text.size()) {
    const size_t open = text.find('%', i);
    const size_t close = open == NativeString::npos ? open : text.find('%', open + 1);
    if (close == NativeString::npos) {
      result += text.substr(i);
      break;
    }
    result += text.substr(i, open - i);
    const NativeString name = text.substr(open + 1, close - open - 1);
    if (name.empty()) {  // "%%" stands for a percent sign
      result += '%';
      i = close + 1;
      continue;
    }
    // "C:\100% sure\50%" holds no variable: a name holds no separator.
    if (name.find_first_of(
#ifdef _WIN32
            L"\\/:"
#else
            "/"
#endif
            ) != NativeString::npos) {
      result += '%';
      i = open + 1;
      continue;
    }
#ifdef _WIN32
    const DWORD length = GetEnvironmentVariableW(name.c_str(), nullptr, 0);
    if (length == 0) {
      *message = "the variable %" + ToUtf8(name) + "% in the destination is not set";
      return false;
    }
    std::wstring value(length, L'\0');
    value.resize(GetEnvironmentVariableW(name.c_str(), value.data(), length));
#else
    const char* found = std::getenv(name.c_str());
    if (!found) {
      *message = "the variable %" + name + "% in the destination is not set";
      return false;
    }
    const std::string value = found;
#endif
    result += value;
    i = close + 1;
  }
  *out = std::move(result);
  return true;
}

// Only a full path is a destination: relative to the current folder, an
// install lands wherever the program happened to be started.
bool MakeAbsoluteFolder(const NativeString& path, NativeString* resolved, std::string* message) {
  const std::string shown = ToUtf8(path);
#ifdef _WIN32
  const bool drive = path.size() >= 3 && iswalpha(path[0]) && path[1] == L':' && IsPathSeparator(path[2]);
  const bool share = path.size() >= 5 && IsPathSeparator(path[0]) && IsPathSeparator(path[1]) &&
                     path[2] != L'?' && path[2] != L'.' && !IsPathSeparator(path[2]);
  if (!drive && !share) {
    *message = "the destination must be a full path, with a drive (C:\\...) or a share "
               "(\\\\server\\share\\...): " + shown;
    return false;
  }
  // "." and ".." resolved, '/' made '\', trailing dots and spaces dropped.
  const DWORD length = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  std::wstring full(length, L'\0');
  const DWORD written = length ? GetFullPathNameW(path.c_str(), length, full.data(), nullptr) : 0;
  if (written == 0 || written >= length) {
    *message = "the destination is not a usable path: " + shown;
    return false;
  }
  full.resize(written);
#else
  if (path.empty() || path[0] != '/') {
    *message = "the destination must be a full path, starting with /: " + shown;
    return false;
  }
  std::string full = path;
#endif
  while (full.size() > 1 && IsPathSeparator(full.back())) full.pop_back();
  const size_t root = RootLength(full);
#ifdef _WIN32
  const bool isRoot = full.size() <= root;
#else
  const bool isRoot = full == "/";
#endif
  if (isRoot || (root == 0 && full.size() <= 1)) {
    *message = "the root of a drive cannot be the destination: choose a folder in it: " + shown;
    return false;
  }
  *resolved = full;
  return true;
}

}  // namespace

// Both stay below the definition of File, because a std::unique_ptr can destroy its object only
// where the type is complete.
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
    case ConfigStatus::Found:
      *exitCode = kExitHeader;
      return ArchiveIsWhole(*file_, archiveOffset_, message);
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
  retryMayHelp_ = false;
  const std::string where = ToUtf8(destination);
  const auto log = [this](const std::string& line) {
    if (log_) log_(line);
  };
  const auto fail = [&](int code, std::string why) {
    *message = std::move(why);
    log(*message);
    return code;
  };
  if (destination.empty()) return fail(kExitCannotCreate, "no destination folder was given");
  log("installing " + config_.Title + " into " + where);
  NativeString created;  // the first folder this run makes, empty when the destination was there
  if (std::string why; !MakeDestination(destination, &created, &why))
    return fail(kExitCannotCreate, "cannot create the folder " + where + ": " + why);
  // What this run made goes again on every way out but success.
  FolderMadeHere made(created);

  ExtractionRequest request{};
  if (!NarrowDestination(destination, request.DestinationDirectory))
    return fail(kExitCannotCreate, "the folder's path is too long: " + where);
  request.FileHandle = file_->Handle();
  request.ArchiveOffset = archiveOffset_;
  request.ArchiveSize = file_->Size() - archiveOffset_;
  RequestGuard guard(request);
  switch (InitExtraction(&request)) {
    case Success: break;
    case ArchiveNotOpened:
      return fail(kExitNoArchive,
                  "this setup program holds no archive after its configuration: the file is cut short");
    case HeaderNotRead:
      return fail(kExitHeader, "the archive in this setup program could not be read: it is damaged");
    default:
      return fail(kExitFailed, "out of memory");
  }
  ArchiveProgress progress(observer);
  LowSpaceQuestion lowSpace(observer, destination);
  request.Callback = &progress;
  request.DiskSpaceHandler = &lowSpace;
  observer.Started(GetTotalFilesSize(&request));
  const int32_t status = ExtractAllFiles(&request);

  // The library is linked in: the header it read is at hand, to name what
  // was written and, after a failure, the item and the reason.
  const unpack7z::ArchiveDatabase& db = request.Context->Database;
  const std::string narrow = request.DestinationDirectory;
  LogItems(db, narrow, status == Success, log);
  if (status == Success) {
    made.Keep();
    log("installed");
    return kExitDone;
  }
  int code = kExitFailed;
  std::string why;
  if (status == ExtractionAborted) {
    code = kExitCancelled;
    why = "installation cancelled";
  } else {
    why = ExplainInstallFailure(db, narrow, &retryMayHelp_);
  }
  if (made.Remove()) {
    why += "; the folder " + ToUtf8(created) + ", made by this setup, is removed";
  } else {
    why += "; files written so far stay in " + where;
    const std::string left = IncompleteItem(db, narrow);
    if (!left.empty()) why += "; " + left + " is left incomplete";
  }
  return fail(code, why);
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
  const auto isBlank = [](auto c) { return c == ' ' || c == '\t'; };
  while (!path.empty() && isBlank(path.back())) path.pop_back();
  size_t lead = 0;
  while (lead < path.size() && isBlank(path[lead])) ++lead;
  path.erase(0, lead);
  if (path.size() >= 2 && path.front() == '"' && path.back() == '"') path = path.substr(1, path.size() - 2);
  if (!ExpandVariables(path, &path, message)) return false;
  if (path.empty()) {
    *message = "no destination folder was given";
    return false;
  }
  return MakeAbsoluteFolder(path, resolved, message);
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
  // Tries each prefix that ends at a separator, then the whole path. For C:\app\bin the prefix C:
  // is skipped, and C:\app and C:\app\bin are made if absent. A failed creation is not reported
  // here, since the last check decides.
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
    // Starting at 1 skips the empty prefix before a leading slash. EEXIST is accepted because
    // parent folders usually exist, but a plain file gives it too, hence the S_ISDIR test at the
    // end.
    if (mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return false;
  }
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
#endif
}

std::string ToUtf8(const NativeString& text) {
#ifdef _WIN32
  // An empty string returns early because the conversion fails on a length of 0. The first call
  // below only measures; the second fills a string of that size, without a terminator.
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
