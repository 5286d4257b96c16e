// odr_pthread.h: threads and mutexes, with the meaning of the POSIX thread
// functions of the same names. On POSIX each maps onto the platform's own; the
// Windows layer supplies them itself. Threads are detached and never joined;
// mutexes are of the normal kind (not recursive, no owner check).
#pragma once

#if defined(_WIN32)
#include "win32/odr_pthread_types.h"
#else
#include <pthread.h>
using odr_pthread_t = pthread_t;
using odr_pthread_mutex_t = pthread_mutex_t;
using odr_pthread_attr_t = pthread_attr_t;
using odr_pthread_mutexattr_t = pthread_mutexattr_t;
#endif

// Each returns 0 on success and non-zero on failure, as its POSIX namesake.
int ODR_pthread_create(odr_pthread_t *tp, const odr_pthread_attr_t *attr,
                       void *(*start)(void *), void *arg);
int ODR_pthread_detach(odr_pthread_t tp);
int ODR_pthread_mutex_init(odr_pthread_mutex_t *m, const odr_pthread_mutexattr_t *attr);
int ODR_pthread_mutex_lock(odr_pthread_mutex_t *m);
// ODR_pthread_mutex_trylock takes `m` when it is free; otherwise it returns
// EBUSY at once (also for an error-checking mutex its caller holds).
int ODR_pthread_mutex_trylock(odr_pthread_mutex_t *m);
int ODR_pthread_mutex_unlock(odr_pthread_mutex_t *m);
int ODR_pthread_mutex_destroy(odr_pthread_mutex_t *m);
