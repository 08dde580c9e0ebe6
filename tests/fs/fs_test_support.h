// Small helpers for the destination file-system tests.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fs/file_api_choice.h"
#ifndef _WIN32
#include "posix_test_controls.h"
#endif

namespace unpack7z::fs_test {

using WideString = std::basic_string<WCHAR>;

// The path as WCHARs: wchar_t on Windows, char16_t on POSIX.
inline WideString WidePath(const std::filesystem::path& path) {
#ifdef _WIN32
  return path.wstring();
#else
  const std::u16string text = path.u16string();
  return WideString(text.begin(), text.end());
#endif
}

inline WideString Widen(const std::u16string& text) { return WideString(text.begin(), text.end()); }

inline std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string bytes(static_cast<size_t>(in.tellg()), '\0');
  in.seekg(0).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

inline void WriteAll(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

#ifndef _WIN32
// The stand-in steered into an 8-bit system: a platform other than NT whose
// default ANSI code page is Windows-1252. Everything is restored afterwards.
class NarrowSystem : public testing::Test {
 protected:
  void SetUp() override {
    posix_test::Reset();
    posix_test::SetPlatformId(VER_PLATFORM_WIN32_WINDOWS);
    posix_test::SetAnsiCodePage(1252);
    ForgetFileApiChoice();
  }
  void TearDown() override {
    posix_test::Reset();
    ForgetFileApiChoice();
  }
};
#endif  // _WIN32

}  // namespace unpack7z::fs_test
