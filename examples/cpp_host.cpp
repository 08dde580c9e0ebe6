// cpp_host.cpp: a setup program's use of unpack7z.dll, written in C++.
//
//   cpp_host ARCHIVE_FILE DESTINATION
//
// Opens ARCHIVE_FILE (a setup program would open its own .exe), loads
// unpack7z.dll at run time from the program's directory, and extracts the
// 7z archive found in the file's first MiB into DESTINATION, printing the
// progress. Exit code: 0 done, 1 usage or file, 2 library, 3 no archive,
// 4 extraction failed or cancelled.
//
// The callback objects are ordinary C++ objects: the header declares the
// interfaces with UNPACK7Z_THISCALL, the convention of virtual functions on
// 32-bit Windows.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "unpack7z.h"

namespace {

class Progress final : public IExtractionCallback {
 public:
  void UNPACK7Z_THISCALL Unused0() override {}  // entries 0 to 3 are never called
  void UNPACK7Z_THISCALL Unused1() override {}
  void UNPACK7Z_THISCALL Unused2() override {}
  void UNPACK7Z_THISCALL Unused3() override {}

  void UNPACK7Z_THISCALL SetTotalSize(uint64_t total) override {
    total_ = total;
    std::printf("extracting %llu bytes\n", static_cast<unsigned long long>(total));
  }
  // Bytes of the current folder so far. Return true to stop.
  bool UNPACK7Z_THISCALL SetCompletedSize(uint64_t completed) override {
    int percent = total_ ? static_cast<int>(completed * 100 / total_) : 100;
    if (percent / 25 != lastPercent_ / 25) std::printf("%d%%\n", percent);
    lastPercent_ = percent;
    return false;
  }
  // Polled before every piece written, on a decoding thread.
  bool UNPACK7Z_THISCALL IsCancelRequested() override {
    return false;  // a real setup program answers its Cancel button here
  }

 private:
  uint64_t total_ = 0;
  int lastPercent_ = 0;
};

class GoOnWhenSpaceIsShort final : public IDiskSpaceHandler {
 public:
  int32_t UNPACK7Z_THISCALL ConfirmLowDiskSpace(const char* directory, uint64_t size) override {
    std::printf("little free space in %s for %llu bytes; going on\n", directory,
                static_cast<unsigned long long>(size));
    return 1;  // nonzero: write the file anyway
  }
};

// The library's four functions, looked up once.
struct Library {
  HMODULE Module = nullptr;
  InitExtractionFn InitExtraction = nullptr;
  GetTotalFilesSizeFn GetTotalFilesSize = nullptr;
  ExtractAllFilesFn ExtractAllFiles = nullptr;
  EndExtractionFn EndExtraction = nullptr;

  Library() : Module(LoadLibraryA("unpack7z.dll")) {  // next to the program first
    if (!Module) return;
    InitExtraction = Lookup<InitExtractionFn>("InitExtraction");
    GetTotalFilesSize = Lookup<GetTotalFilesSizeFn>("GetTotalFilesSize");
    ExtractAllFiles = Lookup<ExtractAllFilesFn>("ExtractAllFiles");
    EndExtraction = Lookup<EndExtractionFn>("EndExtraction");
  }
  ~Library() {
    if (Module) FreeLibrary(Module);
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  bool Complete() const { return InitExtraction && GetTotalFilesSize && ExtractAllFiles && EndExtraction; }

  template <typename Function>
  Function Lookup(const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(Module, name)));
  }
};

struct FileHandle {
  HANDLE Handle;
  explicit FileHandle(const char* path)
      : Handle(CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~FileHandle() {
    if (Handle != INVALID_HANDLE_VALUE) CloseHandle(Handle);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: cpp_host ARCHIVE_FILE DESTINATION\n");
    return 1;
  }
  FileHandle file(argv[1]);
  if (file.Handle == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  LARGE_INTEGER fileSize;
  GetFileSizeEx(file.Handle, &fileSize);
  CreateDirectoryA(argv[2], nullptr);  // the archive may hold top-level files only

  Library library;
  if (!library.Complete()) {
    std::fprintf(stderr, "cannot load unpack7z.dll or find its functions\n");
    return 2;
  }

  ExtractionRequest request{};  // Context must start null
  request.FileHandle = file.Handle;
  request.ArchiveOffset = 0;  // search the first MiB
  request.ArchiveSize = static_cast<uint64_t>(fileSize.QuadPart);
  std::strncpy(request.DestinationDirectory, argv[2], sizeof request.DestinationDirectory - 1);

  int32_t status = library.InitExtraction(&request);
  if (status == UNPACK7Z_CONTEXT_ALLOCATION_FAILED) {
    std::fprintf(stderr, "out of memory\n");
    return 3;
  }
  int exitCode = 0;
  if (status != Success) {
    std::fprintf(stderr, "no archive read (status %ld)\n", static_cast<long>(status));
    exitCode = 3;
  } else {
    std::printf("archive holds %llu bytes\n",
                static_cast<unsigned long long>(library.GetTotalFilesSize(&request)));
    Progress progress;
    GoOnWhenSpaceIsShort space;
    request.Callback = &progress;
    request.DiskSpaceHandler = &space;
    status = library.ExtractAllFiles(&request);
    if (status != Success) {
      std::fprintf(stderr, "extraction %s (status %ld)\n",
                   status == ExtractionAborted ? "cancelled" : "failed", static_cast<long>(status));
      exitCode = 4;
    } else {
      std::printf("done\n");
    }
  }
  library.EndExtraction(&request);  // after every status, before the record goes
  return exitCode;
}
