/*
 * stack_skew_host.c: a 32-bit Windows host that calls the library as a host
 * built by MSVC may, with only 4-byte stack alignment.
 *
 *   stack_skew_host.exe DLL ARCHIVE DESTINATION
 *
 * For each of the four 4-byte offsets of the stack pointer modulo 16 it loads
 * the DLL (its entry point, static constructors and DllMain run), calls the
 * four exports, extracts ARCHIVE into DESTINATION\skewN and unloads the DLL,
 * every call made with the stack pointer at that offset. It checks:
 *   - the statuses, and the same total at every offset;
 *   - that every host entry the library calls, on the calling thread and on
 *     the decoding thread, finds the 16-byte alignment that a GCC-built
 *     entry assumes;
 *   - that only the low byte of a bool answer counts: SetCompletedSize and
 *     IsCancelRequested answer 0x100 ("go on", with garbage above AL).
 * The callback entries use the C form: __fastcall with an unused second
 * parameter. Prints "N passed, N failed" and exits non-zero on a failure.
 */
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "unpack7z.h"

#if !defined(__i386__) || !defined(__GNUC__)
#error "this host is for 32-bit Windows, built with GCC"
#endif

/* uint64_t CallSkewed(function, argument, skew): calls the one-argument
 * __stdcall function with ESP % 16 == skew at its first instruction's
 * caller side (after the argument is pushed, before the return address),
 * and returns EDX:EAX as the function left them. */
uint64_t CallSkewed(const void* function, const void* argument, uint32_t skew);
__asm__(
    "  .text\n"
    "  .globl _CallSkewed\n"
    "_CallSkewed:\n"
    "  pushl %ebp\n"
    "  movl %esp, %ebp\n"
    "  movl 8(%ebp), %eax\n"   /* function */
    "  movl 12(%ebp), %ecx\n"  /* argument */
    "  movl 16(%ebp), %edx\n"  /* skew */
    "  andl $-16, %esp\n"
    "  subl $32, %esp\n"
    "  addl %edx, %esp\n"
    "  addl $4, %esp\n"
    "  pushl %ecx\n"           /* ESP % 16 == skew now */
    "  call *%eax\n"           /* __stdcall: the callee pops its argument */
    "  movl %ebp, %esp\n"
    "  popl %ebp\n"
    "  ret\n");

static int passed, failed;
static void Check(int ok, const char* what, unsigned skew) {
  if (ok) {
    ++passed;
  } else {
    ++failed;
    printf("FAIL (stack offset %u): %s\n", skew, what);
  }
}

/* Alignment seen by the host entries, recorded by each call. A GCC-built
 * entry assumes the caller's stack pointer was 16-byte aligned at the call,
 * so its frame pointer (entry ESP - 4) is 8 modulo 16. */
static volatile LONG misalignedEntries, entriesCalled;
__attribute__((noinline, optimize("no-omit-frame-pointer"))) static void NoteAlignment(void* frame) {
  InterlockedIncrement(&entriesCalled);
  if (((uintptr_t)frame & 15) != 8) InterlockedIncrement(&misalignedEntries);
}
#define NOTE_ALIGNMENT() NoteAlignment(__builtin_frame_address(0))
#define HOST_ENTRY __attribute__((optimize("no-omit-frame-pointer"), noinline))

typedef struct Progress {
  IExtractionCallback Base;
  uint64_t Total;
  unsigned Reports, Polls;
} Progress;

static HOST_ENTRY void UNPACK7Z_C_METHOD NeverCalled(UNPACK7Z_C_SELF(IExtractionCallback)) {
  (void)self;
  ++misalignedEntries; /* counted as a failure: entries 0 to 3 are never called */
}
static HOST_ENTRY void UNPACK7Z_C_METHOD SetTotal(UNPACK7Z_C_SELF(IExtractionCallback),
                                                  uint64_t total) {
  NOTE_ALIGNMENT();
  ((Progress*)self)->Total = total;
}
/* Declared to return 32 bits so that EAX holds 0x100: AL is 0, "go on". */
static HOST_ENTRY uint32_t UNPACK7Z_C_METHOD SetCompletedNoisy(UNPACK7Z_C_SELF(IExtractionCallback),
                                                              uint64_t completed) {
  (void)completed;
  NOTE_ALIGNMENT();
  ++((Progress*)self)->Reports;
  return 0x100;
}
static HOST_ENTRY uint32_t UNPACK7Z_C_METHOD IsCancelledNoisy(UNPACK7Z_C_SELF(IExtractionCallback)) {
  NOTE_ALIGNMENT();
  ++((Progress*)self)->Polls;
  return 0x100;
}

typedef _Bool(UNPACK7Z_C_METHOD* SetCompletedEntry)(UNPACK7Z_C_SELF(IExtractionCallback), uint64_t);
typedef _Bool(UNPACK7Z_C_METHOD* IsCancelledEntry)(UNPACK7Z_C_SELF(IExtractionCallback));
static IExtractionCallbackVtbl progressTable = {
    {NeverCalled, NeverCalled, NeverCalled, NeverCalled}, SetTotal, 0, 0};

static HOST_ENTRY int32_t UNPACK7Z_C_METHOD ConfirmLowSpace(UNPACK7Z_C_SELF(IDiskSpaceHandler),
                                                            const char* directory, uint64_t size) {
  (void)self, (void)directory, (void)size;
  NOTE_ALIGNMENT();
  return 0x100; /* every nonzero answer means "write it anyway" */
}
static const IDiskSpaceHandlerVtbl spaceTable = {ConfirmLowSpace};

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: stack_skew_host DLL ARCHIVE DESTINATION\n");
    return 2;
  }
  progressTable.SetCompletedSize = (SetCompletedEntry)(void (*)(void))SetCompletedNoisy;
  progressTable.IsCancelRequested = (IsCancelledEntry)(void (*)(void))IsCancelledNoisy;

  HANDLE file = CreateFileA(argv[2], GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) {
    fprintf(stderr, "cannot open %s\n", argv[2]);
    return 2;
  }
  LARGE_INTEGER fileSize;
  GetFileSizeEx(file, &fileSize);
  CreateDirectoryA(argv[3], NULL);

  uint64_t firstTotal = 0;
  for (unsigned skew = 0; skew < 16; skew += 4) {
    HMODULE library = (HMODULE)(uintptr_t)CallSkewed((const void*)LoadLibraryA, argv[1], skew);
    Check(library != NULL, "LoadLibrary", skew);
    if (!library) continue;
    const void* init = (const void*)GetProcAddress(library, "InitExtraction");
    const void* total = (const void*)GetProcAddress(library, "GetTotalFilesSize");
    const void* extract = (const void*)GetProcAddress(library, "ExtractAllFiles");
    const void* end = (const void*)GetProcAddress(library, "EndExtraction");
    Check(init && total && extract && end, "exports", skew);

    ExtractionRequest request;
    memset(&request, 0, sizeof request);
    request.FileHandle = file;
    request.ArchiveSize = (uint64_t)fileSize.QuadPart;
    snprintf(request.DestinationDirectory, sizeof request.DestinationDirectory, "%s\\skew%u",
             argv[3], skew);
    CreateDirectoryA(request.DestinationDirectory, NULL);
    Progress progress = {{&progressTable}, 0, 0, 0};
    IDiskSpaceHandler space = {&spaceTable};
    request.Callback = &progress.Base;
    request.DiskSpaceHandler = &space;
    misalignedEntries = 0;
    entriesCalled = 0;

    Check((int32_t)CallSkewed(init, &request, skew) == Success, "InitExtraction", skew);
    uint64_t bytes = CallSkewed(total, &request, skew);
    Check(bytes > 0, "GetTotalFilesSize", skew);
    if (skew == 0) firstTotal = bytes;
    Check(bytes == firstTotal, "the same total at every offset", skew);
    Check((int32_t)CallSkewed(extract, &request, skew) == Success, "ExtractAllFiles", skew);
    Check(progress.Total == bytes, "SetTotalSize", skew);
    Check(progress.Reports > 0 && progress.Polls > 0, "progress reports and polls", skew);
    Check(entriesCalled > 0 && misalignedEntries == 0, "host entries called on an aligned stack",
          skew);
    Check((int32_t)CallSkewed(end, &request, skew) == 0 && request.Context == NULL,
          "EndExtraction", skew);
    Check(CallSkewed((const void*)FreeLibrary, library, skew) != 0, "FreeLibrary", skew);
  }
  CloseHandle(file);
  printf("%d passed, %d failed\n", passed, failed);
  return failed ? 1 : 0;
}
