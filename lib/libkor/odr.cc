// odr.cc: the part of the OS layer that is the same on every system, built
// on the platform parts (posix/odr.cc, win32/odr.cc).
#include "odr.h"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "odr_int.h"
#include "vtc_log.h"

int ODR_mkdir_p(const char *path) {
  // A path that does not fit is refused: a cut one would make the wrong tree.
  char buf[ODR_PATH_MAX];
  if (snprintf(buf, sizeof buf, "%s", path) >= static_cast<int>(sizeof buf)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  // Both separators are accepted; the working copy uses the system's own
  // (which a "\\?\\" path needs: there '/' is a letter of the name).
  for (char *p = buf; *p != '\0'; p++) {
    if (*p == '/' || *p == '\\') *p = ODR_DIR_SEP;
  }
  // The root is not walked: a share's server and share names, or a drive,
  // are no folders that could be made one by one.
  const size_t root = odr_path_root_len(buf);
  for (char *p = buf + (root > 0 ? root : 1); *p != '\0'; p++) {
    if (*p != ODR_DIR_SEP) continue;
    *p = '\0';
    if (odr_mkdir_one(buf) != 0) return -1;
    *p = ODR_DIR_SEP;
  }
  return odr_mkdir_one(buf);
}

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
