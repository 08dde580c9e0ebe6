// A recording fake of the host's IExtractionCallback and IDiskSpaceHandler.
//
// Every call is recorded with its argument and the thread it came on, and
// answered from a script. Answers are 32-bit values handed back as they are,
// so a test can give the raw register values a separately built host may
// leave behind (0x100 for a one-byte "false", say).
//
//   FakeHost host;
//   host.Script(HostOperation::IsCancelRequested, {0, 0, 1});  // stop at the third poll
//   host.AnswerAlways(HostOperation::ConfirmLowDiskSpace, 0x100);
//   request.Callback = host.Callback();
//   request.DiskSpaceHandler = host.DiskSpaceHandler();
//   ... run ...
//   EXPECT_EQ(host.CountOf(HostOperation::IsCancelRequested), 3u);
//
// Callback() is an object with a hand-built table, as a C host or another
// compiler would lay it out; its entries return the scripted 32-bit answer
// unchanged. CppCallback() is an ordinary C++ implementation of the header's
// class, answering `answer != 0` as bool. Both record into the same log.
// Entries 0 to 3 of either table fail the running test if called.
//
// Recording is thread-safe; the log is read after the calls are over. The
// library promises never to make two host calls at once: a call that starts
// while another is still in flight fails the running test.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "unpack7z.h"

namespace unpack7z::test {

enum class HostOperation { SetTotalSize, SetCompletedSize, IsCancelRequested, ConfirmLowDiskSpace };

const char* HostOperationName(HostOperation operation);

struct HostCall {
  HostOperation Operation = HostOperation::SetTotalSize;
  // SetTotalSize: the total; SetCompletedSize: the completed size;
  // ConfirmLowDiskSpace: the file's size; IsCancelRequested: 0.
  uint64_t Value = 0;
  // ConfirmLowDiskSpace: the directory string it was given; else empty.
  std::string Directory;
  // ConfirmLowDiskSpace: the pointer it was given (to check it is the
  // request's own DestinationDirectory); else null.
  const char* DirectoryPointer = nullptr;
  std::thread::id Thread;
  // 0-based position among the calls of the same operation.
  size_t Index = 0;
};

class FakeHost {
 public:
  FakeHost();
  ~FakeHost();
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  IExtractionCallback* Callback();
  IExtractionCallback* CppCallback();
  IDiskSpaceHandler* DiskSpaceHandler();

  // The n-th call of `operation` (counting from 0, since the last Script of
  // it) gets answers[n]; later calls get `thereafter`. Without a script every
  // operation answers 0: go on for the callback, refuse for the handler.
  // SetTotalSize's answer is never read.
  void Script(HostOperation operation, std::vector<uint32_t> answers, uint32_t thereafter = 0);
  void AnswerAlways(HostOperation operation, uint32_t answer) { Script(operation, {}, answer); }

  // Runs on every call after it is recorded and before it is answered, on
  // the calling thread (to look at the disk at the moment of a poll, say).
  void OnCall(std::function<void(const HostCall&)> hook);

  std::vector<HostCall> Calls() const;
  std::vector<HostCall> CallsOf(HostOperation operation) const;
  size_t CountOf(HostOperation operation) const;
  void ClearCalls();

  // Entry point of both tables; public only for them.
  uint32_t Record(HostOperation operation, uint64_t value, const char* directory);

 private:
  struct RawCallbackObject;
  class CppCallbackObject;
  class DiskSpaceHandlerObject;
  struct ScriptedAnswers {
    std::vector<uint32_t> Answers;
    uint32_t Thereafter = 0;
    size_t Used = 0;
  };

  mutable std::mutex mutex_;
  std::atomic<int> callsInFlight_{0};
  std::vector<HostCall> calls_;
  std::map<HostOperation, ScriptedAnswers> scripts_;
  std::function<void(const HostCall&)> hook_;
  std::unique_ptr<RawCallbackObject> raw_;
  std::unique_ptr<CppCallbackObject> cpp_;
  std::unique_ptr<DiskSpaceHandlerObject> handler_;
};

}  // namespace unpack7z::test
