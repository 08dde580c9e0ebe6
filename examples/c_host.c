/*
 * c_host.c: a setup program's use of unpack7z.dll, written in C.
 *
 *   c_host ARCHIVE_FILE DESTINATION
 *
 * Opens ARCHIVE_FILE (a setup program would open its own .exe), loads
 * unpack7z.dll at run time from the program's directory, and extracts the
 * 7z archive found in the file's first MiB into DESTINATION, printing the
 * progress. Exit code: 0 done, 1 usage or file, 2 library, 3 no archive,
 * 4 extraction failed or cancelled.
 *
 * The callback objects are built by hand, as C must: each entry is declared
 * with UNPACK7Z_C_METHOD and UNPACK7Z_C_SELF, which on 32-bit Windows make
 * it __fastcall with an unused second parameter, the C form of __thiscall.
 */
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "unpack7z.h"

typedef struct Progress {
  IExtractionCallback Base; /* first: the library sees this object */
  uint64_t Total;
  int LastPercent;
} Progress;

static void UNPACK7Z_C_METHOD NeverCalled(UNPACK7Z_C_SELF(IExtractionCallback)) {
  (void)self;
}

static void UNPACK7Z_C_METHOD SetTotal(UNPACK7Z_C_SELF(IExtractionCallback), uint64_t total) {
  Progress* progress = (Progress*)self;
  progress->Total = total;
  printf("extracting %llu bytes\n", (unsigned long long)total);
}

/* Bytes of the current folder so far. Return true to stop. */
static _Bool UNPACK7Z_C_METHOD SetCompleted(UNPACK7Z_C_SELF(IExtractionCallback),
                                            uint64_t completed) {
  Progress* progress = (Progress*)self;
  int percent = progress->Total ? (int)(completed * 100 / progress->Total) : 100;
  if (percent / 25 != progress->LastPercent / 25) printf("%d%%\n", percent);
  progress->LastPercent = percent;
  return 0;
}

/* Polled before every piece written, on a decoding thread. */
static _Bool UNPACK7Z_C_METHOD IsCancelled(UNPACK7Z_C_SELF(IExtractionCallback)) {
  (void)self;
  return 0; /* a real setup program answers its Cancel button here */
}

static const IExtractionCallbackVtbl kProgressTable = {
    {NeverCalled, NeverCalled, NeverCalled, NeverCalled}, SetTotal, SetCompleted, IsCancelled};

/* The destination volume has too little room for the next file. */
static int32_t UNPACK7Z_C_METHOD ConfirmLowSpace(UNPACK7Z_C_SELF(IDiskSpaceHandler),
                                                 const char* directory, uint64_t size) {
  (void)self;
  printf("little free space in %s for %llu bytes; going on\n", directory,
         (unsigned long long)size);
  return 1; /* nonzero: write the file anyway */
}

static const IDiskSpaceHandlerVtbl kSpaceTable = {ConfirmLowSpace};

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: c_host ARCHIVE_FILE DESTINATION\n");
    return 1;
  }
  HANDLE file = CreateFileA(argv[1], GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) {
    fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  LARGE_INTEGER fileSize;
  GetFileSizeEx(file, &fileSize);
  CreateDirectoryA(argv[2], NULL); /* the archive may hold top-level files only */

  /* Found next to the program first, as Windows searches for DLLs. */
  HMODULE library = LoadLibraryA("unpack7z.dll");
  if (!library) {
    fprintf(stderr, "cannot load unpack7z.dll\n");
    CloseHandle(file);
    return 2;
  }
  InitExtractionFn initExtraction = (InitExtractionFn)(void (*)(void))GetProcAddress(library, "InitExtraction");
  GetTotalFilesSizeFn getTotalFilesSize = (GetTotalFilesSizeFn)(void (*)(void))GetProcAddress(library, "GetTotalFilesSize");
  ExtractAllFilesFn extractAllFiles = (ExtractAllFilesFn)(void (*)(void))GetProcAddress(library, "ExtractAllFiles");
  EndExtractionFn endExtraction = (EndExtractionFn)(void (*)(void))GetProcAddress(library, "EndExtraction");
  if (!initExtraction || !getTotalFilesSize || !extractAllFiles || !endExtraction) {
    fprintf(stderr, "unpack7z.dll lacks an export\n");
    FreeLibrary(library);
    CloseHandle(file);
    return 2;
  }

  ExtractionRequest request;
  memset(&request, 0, sizeof request); /* Context must start null */
  request.FileHandle = file;
  request.ArchiveOffset = 0; /* search the first MiB */
  request.ArchiveSize = (uint64_t)fileSize.QuadPart;
  strncpy(request.DestinationDirectory, argv[2], sizeof request.DestinationDirectory - 1);

  Progress progress = {{&kProgressTable}, 0, 0};
  IDiskSpaceHandler space = {&kSpaceTable};

  int exitCode = 0;
  int32_t status = initExtraction(&request);
  if (status != Success) {
    fprintf(stderr, "no archive read (status %ld)\n", (long)status);
    exitCode = 3;
  } else {
    printf("archive holds %llu bytes\n", (unsigned long long)getTotalFilesSize(&request));
    request.Callback = &progress.Base;
    request.DiskSpaceHandler = &space;
    status = extractAllFiles(&request);
    if (status != Success) {
      fprintf(stderr, "extraction %s (status %ld)\n",
              status == ExtractionAborted ? "cancelled" : "failed", (long)status);
      exitCode = 4;
    } else {
      printf("done\n");
    }
  }
  if (status != UNPACK7Z_CONTEXT_ALLOCATION_FAILED) endExtraction(&request);
  FreeLibrary(library);
  CloseHandle(file);
  return exitCode;
}
