// Names of the 7z coder methods, for messages and listings. Whether the
// library decodes a method is asked of the library's own method table, so
// the answer stays true as methods are added there.
#pragma once

#include <string>

#include "archive/archive_database.h"

namespace unpack7z_tool {

// The usual name of a method id ("LZMA", "PPMd", "BCJ2"), or "method 0x..."
// for an id this table does not know.
std::string MethodName(unpack7z::MethodId id);

// A coder as `7zz l` shows it: the name, with the dictionary size for LZMA
// and LZMA2 and the distance for Delta ("LZMA:16m", "Delta:4").
std::string CoderDescription(const unpack7z::CoderInfo& coder);

// The coders of a folder as `7zz l` shows them: "BCJ LZMA:64m".
std::string FolderMethods(const unpack7z::Folder& folder);

bool IsSupported(unpack7z::MethodId id);
bool IsEncryption(unpack7z::MethodId id);

// The methods the library decodes, as prose: "LZMA, BCJ, BCJ2 and Copy".
std::string SupportedMethodsText();

}  // namespace unpack7z_tool
