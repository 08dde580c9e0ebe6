/* A host built against the installed library (linked, not loaded by hand):
 * extracts the archive at the start of FILE into DEST with a progress
 * callback and a disk-space handler written in C, and prints the total.
 *
 *   consumer FILE DEST    exit status: the library's status
 */
#include <stdio.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <unpack7z.h>

/* Runs one extraction from plain C. `main` fills an `ExtractionRequest` with an open file, its
   size, the destination and two callback objects, then calls init, total, extract and end in that
   order. Meanwhile the library calls back through the two constant tables, and what the callbacks
   store in `Progress` is printed next to the status. */
typedef struct Progress {
  IExtractionCallback Base; /* first: the library sees this object */
  uint64_t Total;
  uint64_t Reports;
} Progress;

static void UNPACK7Z_C_METHOD Nothing(UNPACK7Z_C_SELF(IExtractionCallback)) { (void)self; }
static void UNPACK7Z_C_METHOD SetTotal(UNPACK7Z_C_SELF(IExtractionCallback), uint64_t total) {
  ((Progress*)self)->Total = total;
}
/* Returning 0 lets the extraction go on; 1 would stop it, as it would from `IsCancelled`. */
static _Bool UNPACK7Z_C_METHOD SetCompleted(UNPACK7Z_C_SELF(IExtractionCallback), uint64_t done) {
  (void)done;
  ((Progress*)self)->Reports++;
  return 0;
}
static _Bool UNPACK7Z_C_METHOD IsCancelled(UNPACK7Z_C_SELF(IExtractionCallback)) {
  (void)self;
  return 0;
}
static const IExtractionCallbackVtbl kProgressTable = {
    {Nothing, Nothing, Nothing, Nothing}, SetTotal, SetCompleted, IsCancelled};

/* Here the answers are the other way round: 1 goes on despite low space, 0 aborts. */
static int32_t UNPACK7Z_C_METHOD WriteAnyway(UNPACK7Z_C_SELF(IDiskSpaceHandler),
                                             const char* directory, uint64_t size) {
  (void)self, (void)directory, (void)size;
  return 1;
}
static const IDiskSpaceHandlerVtbl kSpaceTable = {WriteAnyway};

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: consumer FILE DEST\n");
    return 64;
  }
  ExtractionRequest request;
  memset(&request, 0, sizeof request);
#ifdef _WIN32
  HANDLE file = CreateFileA(argv[1], GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) return 64;
  request.FileHandle = file;
  {
    LARGE_INTEGER size;
    GetFileSizeEx(file, &size);
    request.ArchiveSize = (uint64_t)size.QuadPart;
  }
#else
  int file = open(argv[1], O_RDONLY);
  if (file < 0) return 64;
  request.FileHandle = file;
  request.ArchiveSize = (uint64_t)lseek(file, 0, SEEK_END);
#endif
  /* `>=` keeps a byte for the terminator that `strcpy` adds: an array of 260 bytes takes at most
     259 characters. */
  if (strlen(argv[2]) >= sizeof request.DestinationDirectory) return 64;
  strcpy(request.DestinationDirectory, argv[2]);

  /* Both callback objects live in `main`'s frame, so the pointers put in the request stay valid
     until `EndExtraction` has returned. */
  Progress progress = {{&kProgressTable}, 0, 0};
  IDiskSpaceHandler space = {&kSpaceTable};
  request.Callback = &progress.Base;
  request.DiskSpaceHandler = &space;

  int32_t status = InitExtraction(&request);
  if (status == Success) {
    const uint64_t total = GetTotalFilesSize(&request);
    status = ExtractAllFiles(&request);
    printf("status %d, total %llu, announced %llu, %s\n", (int)status, (unsigned long long)total,
           (unsigned long long)progress.Total, progress.Reports ? "progress reported" : "no progress");
  } else {
    printf("status %d\n", (int)status);
  }
  /* Also runs after a failed init, and before the file is closed, because the request still holds
     the handle. */
  EndExtraction(&request);
#ifdef _WIN32
  CloseHandle(file);
#else
  close(file);
#endif
  return status;
}
