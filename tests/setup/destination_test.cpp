// The setup program's destination rules: what a typed or configured folder
// becomes, and what is refused before anything is created.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "setup_install.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace unpack7z_setup {
namespace {

// Runs tables of typed folders through ResolveDestination and compares each outcome with the row's
// expectation. A row with a Resolved text must succeed with exactly that spelling; a row with null
// there must fail with a message containing Why. The platform picks one of two tables, and each
// test sets up its environment variables before its rows run.
struct Case {
  const char* Typed;
  const char* Resolved;  // null: refused
  // Must not be null when Resolved is null, since Check hands it to find; accepted rows leave it
  // null because it is never read.
  const char* Why;       // part of the message when refused
};

void Check(const Case& c) {
  NativeString resolved;
  std::string message;
  const bool ok = ResolveDestination(FromUtf8(c.Typed), &resolved, &message);
  if (c.Resolved) {
    // EXPECT rather than ASSERT lets the remaining checks and rows run after a mismatch.
    EXPECT_TRUE(ok) << c.Typed << ": " << message;
    EXPECT_EQ(ToUtf8(resolved), c.Resolved) << c.Typed;
  } else {
    EXPECT_FALSE(ok) << c.Typed << " became " << ToUtf8(resolved);
    EXPECT_NE(message.find(c.Why), std::string::npos) << c.Typed << ": " << message;
  }
}

#ifdef _WIN32
TEST(SetupDestination, WindowsRules) {
  SetEnvironmentVariableW(L"U7Z_TEST_BASE", L"C:\\Base Dir");
  // A null value deletes the variable, so one inherited from the caller cannot turn the refused
  // row into an accepted one.
  SetEnvironmentVariableW(L"U7Z_TEST_UNSET", nullptr);
  // Percent signs cover three outcomes: a set name expands, "%%" becomes one "%", and the unpaired
  // signs in "100% sure\50%" stay.
  const Case cases[] = {
      {"C:\\Apps\\T", "C:\\Apps\\T", nullptr},
      {"c:/apps/t/", "c:\\apps\\t", nullptr},
      {"  \"C:\\Apps\\My T\"  ", "C:\\Apps\\My T", nullptr},
      {"C:\\Apps\\x\\..\\T\\.", "C:\\Apps\\T", nullptr},
      {"%U7Z_TEST_BASE%\\T", "C:\\Base Dir\\T", nullptr},
      {"C:\\100% sure\\50%", "C:\\100% sure\\50%", nullptr},
      {"C:\\a%%b", "C:\\a%b", nullptr},
      {"\\\\server\\share\\T", "\\\\server\\share\\T", nullptr},
      {"%U7Z_TEST_UNSET%\\T", nullptr, "%U7Z_TEST_UNSET% in the destination is not set"},
      {"T", nullptr, "must be a full path"},
      {"my app\\T", nullptr, "must be a full path"},
      {"\\Apps\\T", nullptr, "must be a full path"},
      {"C:Apps", nullptr, "must be a full path"},
      {"\\\\?\\C:\\Apps", nullptr, "must be a full path"},
      {"\\\\.\\C:\\Apps", nullptr, "must be a full path"},
      {"C:\\", nullptr, "root of a drive"},
      {"C:\\Apps\\..", nullptr, "root of a drive"},
      {"R:/", nullptr, "root of a drive"},
      {"\\\\server\\share\\", nullptr, "root of a drive"},
      {"", nullptr, "no destination"},
      {"   ", nullptr, "no destination"},
  };
  for (const Case& c : cases) Check(c);
}
#else
TEST(SetupDestination, PosixRules) {
  // The final 1 overwrites an inherited value, which the expected "/base dir/t" depends on.
  setenv("U7Z_TEST_BASE", "/base dir", 1);
  unsetenv("U7Z_TEST_UNSET");
  const Case cases[] = {
      {"/opt/t", "/opt/t", nullptr},
      {"/opt/t//", "/opt/t", nullptr},
      {"%U7Z_TEST_BASE%/t", "/base dir/t", nullptr},
      {"/opt/100% sure/50%", "/opt/100% sure/50%", nullptr},
      {"%U7Z_TEST_UNSET%/t", nullptr, "%U7Z_TEST_UNSET% in the destination is not set"},
      {"t", nullptr, "must be a full path"},
      {"./t", nullptr, "must be a full path"},
      {"/", nullptr, "root of a drive"},
      {"//", nullptr, "root of a drive"},
      {"", nullptr, "no destination"},
  };
  for (const Case& c : cases) Check(c);
}
#endif

}  // namespace
}  // namespace unpack7z_setup
