// Where a setup program installs by default, per scope, and that folder
// reckoned as it will be on Windows, so that `--make-setup` can tell
// before the install whether the archive's paths fit below it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "fs/path_capacity.h"

namespace unpack7z_tool {

// User scope installs for the user who runs it, without administrator
// rights; machine scope installs for every user and asks for them.
enum class SetupScope { User, Machine };

// "user" or "machine"; false for anything else.
bool ParseScope(const std::string& text, SetupScope* scope);
const char* ScopeName(SetupScope scope);

// The default destination with its variables, as the stub expands it:
// %LOCALAPPDATA%\Programs\<folder> (user) or %ProgramFiles%\<folder> (machine).
std::string DefaultDirectory(SetupScope scope, const std::string& folder);

// A profile folder's name as long as one gets: a local account's name holds
// at most 20 characters; a domain account's folder may add ".DOMAIN" (a
// NetBIOS domain name holds at most 15) and a suffix such as ".000" when a
// folder of that name exists already.
inline constexpr size_t kReckonedUserNameLength = 20 + 1 + 15 + 4;

// The longest path the library creates for a file: the directory, a
// backslash and the item's name.
inline constexpr size_t kFilePathLimit = unpack7z::kMaxJoinedPathLength;
// CreateDirectory keeps room for an 8.3 name (12 characters) in MAX_PATH,
// terminator included, so a folder's path is shorter still.
inline constexpr size_t kFolderPathLimit = unpack7z::kPathCapacity - 12 - 1;

struct ReckonedDirectory {
  std::string Shown;             // for messages: "C:\Users\<user>\AppData\Local\Programs\T"
  size_t Length = 0;             // its length on Windows, in UTF-16 units
  std::vector<std::string> UnknownVariables;  // counted as spelled, "%NAME%"
  bool StartsWithUnknown = false;             // so its form cannot be told here
  bool EndsWithSeparator = false;
  std::string Reckoned;          // the text whose length is Length
};

// `directory` with the variables a Windows system sets replaced by their
// values there, as long as they get on a 64-bit system seen by the 32-bit
// stub (%ProgramFiles% is "C:\Program Files (x86)", a user name has
// kReckonedUserNameLength characters). A variable not in the table stays as
// spelled. Variable names compare without regard to case, as Windows does.
ReckonedDirectory ReckonDirectory(const std::string& directory);

// Why the stub could not install into `reckoned`, or empty: not absolute
// (a drive and a root, or a UNC path), or a drive root.
std::string DirectoryFormProblem(const ReckonedDirectory& reckoned);

// A warning when the scope does not match the folder: a user-scope setup
// cannot write below Program Files or Windows without administrator
// rights, and a machine-scope one would install into the profile of the
// administrator who approved it, not of the user. Empty when they match.
std::string ScopeMismatch(SetupScope scope, const std::string& directory);

}  // namespace unpack7z_tool
