// Last-error values, errno translation and path conversion of the stand-in.
#include <errno.h>
#include <sys/stat.h>

#include <cstring>

#include "posix_internal.h"

namespace {
// Keeps a Windows-style last error for each thread, turns errno values into Windows codes, and
// converts Windows paths into UTF-8 POSIX paths with forward slashes. Both path constructors leave
// their result in Text and set Ok only on success; on failure they set the last error instead.
// Narrow paths in a legacy code page go through UTF-16 and then share the wide path's conversion.
thread_local DWORD lastError = NO_ERROR;
}  // namespace

DWORD GetLastError() { return lastError; }
void SetLastError(DWORD error) { lastError = error; }

namespace unpack7z::posix {

DWORD ErrorFromErrno(int error) {
  switch (error) {
    case 0:
      return NO_ERROR;
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EEXIST:
      return ERROR_ALREADY_EXISTS;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
      return ERROR_ACCESS_DENIED;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    case EFBIG:
      return ERROR_FILE_TOO_LARGE;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case ENOTEMPTY:
      return ERROR_DIR_NOT_EMPTY;
    case ENOSYS:
      return ERROR_CALL_NOT_IMPLEMENTED;
    case ENOTSUP:
      return ERROR_NOT_SUPPORTED;
    case EILSEQ:
      return ERROR_NO_UNICODE_TRANSLATION;
    case EIO:
      return ERROR_GEN_FAILURE;
    default:
      return ERROR_GEN_FAILURE;
  }
}

// Tells a missing file from a missing directory by checking the parent: for "/a/b/c" it stats
// "/a/b". The stat call may overwrite errno.
DWORD NotFoundError(const char* nativePath) {
  const char* slash = std::strrchr(nativePath, '/');
  if (slash == nullptr) return ERROR_FILE_NOT_FOUND;  // relative to the working directory
  // The parent is the root here, and cutting at this slash would leave an empty path.
  if (slash == nativePath) return ERROR_FILE_NOT_FOUND;
  char parent[PATH_MAX];
  size_t length = static_cast<size_t>(slash - nativePath);
  std::memcpy(parent, nativePath, length);
  parent[length] = '\0';
  struct stat info;
  if (stat(parent, &info) == 0 && S_ISDIR(info.st_mode)) return ERROR_FILE_NOT_FOUND;
  return ERROR_PATH_NOT_FOUND;
}

NativePath::NativePath(LPCSTR path) {
  Text[0] = '\0';
  if (path == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return;
  }
  if (FileApiCodePage() == CP_UTF8) {
    // POSIX names are bytes: pass them on as they are, even when they are
    // not well-formed UTF-8.
    size_t length = std::strlen(path);
    if (length >= sizeof Text) {
      SetLastError(ERROR_FILENAME_EXCED_RANGE);
      return;
    }
    // Runs through index length so that the terminator is copied too.
    for (size_t i = 0; i <= length; ++i) Text[i] = path[i] == '\\' ? '/' : path[i];
    Ok = true;
    return;
  }
  // Backslashes must wait until after decoding: in 932 the pair 0x83 0x5C is one character, and
  // replacing its second byte would break it.
  WCHAR wide[PATH_MAX];
  int length =
      MultiByteToWideChar(AreFileApisANSI() ? CP_ACP : CP_OEMCP, 0, path, -1, wide, PATH_MAX);
  if (length == 0) {
    SetLastError(GetLastError() == ERROR_INSUFFICIENT_BUFFER ? ERROR_FILENAME_EXCED_RANGE
                                                             : ERROR_INVALID_NAME);
    return;
  }
  // The length counts the terminator, since -1 was passed above, so Text ends up terminated.
  FromUtf16(wide, length);
}

NativePath::NativePath(LPCWSTR path) {
  Text[0] = '\0';
  if (path == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return;
  }
  FromUtf16(path, -1);
}

// Takes -1 or a length that includes the terminator, which the loop below relies on.
bool NativePath::FromUtf16(LPCWSTR path, int length) {
  // An unpaired surrogate has no UTF-8 form; refusing it keeps two
  // different wide names from landing on one POSIX name.
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, path, length, Text, sizeof Text, nullptr,
                          nullptr) == 0) {
    SetLastError(GetLastError() == ERROR_INSUFFICIENT_BUFFER ? ERROR_FILENAME_EXCED_RANGE
                                                             : ERROR_INVALID_NAME);
    // A conversion that ran out of room has already filled Text without a terminator.
    Text[0] = '\0';
    return false;
  }
  for (char* p = Text; *p != '\0'; ++p)
    if (*p == '\\') *p = '/';
  Ok = true;
  return true;
}

}  // namespace unpack7z::posix
