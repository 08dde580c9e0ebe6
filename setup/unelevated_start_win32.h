// Starting the installed program with the desktop user's normal rights
// from a setup program that runs elevated.
#pragma once

#include <string>

namespace unpack7z_setup {

// Asks the desktop shell (Explorer, which runs with the user's filtered
// token) to start `program`, so that it does not inherit this process's
// administrator rights. False when there is no such shell to ask; the
// caller then starts the program itself. COM must be initialised on this
// thread (single-threaded apartment).
bool StartThroughDesktopShell(const std::wstring& program, const std::wstring& arguments,
                              const std::wstring& directory);

// Starts the installed program `program` as the end of an install: for a
// machine-wide install through the desktop shell; where there is none, with
// this account's standard-user rights, or directly when this process is not
// elevated; never with this process's elevated rights. A user-scope install starts it directly.
// False when it could not be started, with the reason in *why (UTF-16).
bool StartInstalledProgram(bool machineScope, const std::wstring& program,
                           const std::wstring& arguments, const std::wstring& directory,
                           std::wstring* why);

}  // namespace unpack7z_setup
