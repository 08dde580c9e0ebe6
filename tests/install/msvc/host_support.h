/*
 * What the MSVC-ABI test hosts need without any C runtime: the kernel32
 * functions they call, declared here (no Windows SDK), the two memory
 * functions the compiler may call on its own, the command line, output, and
 * one extraction's host objects' bookkeeping. Built freestanding with clang
 * for i686-pc-windows-msvc and x86_64-pc-windows-msvc, linked by lld-link.
 */
#ifndef UNPACK7Z_MSVC_HOST_SUPPORT_H
#define UNPACK7Z_MSVC_HOST_SUPPORT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HOST_IMPORT __declspec(dllimport)
HOST_IMPORT int __stdcall CloseHandle(void* handle);
HOST_IMPORT void* __stdcall CreateFileW(const wchar_t* name, unsigned long access,
                                        unsigned long share, void* security,
                                        unsigned long disposition, unsigned long flags,
                                        void* templateFile);
HOST_IMPORT __declspec(noreturn) void __stdcall ExitProcess(unsigned code);
HOST_IMPORT int __stdcall FreeLibrary(void* module);
HOST_IMPORT wchar_t* __stdcall GetCommandLineW(void);
HOST_IMPORT int __stdcall GetFileSizeEx(void* file, int64_t* size);
HOST_IMPORT void* __stdcall GetProcAddress(void* module, const char* name);
HOST_IMPORT void* __stdcall GetStdHandle(unsigned long which);
HOST_IMPORT void* __stdcall LoadLibraryW(const wchar_t* name);
HOST_IMPORT int __stdcall WideCharToMultiByte(unsigned codePage, unsigned long flags,
                                              const wchar_t* wide, int wideLength, char* narrow,
                                              int narrowSize, const char* defaultChar,
                                              int* usedDefault);
HOST_IMPORT int __stdcall WriteFile(void* file, const void* data, unsigned long size,
                                    unsigned long* written, void* overlapped);

/* The compiler may turn a structure's zeroing or copying into these. */
void* memset(void* destination, int value, size_t size) {
  volatile unsigned char* out = (volatile unsigned char*)destination;
  while (size-- != 0) *out++ = (unsigned char)value;
  return destination;
}
void* memcpy(void* destination, const void* source, size_t size) {
  volatile unsigned char* out = (volatile unsigned char*)destination;
  const unsigned char* in = (const unsigned char*)source;
  while (size-- != 0) *out++ = *in++;
  return destination;
}

static void Print(const char* text) {
  unsigned long length = 0, written = 0;
  while (text[length] != 0) ++length;
  WriteFile(GetStdHandle((unsigned long)-11), text, length, &written, 0);
}

/* Decimal without a 64-bit division, which i686 code would take from the
 * C runtime. */
static void PrintNumber(uint64_t value) {
  static const uint64_t kPowers[] = {10000000000000000000ull, 1000000000000000000ull,
                                     100000000000000000ull, 10000000000000000ull,
                                     1000000000000000ull, 100000000000000ull, 10000000000000ull,
                                     1000000000000ull, 100000000000ull, 10000000000ull,
                                     1000000000ull, 100000000ull, 10000000ull, 1000000ull,
                                     100000ull, 10000ull, 1000ull, 100ull, 10ull, 1ull};
  char text[21];
  int length = 0;
  unsigned i;
  for (i = 0; i < sizeof kPowers / sizeof kPowers[0]; ++i) {
    char digit = '0';
    while (value >= kPowers[i]) {
      value -= kPowers[i];
      ++digit;
    }
    if (digit != '0' || length != 0 || kPowers[i] == 1) text[length++] = digit;
  }
  text[length] = 0;
  Print(text);
}

/* Arguments 1 and 2 of the command line: the archive and the destination. */
static int ReadArguments(wchar_t* archive, char* destination, int capacity) {
  static wchar_t arguments[3][260];
  const wchar_t* at = GetCommandLineW();
  int count = 0;
  while (*at != 0 && count < 3) {
    int length = 0, quoted = 0;
    while (*at == L' ' || *at == L'\t') ++at;
    if (*at == 0) break;
    while (*at != 0 && (quoted || (*at != L' ' && *at != L'\t'))) {
      if (*at == L'"') {
        quoted = !quoted;
      } else if (length < 259) {
        arguments[count][length++] = *at;
      }
      ++at;
    }
    arguments[count++][length] = 0;
  }
  if (count != 3) return 0;
  for (int i = 0; i < 260; ++i) archive[i] = arguments[1][i];
  return WideCharToMultiByte(0, 0, arguments[2], -1, destination, capacity, 0, 0) > 0;
}

/* What the host objects saw during one extraction. */
typedef struct HostRecord {
  uint64_t Total;
  unsigned TotalCalls, ProgressCalls, CancelPolls, SpaceQuestions;
} HostRecord;

/* Opens the archive, runs the four calls and reports. `calls` are the four
 * exports, however the host reached them. */
typedef struct HostCalls {
  InitExtractionFn Init;
  GetTotalFilesSizeFn Total;
  ExtractAllFilesFn Extract;
  EndExtractionFn End;
} HostCalls;

static unsigned RunExtraction(const HostCalls* calls, IExtractionCallback* callback,
                              IDiskSpaceHandler* diskSpaceHandler, const HostRecord* record) {
  static wchar_t archive[260];
  static ExtractionRequest request;
  int64_t size = 0;
  int32_t init, extracted;
  uint64_t total;
  if (!ReadArguments(archive, request.DestinationDirectory, sizeof request.DestinationDirectory)) {
    Print("usage: host ARCHIVE DEST\n");
    return 64;
  }
  request.FileHandle = CreateFileW(archive, 0x80000000ul /* GENERIC_READ */, 1, 0, 3, 0x80, 0);
  if (request.FileHandle == (void*)(intptr_t)-1 || !GetFileSizeEx(request.FileHandle, &size)) {
    Print("cannot open the archive\n");
    return 66;
  }
  request.ArchiveSize = (uint64_t)size;
  request.Callback = callback;
  request.DiskSpaceHandler = diskSpaceHandler;
  init = calls->Init(&request);
  total = init == 0 ? calls->Total(&request) : 0;
  extracted = init == 0 ? calls->Extract(&request) : -1;
  calls->End(&request);
  CloseHandle(request.FileHandle);
  Print("init ");
  PrintNumber((uint64_t)(uint32_t)init);
  Print(", total ");
  PrintNumber(total);
  Print(", status ");
  PrintNumber((uint64_t)(uint32_t)extracted);
  Print(", SetTotalSize ");
  PrintNumber(record->Total);
  Print(" in ");
  PrintNumber(record->TotalCalls);
  Print(" call, progress ");
  PrintNumber(record->ProgressCalls);
  Print(", polls ");
  PrintNumber(record->CancelPolls);
  Print("\n");
  if (init != 0 || extracted != 0) return 1;
  if (record->TotalCalls != 1 || record->Total != total || record->ProgressCalls == 0 ||
      record->CancelPolls == 0)
    return 2;
  return 0;
}

#ifdef __cplusplus
}
#endif

#endif
