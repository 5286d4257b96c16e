// The thread interface on POSIX systems: one to one onto pthreads.

#include "odr_pthread.h"

// Every function here passes its arguments straight through and returns the pthread call's own
// result, which is an error number and not -1 with errno set, so callers must test the return
// value.
int ODR_pthread_create(odr_pthread_t *tp, const odr_pthread_attr_t *attr,
                       void *(*start)(void *), void *arg) {
  return pthread_create(tp, attr, start, arg);
}

int ODR_pthread_detach(odr_pthread_t tp) { return pthread_detach(tp); }

int ODR_pthread_mutex_init(odr_pthread_mutex_t *m, const odr_pthread_mutexattr_t *attr) {
  return pthread_mutex_init(m, attr);
}

int ODR_pthread_mutex_lock(odr_pthread_mutex_t *m) { return pthread_mutex_lock(m); }

int ODR_pthread_mutex_trylock(odr_pthread_mutex_t *m) { return pthread_mutex_trylock(m); }

int ODR_pthread_mutex_unlock(odr_pthread_mutex_t *m) { return pthread_mutex_unlock(m); }

// POSIX leaves destroying a locked mutex undefined, so unlock it first.
int ODR_pthread_mutex_destroy(odr_pthread_mutex_t *m) { return pthread_mutex_destroy(m); }
