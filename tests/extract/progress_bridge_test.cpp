/*
 * Checks how CProgressBridge::ReportProgress passes progress to a host and turns the reply into
 * S_OK or E_ABORT. FakeHost stands in for the host: it records each call and gives the answers a
 * test has set. Where a test uses a host, it is declared before the bridge so that it is destroyed
 * after it.
 */
#include "extract/progress_bridge.h"

#include <gtest/gtest.h>

#include "support/fake_host.h"

namespace unpack7z {
namespace {

using test::FakeHost;
using test::HostOperation;

// A null callback is allowed and gives a bridge that has nobody to ask.
RefPtr<CProgressBridge> MakeBridge(IExtractionCallback* callback) {
  return RefPtr<CProgressBridge>(new CProgressBridge(callback));
}

TEST(ProgressBridge, WithoutCallbackAnswersOkToEveryReport) {
  RefPtr<CProgressBridge> bridge = MakeBridge(nullptr);
  const uint64_t in = 5, out = 7;
  EXPECT_EQ(bridge->ReportProgress(&in, &out), S_OK);
  EXPECT_EQ(bridge->ReportProgress(nullptr, &out), S_OK);
  EXPECT_EQ(bridge->ReportProgress(&in, nullptr), S_OK);
}

TEST(ProgressBridge, ForwardsOnlyTheOutputCount) {
  FakeHost host;
  RefPtr<CProgressBridge> bridge = MakeBridge(host.Callback());
  // The output count needs more than 32 bits, so a truncated value would show up in the comparison
  // below.
  const uint64_t in = 100, out = 0x123456789ull;

  // No output count: the host is not asked.
  EXPECT_EQ(bridge->ReportProgress(&in, nullptr), S_OK);
  EXPECT_EQ(host.Calls().size(), 0u);

  // No input count: forwarded all the same.
  EXPECT_EQ(bridge->ReportProgress(nullptr, &out), S_OK);
  EXPECT_EQ(bridge->ReportProgress(&in, &out), S_OK);
  const auto calls = host.Calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    EXPECT_EQ(call.Operation, HostOperation::SetCompletedSize);
    EXPECT_EQ(call.Value, out);
  }
}

// Only the low byte of the host's answer counts.
TEST(ProgressBridge, ReadsTheLowByteOfTheAnswer) {
  struct Case {
    uint32_t Answer;
    HRESULT Expected;
  };
  // Any nonzero low byte stops, not just 1. So 0x100 reads as 0 and continues, while 0x101 reads
  // as 1 and aborts.
  const Case cases[] = {
      {0, S_OK},      {1, E_ABORT},     {0x100, S_OK},     {0xFFFFFF00u, S_OK},
      {0x80, E_ABORT}, {0x101, E_ABORT}, {0xFF, E_ABORT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "answer 0x" << std::hex << c.Answer);
    FakeHost host;
    host.AnswerAlways(HostOperation::SetCompletedSize, c.Answer);
    RefPtr<CProgressBridge> bridge = MakeBridge(host.Callback());
    const uint64_t out = 1;
    EXPECT_EQ(bridge->ReportProgress(nullptr, &out), c.Expected);
  }
}

TEST(ProgressBridge, DoesNotRememberAStop) {
  FakeHost host;
  // The host says stop once and then continue. The second report must reach it and get its own
  // answer, so a caller has to act on E_ABORT when it is returned.
  host.Script(HostOperation::SetCompletedSize, {1, 0});
  RefPtr<CProgressBridge> bridge = MakeBridge(host.Callback());
  const uint64_t first = 10, second = 20;
  EXPECT_EQ(bridge->ReportProgress(nullptr, &first), E_ABORT);
  EXPECT_EQ(bridge->ReportProgress(nullptr, &second), S_OK);
  const auto calls = host.CallsOf(HostOperation::SetCompletedSize);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].Value, second);
}

// A host compiled as ordinary C++ puts its entries where the bridge calls them.
TEST(ProgressBridge, WorksWithACompilerBuiltHostObject) {
  FakeHost host;
  // Continue comes first and stop second, so a bridge that called the wrong entry or misread the
  // result would be unlikely to match both.
  host.Script(HostOperation::SetCompletedSize, {0, 1});
  RefPtr<CProgressBridge> bridge = MakeBridge(host.CppCallback());
  const uint64_t out = 42;
  EXPECT_EQ(bridge->ReportProgress(nullptr, &out), S_OK);
  EXPECT_EQ(bridge->ReportProgress(nullptr, &out), E_ABORT);
  // The recorded value shows that the 64-bit argument also arrives intact through this object.
  const auto calls = host.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Operation, HostOperation::SetCompletedSize);
  EXPECT_EQ(calls[0].Value, 42u);
}

}  // namespace
}  // namespace unpack7z
