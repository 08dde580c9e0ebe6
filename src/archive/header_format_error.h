// How the header reader and parser refuse a header: one exception type,
// thrown by CheckHeader and caught where the read began.
#pragma once

#include <exception>

namespace unpack7z {

// The header-format exception: a header the reader cannot accept. It carries
// a static message, not a string: std::runtime_error would bring the C++
// runtime's string and exception-class code into the DLL for nothing.
class HeaderFormatError : public std::exception {
 public:
  explicit HeaderFormatError(const char* what) noexcept : what_(what) {}
  const char* what() const noexcept override { return what_; }

 private:
  const char* what_;
};

// Throws HeaderFormatError(what) unless `condition` holds.
inline void CheckHeader(bool condition, const char* what) {
  if (!condition) throw HeaderFormatError(what);
}

}  // namespace unpack7z
