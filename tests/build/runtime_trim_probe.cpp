// Library-style code that reaches the C++ runtime's exception helpers the
// trims in src/api/cxx_runtime_win32.cpp do not call themselves: a string
// made from a const char* and std::u16string::substr. Linked into a DLL with
// those trims, it must not find any helper defined twice.
#include <string>

extern "C" __declspec(dllexport) unsigned RuntimeTrimProbe(const char* text, unsigned from) {
  const std::string copy(text);
  const std::u16string wide(copy.begin(), copy.end());
  return static_cast<unsigned>(wide.substr(from).size() + copy.substr(from, 1).size());
}
