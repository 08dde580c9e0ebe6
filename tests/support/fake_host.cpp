/*
 * Plays the host's side of an extraction: it answers the library's calls from a script and logs
 * them for the tests. The callback exists in two forms, a hand-built function table and a C++
 * class, and both pass their calls to FakeHost::Record, as does the disk space handler. Record
 * checks that host calls do not overlap, picks the answer, logs the call and runs the test's hook.
 * One mutex guards the log, the scripts and the hook.
 */
#include "support/fake_host.h"

#include <gtest/gtest.h>

#include <utility>

namespace unpack7z::test {

const char* HostOperationName(HostOperation operation) {
  switch (operation) {
    case HostOperation::SetTotalSize: return "SetTotalSize";
    case HostOperation::SetCompletedSize: return "SetCompletedSize";
    case HostOperation::IsCancelRequested: return "IsCancelRequested";
    case HostOperation::ConfirmLowDiskSpace: return "ConfirmLowDiskSpace";
  }
  return "?";
}

// ---- The hand-built callback: a table of plain functions, as a C host has ----

namespace {

using RawUnusedEntry = void(UNPACK7Z_THISCALL*)(void*);
using RawSetTotalSizeEntry = void(UNPACK7Z_THISCALL*)(void*, uint64_t);
using RawSetCompletedSizeEntry = uint32_t(UNPACK7Z_THISCALL*)(void*, uint64_t);
using RawIsCancelRequestedEntry = uint32_t(UNPACK7Z_THISCALL*)(void*);

// The order of the slots is the contract: four unused entries, then the three live ones, matching
// the virtual functions of IExtractionCallback as CppCallbackObject overrides them.
struct RawCallbackTable {
  RawUnusedEntry Unused[4];
  RawSetTotalSizeEntry SetTotalSize;
  RawSetCompletedSizeEntry SetCompletedSize;
  RawIsCancelRequestedEntry IsCancelRequested;
};

struct RawObjectLayout {
  const RawCallbackTable* Table;  // first word, where the library looks for the table
  FakeHost* Owner;
};

// The library passes the object's address as `self`, so the owner is found in the word after the
// table pointer.
FakeHost* OwnerOf(void* self) { return static_cast<RawObjectLayout*>(self)->Owner; }

void UNPACK7Z_THISCALL RawUnused(void*) { ADD_FAILURE() << "an unused callback entry was called"; }

void UNPACK7Z_THISCALL RawSetTotalSize(void* self, uint64_t total) {
  OwnerOf(self)->Record(HostOperation::SetTotalSize, total, nullptr);
}

// The whole scripted value goes back in the result register.
uint32_t UNPACK7Z_THISCALL RawSetCompletedSize(void* self, uint64_t completed) {
  return OwnerOf(self)->Record(HostOperation::SetCompletedSize, completed, nullptr);
}

uint32_t UNPACK7Z_THISCALL RawIsCancelRequested(void* self) {
  return OwnerOf(self)->Record(HostOperation::IsCancelRequested, 0, nullptr);
}

const RawCallbackTable kRawCallbackTable = {
    {RawUnused, RawUnused, RawUnused, RawUnused},
    RawSetTotalSize,
    RawSetCompletedSize,
    RawIsCancelRequested,
};

}  // namespace

// Adds no members, so the object starts with the table pointer. Deriving here keeps the layout
// type usable by the free functions above.
struct FakeHost::RawCallbackObject : RawObjectLayout {};

// ---- The C++ implementations ----

class FakeHost::CppCallbackObject final : public IExtractionCallback {
 public:
  explicit CppCallbackObject(FakeHost* owner) : owner_(owner) {}
  void UNPACK7Z_THISCALL Unused0() override { Unused(); }
  void UNPACK7Z_THISCALL Unused1() override { Unused(); }
  void UNPACK7Z_THISCALL Unused2() override { Unused(); }
  void UNPACK7Z_THISCALL Unused3() override { Unused(); }
  void UNPACK7Z_THISCALL SetTotalSize(uint64_t total) override {
    owner_->Record(HostOperation::SetTotalSize, total, nullptr);
  }
  bool UNPACK7Z_THISCALL SetCompletedSize(uint64_t completed) override {
    // The bool return reduces the scripted value to zero or nonzero, whereas the raw table passes
    // it on unchanged: a scripted 2 arrives as true here and as 2 there.
    return owner_->Record(HostOperation::SetCompletedSize, completed, nullptr) != 0;
  }
  bool UNPACK7Z_THISCALL IsCancelRequested() override {
    return owner_->Record(HostOperation::IsCancelRequested, 0, nullptr) != 0;
  }

 private:
  static void Unused() { ADD_FAILURE() << "an unused callback entry was called"; }
  FakeHost* owner_;
};

class FakeHost::DiskSpaceHandlerObject final : public IDiskSpaceHandler {
 public:
  explicit DiskSpaceHandlerObject(FakeHost* owner) : owner_(owner) {}
  int32_t UNPACK7Z_THISCALL ConfirmLowDiskSpace(const char* destinationDirectory,
                                                uint64_t size) override {
    return static_cast<int32_t>(
        owner_->Record(HostOperation::ConfirmLowDiskSpace, size, destinationDirectory));
  }

 private:
  FakeHost* owner_;
};

// ---- FakeHost ----

FakeHost::FakeHost()
    : raw_(new RawCallbackObject{{&kRawCallbackTable, this}}),
      cpp_(new CppCallbackObject(this)),
      handler_(new DiskSpaceHandlerObject(this)) {}

FakeHost::~FakeHost() = default;

IExtractionCallback* FakeHost::Callback() {
  // The raw object is not a real IExtractionCallback. The cast works for virtual calls because its
  // first word points to a table laid out like the one the library expects.
  return reinterpret_cast<IExtractionCallback*>(raw_.get());
}

IExtractionCallback* FakeHost::CppCallback() { return cpp_.get(); }

IDiskSpaceHandler* FakeHost::DiskSpaceHandler() { return handler_.get(); }

// Replaces any earlier script and starts it from the beginning. With answers {1, 1} and thereafter
// 0, successive calls get 1, 1, 0, 0.
void FakeHost::Script(HostOperation operation, std::vector<uint32_t> answers,
                      uint32_t thereafter) {
  std::lock_guard lock(mutex_);
  scripts_[operation] = ScriptedAnswers{std::move(answers), thereafter, 0};
}

void FakeHost::OnCall(std::function<void(const HostCall&)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

uint32_t FakeHost::Record(HostOperation operation, uint64_t value, const char* directory) {
  // fetch_add returns the earlier value, so anything but 0 means that another host call has not
  // returned yet. The failure is recorded and the call still gets its answer.
  if (callsInFlight_.fetch_add(1) != 0)
    ADD_FAILURE() << HostOperationName(operation) << " called while another host call ran";
  // Held a moment, so that a call from another thread would meet this one.
  std::this_thread::yield();
  // Lowers the counter on every way out, including an exception from the hook.
  struct Leave {
    std::atomic<int>& Count;
    ~Leave() { --Count; }
  } leave{callsInFlight_};

  HostCall call;
  call.Operation = operation;
  call.Value = value;
  if (directory != nullptr) call.Directory = directory;
  // The pointer is kept beside the text, so a test can tell a null directory from an empty one.
  call.DirectoryPointer = directory;
  call.Thread = std::this_thread::get_id();

  uint32_t answer = 0;
  std::function<void(const HostCall&)> hook;
  {
    std::lock_guard lock(mutex_);
    // The index counts earlier calls of the same operation in the log, so it begins again after
    // ClearCalls.
    for (const HostCall& earlier : calls_)
      if (earlier.Operation == operation) ++call.Index;
    ScriptedAnswers& script = scripts_[operation];
    // Used goes on rising after the list is exhausted, which keeps the choice on Thereafter.
    answer = script.Used < script.Answers.size() ? script.Answers[script.Used] : script.Thereafter;
    ++script.Used;
    calls_.push_back(call);
    // The hook is copied under the lock and run after it is released, so it can call Calls or
    // Script without blocking on mutex_. The answer is already chosen by then, so a new script
    // takes effect from the next call.
    hook = hook_;
  }
  if (hook) hook(call);
  return answer;
}

std::vector<HostCall> FakeHost::Calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<HostCall> FakeHost::CallsOf(HostOperation operation) const {
  std::lock_guard lock(mutex_);
  std::vector<HostCall> result;
  for (const HostCall& call : calls_)
    if (call.Operation == operation) result.push_back(call);
  return result;
}

size_t FakeHost::CountOf(HostOperation operation) const {
  std::lock_guard lock(mutex_);
  size_t count = 0;
  for (const HostCall& call : calls_)
    if (call.Operation == operation) ++count;
  return count;
}

// Clears the log but not the scripts, which continue from the answer they had reached.
void FakeHost::ClearCalls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

}  // namespace unpack7z::test
