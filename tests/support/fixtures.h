// Test archives and scratch directories shared by the test programs.
//
// tests/fixtures/make_fixtures.sh makes the archives before the tests run
// (CTest runs it as a fixture step): NAME.7z with NAME.ref/, what `7zz x`
// extracts from it, plus stub.bin/stub.offset/stub.ref and payload/, the tree
// the archives were made from. Under wine the same directory, made on the
// Linux side, is reached through Wine's Z: drive.
#ifndef UNPACK7Z_TESTS_SUPPORT_FIXTURES_H
#define UNPACK7Z_TESTS_SUPPORT_FIXTURES_H

#include <filesystem>

// The fixture directory: the environment variable UNPACK7Z_FIXTURES (a native
// path, or under wine also a Unix path), else this build's fixture directory
// if it has been made, else empty. Tests that need archives skip on empty:
//   const auto dir = FixtureDir();
//   if (dir.empty()) GTEST_SKIP() << "no fixtures";
std::filesystem::path FixtureDir();

// A new, empty directory named after `tag` under UNPACK7Z_TEST_TMP (the
// build's temp area when CTest runs the tests), else the system's temp
// directory. Every call gets a directory of its own. The directories are
// removed when the test program ends, unless a test failed or
// UNPACK7Z_KEEP_TEST_TMP is set.
std::filesystem::path MakeTempDir(const char* tag);

// Compares two trees with gtest EXPECTs: the same relative names (compared as
// UTF-8), the same types, the same file contents, and with `compareMtime` the
// same modification times (at 100 ns, the resolution 7z stores) for files
// with data; directories and empty files are not stamped on extraction, so
// their times are not compared.
void ExpectSameTree(const std::filesystem::path& actual, const std::filesystem::path& expected,
                    bool compareMtime);

namespace unpack7z {
using ::ExpectSameTree;
using ::FixtureDir;
using ::MakeTempDir;
}  // namespace unpack7z

#endif  // UNPACK7Z_TESTS_SUPPORT_FIXTURES_H
