// What Windows accepts as the name of a file or folder, and how it compares
// names, as `--make-setup` needs to know them on any system: a setup
// program's items are created on Windows whatever system made it.
#pragma once

#include <string>
#include <string_view>

namespace unpack7z_tool {

// Why one component of an item's path cannot be created below the
// destination on Windows, or empty when it can: "..", a colon (a drive or an
// alternate data stream), a character Windows does not allow in names
// (< > " | ? * and the control characters), or a device name (CON, PRN, AUX,
// NUL, COM0-9, LPT0-9, CONIN$, CONOUT$, with any extension). The library
// refuses the first and last kinds itself; the system refuses the others.
std::string ComponentProblem(std::u16string_view component);

// Why `name` cannot be one folder's name on Windows, or empty when it can:
// the reasons of ComponentProblem, a separator ('/' or '\'), an empty name,
// or a last character that is a dot or a space (Windows drops it, so the
// folder made would not be the one named).
std::string FolderNameProblem(std::u16string_view name);

// `text` with every character mapped to upper case, one UTF-16 unit at a
// time, as NTFS compares names: two names that give the same result name
// the same file on Windows.
std::u16string FoldCase(std::u16string_view text);

// UTF-8 as UTF-16; false for bytes that are not UTF-8.
bool Utf16FromUtf8(std::string_view text, std::u16string* out);

}  // namespace unpack7z_tool
