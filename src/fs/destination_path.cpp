#include "fs/destination_path.h"

#include "fs/file_api_choice.h"
#include "fs/narrow_characters.h"

namespace unpack7z {
namespace {

// Units of the character at a position: an 8-bit path steps by character in
// the file functions' code page (narrow_characters.h); in UTF-16 no
// separator, dot or colon is ever part of a surrogate pair, so one unit.
class CharSteps {
 public:
  size_t operator()(const char* at) const { return NarrowCharLength(CodePage, at); }
  size_t operator()(const WCHAR*) const { return 1; }

 private:
  UINT CodePage = NarrowPathCodePage();
};

// A component of exactly ".." would climb out of the destination.
template <typename Char>
bool HasParentComponent(const Char* name) {
  const CharSteps step;
  size_t length = 0;  // characters of the current component
  bool allDots = false;
  for (size_t units = 1;; name += units) {
    units = 1;
    if (*name == Char(0) || IsSeparator(*name)) {
      if (allDots && length == 2) return true;
      if (*name == Char(0)) return false;
      length = 0;
      allDots = false;
      continue;
    }
    units = step(name);
    ++length;
    allDots = units == 1 && *name == Char('.') && (length == 1 || allDots);
  }
}

// On Windows a colon in a name is never part of a file name: it names a
// drive ("C:x" is relative to drive C's current directory, wherever that is)
// or an alternate data stream. Such a name is refused like "..".
template <typename Char>
bool HasDriveOrStreamColon(const Char* name) {
#ifdef _WIN32
  for (; *name != Char(0); ++name)
    if (*name == Char(':')) return true;
#else
  (void)name;
#endif
  return false;
}

// Windows opens these names as devices in every directory and with any
// extension ("dir\aux.txt" is the serial port, "conout$.txt" the console):
// an item so named would send its bytes to a device, or nowhere, while the
// extraction reported it made. The base name is what precedes the first '.',
// without trailing spaces.
template <typename Char>
bool IsDeviceComponent(const Char* begin, const Char* end) {
  const Char* stop = begin;
  while (stop != end && *stop != Char('.')) ++stop;
  while (stop != begin && stop[-1] == Char(' ')) --stop;
  const auto length = static_cast<size_t>(stop - begin);
  // `word` is lower case; setting 0x20 folds ASCII letters and keeps '$'.
  const auto is = [begin](const char* word, size_t count) {
    for (size_t i = 0; i < count; ++i)
      if ((begin[i] | Char(0x20)) != Char(word[i])) return false;
    return true;
  };
  if (length == 3) return is("con", 3) || is("prn", 3) || is("aux", 3) || is("nul", 3);
  if (length == 6) return is("conin$", 6);
  if (length == 7) return is("conout$", 7);
  if (length != 4 || !(is("com", 3) || is("lpt", 3))) return false;
  const Char digit = begin[3];
  if (digit >= Char('0') && digit <= Char('9')) return true;
  // Superscript one, two and three count as digits here too.
  if constexpr (sizeof(Char) > 1)
    return digit == Char(0xB9) || digit == Char(0xB2) || digit == Char(0xB3);
  return false;
}

template <typename Char>
bool HasDeviceComponent(const Char* name) {
#ifdef _WIN32
  const CharSteps step;
  for (const Char* start = name;;) {
    if (*name != Char(0) && !IsSeparator(*name)) {
      name += step(name);
      continue;
    }
    if (IsDeviceComponent(start, name)) return true;
    if (*name == Char(0)) return false;
    start = ++name;
  }
#else
  (void)name;
  return false;
#endif
}

template <typename Char>
int Refuse(Char* out) {
  out[0] = Char(0);
  return -1;
}

// Whether the last character of text[0..length) is a backslash (and not
// the trail byte of a double-byte character).
template <typename Char>
bool EndsWithBackslash(const Char* text, size_t length) {
  const CharSteps step;
  size_t last = 0;
  for (size_t i = 0; i < length; i += step(text + i)) last = i;
  return length != 0 && last == length - 1 && text[last] == Char('\\');
}

// Appends the separator and the name to the directory in out[0..length).
// Only a backslash counts as the directory's own trailing separator.
template <typename Char>
int AppendName(Char* out, size_t length, const Char* name) {
  if (length == 0) return Refuse(out);  // an empty destination would name the root
  if (!EndsWithBackslash(out, length)) {
    if (length >= kMaxJoinedPathLength) return Refuse(out);
    out[length++] = Char('\\');
  }
  const CharSteps step;
  while (*name != Char(0)) {
    const size_t units = step(name);
    if (length + units > kMaxJoinedPathLength) return Refuse(out);
    if (units == 1) {
      out[length++] = *name == Char('/') ? Char('\\') : *name;
      ++name;
      continue;
    }
    for (size_t k = 0; k < units; ++k) out[length++] = *name++;
  }
  out[length] = Char(0);
  return static_cast<int>(length);
}

template <typename Char, typename CreateDirectoryFunction>
void CreateDirectoryChain(Char* path, size_t position, CreateDirectoryFunction createDirectory) {
  if (position + 2 > kPathCapacity) return;
  path[position] = Char('\\');
  path[position + 1] = Char(0);
  const CharSteps step;
  for (size_t i = 0, units = 1; i <= position; i += units) {
    units = step(path + i);
    if (units != 1 || !IsSeparator(path[i])) continue;
    const Char separator = path[i];
    path[i] = Char(0);
    createDirectory(path, nullptr);  // exists, drive designator, refused: the walk goes on
    path[i] = separator;
  }
}

void CreateChain(char* path, size_t position) { CreateDirectoryChainA(path, position); }
void CreateChain(WCHAR* path, size_t position) { CreateDirectoryChainW(path, position); }
DWORD AttributesOf(const char* path) { return GetFileAttributesA(path); }
DWORD AttributesOf(const WCHAR* path) { return GetFileAttributesW(path); }

// Creates the directories above the last component of a joined path, from
// the destination directory's own ancestors down, as a directory item's
// chain does. The path is left as it was.
template <typename Char>
void CreateParentDirectories(Char* path, size_t length) {
  const CharSteps step;
  size_t nameStart = 0;  // just after the last backslash
  for (size_t i = 0, units = 1; i < length; i += units) {
    units = step(path + i);
    if (units == 1 && path[i] == Char('\\')) nameStart = i + 1;
  }
  if (nameStart == 0) return;
  const Char first = path[nameStart];  // the chain ends the path after the separator
  CreateChain(path, nameStart - 1);
  path[nameStart] = first;
}

// Joins the destination directory and an item's name in the form that
// UseWideFileApi chooses and hands the path and its length to `act`. A name
// the join refuses, or one without an 8-bit form, gives NameRefused and no
// call.
template <typename Action>
Result WithItemPath(const char* destinationDirectory, const char16_t* name, Action act) {
  if (UseWideFileApi()) {
    WCHAR path[kPathCapacity];
    const int length =
        JoinDestinationPathW(destinationDirectory, reinterpret_cast<const WCHAR*>(name), path);
    if (length < 0) return Status::NameRefused;
    return act(path, static_cast<size_t>(length));
  }
  char narrowName[kPathCapacity];
  char path[kPathCapacity];
  if (!NarrowItemName(name, narrowName)) return Status::NameRefused;
  const int length = JoinDestinationPathA(destinationDirectory, narrowName, path);
  if (length < 0) return Status::NameRefused;
  return act(path, static_cast<size_t>(length));
}

Result LastSystemError() { return Result::System(GetLastError()); }

}  // namespace

int JoinDestinationPathA(const char* destinationDirectory, const char* name, char* out) {
  if (destinationDirectory == nullptr || name == nullptr || out == nullptr) return -1;
  out[0] = '\0';
  if (HasParentComponent(name) || HasDriveOrStreamColon(name) || HasDeviceComponent(name))
    return -1;
  size_t length = 0;
  for (; destinationDirectory[length] != '\0'; ++length) {
    if (length >= kMaxJoinedPathLength) return Refuse(out);
    out[length] = destinationDirectory[length];
  }
  return AppendName(out, length, name);
}

int JoinDestinationPathW(const char* destinationDirectory, const WCHAR* name, WCHAR* out) {
  if (destinationDirectory == nullptr || name == nullptr || out == nullptr) return -1;
  out[0] = 0;
  if (HasParentComponent(name) || HasDriveOrStreamColon(name) || HasDeviceComponent(name))
    return -1;
  // The 8-bit file functions read the directory in this code page; reading
  // it the same way here makes both forms name the same directory.
  const int converted =
      MultiByteToWideChar(AreFileApisANSI() ? CP_ACP : CP_OEMCP, MB_ERR_INVALID_CHARS,
                          destinationDirectory, -1, out, static_cast<int>(kPathCapacity));
  if (converted <= 0) return Refuse(out);
  const auto length = static_cast<size_t>(converted - 1);
  if (length > kMaxJoinedPathLength) return Refuse(out);
  return AppendName(out, length, name);
}

void CreateDirectoryChainA(char* path, size_t position) {
  CreateDirectoryChain(path, position, CreateDirectoryA);
}

void CreateDirectoryChainW(WCHAR* path, size_t position) {
  CreateDirectoryChain(path, position, CreateDirectoryW);
}

bool NarrowItemName(const char16_t* name, char* out) {
  const int length = WideCharToMultiByte(GetNarrowCodePage(), 0, reinterpret_cast<LPCWCH>(name), -1,
                                         out, static_cast<int>(kPathCapacity), nullptr, nullptr);
  if (length > 0) return true;
  out[0] = '\0';
  return false;
}

Result CreateItemDirectory(const char16_t* name, const char* destinationDirectory) {
  return WithItemPath(destinationDirectory, name, [](auto* path, size_t length) -> Result {
    CreateChain(path, length);
    path[length] = 0;
    const DWORD attributes = AttributesOf(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return LastSystemError();
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return Result::System(ERROR_ALREADY_EXISTS);
    return Status::Ok;
  });
}

Result CreateItemFile(CDestinationFile& file, const char16_t* name,
                      const char* destinationDirectory) {
  return WithItemPath(destinationDirectory, name, [&file](auto* path, size_t length) -> Result {
    if (file.Create(path, CREATE_ALWAYS)) return Status::Ok;
    // Most files land in a directory that exists already; the chain runs
    // only when the first try fails, and then the file is tried once more.
    CreateParentDirectories(path, length);
    if (file.Create(path, CREATE_ALWAYS)) return Status::Ok;
    return LastSystemError();
  });
}

}  // namespace unpack7z
