// The OS layer on POSIX systems.

#include "odr.h"
#include "odr_int.h"

#include <dirent.h>
#include <errno.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "vtc_log.h"

namespace {

// The data directory, the enrollment directory and the file names under it
// must fit in 1024 bytes, so the folder itself is held to less.
char odr_appdata_buf[900];
// The longest data home, 899 characters, and the 25 that ODR_datadir appends fit with room to
// spare.
char odr_datadir_buf[1024];
char odr_strerror_buf[512];

}  // namespace

// Must run before ODR_appdata or ODR_datadir: until then the data home is an empty string, and
// ODR_datadir would name a folder directly under the root.
void ODR_libinit(void) {
  // A send to a closed peer must fail with an error, never end the process.
  signal(SIGPIPE, SIG_IGN);
  // Seeds rand() only; ODR_random draws from the kernel and does not depend on it.
  srand(static_cast<unsigned>(time(nullptr)));

  // The per-user data home of the freedesktop conventions. It comes from the
  // environment, so a missing or unusable one is the user's to mend: say so
  // and end, rather than die on an assertion.
  const char *xdg = getenv("XDG_DATA_HOME");
  int n;
  // An empty or relative value is treated as unset, and HOME decides.
  if (xdg != nullptr && xdg[0] == '/') {
    n = snprintf(odr_appdata_buf, sizeof odr_appdata_buf, "%s", xdg);
  } else {
    const char *home = getenv("HOME");
    if (home == nullptr || home[0] != '/') {
      fprintf(stderr, "[ERROR] No data folder: set HOME or XDG_DATA_HOME to an absolute path\n");
      exit(1);
    }
    n = snprintf(odr_appdata_buf, sizeof odr_appdata_buf, "%s/.local/share", home);
  }
  // snprintf returns the length it wanted to write, so 900 or more means the path was cut; 899
  // still fits.
  if (n <= 0 || n >= static_cast<int>(sizeof odr_appdata_buf)) {
    fprintf(stderr, "[ERROR] The data folder path is longer than %zu characters\n",
            sizeof odr_appdata_buf - 1);
    exit(1);
  }
}

int ODR_use_machine_dir(bool) {
  // No such folder here: a service's files are its own user's (XDG_DATA_HOME).
  return -1;
}

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
// continues from where it stopped. Any other failure ends in the assertion, so a caller never gets
// a partly filled buffer back.
void ODR_random(void *buf, size_t len) {
  uint8_t *p = static_cast<uint8_t *>(buf);
  while (len > 0) {
    const ssize_t n = getrandom(p, len, 0);
    if (n < 0 && errno == EINTR) continue;
    KOR_ASSERT(n > 0);
    p += n;
    len -= static_cast<size_t>(n);
  }
}

int ODR_corefile_init(void) { return 0; }

int ODR_errno(void) { return errno; }

int ODR_sockerrno(void) { return errno; }

// The GNU strerror_r may return a constant string and leave tmp unused, so the returned pointer is
// what gets copied. The result lies in one static buffer, which the next call overwrites.
const char *ODR_strerror(int code) {
  char tmp[512];
  const char *text = strerror_r(code, tmp, sizeof tmp);
  size_t l = strlen(text);
  static_assert(sizeof tmp <= sizeof odr_strerror_buf);
  KOR_ASSERT(l < sizeof(odr_strerror_buf));
  memcpy(odr_strerror_buf, text, l + 1);
  return odr_strerror_buf;
}

const char *ODR_appdata(void) { return odr_appdata_buf; }

const char *ODR_datadir(void) {
  snprintf(odr_datadir_buf, sizeof odr_datadir_buf, "%s/Pelgrin Networks/Korvane", ODR_appdata());
  return odr_datadir_buf;
}

size_t odr_path_root_len(const char *path) {
  return path[0] == '/' ? 1 : 0;
}

// Trying mkdir first leaves no gap between a check and the creation: if another process makes the
// folder meanwhile, EEXIST leads to the same success. stat follows links, so a link to a folder
// counts. The mode of an existing folder is left as it is.
int odr_mkdir_one(const char *path) {
  if (mkdir(path, 0700) == 0) return 0;
  if (errno == EEXIST) {
    struct stat st;
    if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    errno = ENOTDIR;
  }
  return -1;
}

// Only mode 0, the test for existence, is supported; any other value is fatal.
int ODR_access(const char *path, int mode) {
  if (mode != 0) KOR_NOTREACHED();
  return access(path, F_OK) == 0 ? 0 : -1;
}

// remove also deletes a folder, provided it is empty.
int ODR_remove(const char *path) { return remove(path); }

// Entries come in no particular order. The name passed to the callback belongs to the directory
// stream, so a callback that keeps it must copy it.
int ODR_traversal_dir(struct vtc_handle *vl, const char *dir, odr_traversal_cb cb, void *arg) {
  DIR *d = opendir(dir);
  if (d == nullptr) {
    vtc_log(vl, VTC_ERROR, "BANDEC_XXXXX: FindFirstFileA() failed: %d", errno);
    return -1;
  }
  while (struct dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (cb(vl, e->d_name, arg) != 0) break;
  }
  closedir(d);
  return 0;
}

int ODR_clock_gettime(int clock_id, struct odr_timespec *ts) {
  struct timespec t;
  switch (clock_id) {
    case ODR_CLOCK_MONOTONIC:
    case ODR_CLOCK_MONOTONIC_RAW:
      KOR_ZERO(clock_gettime(CLOCK_MONOTONIC, &t));
      break;
    case ODR_CLOCK_REALTIME:
      KOR_ZERO(clock_gettime(CLOCK_REALTIME, &t));
      break;
    default:
      KOR_NOTREACHED();
  }
  ts->tv_sec = t.tv_sec;
  ts->tv_nsec = t.tv_nsec;
  return 0;
}

uint64_t ODR_ticks(void) {
  struct odr_timespec ts;
  ODR_clock_gettime(ODR_CLOCK_MONOTONIC, &ts);
  // For example, 12 s and 345678901 ns make 12345 ms, which is tick 1234.
  const uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000 +
                      static_cast<uint64_t>(ts.tv_nsec) / 1000000;
  return ms / 10;
}

// Ends at once, without exit handlers, static destructors or flushing of stdio buffers.
void ODR_exit_now(int status) { _exit(status); }

// A process that is not dumpable writes no core file, and unprivileged processes cannot attach to
// it with ptrace.
int ODR_keep_memory_private(void) { return prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 ? 0 : -1; }

int ODR_msleep(int ms) {
  struct timespec t = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  // nanosleep stores the unslept remainder in t, so a signal does not lengthen the sleep.
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
  return 0;
}

int ODR_getpid(void) { return int(getpid()); }

bool ODR_process_alive(int pid) {
  // kill takes 0 and negative numbers as process groups or as every process, so they could seem
  // alive.
  if (pid <= 0) return false;
  // EPERM: it exists, under another user.
  return kill(pid_t(pid), 0) == 0 || errno == EPERM;
}

void ODR_heap_trim(void) {
#if defined(__GLIBC__)
  // Hands free heap memory back to the system; the 0 asks for no spare room at the top of the
  // heap.
  malloc_trim(0);
#endif
}

void ODR_heap_init(void) {
#if defined(__GLIBC__)
  // Either setting, once made, also stops the library moving the other.
  (void)mallopt(M_MMAP_THRESHOLD, int(ODR_HEAP_DIRECT_MIN));
  (void)mallopt(M_TRIM_THRESHOLD, int(ODR_HEAP_DIRECT_MIN));
#endif
}

void ODR_strftime(char *buf, size_t len, const char *fmt, double t) {
  time_t secs = static_cast<time_t>(ODR_trunc(t));
  struct tm tm;
  gmtime_r(&secs, &tm);
  // A result of 0 can mean that the text did not fit, which leaves the buffer contents undefined,
  // so it becomes an empty string.
  if (strftime(buf, len, fmt, &tm) == 0 && len > 0) buf[0] = '\0';
}

// Returns the bytes received, which may be fewer than len, 0 once the peer has closed, or -1. A
// receive time-out also gives -1, with EAGAIN in errno.
long ODR_read(struct vtc_handle *vl, odr_socket_t fd, void *buf, size_t len) {
  ssize_t read;
  do {
    read = recv(static_cast<int>(fd), buf, len, 0);
  } while (read < 0 && errno == EINTR);
  if (read == 0) return 0;
  if (read == -1) {
    // Saved before logging, because the log call may change errno.
    const int err = ODR_sockerrno();
    vtc_log(vl, VTC_WARN, "BANDEC_XXXXX: recv(2) error: read %d error %ld", -1,
            static_cast<long>(err));
    errno = err;  // the caller may still want to look at it
    return -1;
  }
  KOR_ASSERT(read > 0);
  return read;
}

long ODR_recvfrom(struct vtc_handle *vl, odr_socket_t fd, void *buf, size_t len, int flags,
                  struct sockaddr *from, odr_socklen_t *fromlen) {
  // Only the lowest bit of flags has a meaning here; the others are dropped.
  const int f = (flags & 1) ? MSG_WAITALL : 0;
  ssize_t n;
  do {
    n = recvfrom(static_cast<int>(fd), buf, len, f, from, fromlen);
  } while (n < 0 && errno == EINTR);
  if (n == -1) {
    const int err = ODR_sockerrno();
    vtc_log(vl, VTC_WARN, "BANDEC_XXXXX: recvfrom(2) error: read %d error %ld", -1,
            static_cast<long>(err));
    errno = err;  // the caller may still want to look at it
    return -1;
  }
  // Zero is valid here, since a datagram may be empty.
  KOR_ASSERT(n >= 0);
  return n;
}

// The copy is released with free; null means out of memory.
char *ODR_strdup(const char *s) { return strdup(s); }

int ODR_strncasecmp(const char *a, const char *b, size_t n) { return strncasecmp(a, b, n); }

const char *ODR_strcasestr(const char *haystack, const char *needle) {
  return strcasestr(haystack, needle);
}

