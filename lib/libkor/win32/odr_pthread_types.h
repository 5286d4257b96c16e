// win32/odr_pthread_types.h: the thread interface's types on Windows, where
// the OS layer supplies the threads and mutexes itself (win32/odr_pthread.cc).
//
// A thread handle is a record pointer and the record's reuse count, copied by
// value: records live in a pool and are handed out again once a detached
// thread has finished, and the count tells an old handle from the new owner's.
// A mutex is a pointer to its state, made on first use from the zero (static)
// value or by ODR_pthread_mutex_init, so a zero-initialised global is a
// usable mutex as on POSIX.
#pragma once

struct odr_thread;
struct odr_mutex;

struct odr_pthread_t {
  struct odr_thread *rec;
  unsigned reuse;
};

using odr_pthread_mutex_t = struct odr_mutex *;
#define ODR_PTHREAD_MUTEX_INITIALIZER nullptr

// Thread attributes are not supported (passing any is fatal); the type
// exists so that the interface reads as on POSIX.
struct odr_pthread_attr_t {
  int unused;
};

// Mutex kinds; the program uses only the default, normal kind.
enum : int {
  ODR_PTHREAD_MUTEX_NORMAL = 0,
  ODR_PTHREAD_MUTEX_RECURSIVE = 1,
  ODR_PTHREAD_MUTEX_ERRORCHECK = 2,
};

struct odr_pthread_mutexattr_t {
  int kind;     // ODR_PTHREAD_MUTEX_
  int pshared;  // non-zero asks for a process-shared mutex: refused
};

// odr_pthread_start sets up the layer's process-wide state once; every entry
// point calls it, ODR_libinit first of all.
void odr_pthread_start(void);
