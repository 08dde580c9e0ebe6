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
// cannot be allocated, a small class for a thread that cannot be started,
// and another for the logic and runtime errors.
//
// They replace every function of that object file (functexcept.o), not only
// those the library calls today: the linker takes the object whole as soon
// as any one of its functions is needed (std::string::substr needs
// __throw_out_of_range_fmt), and every function defined here too would
// then be defined twice.
#include <cstdlib>
#include <exception>
#include <new>
#include <typeinfo>

namespace {

class SystemResourceError final : public std::exception {
 public:
  const char* what() const noexcept override { return "system resource unavailable"; }
};

class StandardLibraryError final : public std::exception {
 public:
  const char* what() const noexcept override { return "standard library error"; }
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
// The rest of functexcept.o.
[[noreturn]] void __throw_bad_exception() { throw std::bad_exception(); }
[[noreturn]] void __throw_bad_cast() { throw std::bad_cast(); }
[[noreturn]] void __throw_bad_typeid() { throw std::bad_typeid(); }
[[noreturn]] void __throw_logic_error(const char*) { throw StandardLibraryError(); }
[[noreturn]] void __throw_domain_error(const char*) { throw StandardLibraryError(); }
[[noreturn]] void __throw_invalid_argument(const char*) { throw StandardLibraryError(); }
[[noreturn]] void __throw_out_of_range(const char*) { throw StandardLibraryError(); }
[[noreturn]] void __throw_out_of_range_fmt(const char*, ...) { throw StandardLibraryError(); }
[[noreturn]] void __throw_runtime_error(const char*) { throw StandardLibraryError(); }
[[noreturn]] void __throw_range_error(const char*) { throw StandardLibraryError(); }
[[noreturn]] void __throw_overflow_error(const char*) { throw StandardLibraryError(); }
[[noreturn]] void __throw_underflow_error(const char*) { throw StandardLibraryError(); }
}  // namespace std
