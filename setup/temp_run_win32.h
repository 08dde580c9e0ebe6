// The Windows side of running from a temporary folder: the private
// folder, the program's process and the clean-up.
#pragma once

#include <windows.h>

#include <string>

namespace unpack7z_setup {

// Creates a new folder with a random name below the user's temporary
// folder, which only this user may open. An existing folder is never
// reused: a name that is taken is drawn again. False with the system's
// error in *error.
bool CreatePrivateTempFolder(std::wstring* folder, DWORD* error);

// Deletes `folder` and everything below it. Files still held open are
// retried for a few seconds; what still cannot be deleted is marked for
// deletion at the next restart where this user may do so (an
// administrator), and is otherwise left. Links inside the folder are
// removed, never followed. True when nothing is left now.
bool RemoveFolderTree(const std::wstring& folder);

// The program to start: `name` from the temporary folder when it is a file
// there, else a bare name from the system folder. Empty when neither is.
std::wstring ResolveTempProgram(const std::wstring& temporaryFolder, const std::wstring& name);

// Starts `program` with `arguments` in `workingFolder`, waits for it and
// sets *exitCode to its exit code. False with the system's error in *error
// when it cannot be started.
bool RunAndWait(const std::wstring& program, const std::wstring& arguments,
                const std::wstring& workingFolder, DWORD* exitCode, DWORD* error);

}  // namespace unpack7z_setup
