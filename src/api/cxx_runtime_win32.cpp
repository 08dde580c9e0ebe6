// Linked into the Windows DLL only, where the C++ runtime is linked in
// statically and every kilobyte travels inside each setup program.
//
// The runtime's default terminate handler prints the demangled type of an
// escaping exception, which brings in the whole demangler (about 75 KB). No
// exception leaves the library and it prints nothing, so it only aborts.
//
// The standard containers and std::thread report failures through the
// runtime's __throw_* helpers, whose object file carries every standard
// exception class with its string message, and with them two complete
// std::string implementations (about 90 KB). The library tells failures
// apart by std::bad_alloc or not at all (the exports catch everything), so
// these throw exceptions without strings: std::bad_alloc for a size that
// cannot be allocated, a small class for a thread that cannot be started.
#include <cstdlib>
#include <exception>
#include <new>

namespace {

class SystemResourceError final : public std::exception {
 public:
  const char* what() const noexcept override { return "system resource unavailable"; }
};

}  // namespace

namespace __gnu_cxx {
void __verbose_terminate_handler() { std::abort(); }
}  // namespace __gnu_cxx

namespace std {
[[noreturn]] void __throw_bad_alloc() { throw std::bad_alloc(); }
[[noreturn]] void __throw_bad_array_new_length() { throw std::bad_array_new_length(); }
[[noreturn]] void __throw_length_error(const char*) { throw std::bad_alloc(); }
[[noreturn]] void __throw_system_error(int) { throw SystemResourceError(); }
}  // namespace std
