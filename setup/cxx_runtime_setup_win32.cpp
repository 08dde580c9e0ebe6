// Linked into the Windows setup stub beside the library's own runtime trims
// (src/api/cxx_runtime_win32.cpp), which keep the runtime's exception
// helpers with their message strings out of the image. The stub's strings
// also use the out-of-range helper, so it is replaced too, else the
// runtime's object file with all of them comes back.
#include <cstdlib>

namespace std {
// Only substr() with a start past the end calls it, which this code never
// does; there is nothing sound to go on with.
[[noreturn]] void __throw_out_of_range_fmt(const char*, ...) { std::abort(); }
}  // namespace std
