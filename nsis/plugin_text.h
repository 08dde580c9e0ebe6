// The texts the plugin hands to the script. They are built in UTF-8, as the
// command's failure explanations are, and pushed in UTF-16.
#pragma once

#include <windows.h>

#include <string>

namespace unpack7z_nsis {

// 'path' in UTF-8, for messages.
std::string Quote(const std::wstring& path);

// The system's text for an error code, in UTF-8, without a final period.
std::string SystemText(DWORD code);

// A message as the script gets it. The command's explanations are UTF-8 but
// carry the system's error texts and the destination in the ANSI code page;
// a message that is not valid UTF-8 is read in that code page.
std::wstring FromMessage(const std::string& text);

// `text` with the destination as the library was given it (`narrow`, the
// ANSI or short form) replaced by the script's own spelling.
std::string ReplaceNarrowPath(std::string text, const std::string& narrow,
                              const std::wstring& path);

}  // namespace unpack7z_nsis
