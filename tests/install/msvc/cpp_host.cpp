// A C++ host for the MSVC ABI linked against the release's unpack7z.lib:
// the callback objects are C++ classes, their entries __thiscall on i686.
#include "unpack7z.h"
#include "host_support.h"

namespace {

HostRecord record;

class Progress final : public IExtractionCallback {
 public:
  void UNPACK7Z_THISCALL Unused0() override {}
  void UNPACK7Z_THISCALL Unused1() override {}
  void UNPACK7Z_THISCALL Unused2() override {}
  void UNPACK7Z_THISCALL Unused3() override {}
  void UNPACK7Z_THISCALL SetTotalSize(uint64_t total) override {
    record.Total = total;
    ++record.TotalCalls;
  }
  bool UNPACK7Z_THISCALL SetCompletedSize(uint64_t) override {
    ++record.ProgressCalls;
    return false;
  }
  bool UNPACK7Z_THISCALL IsCancelRequested() override {
    ++record.CancelPolls;
    return false;
  }
};

class Space final : public IDiskSpaceHandler {
 public:
  int32_t UNPACK7Z_THISCALL ConfirmLowDiskSpace(const char*, uint64_t) override {
    ++record.SpaceQuestions;
    return 1;
  }
};

}  // namespace

// Referenced by the interfaces' own tables; never called.
extern "C" int __cdecl _purecall() { ExitProcess(99); }

extern "C" void __cdecl HostMain() {
  Progress progress;
  Space space;
  // Through the import library.
  const HostCalls calls = {InitExtraction, GetTotalFilesSize, ExtractAllFiles, EndExtraction};
  ExitProcess(RunExtraction(&calls, &progress, &space, &record));
}
