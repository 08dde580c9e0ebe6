/* A C host for the MSVC ABI that loads unpack7z.dll with LoadLibrary: the
 * callback objects' tables filled by hand with the header's C form. */
#include "unpack7z.h"
#include "host_support.h"

/* Looks up the library's four exports by name, gathers them in `HostCalls` and hands them to
   `RunExtraction` with two callback objects built on C tables. The callbacks count their calls in
   this static record, which `RunExtraction` reads once the extraction has ended, to print the
   counts and choose the exit code. */
static HostRecord record;

static void UNPACK7Z_C_METHOD Unused(UNPACK7Z_C_SELF(IExtractionCallback)) { (void)self; }
static void UNPACK7Z_C_METHOD SetTotal(UNPACK7Z_C_SELF(IExtractionCallback), uint64_t total) {
  (void)self;
  record.Total = total;
  /* Counted as well as stored, since `RunExtraction` returns 2 unless the total arrived exactly
     once. */
  ++record.TotalCalls;
}
static _Bool UNPACK7Z_C_METHOD SetCompleted(UNPACK7Z_C_SELF(IExtractionCallback),
                                            uint64_t completed) {
  (void)self;
  (void)completed;
  ++record.ProgressCalls;
  return 0;
}
static _Bool UNPACK7Z_C_METHOD IsCancelled(UNPACK7Z_C_SELF(IExtractionCallback)) {
  (void)self;
  /* A count still at zero after a successful extraction also gives exit code 2. */
  ++record.CancelPolls;
  return 0;
}
static int32_t UNPACK7Z_C_METHOD ConfirmLowSpace(UNPACK7Z_C_SELF(IDiskSpaceHandler),
                                                 const char* directory, uint64_t size) {
  (void)self;
  (void)directory;
  (void)size;
  ++record.SpaceQuestions;
  return 1;
}

static const IExtractionCallbackVtbl kProgressTable = {
    {Unused, Unused, Unused, Unused}, SetTotal, SetCompleted, IsCancelled};
static const IDiskSpaceHandlerVtbl kSpaceTable = {ConfirmLowSpace};

void __cdecl HostMain(void) {
  IExtractionCallback progress = {&kProgressTable};
  IDiskSpaceHandler space = {&kSpaceTable};
  HostCalls calls;
  void* library = LoadLibraryW(L"unpack7z.dll");
  if (library == 0) {
    Print("cannot load unpack7z.dll\n");
    ExitProcess(70);
  }
  calls.Init = (InitExtractionFn)GetProcAddress(library, "InitExtraction");
  calls.Total = (GetTotalFilesSizeFn)GetProcAddress(library, "GetTotalFilesSize");
  calls.Extract = (ExtractAllFilesFn)GetProcAddress(library, "ExtractAllFiles");
  calls.End = (EndExtractionFn)GetProcAddress(library, "EndExtraction");
  if (!calls.Init || !calls.Total || !calls.Extract || !calls.End) {
    Print("unpack7z.dll lacks an export\n");
    ExitProcess(70);
  }
  /* `ExitProcess` does not return, so the objects on this stack frame last as long as the process. */
  ExitProcess(RunExtraction(&calls, &progress, &space, &record));
}
