/*
 * unpack7z.h: the interface a host (a setup program) compiles against.
 *
 * One extraction: zero an ExtractionRequest, fill FileHandle, ArchiveOffset,
 * ArchiveSize, DestinationDirectory, Callback and DiskSpaceHandler, then call
 *   InitExtraction -> GetTotalFilesSize (optional) -> ExtractAllFiles -> EndExtraction
 * with the record's address. Context must be null before the first
 * InitExtraction; call EndExtraction after every InitExtraction that returned
 * a status (0, 1 or 2) before reusing or freeing the record.
 *
 * The library borrows the file handle and the two host objects and never
 * closes, frees or reference-counts them. Host objects must stay valid until
 * ExtractAllFiles returns. They are called from two threads in turn (the
 * caller's thread and a decoding thread), never from both at once.
 *
 * Layouts:
 *   32-bit Windows: 296 bytes. FileHandle (HANDLE) at 0, 4 unused bytes,
 *     ArchiveOffset 8, ArchiveSize 16, DestinationDirectory 24 (260 bytes),
 *     Context 284, Callback 288, DiskSpaceHandler 292.
 *   64-bit (Windows x64 and Linux): the same fields in the same order with
 *     natural alignment, 312 bytes: 0, 8, 16, 24, 288, 296, 304.
 *   On POSIX, FileHandle holds a file descriptor (what open(2) returns) as a
 *   pointer-sized integer, and DestinationDirectory is UTF-8.
 *
 * Host objects have the layout of a C++ object with virtual functions: the
 * first pointer-sized word holds the address of a table of function
 * addresses, and entry k is called with the object's address as its first
 * (implicit "this") argument. On 32-bit Windows the entries are __thiscall.
 * A C host builds that table by hand, with __fastcall entries that take an
 * unused second parameter; see UNPACK7Z_C_METHOD and the C section below.
 */
#ifndef UNPACK7Z_H
#define UNPACK7Z_H

#include <stdint.h>

#ifdef _WIN32
#define UNPACK7Z_CALL __stdcall
#else
#define UNPACK7Z_CALL
#endif

/* Calling convention of the host objects' entries, for C++ hosts: on 32-bit
 * Windows they are __thiscall, as every C++ compiler there makes virtual
 * functions. */
#if defined(__cplusplus) && defined(_WIN32) && defined(__i386__) && defined(__GNUC__)
#define UNPACK7Z_THISCALL __attribute__((thiscall))
#elif defined(__cplusplus) && defined(_WIN32) && defined(_M_IX86) && defined(_MSC_VER)
#define UNPACK7Z_THISCALL __thiscall
#else
#define UNPACK7Z_THISCALL
#endif

/* The same entries written in C. C has no __thiscall, so on 32-bit Windows
 * an entry is __fastcall with an unused second parameter: the object's
 * address arrives in ECX exactly as with __thiscall, the unused parameter
 * takes EDX, and the entry removes the remaining arguments from the stack,
 * as __thiscall does. Declare each entry
 *   static _Bool UNPACK7Z_C_METHOD IsCancelled(UNPACK7Z_C_SELF(IExtractionCallback))
 * UNPACK7Z_C_SELF(Interface) names the object `self`; on other targets it is
 * just that parameter and UNPACK7Z_C_METHOD is empty. */
#if defined(_WIN32) && (defined(__i386__) || defined(_M_IX86))
#if defined(__GNUC__)
#define UNPACK7Z_C_METHOD __attribute__((fastcall))
#define UNPACK7Z_C_SELF(Interface) Interface* self, void* unusedEdx __attribute__((unused))
#elif defined(_MSC_VER) && defined(__clang__)
#define UNPACK7Z_C_METHOD __fastcall
#define UNPACK7Z_C_SELF(Interface) Interface* self, void* unusedEdx __attribute__((unused))
#elif defined(_MSC_VER)
/* C needs the parameter named, and MSVC has no attribute for it: the
 * warning an unused one raises at /W4 (C4100) is suppressed where it is
 * declared, so a host builds at /W4 /WX. */
#define UNPACK7Z_C_METHOD __fastcall
#define UNPACK7Z_C_SELF(Interface) \
  Interface* self, __pragma(warning(suppress : 4100)) void* unusedEdx
#else
#error "unpack7z.h: a C host on 32-bit Windows needs __fastcall (or C++ and __thiscall)"
#endif
#else
#define UNPACK7Z_C_METHOD
#define UNPACK7Z_C_SELF(Interface) Interface* self
#endif

#ifdef UNPACK7Z_BUILDING
#if defined(_WIN32)
#define UNPACK7Z_API __declspec(dllexport)
#else
#define UNPACK7Z_API __attribute__((visibility("default")))
#endif
#else
#if defined(_WIN32)
#define UNPACK7Z_API __declspec(dllimport)
#else
#define UNPACK7Z_API
#endif
#endif

/* The records below keep their documented layout whatever packing the host
 * compiles with (/Zp1, #pragma pack(1) around this header, ...). */
#pragma pack(push, 8)

#ifdef __cplusplus
extern "C" {
#endif

/* Results of InitExtraction and ExtractAllFiles. InitExtraction also
 * returns E_ABORT (0x80004004, as a 32-bit value) when it could not
 * allocate its context; the record is then untouched. */
typedef enum ExtractionStatus {
  Success = 0,
  ArchiveNotOpened = 1,  /* no 7z signature within 1 MiB, or the window could not be read */
  HeaderNotRead = 2,     /* header damaged, encrypted or unsupported */
  ExtractionFailed = 3,  /* a folder failed: damaged data, unsupported method, CRC, a file not written */
  ExtractionAborted = 5  /* the host cancelled, or refused to go on with too little space */
} ExtractionStatus;

#define UNPACK7Z_CONTEXT_ALLOCATION_FAILED ((int32_t)0x80004004)

#if defined(_WIN32)
typedef void* Unpack7zFileHandle; /* HANDLE */
#else
typedef intptr_t Unpack7zFileHandle; /* file descriptor */
#endif

#ifdef __cplusplus
/* Entries 0 to 3 are never called; a host may put anything there. */
struct IExtractionCallback {
  virtual void UNPACK7Z_THISCALL Unused0() = 0;
  virtual void UNPACK7Z_THISCALL Unused1() = 0;
  virtual void UNPACK7Z_THISCALL Unused2() = 0;
  virtual void UNPACK7Z_THISCALL Unused3() = 0;
  /* Once, before the first folder: the sum of the sizes of all items with data. */
  virtual void UNPACK7Z_THISCALL SetTotalSize(uint64_t total) = 0;
  /* Unpacked bytes of the current folder so far. Return true to stop. */
  virtual bool UNPACK7Z_THISCALL SetCompletedSize(uint64_t completed) = 0;
  /* Polled before every piece written. Return true to stop. */
  virtual bool UNPACK7Z_THISCALL IsCancelRequested() = 0;
};

struct IDiskSpaceHandler {
  /* The destination has too little free space for a file of `size` bytes.
   * Nonzero: create it anyway. Zero: stop (ExtractAllFiles returns 5). */
  virtual int32_t UNPACK7Z_THISCALL ConfirmLowDiskSpace(const char* destinationDirectory,
                                                        uint64_t size) = 0;
};
#else
/* C hosts: put the address of a filled table in the object's first word,
 * and declare every entry with UNPACK7Z_C_METHOD and UNPACK7Z_C_SELF (above). */
typedef struct IExtractionCallback IExtractionCallback;
typedef struct IDiskSpaceHandler IDiskSpaceHandler;

typedef struct IExtractionCallbackVtbl {
  void (UNPACK7Z_C_METHOD* Unused[4])(UNPACK7Z_C_SELF(IExtractionCallback));
  void (UNPACK7Z_C_METHOD* SetTotalSize)(UNPACK7Z_C_SELF(IExtractionCallback), uint64_t total);
  _Bool (UNPACK7Z_C_METHOD* SetCompletedSize)(UNPACK7Z_C_SELF(IExtractionCallback),
                                              uint64_t completed);
  _Bool (UNPACK7Z_C_METHOD* IsCancelRequested)(UNPACK7Z_C_SELF(IExtractionCallback));
} IExtractionCallbackVtbl;

struct IExtractionCallback {
  const IExtractionCallbackVtbl* Vtbl;
};

typedef struct IDiskSpaceHandlerVtbl {
  int32_t (UNPACK7Z_C_METHOD* ConfirmLowDiskSpace)(UNPACK7Z_C_SELF(IDiskSpaceHandler),
                                                   const char* destinationDirectory,
                                                   uint64_t size);
} IDiskSpaceHandlerVtbl;

struct IDiskSpaceHandler {
  const IDiskSpaceHandlerVtbl* Vtbl;
};
#endif

struct CExtractionContext;

typedef struct ExtractionRequest {
  Unpack7zFileHandle FileHandle;
#if UINTPTR_MAX == 0xFFFFFFFFu
  uint32_t Unused; /* keeps the 32-bit layout: never read */
#endif
  uint64_t ArchiveOffset;
  uint64_t ArchiveSize;
  char DestinationDirectory[260];
  struct CExtractionContext* Context; /* the library's slot: null before InitExtraction */
#ifdef __cplusplus
  IExtractionCallback* Callback;          /* may be null */
  IDiskSpaceHandler* DiskSpaceHandler;    /* may be null */
#else
  struct IExtractionCallback* Callback;
  struct IDiskSpaceHandler* DiskSpaceHandler;
#endif
} ExtractionRequest;

UNPACK7Z_API int32_t UNPACK7Z_CALL InitExtraction(ExtractionRequest* request);
UNPACK7Z_API uint64_t UNPACK7Z_CALL GetTotalFilesSize(ExtractionRequest* request);
UNPACK7Z_API int32_t UNPACK7Z_CALL ExtractAllFiles(ExtractionRequest* request);
UNPACK7Z_API int32_t UNPACK7Z_CALL EndExtraction(ExtractionRequest* request);

/* Function pointer types for hosts that load the library at run time. */
typedef int32_t(UNPACK7Z_CALL* InitExtractionFn)(ExtractionRequest*);
typedef uint64_t(UNPACK7Z_CALL* GetTotalFilesSizeFn)(ExtractionRequest*);
typedef int32_t(UNPACK7Z_CALL* ExtractAllFilesFn)(ExtractionRequest*);
typedef int32_t(UNPACK7Z_CALL* EndExtractionFn)(ExtractionRequest*);

#ifdef __cplusplus
} /* extern "C" */
#endif

#pragma pack(pop)

/* Layout checks. */
#include <stddef.h>
#ifdef __cplusplus
#define UNPACK7Z_STATIC_ASSERT(condition, message) static_assert(condition, message)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define UNPACK7Z_STATIC_ASSERT(condition, message) _Static_assert(condition, message)
#else
/* C99 has no _Static_assert: an array of negative size stops the build. */
#define UNPACK7Z_STATIC_ASSERT_NAME2(line) unpack7z_layout_check_##line
#define UNPACK7Z_STATIC_ASSERT_NAME(line) UNPACK7Z_STATIC_ASSERT_NAME2(line)
#define UNPACK7Z_STATIC_ASSERT(condition, message) \
  typedef char UNPACK7Z_STATIC_ASSERT_NAME(__LINE__)[(condition) ? 1 : -1]
#endif
#if UINTPTR_MAX == 0xFFFFFFFFu
UNPACK7Z_STATIC_ASSERT(offsetof(ExtractionRequest, FileHandle) == 0, "layout");
UNPACK7Z_STATIC_ASSERT(offsetof(ExtractionRequest, ArchiveOffset) == 8, "layout");
UNPACK7Z_STATIC_ASSERT(offsetof(ExtractionRequest, ArchiveSize) == 16, "layout");
UNPACK7Z_STATIC_ASSERT(offsetof(ExtractionRequest, DestinationDirectory) == 24, "layout");
UNPACK7Z_STATIC_ASSERT(offsetof(ExtractionRequest, Context) == 284, "layout");
UNPACK7Z_STATIC_ASSERT(offsetof(ExtractionRequest, Callback) == 288, "layout");
UNPACK7Z_STATIC_ASSERT(offsetof(ExtractionRequest, DiskSpaceHandler) == 292, "layout");
UNPACK7Z_STATIC_ASSERT(sizeof(ExtractionRequest) == 296, "layout");
#else
UNPACK7Z_STATIC_ASSERT(offsetof(ExtractionRequest, FileHandle) == 0, "layout");
UNPACK7Z_STATIC_ASSERT(offsetof(ExtractionRequest, ArchiveOffset) == 8, "layout");
UNPACK7Z_STATIC_ASSERT(offsetof(ExtractionRequest, ArchiveSize) == 16, "layout");
UNPACK7Z_STATIC_ASSERT(offsetof(ExtractionRequest, DestinationDirectory) == 24, "layout");
UNPACK7Z_STATIC_ASSERT(offsetof(ExtractionRequest, Context) == 288, "layout");
UNPACK7Z_STATIC_ASSERT(offsetof(ExtractionRequest, Callback) == 296, "layout");
UNPACK7Z_STATIC_ASSERT(offsetof(ExtractionRequest, DiskSpaceHandler) == 304, "layout");
UNPACK7Z_STATIC_ASSERT(sizeof(ExtractionRequest) == 312, "layout");
#endif

#endif /* UNPACK7Z_H */
