// `unpack7z --make-setup`: writes a setup program, a stub followed by its
// configuration block and a 7z archive, after checking that the library
// can install that archive.
#pragma once

#include <cstdint>

namespace unpack7z_tool {

// argv[0] is "--make-setup". Returns the exit code.
int MakeSetup(int argc, char** argv, const char* commandPath);

// When `path` is a setup program made by MakeSetup, sets *offset to where
// its archive begins (after the stub and its configuration) and returns
// true; a stub larger than the library's 1 MiB search needs it.
bool FindSetupArchive(const char* path, uint64_t* offset);

}  // namespace unpack7z_tool
