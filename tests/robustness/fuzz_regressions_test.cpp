// Every input a fuzz target ever failed on, kept under
// fuzz/regressions/<target>/ in the source tree, run again through the same
// target body (fuzz_entry_points.h) in every build: no crash, no leak, and
// every property of the target holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "robustness/fuzz_entry_points.h"
#include "support/host_file.h"

namespace unpack7z {
namespace fuzz {

// Names the target in gtest's messages.
static void PrintTo(const FuzzTarget& target, std::ostream* out) { *out << target.Name; }

}  // namespace fuzz
namespace {

// UNPACK7Z_FUZZ_REGRESSIONS if set, else fuzz/regressions beside this
// file's directory in the source tree. Under wine the tree is on Z:.
std::filesystem::path RegressionsDir() {
  if (const char* dir = std::getenv("UNPACK7Z_FUZZ_REGRESSIONS"); dir && *dir) return dir;
  std::string source = __FILE__;
#ifdef _WIN32
  if (!source.empty() && source[0] == '/') source = "Z:" + source;
#endif
  return std::filesystem::path(source).parent_path().parent_path().parent_path() / "fuzz" /
         "regressions";
}

std::string g_currentInput;

void RecordPropertyFailure(const char* target, const char* what) {
  ADD_FAILURE() << target << " on " << g_currentInput << ": " << what;
}

class FuzzRegressions : public ::testing::TestWithParam<fuzz::FuzzTarget> {
 protected:
  void SetUp() override { fuzz::SetPropertyFailureHandler(RecordPropertyFailure); }
  void TearDown() override { fuzz::SetPropertyFailureHandler(nullptr); }
};

TEST_P(FuzzRegressions, SavedInputsPass) {
  const fuzz::FuzzTarget target = GetParam();
  const auto root = RegressionsDir();
  ASSERT_TRUE(std::filesystem::is_directory(root)) << root << " (set UNPACK7Z_FUZZ_REGRESSIONS)";
  // An input found with the checksums off is kept beside the others: with
  // them on it mostly stops earlier, and must still pass.
  std::vector<std::filesystem::path> inputs;
  for (const std::string& dir : {std::string(target.Name), std::string(target.Name) + "_nocrc"}) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(root / dir, error))
      if (entry.is_regular_file()) inputs.push_back(entry.path());
  }
  std::sort(inputs.begin(), inputs.end());
  for (const auto& input : inputs) {
    g_currentInput = input.filename().string();
    const std::vector<uint8_t> bytes = test::ReadFileBytes(input);
    target.Run(bytes.data(), bytes.size());
  }
  RecordProperty("inputs", std::to_string(inputs.size()));
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzRegressions, ::testing::ValuesIn(fuzz::kFuzzTargets),
                         [](const ::testing::TestParamInfo<fuzz::FuzzTarget>& info) {
                           return std::string(info.param.Name);
                         });

}  // namespace
}  // namespace unpack7z
