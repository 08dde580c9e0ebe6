#include "setup_destination.h"

#include "windows_names.h"

namespace unpack7z_tool {
namespace {

constexpr char kUser[] = "<user>";  // stands for kReckonedUserNameLength characters

struct Variable {
  const char* Name;
  const char* Value;  // kUser stands for the user name
};
// What Windows sets these to on a 64-bit system, for a 32-bit program.
constexpr Variable kVariables[] = {
    {"LOCALAPPDATA", "C:\\Users\\<user>\\AppData\\Local"},
    {"APPDATA", "C:\\Users\\<user>\\AppData\\Roaming"},
    {"USERPROFILE", "C:\\Users\\<user>"},
    {"HOMEPATH", "\\Users\\<user>"},
    {"USERNAME", "<user>"},
    {"OneDrive", "C:\\Users\\<user>\\OneDrive"},
    {"TEMP", "C:\\Users\\<user>\\AppData\\Local\\Temp"},
    {"TMP", "C:\\Users\\<user>\\AppData\\Local\\Temp"},
    {"HOMEDRIVE", "C:"},
    {"SystemDrive", "C:"},
    {"ProgramFiles", "C:\\Program Files (x86)"},
    {"ProgramFiles(x86)", "C:\\Program Files (x86)"},
    {"ProgramW6432", "C:\\Program Files"},
    {"CommonProgramFiles", "C:\\Program Files (x86)\\Common Files"},
    {"CommonProgramFiles(x86)", "C:\\Program Files (x86)\\Common Files"},
    {"CommonProgramW6432", "C:\\Program Files\\Common Files"},
    {"ProgramData", "C:\\ProgramData"},
    {"ALLUSERSPROFILE", "C:\\ProgramData"},
    {"PUBLIC", "C:\\Users\\Public"},
    {"SystemRoot", "C:\\Windows"},
    {"windir", "C:\\Windows"},
};

bool SameVariable(const std::string& a, const char* b) {
  std::u16string wideA, wideB;
  return Utf16FromUtf8(a, &wideA) && Utf16FromUtf8(b, &wideB) && FoldCase(wideA) == FoldCase(wideB);
}

const Variable* FindVariable(const std::string& name) {
  for (const Variable& variable : kVariables)
    if (SameVariable(name, variable.Name)) return &variable;
  return nullptr;
}

size_t Utf16Length(const std::string& text) {
  std::u16string wide;
  return Utf16FromUtf8(text, &wide) ? wide.size() : text.size();
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// The name of the variable `directory` begins with, or empty: what it is
// relative to.
std::string LeadingVariable(const std::string& directory) {
  const size_t end = directory.find('%', 1);
  if (directory.empty() || directory[0] != '%' || end == std::string::npos) return "";
  return directory.substr(1, end - 1);
}

}  // namespace

bool ParseScope(const std::string& text, SetupScope* scope) {
  if (text == "user") *scope = SetupScope::User;
  else if (text == "machine") *scope = SetupScope::Machine;
  else return false;
  return true;
}

const char* ScopeName(SetupScope scope) { return scope == SetupScope::User ? "user" : "machine"; }

std::string DefaultDirectory(SetupScope scope, const std::string& folder) {
  return (scope == SetupScope::User ? "%LOCALAPPDATA%\\Programs\\" : "%ProgramFiles%\\") + folder;
}

ReckonedDirectory ReckonDirectory(const std::string& directory) {
  ReckonedDirectory out;
  const std::string user(kReckonedUserNameLength, 'u');
  for (size_t at = 0; at < directory.size();) {
    const size_t end = directory[at] == '%' ? directory.find('%', at + 1) : std::string::npos;
    if (end == std::string::npos) {
      out.Shown += directory[at];
      out.Reckoned += directory[at];
      ++at;
      continue;
    }
    const std::string name = directory.substr(at + 1, end - at - 1);
    if (const Variable* variable = FindVariable(name)) {
      const std::string value = variable->Value;
      out.Shown += value;
      for (size_t k = 0; k < value.size();) {
        if (value.compare(k, sizeof kUser - 1, kUser) == 0) {
          out.Reckoned += user;
          k += sizeof kUser - 1;
        } else {
          out.Reckoned += value[k++];
        }
      }
    } else {
      const std::string spelled = directory.substr(at, end - at + 1);
      out.UnknownVariables.push_back(spelled);
      if (at == 0) out.StartsWithUnknown = true;
      out.Shown += spelled;
      out.Reckoned += spelled;
    }
    at = end + 1;
  }
  out.Length = Utf16Length(out.Reckoned);
  out.EndsWithSeparator = !out.Reckoned.empty() && out.Reckoned.back() == '\\';
  return out;
}

std::string DirectoryFormProblem(const ReckonedDirectory& reckoned) {
  if (reckoned.StartsWithUnknown) return "";
  const std::string& path = reckoned.Reckoned;
  const bool drive = path.size() >= 3 && ((path[0] | 0x20) >= 'a' && (path[0] | 0x20) <= 'z') &&
                     path[1] == ':' && IsSeparator(path[2]);
  const bool unc = path.size() >= 3 && IsSeparator(path[0]) && IsSeparator(path[1]) &&
                   !IsSeparator(path[2]);
  if (!drive && !unc)
    return "it is not an absolute path (a drive and a root, such as C:\\, or \\\\server\\share)";
  if (drive && path.find_first_not_of("\\/", 3) == std::string::npos)
    return "it is a drive's root; a setup program installs into a folder of its own";
  return "";
}

std::string ScopeMismatch(SetupScope scope, const std::string& directory) {
  const std::string base = LeadingVariable(directory);
  if (base.empty()) return "";
  const bool machineFolder = SameVariable(base, "ProgramFiles") ||
                             SameVariable(base, "ProgramFiles(x86)") ||
                             SameVariable(base, "ProgramW6432") ||
                             SameVariable(base, "CommonProgramFiles") ||
                             SameVariable(base, "CommonProgramFiles(x86)") ||
                             SameVariable(base, "CommonProgramW6432") ||
                             SameVariable(base, "SystemRoot") || SameVariable(base, "windir");
  const bool userFolder = SameVariable(base, "LOCALAPPDATA") || SameVariable(base, "APPDATA") ||
                          SameVariable(base, "USERPROFILE") || SameVariable(base, "OneDrive") ||
                          SameVariable(base, "TEMP") || SameVariable(base, "TMP");
  if (scope == SetupScope::User && machineFolder)
    return "--dir " + directory +
           " is writable only with administrator rights on Windows, which a user-scope setup "
           "does not ask for: give --scope machine";
  if (scope == SetupScope::Machine && userFolder)
    return "--dir " + directory +
           " lies in a user's profile: a machine-scope setup runs as the administrator who "
           "approved it, so it would install into that account's profile";
  return "";
}

}  // namespace unpack7z_tool
