// The POSIX thread calls that libstdc++ and libgcc make on Windows (for
// std::thread, std::mutex, std::condition_variable, thread-local storage and
// one-time initialisation), made straight on Win32.
//
// MinGW's posix-thread runtime otherwise links winpthread, a complete POSIX
// threads library of about 33 KB with its unwind tables, into every image;
// these calls are all that the library and the runtime parts it links use.
// Defined here, in the library's own objects, they are found before the
// linker looks into winpthread, and nothing of it is linked. A call the
// library comes to need beyond these makes the linker take the winpthread
// object that holds it, which defines some of these too: the link then
// fails on a symbol defined twice, not at run time.
//
// The objects keep winpthread's layout (a pthread_mutex_t and a
// pthread_cond_t are one pointer-sized word, statically initialised to -1,
// or -3 for a recursive mutex), as the runtime was compiled against it.
// Every Win32 call here (slim reader/writer locks, condition variables,
// GetThreadId) is there from Windows Vista on, as the library's others are.
#if defined(_WIN32)

#include <errno.h>
#include <process.h>
#include <pthread.h>
#include <stdint.h>
#include <time.h>
#include <windows.h>

namespace {

// --- threads ---------------------------------------------------------------

// A thread's record: freed by whichever of the thread and its pthread_t's
// owner (join or detach) lets go of it last.
struct ThreadRecord {
  void* (*Start)(void*);
  void* Argument;
  HANDLE Handle;
  LONG References;
};

void ReleaseRecord(ThreadRecord* record) {
  if (InterlockedDecrement(&record->References) == 0) {
    HeapFree(GetProcessHeap(), 0, record);
  }
}

void RunKeyDestructors();

// The TLS slot that holds each thread of ours its record, for pthread_self.
pthread_once_t g_selfSlotOnce = PTHREAD_ONCE_INIT;
DWORD g_selfSlot = TLS_OUT_OF_INDEXES;

void AllocateSelfSlot() { g_selfSlot = TlsAlloc(); }

unsigned __stdcall RunThread(void* argument) {
  ThreadRecord* record = static_cast<ThreadRecord*>(argument);
  if (g_selfSlot != TLS_OUT_OF_INDEXES) TlsSetValue(g_selfSlot, record);
  record->Start(record->Argument);
  RunKeyDestructors();
  ReleaseRecord(record);
  return 0;
}

// --- mutexes ---------------------------------------------------------------
//
// A plain mutex is an SRWLOCK in the word itself, so that a std::mutex,
// whose destructor never calls pthread_mutex_destroy, owns nothing to free.
// The static initialisers are replaced by SRWLOCK_INIT on first use. A
// recursive mutex (the runtime's one lock for function-local statics) lives
// in a slot of a small table, and its word holds the slot's number as a
// small negative value. No SRWLOCK or CONDITION_VARIABLE word ever holds a
// value from -1 to -32: with waiters it points to a wait block on the
// waiter's stack, which is never in the top pages of the address space.

constexpr intptr_t kStaticPlain = -1;       // PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER
constexpr intptr_t kStaticErrorCheck = -2;  // PTHREAD_ERRORCHECK_MUTEX_INITIALIZER, taken as plain
constexpr intptr_t kStaticRecursive = -3;   // PTHREAD_RECURSIVE_MUTEX_INITIALIZER
constexpr intptr_t kFirstRecursiveSlot = -16;
constexpr int kRecursiveSlots = 8;  // the runtime uses one

struct RecursiveMutex {
  SRWLOCK Lock;
  DWORD Owner;  // thread id, 0 when not held
  unsigned Depth;
  LONG Used;
};

RecursiveMutex g_recursive[kRecursiveSlots];

intptr_t LoadWord(const intptr_t* word) { return __atomic_load_n(word, __ATOMIC_ACQUIRE); }

bool ReplaceWord(intptr_t* word, intptr_t expected, intptr_t wanted) {
  return __atomic_compare_exchange_n(word, &expected, wanted, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE);
}

// The recursive mutex a word names, nullptr for a plain one.
RecursiveMutex* RecursiveOf(intptr_t word) {
  const intptr_t slot = kFirstRecursiveSlot - word;
  return slot >= 0 && slot < kRecursiveSlots ? &g_recursive[slot] : nullptr;
}

// Turns a statically initialised word into a working one. False only when a
// recursive mutex finds no free slot.
bool PrepareMutex(pthread_mutex_t* mutex) {
  const intptr_t word = LoadWord(mutex);
  if (word == kStaticPlain || word == kStaticErrorCheck) {
    ReplaceWord(mutex, word, 0);  // SRWLOCK_INIT; or another thread did it first
    return true;
  }
  if (word != kStaticRecursive) return true;
  for (int slot = 0; slot < kRecursiveSlots; ++slot) {
    RecursiveMutex& r = g_recursive[slot];
    if (InterlockedCompareExchange(&r.Used, 1, 0) != 0) continue;
    InitializeSRWLock(&r.Lock);
    r.Owner = 0;
    r.Depth = 0;
    if (!ReplaceWord(mutex, kStaticRecursive, kFirstRecursiveSlot - slot)) {
      InterlockedExchange(&r.Used, 0);  // another thread gave it a slot first
    }
    return true;
  }
  return false;
}

PSRWLOCK PlainLock(pthread_mutex_t* mutex) { return reinterpret_cast<PSRWLOCK>(mutex); }

PCONDITION_VARIABLE PrepareCondition(pthread_cond_t* cond) {
  if (LoadWord(cond) == kStaticPlain) ReplaceWord(cond, kStaticPlain, 0);  // CONDITION_VARIABLE_INIT
  return reinterpret_cast<PCONDITION_VARIABLE>(cond);
}

// --- thread-specific values ------------------------------------------------
//
// Keys are TLS slots. Their destructors run when a thread of ours ends, and
// for the other threads (a host's) from the image's TLS callback.

constexpr int kMaxKeys = 16;  // the runtime makes two or three

struct KeyDestructor {
  DWORD Slot;
  void (*Destructor)(void*);
};

SRWLOCK g_keysLock = SRWLOCK_INIT;
KeyDestructor g_keys[kMaxKeys];
int g_keyCount = 0;

void RunKeyDestructors() {
  KeyDestructor keys[kMaxKeys];
  AcquireSRWLockShared(&g_keysLock);
  const int count = g_keyCount;
  for (int i = 0; i < count; ++i) keys[i] = g_keys[i];
  ReleaseSRWLockShared(&g_keysLock);
  // A destructor may set values again; POSIX asks for a few rounds.
  for (int round = 0; round < 4; ++round) {
    bool any = false;
    for (int i = 0; i < count; ++i) {
      void* value = TlsGetValue(keys[i].Slot);
      if (value == nullptr) continue;
      TlsSetValue(keys[i].Slot, nullptr);
      keys[i].Destructor(value);
      any = true;
    }
    if (!any) break;
  }
}

void NTAPI OnThreadEvent(PVOID, DWORD reason, PVOID) {
  if (reason == DLL_THREAD_DETACH) RunKeyDestructors();
}

}  // namespace

// The CRT's TLS directory calls every callback placed between .CRT$XLA and
// .CRT$XLZ.
extern "C" __attribute__((used, section(".CRT$XLF"))) const PIMAGE_TLS_CALLBACK
    unpack7z_thread_exit_callback = OnThreadEvent;

extern "C" {

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                   void* argument) {
  if (attributes != nullptr) return EINVAL;  // the runtime passes none
  pthread_once(&g_selfSlotOnce, AllocateSelfSlot);
  if (g_selfSlot == TLS_OUT_OF_INDEXES) return EAGAIN;
  auto* record =
      static_cast<ThreadRecord*>(HeapAlloc(GetProcessHeap(), 0, sizeof(ThreadRecord)));
  if (record == nullptr) return EAGAIN;
  record->Start = start;
  record->Argument = argument;
  record->References = 2;
  // _beginthreadex, not CreateThread, so that the C runtime's per-thread
  // data is set up and freed with the thread.
  const uintptr_t handle = _beginthreadex(nullptr, 0, RunThread, record, 0, nullptr);
  if (handle == 0) {
    HeapFree(GetProcessHeap(), 0, record);
    return EAGAIN;
  }
  record->Handle = reinterpret_cast<HANDLE>(handle);
  *thread = reinterpret_cast<pthread_t>(record);
  return 0;
}

int pthread_join(pthread_t thread, void** result) {
  auto* record = reinterpret_cast<ThreadRecord*>(thread);
  if (GetThreadId(record->Handle) == GetCurrentThreadId()) return EDEADLK;
  if (WaitForSingleObject(record->Handle, INFINITE) != WAIT_OBJECT_0) return EINVAL;
  CloseHandle(record->Handle);
  ReleaseRecord(record);
  if (result != nullptr) *result = nullptr;  // the runtime never asks
  return 0;
}

int pthread_detach(pthread_t thread) {
  auto* record = reinterpret_cast<ThreadRecord*>(thread);
  CloseHandle(record->Handle);
  ReleaseRecord(record);
  return 0;
}

// A thread of ours is its record; any other thread (a host's) its id made
// odd, which no record's address is.
pthread_t pthread_self(void) {
  if (g_selfSlot != TLS_OUT_OF_INDEXES) {
    const DWORD error = GetLastError();
    void* record = TlsGetValue(g_selfSlot);
    SetLastError(error);
    if (record != nullptr) return reinterpret_cast<pthread_t>(record);
  }
  return static_cast<pthread_t>(GetCurrentThreadId()) * 2 + 1;
}

int pthread_equal(pthread_t a, pthread_t b) { return a == b; }

int sched_yield(void) {
  SwitchToThread();
  return 0;
}

int pthread_num_processors_np(void) {
  DWORD_PTR process = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0) return 1;
  return __builtin_popcountll(process);
}

int pthread_mutex_init(pthread_mutex_t* mutex, const pthread_mutexattr_t* attributes) {
  if (attributes != nullptr) return EINVAL;  // the runtime asks for plain mutexes only
  *mutex = 0;  // SRWLOCK_INIT
  return 0;
}

int pthread_mutex_destroy(pthread_mutex_t* mutex) {
  if (RecursiveMutex* r = RecursiveOf(LoadWord(mutex))) InterlockedExchange(&r->Used, 0);
  *mutex = kStaticPlain;
  return 0;
}

int pthread_mutex_lock(pthread_mutex_t* mutex) {
  if (!PrepareMutex(mutex)) return ENOMEM;
  RecursiveMutex* r = RecursiveOf(LoadWord(mutex));
  if (r == nullptr) {
    AcquireSRWLockExclusive(PlainLock(mutex));
    return 0;
  }
  const DWORD self = GetCurrentThreadId();
  if (r->Owner != self) {
    AcquireSRWLockExclusive(&r->Lock);
    r->Owner = self;
  }
  ++r->Depth;
  return 0;
}

int pthread_mutex_unlock(pthread_mutex_t* mutex) {
  RecursiveMutex* r = RecursiveOf(LoadWord(mutex));
  if (r == nullptr) {
    ReleaseSRWLockExclusive(PlainLock(mutex));
    return 0;
  }
  if (r->Owner != GetCurrentThreadId()) return EPERM;
  if (--r->Depth == 0) {
    r->Owner = 0;
    ReleaseSRWLockExclusive(&r->Lock);
  }
  return 0;
}

int pthread_cond_init(pthread_cond_t* cond, const pthread_condattr_t* attributes) {
  if (attributes != nullptr) return EINVAL;
  *cond = 0;  // CONDITION_VARIABLE_INIT
  return 0;
}

int pthread_cond_destroy(pthread_cond_t* cond) {
  *cond = kStaticPlain;
  return 0;
}

int pthread_cond_signal(pthread_cond_t* cond) {
  WakeConditionVariable(PrepareCondition(cond));
  return 0;
}

int pthread_cond_broadcast(pthread_cond_t* cond) {
  WakeAllConditionVariable(PrepareCondition(cond));
  return 0;
}

}  // extern "C"

namespace {

// Waits on `cond` for at most `ms` milliseconds (INFINITE: no limit); the
// caller holds `mutex`, so it is prepared already.
int WaitCondition(pthread_cond_t* cond, pthread_mutex_t* mutex, DWORD ms) {
  PCONDITION_VARIABLE condition = PrepareCondition(cond);
  RecursiveMutex* r = RecursiveOf(LoadWord(mutex));
  BOOL woke;
  if (r == nullptr) {
    woke = SleepConditionVariableSRW(condition, PlainLock(mutex), ms, 0);
  } else {
    // The wait lets go of every level of a recursive hold, and takes them back.
    const DWORD self = r->Owner;
    const unsigned depth = r->Depth;
    r->Owner = 0;
    r->Depth = 0;
    woke = SleepConditionVariableSRW(condition, &r->Lock, ms, 0);
    r->Owner = self;
    r->Depth = depth;
  }
  if (woke) return 0;
  return GetLastError() == ERROR_TIMEOUT ? ETIMEDOUT : EINVAL;
}

}  // namespace

extern "C" {

int pthread_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex) {
  return WaitCondition(cond, mutex, INFINITE);
}

// `deadline` is on CLOCK_REALTIME, as std::condition_variable's timed waits
// give it; the milliseconds to it are rounded up, so that a wake-up at the
// limit finds it passed.
int pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex,
                           const struct timespec* deadline) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  const int64_t ns = (static_cast<int64_t>(deadline->tv_sec) - now.tv_sec) * 1000000000 +
                     (deadline->tv_nsec - now.tv_nsec);
  if (ns <= 0) return ETIMEDOUT;
  const int64_t ms = (ns + 999999) / 1000000;
  return WaitCondition(cond, mutex, ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms));
}

// 0 not run, 1 running, 2 done; the others wait for the one that runs it.
int pthread_once(pthread_once_t* once, void (*routine)(void)) {
  if (__atomic_load_n(once, __ATOMIC_ACQUIRE) == 2) return 0;
  long expected = 0;
  if (__atomic_compare_exchange_n(once, &expected, 1, false, __ATOMIC_ACQ_REL,
                                  __ATOMIC_ACQUIRE)) {
    routine();
    __atomic_store_n(once, 2, __ATOMIC_RELEASE);
    return 0;
  }
  while (__atomic_load_n(once, __ATOMIC_ACQUIRE) != 2) SwitchToThread();
  return 0;
}

int pthread_key_create(pthread_key_t* key, void (*destructor)(void*)) {
  const DWORD slot = TlsAlloc();
  if (slot == TLS_OUT_OF_INDEXES) return EAGAIN;
  if (destructor != nullptr) {
    AcquireSRWLockExclusive(&g_keysLock);
    const bool room = g_keyCount < kMaxKeys;
    if (room) g_keys[g_keyCount++] = KeyDestructor{slot, destructor};
    ReleaseSRWLockExclusive(&g_keysLock);
    if (!room) {
      TlsFree(slot);
      return EAGAIN;
    }
  }
  *key = slot;
  return 0;
}

int pthread_key_delete(pthread_key_t key) {
  AcquireSRWLockExclusive(&g_keysLock);
  for (int i = 0; i < g_keyCount; ++i) {
    if (g_keys[i].Slot == key) {
      g_keys[i] = g_keys[--g_keyCount];
      break;
    }
  }
  ReleaseSRWLockExclusive(&g_keysLock);
  return TlsFree(key) ? 0 : EINVAL;
}

// TlsGetValue clears the thread's last error; callers of Win32 functions
// that read it after a failure must not see it change under them.
void* pthread_getspecific(pthread_key_t key) {
  const DWORD error = GetLastError();
  void* value = TlsGetValue(key);
  SetLastError(error);
  return value;
}

int pthread_setspecific(pthread_key_t key, const void* value) {
  return TlsSetValue(key, const_cast<void*>(value)) ? 0 : EINVAL;
}

// Seconds and nanoseconds since 1970 (CLOCK_REALTIME), or since an
// arbitrary start (CLOCK_MONOTONIC): std::chrono's system and steady clocks.
int __cdecl clock_gettime(clockid_t clock, struct timespec* now) {
  if (clock == CLOCK_REALTIME) {
    FILETIME time;
    GetSystemTimeAsFileTime(&time);
    constexpr uint64_t kUnixEpoch = 116444736000000000u;  // 1970 in 100 ns since 1601
    const uint64_t ticks = (uint64_t{time.dwHighDateTime} << 32 | time.dwLowDateTime) - kUnixEpoch;
    now->tv_sec = static_cast<time_t>(ticks / 10000000u);
    now->tv_nsec = static_cast<long>(ticks % 10000000u * 100);
    return 0;
  }
  if (clock == CLOCK_MONOTONIC) {
    LARGE_INTEGER frequency, counter;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&counter);
    const uint64_t f = static_cast<uint64_t>(frequency.QuadPart);
    const uint64_t c = static_cast<uint64_t>(counter.QuadPart);
    now->tv_sec = static_cast<time_t>(c / f);
    now->tv_nsec = static_cast<long>(c % f * 1000000000u / f);
    return 0;
  }
  errno = EINVAL;
  return -1;
}

// std::this_thread::sleep_for: whole milliseconds, rounded up.
int __cdecl nanosleep(const struct timespec* request, struct timespec* remain) {
  if (request->tv_sec < 0 || request->tv_nsec < 0 || request->tv_nsec >= 1000000000) {
    errno = EINVAL;
    return -1;
  }
  uint64_t ms = static_cast<uint64_t>(request->tv_sec) * 1000u +
                (static_cast<uint64_t>(request->tv_nsec) + 999999u) / 1000000u;
  while (ms > 0) {
    const DWORD piece = ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms);
    Sleep(piece);
    ms -= piece;
  }
  if (remain != nullptr) {
    remain->tv_sec = 0;
    remain->tv_nsec = 0;
  }
  return 0;
}

}  // extern "C"

#endif  // _WIN32
