#include "temp_run_win32.h"

#include <shellapi.h>

#include <vector>

// advapi32's random source (RtlGenRandom), declared as an import so that
// the call goes through the stub's late binding like every other one.
extern "C" __declspec(dllimport) BOOLEAN WINAPI SystemFunction036(PVOID buffer, ULONG size);

namespace unpack7z_setup {
namespace {

// Older headers lack it: CreateProcess's answer for a program whose
// manifest asks for administrator rights.
constexpr DWORD kElevationRequired = 740;

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (handle_) CloseHandle(handle_);
  }
  HANDLE get() const { return handle_; }
  HANDLE* put() { return &handle_; }

 private:
  HANDLE handle_ = nullptr;
};

// Sixteen hex digits from the system's random source; from the clock and
// the process should it fail (the folder is private either way, and a name
// already taken is drawn again).
std::wstring RandomName() {
  unsigned long long value = 0;
  if (!SystemFunction036(&value, sizeof value)) {
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    value = static_cast<unsigned long long>(counter.QuadPart) * 0x9E3779B97F4A7C15ull ^
            (static_cast<unsigned long long>(GetCurrentProcessId()) << 32) ^ GetTickCount();
  }
  static const wchar_t kDigits[] = L"0123456789abcdef";
  std::wstring name = L"setup-";
  for (int i = 0; i < 16; ++i) name += kDigits[(value >> (4 * i)) & 15];
  return name;
}

// A security descriptor whose DACL lets this process's user, and no one
// else, open the folder and everything created in it, whatever the rights
// of the folder it is made in. Null when it cannot be made; the folder then
// has the temporary folder's rights, which on Windows are the user's own.
class PrivateDescriptor {
 public:
  PrivateDescriptor() {
    Handle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) return;
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0 || size > 4096) return;  // a TOKEN_USER and its SID take far less
    user_.resize(size);
    if (!GetTokenInformation(token.get(), TokenUser, user_.data(), size, &size)) return;
    PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
    const DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
    acl_.resize(aclSize);
    auto* acl = reinterpret_cast<PACL>(acl_.data());
    if (!InitializeAcl(acl, aclSize, ACL_REVISION) ||
        !AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                               FILE_ALL_ACCESS, sid) ||
        !InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
      return;
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
    ready_ = true;
  }
  SECURITY_ATTRIBUTES* Attributes() { return ready_ ? &attributes_ : nullptr; }

 private:
  std::vector<unsigned char> user_;
  std::vector<unsigned char> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
  bool ready_ = false;
};

// The path in the form that lifts MAX_PATH, since the program that ran
// may have made deeper paths than the archive holds.
std::wstring LongForm(const std::wstring& path) {
  if (path.compare(0, 4, L"\\\\?\\") == 0) return path;
  if (path.compare(0, 2, L"\\\\") == 0) return L"\\\\?\\UNC\\" + path.substr(2);
  return L"\\\\?\\" + path;
}

bool DeleteOneFile(const std::wstring& path) {
  if (DeleteFileW(path.c_str())) return true;
  if (GetLastError() == ERROR_FILE_NOT_FOUND) return true;
  // A read-only file is deleted once its attribute is cleared.
  return SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL) && DeleteFileW(path.c_str());
}

// Calls visit(child path) for each entry of the folder `path`. Not for a
// junction or symbolic link, which is never entered.
template <class Visit>
void ForEachChild(const std::wstring& path, DWORD attributes, Visit visit) {
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    return;
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring name = entry.cFileName;
    if (name != L"." && name != L"..") visit(path + L"\\" + name);
  } while (FindNextFileW(find, &entry));
  FindClose(find);
}

// Deletes what it can below and at `path`; true when all of it is gone.
// A junction or symbolic link is deleted as itself, never entered.
bool DeleteTree(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return GetLastError() == ERROR_FILE_NOT_FOUND ||
                                                    GetLastError() == ERROR_PATH_NOT_FOUND;
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return DeleteOneFile(path);
  bool all = true;
  ForEachChild(path, attributes, [&all](const std::wstring& child) { all = DeleteTree(child) && all; });
  if (attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_DIRECTORY);
  return RemoveDirectoryW(path.c_str()) && all;
}

// Marks what is left for deletion at restart: files first, then each
// folder after what it holds, which is the order the system needs.
void DeleteAtRestart(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  ForEachChild(path, attributes, [](const std::wstring& child) { DeleteAtRestart(child); });
  // Fails without the rights to the system's list of pending deletions;
  // the rest is then left where it is.
  MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
}

std::wstring SystemFolderProgram(const std::wstring& name) {
  wchar_t folder[MAX_PATH];
  for (const auto getFolder : {&GetSystemDirectoryW, &GetWindowsDirectoryW}) {
    const UINT length = getFolder(folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) continue;
    std::wstring candidate = std::wstring(folder, length) + L"\\" + name;
    const DWORD attributes = GetFileAttributesW(candidate.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY))
      return candidate;
  }
  return {};
}

}  // namespace

bool CreatePrivateTempFolder(std::wstring* folder, DWORD* error) {
  wchar_t base[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, base);
  if (length == 0 || length > MAX_PATH) {
    *error = length ? ERROR_BUFFER_OVERFLOW : GetLastError();
    return false;
  }
  std::wstring parent(base, length);
  if (parent.back() != L'\\') parent += L'\\';
  PrivateDescriptor descriptor;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::wstring candidate = parent + RandomName();
    if (CreateDirectoryW(candidate.c_str(), descriptor.Attributes())) {
      *folder = candidate;
      return true;
    }
    *error = GetLastError();
    if (*error != ERROR_ALREADY_EXISTS) return false;
  }
  return false;
}

bool RemoveFolderTree(const std::wstring& folder) {
  const std::wstring path = LongForm(folder);
  // A program that has just ended, or a scanner looking at what it wrote,
  // may hold a file for a moment.
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (DeleteTree(path)) return true;
    Sleep(250);
  }
  DeleteAtRestart(folder);
  return false;
}

std::wstring ResolveTempProgram(const std::wstring& temporaryFolder, const std::wstring& name) {
  std::wstring item = name;
  for (wchar_t& c : item)
    if (c == L'/') c = L'\\';
  const std::wstring inFolder = temporaryFolder + L"\\" + item;
  const DWORD attributes = GetFileAttributesW(inFolder.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY))
    return inFolder;
  if (item.find_first_of(L"\\:") != std::wstring::npos) return {};
  return SystemFolderProgram(item);
}

bool RunAndWait(const std::wstring& program, const std::wstring& arguments,
                const std::wstring& workingFolder, DWORD* exitCode, DWORD* error) {
  std::wstring commandLine = L"\"" + program + L"\"";
  if (!arguments.empty()) commandLine += L" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  Handle running;
  if (CreateProcessW(program.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr,
                     workingFolder.c_str(), &startup, &process)) {
    CloseHandle(process.hThread);
    *running.put() = process.hProcess;
  } else {
    *error = GetLastError();
    // An installer whose manifest asks for administrator rights starts
    // only through the shell, which shows the elevation prompt.
    if (*error != kElevationRequired) return false;
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
    info.lpFile = program.c_str();
    info.lpParameters = arguments.empty() ? nullptr : arguments.c_str();
    info.lpDirectory = workingFolder.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&info) || !info.hProcess) {
      *error = GetLastError();
      return false;
    }
    *running.put() = info.hProcess;
  }
  WaitForSingleObject(running.get(), INFINITE);
  if (!GetExitCodeProcess(running.get(), exitCode)) {
    *error = GetLastError();
    return false;
  }
  return true;
}

}  // namespace unpack7z_setup
