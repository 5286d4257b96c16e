// The clock seam of the resume scenario: preloaded into a korvane process
// (LD_PRELOAD), it moves CLOCK_BOOTTIME forward by the seconds written in
// the file that KOR_TEST_BOOTTIME_FILE names, as a machine that slept that
// long would, and leaves every other clock alone. No machine here can be
// put to sleep under a test; this stands in for the one clock a suspend
// moves apart from the others.
#include <dlfcn.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

namespace {

using clock_gettime_fn = int (*)(clockid_t, struct timespec *);

long shim_offset_s(void) {
  const char *path = getenv("KOR_TEST_BOOTTIME_FILE");
  if (path == nullptr) return 0;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[32];
  const ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  return strtol(buf, nullptr, 10);
}

}  // namespace

extern "C" int clock_gettime(clockid_t clk, struct timespec *ts) {
  static clock_gettime_fn real =
      reinterpret_cast<clock_gettime_fn>(dlsym(RTLD_NEXT, "clock_gettime"));
  const int r = real(clk, ts);
  if (r == 0 && clk == CLOCK_BOOTTIME) ts->tv_sec += shim_offset_s();
  return r;
}
