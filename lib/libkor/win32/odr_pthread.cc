// The thread interface on Windows, on Win32 threads, events and thread-local
// storage.
//
// Thread records come from a pool guarded by one critical section and are
// never freed, so a stale handle can always be checked against its record's
// reuse count. Each record has a critical section of its own for its state;
// the pool lock is taken before a record's, never the other way round.
//
// A normal mutex is a lock word (0 free, 1 locked, -1 locked with sleepers)
// changed only by atomic exchange, and an auto-reset event for the sleepers.
// The recursive and error-checking kinds add an owner and a count.
#include <windows.h>
#include <process.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "odr_pthread.h"

// The layer reports its own impossible states with the platform's standard
// assertion, not the program's fatal one.
#define ODR_THR_ASSERT(cond)                                                          \
  do {                                                                                \
    if (!(cond)) {                                                                    \
      fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", #cond, __FILE__,    \
              __LINE__);                                                              \
      fflush(stderr);                                                                 \
      abort();                                                                        \
    }                                                                                 \
  } while (0)

enum odr_thread_state : int {
  ODR_THREAD_FREE = 0,      // in the pool
  ODR_THREAD_INITIAL = 1,   // created, not yet running its routine
  ODR_THREAD_RUNNING = 2,
  ODR_THREAD_FINISHED = 3,
};

struct odr_thread {
  HANDLE h;
  unsigned id;
  void *(*start)(void *);
  void *arg;
  void *result;
  int state;
  bool detached;
  unsigned reuse;
  CRITICAL_SECTION state_mtx;
  struct odr_thread *next_free;
};

struct odr_mutex {
  int kind;
  volatile LONG lock;  // 0 free, 1 locked, -1 locked with sleepers
  DWORD owner;         // thread id, for the recursive and error-checking kinds
  unsigned count;      // re-locks by the owner (recursive kind)
  HANDLE event;        // auto-reset: one sleeper per unlock that saw -1
};

namespace {

INIT_ONCE odr_thr_once = INIT_ONCE_STATIC_INIT;
DWORD odr_thr_self_key = TLS_OUT_OF_INDEXES;  // the running thread's record
CRITICAL_SECTION odr_thr_pool_mtx;            // the record pool
CRITICAL_SECTION odr_thr_static_mtx;          // mutexes made from the static value
struct odr_thread *odr_thr_free_list;

BOOL CALLBACK odr_thr_start_once(PINIT_ONCE, PVOID, PVOID *) {
  odr_thr_self_key = TlsAlloc();
  ODR_THR_ASSERT(odr_thr_self_key != TLS_OUT_OF_INDEXES);
  InitializeCriticalSection(&odr_thr_pool_mtx);
  InitializeCriticalSection(&odr_thr_static_mtx);
  return TRUE;
}

// odr_thr_take returns a record from the pool, or a new one; null when
// memory is short. The record's reuse count stays as the pool left it.
struct odr_thread *odr_thr_take(void) {
  EnterCriticalSection(&odr_thr_pool_mtx);
  struct odr_thread *t = odr_thr_free_list;
  if (t != nullptr) odr_thr_free_list = t->next_free;
  LeaveCriticalSection(&odr_thr_pool_mtx);
  if (t == nullptr) {
    t = static_cast<struct odr_thread *>(calloc(1, sizeof *t));
    if (t == nullptr) return nullptr;
    InitializeCriticalSection(&t->state_mtx);
  }
  t->h = nullptr;
  t->id = 0;
  t->result = nullptr;
  t->state = ODR_THREAD_INITIAL;
  t->detached = false;
  t->next_free = nullptr;
  return t;
}

// odr_thr_recycle returns a record to the pool. Its reuse count moves on at
// once, so every handle to it is invalid from here on. Called with the pool
// lock held.
void odr_thr_recycle_locked(struct odr_thread *t) {
  t->state = ODR_THREAD_FREE;
  t->reuse++;
  t->h = nullptr;
  t->next_free = odr_thr_free_list;
  odr_thr_free_list = t;
}

unsigned __stdcall odr_thr_main(void *p) {
  struct odr_thread *t = static_cast<struct odr_thread *>(p);
  ODR_THR_ASSERT(TlsSetValue(odr_thr_self_key, t));
  EnterCriticalSection(&t->state_mtx);
  t->state = ODR_THREAD_RUNNING;
  LeaveCriticalSection(&t->state_mtx);

  void *result = t->start(t->arg);

  EnterCriticalSection(&t->state_mtx);
  t->result = result;
  t->state = ODR_THREAD_FINISHED;
  const bool detached = t->detached;
  LeaveCriticalSection(&t->state_mtx);
  if (detached) {
    // Nobody will wait for this thread: it gives its record back itself.
    // The handle is closed first; the record may be taken at once after.
    CloseHandle(t->h);
    EnterCriticalSection(&odr_thr_pool_mtx);
    odr_thr_recycle_locked(t);
    LeaveCriticalSection(&odr_thr_pool_mtx);
  }
  return 0;
}

bool odr_thr_valid_locked(odr_pthread_t tp) {
  return tp.rec != nullptr && tp.rec->reuse == tp.reuse && tp.rec->state != ODR_THREAD_FREE;
}

// odr_mtx_get returns the mutex state behind `m`, making it from the static
// value on first use; null when it cannot be made.
int odr_mtx_make(odr_pthread_mutex_t *m, int kind);

struct odr_mutex *odr_mtx_get(odr_pthread_mutex_t *m) {
  struct odr_mutex *mx = *m;
  if (mx != nullptr) return mx;
  EnterCriticalSection(&odr_thr_static_mtx);
  if (*m == nullptr) (void)odr_mtx_make(m, ODR_PTHREAD_MUTEX_NORMAL);
  mx = *m;
  LeaveCriticalSection(&odr_thr_static_mtx);
  return mx;
}

int odr_mtx_make(odr_pthread_mutex_t *m, int kind) {
  struct odr_mutex *mx = static_cast<struct odr_mutex *>(calloc(1, sizeof *mx));
  if (mx == nullptr) return ENOMEM;
  mx->event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (mx->event == nullptr) {
    free(mx);
    return ENOMEM;
  }
  mx->kind = kind;
  *m = mx;
  return 0;
}

void odr_mtx_acquire(struct odr_mutex *mx) {
  if (InterlockedExchange(&mx->lock, 1) == 0) return;
  // Contended: announce a sleeper (-1) and sleep until an unlock wakes one.
  // A woken thread competes again with -1, so an unlock that sees -1 always
  // wakes someone and no wake-up is lost.
  while (InterlockedExchange(&mx->lock, -1) != 0) WaitForSingleObject(mx->event, INFINITE);
}

int odr_mtx_release(struct odr_mutex *mx) {
  const LONG old = InterlockedExchange(&mx->lock, 0);
  if (old == 0) return EPERM;
  if (old == -1) SetEvent(mx->event);
  return 0;
}

}  // namespace

void odr_pthread_start(void) {
  ODR_THR_ASSERT(InitOnceExecuteOnce(&odr_thr_once, odr_thr_start_once, nullptr, nullptr));
}

int ODR_pthread_create(odr_pthread_t *tp, const odr_pthread_attr_t *attr,
                       void *(*start)(void *), void *arg) {
  odr_pthread_start();
  if (attr != nullptr) ODR_THR_ASSERT(0 == 1);
  struct odr_thread *t = odr_thr_take();
  if (t == nullptr) return EAGAIN;
  t->start = start;
  t->arg = arg;
  // Suspended until the record holds its handle: the thread may finish and
  // close the handle itself once it is detached.
  unsigned id = 0;
  const uintptr_t h = _beginthreadex(nullptr, 0, odr_thr_main, t, CREATE_SUSPENDED, &id);
  if (h == 0) {
    EnterCriticalSection(&odr_thr_pool_mtx);
    odr_thr_recycle_locked(t);
    LeaveCriticalSection(&odr_thr_pool_mtx);
    return EAGAIN;
  }
  t->h = reinterpret_cast<HANDLE>(h);
  t->id = id;
  tp->rec = t;
  tp->reuse = t->reuse;
  ODR_THR_ASSERT(ResumeThread(t->h) != static_cast<DWORD>(-1));
  return 0;
}

int ODR_pthread_detach(odr_pthread_t tp) {
  odr_pthread_start();
  EnterCriticalSection(&odr_thr_pool_mtx);
  if (!odr_thr_valid_locked(tp)) {
    LeaveCriticalSection(&odr_thr_pool_mtx);
    return ESRCH;
  }
  struct odr_thread *t = tp.rec;
  EnterCriticalSection(&t->state_mtx);
  if (t->detached) {
    LeaveCriticalSection(&t->state_mtx);
    LeaveCriticalSection(&odr_thr_pool_mtx);
    return EINVAL;
  }
  const bool finished = t->state == ODR_THREAD_FINISHED;
  t->detached = true;
  LeaveCriticalSection(&t->state_mtx);
  if (finished) {
    // It looked for the flag before it was set: its record is ours to give
    // back, once the OS thread has really gone.
    WaitForSingleObject(t->h, INFINITE);
    CloseHandle(t->h);
    odr_thr_recycle_locked(t);
  }
  LeaveCriticalSection(&odr_thr_pool_mtx);
  return 0;
}

int ODR_pthread_mutex_init(odr_pthread_mutex_t *m, const odr_pthread_mutexattr_t *attr) {
  odr_pthread_start();
  int kind = ODR_PTHREAD_MUTEX_NORMAL;
  if (attr != nullptr) {
    if (attr->pshared != 0) return ENOSYS;
    if (attr->kind < ODR_PTHREAD_MUTEX_NORMAL || attr->kind > ODR_PTHREAD_MUTEX_ERRORCHECK)
      return EINVAL;
    kind = attr->kind;
  }
  return odr_mtx_make(m, kind);
}

int ODR_pthread_mutex_lock(odr_pthread_mutex_t *m) {
  odr_pthread_start();
  struct odr_mutex *mx = odr_mtx_get(m);
  if (mx == nullptr) return ENOMEM;
  if (mx->kind != ODR_PTHREAD_MUTEX_NORMAL && mx->owner == GetCurrentThreadId()) {
    if (mx->kind == ODR_PTHREAD_MUTEX_ERRORCHECK) return EDEADLK;
    mx->count++;
    return 0;
  }
  odr_mtx_acquire(mx);
  if (mx->kind != ODR_PTHREAD_MUTEX_NORMAL) {
    mx->owner = GetCurrentThreadId();
    mx->count = 1;
  }
  return 0;
}

int ODR_pthread_mutex_trylock(odr_pthread_mutex_t *m) {
  odr_pthread_start();
  struct odr_mutex *mx = odr_mtx_get(m);
  if (mx == nullptr) return ENOMEM;
  if (mx->kind == ODR_PTHREAD_MUTEX_RECURSIVE && mx->owner == GetCurrentThreadId()) {
    mx->count++;
    return 0;
  }
  if (InterlockedCompareExchange(&mx->lock, 1, 0) != 0) return EBUSY;
  if (mx->kind != ODR_PTHREAD_MUTEX_NORMAL) {
    mx->owner = GetCurrentThreadId();
    mx->count = 1;
  }
  return 0;
}

int ODR_pthread_mutex_unlock(odr_pthread_mutex_t *m) {
  struct odr_mutex *mx = *m;
  if (mx == nullptr) return EPERM;  // never locked
  if (mx->kind != ODR_PTHREAD_MUTEX_NORMAL) {
    if (mx->owner != GetCurrentThreadId()) return EPERM;
    if (--mx->count > 0) return 0;
    mx->owner = 0;
  }
  return odr_mtx_release(mx);
}

int ODR_pthread_mutex_destroy(odr_pthread_mutex_t *m) {
  struct odr_mutex *mx = *m;
  if (mx == nullptr) return 0;  // never used
  if (mx->lock != 0) return EBUSY;
  CloseHandle(mx->event);
  free(mx);
  *m = nullptr;
  return 0;
}
