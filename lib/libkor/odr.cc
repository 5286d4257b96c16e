// odr.cc: the part of the OS layer that is the same on every system, built
// on the platform parts (posix/odr.cc, win32/odr.cc).
#include "odr.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "vtc_log.h"

double ODR_real(void) {
  struct odr_timespec ts;
  if (ODR_clock_gettime(ODR_CLOCK_REALTIME, &ts) != 0)
    assert_fail(__func__, __FILE__, __LINE__,
                "ODR_clock_gettime(ODR_CLOCK_REALTIME, &ts) == 0", 0);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

int ODR_gettimeofday(struct odr_timeval *tv, void *tz) {
  KOR_ASSERT(tz == NULL);
  struct odr_timespec ts;
  if (ODR_clock_gettime(ODR_CLOCK_REALTIME, &ts) != 0)
    assert_fail(__func__, __FILE__, __LINE__,
                "ODR_clock_gettime(ODR_CLOCK_REALTIME, &ts) == 0", 0);
  tv->tv_sec = ts.tv_sec;
  tv->tv_usec = static_cast<int32_t>(ts.tv_nsec / 1000);
  return 0;
}

void ODR_bzero(void *p, size_t n) { memset(p, 0, n); }

void ODR_bcopy(const void *src, void *dst, size_t n) { memmove(dst, src, n); }

double ODR_trunc(double d) { return std::trunc(d); }

int ODR_vsnprintf(char *buf, size_t len, const char *fmt, va_list ap) {
  return vsnprintf(buf, len, fmt, ap);
}

int ODR_snprintf(char *buf, size_t len, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = vsnprintf(buf, len, fmt, ap);
  va_end(ap);
  return r;
}
