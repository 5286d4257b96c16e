// odr.h: the one way to the operating system (OS-dependent routines).
//
// Each platform folder (posix/, win32/) implements all of it. The layer holds
// no state but a few process-wide buffers filled at start-up: the application
// data folder (set once by ODR_libinit), the data directory text (rewritten by
// each ODR_datadir call) and the error text (rewritten by each ODR_strerror
// call). Clocks, socket reads, sleeping and the string helpers may be called
// from any thread.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "odr_pthread.h"
#include "odr_sock.h"
#include "vtc_log.h"  // KOR_PRINTF

struct vtc_handle;

// Clock identifiers of ODR_clock_gettime.
inline constexpr int ODR_CLOCK_MONOTONIC = 1;
inline constexpr int ODR_CLOCK_REALTIME = 2;
inline constexpr int ODR_CLOCK_MONOTONIC_RAW = 4;  // same meaning as 1

struct odr_timespec {
  int64_t tv_sec;
  int64_t tv_nsec;
};

struct odr_timeval {
  int64_t tv_sec;
  int32_t tv_usec;
};

// ODR_libinit starts the socket library and the thread layer, seeds rand()
// with the current time and finds the per-user application data folder
// (XDG_DATA_HOME, else $HOME/.local/share on POSIX; the roaming application
// data folder, as UTF-8, on Windows). Failures are fatal; a data folder that
// cannot be found or used ends the process with status 1 after an
// "[ERROR] ..." line on standard error ("[ERROR] No data folder: ..." when
// there is none).
void ODR_libinit(void);

// ODR_use_machine_dir makes ODR_libinit take the machine-wide application
// data folder instead of the user's: on Windows the common one
// (%ProgramData%), for the service and the -m switch. Before ODR_libinit.
// Directories that ODR_mkdir_p makes there get the machine's access list
// (SYSTEM and the administrators, nobody else). With `prepared`, ODR_libinit
// also makes the data folder and its enrollment directory where they are
// missing and refuses (status 1, after an "[ERROR] ..." line) folders that
// others than SYSTEM and the administrators may change. It returns 0, or -1
// where the platform has no such folder.
int ODR_use_machine_dir(bool prepared);

// ODR_random fills `buf` from the operating system's cryptographically
// secure generator. Without one nothing secret can be made: a failing
// generator is fatal.
void ODR_random(void *buf, size_t len);

// ODR_exit_now ends the process with `status` at once, like _exit: no
// atexit or library exit handler, no static destructor and no stream flush
// runs (the caller flushes what it needs). For an end that leaves a thread
// running inside code those handlers would tear down.
[[noreturn]] void ODR_exit_now(int status);

// ODR_keep_memory_private stops the process from being dumped: no core file
// is written from it, and on Linux no other process of the same user may
// attach to it or read its memory (it becomes non-dumpable). For the modes
// that hold the private key and the access token. 0 on success, -1 with
// ODR_errno set when the system refuses. Windows writes no core files of
// its own; there it does nothing and returns 0.
int ODR_keep_memory_private(void);

// ODR_corefile_init returns 0; it has nothing to set up here.
int ODR_corefile_init(void);

// ODR_errno returns the calling thread's errno, which this layer's file
// functions set when they fail (on Windows too). ODR_sockerrno returns the
// thread's last socket error (errno on POSIX; the Winsock code on Windows,
// 10000 and up).
int ODR_errno(void);
int ODR_sockerrno(void);

// ODR_strerror returns the text for `code`, an errno value or a socket
// error as the two functions above give them, in a buffer that the next
// call overwrites (process-wide on POSIX, per thread on Windows). On Windows
// a value below 10000 that the C runtime names is read as errno and gets
// the C runtime's text; any other value is a system code and gets the
// system's text (Windows code formats codes from GetLastError with
// odr_win32_strerror, since those overlap the errno values).
const char *ODR_strerror(int code);

// ODR_appdata returns the application data folder found by ODR_libinit.
const char *ODR_appdata(void);
// ODR_datadir returns "<appdata>/Pelgrin Networks/Korvane" in a process-wide
// buffer, formatted afresh by each call.
const char *ODR_datadir(void);

// ODR_mkdir_p creates `path` and its missing parents (mode 0700; the tree
// holds private keys; on Windows the user profile's access list). Both '/'
// and '\\' separate. It returns 0 when the directory exists afterwards, -1
// otherwise (errno set).
int ODR_mkdir_p(const char *path);
// ODR_access tests existence only (`mode` must be 0). It returns 0 when the
// path exists, -1 with errno set otherwise.
int ODR_access(const char *path, int mode);
int ODR_remove(const char *path);

// ODR_traversal_dir calls `cb(vl, name, arg)` for every entry of `dir` but
// "." and "..", in the platform's order, until a callback returns non-zero.
// It returns 0 after the walk (also an early end), -1 when the directory
// cannot be read (after an error on `vl`).
using odr_traversal_cb = int (*)(struct vtc_handle *vl, const char *name, void *arg);
int ODR_traversal_dir(struct vtc_handle *vl, const char *dir, odr_traversal_cb cb, void *arg);

// ODR_clock_gettime fills `ts` and returns 0; an unknown clock is fatal.
int ODR_clock_gettime(int clock_id, struct odr_timespec *ts);
// ODR_real returns wall-clock seconds since 1970 as a double.
double ODR_real(void);
// ODR_gettimeofday fills `tv` from the realtime clock; `tz` must be null.
int ODR_gettimeofday(struct odr_timeval *tv, void *tz);
// ODR_ticks returns the monotonic clock in 10 ms ticks.
uint64_t ODR_ticks(void);
// ODR_msleep sleeps `ms` milliseconds and returns 0.
int ODR_msleep(int ms);
// ODR_getpid returns this process's ID.
int ODR_getpid(void);
// ODR_process_alive tells whether a process with ID `pid` exists (also one
// of another user); false for a pid <= 0.
bool ODR_process_alive(int pid);
// ODR_heap_trim hands free heap memory back to the operating system where
// the C library can (after a large transient allocation, such as parsing a
// configuration of megabytes); elsewhere it does nothing.
void ODR_heap_trim(void);
// ODR_heap_init makes the C library serve blocks of ODR_HEAP_DIRECT_MIN
// bytes and more straight from the operating system and hand them back at
// their release, and hand back a free top of the heap above that size, at
// every size seen later: by default a large block released once raises both
// limits to its size, and the megabytes of a band's configuration, peer
// table or status text then stay resident after use. Once, before threads
// start; where the library has no such setting it does nothing.
inline constexpr size_t ODR_HEAP_DIRECT_MIN = size_t(256) << 10;  // bytes
void ODR_heap_init(void);
// ODR_strftime formats `t` (cut toward zero to whole seconds) as UTC into
// `buf` (30 bytes).
void ODR_strftime(char *buf, size_t len, const char *fmt, double t);

// ODR_read receives once. It returns the byte count (> 0), 0 when the peer
// has closed, or -1 after a warning on `vl`.
long ODR_read(struct vtc_handle *vl, odr_socket_t fd, void *buf, size_t len);
// ODR_recvfrom receives one datagram: the byte count (>= 0) or -1 after a
// warning on `vl`. Bit 0 of `flags` asks for the whole buffer. On Windows a
// UDP socket's report of an ICMP error for an earlier datagram is no
// failure of this receive: it is passed over and the receive made again;
// after a long run of them the result is -1 with "would block" as the socket
// error and no warning.
long ODR_recvfrom(struct vtc_handle *vl, odr_socket_t fd, void *buf, size_t len, int flags,
                  struct sockaddr *from, odr_socklen_t *fromlen);
int ODR_closesocket(odr_socket_t fd);

// String helpers with their POSIX meaning. ODR_snprintf/ODR_vsnprintf always
// terminate, cut to `len`, and return the length the whole output would have
// had (-1 only on an encoding error).
char *ODR_strdup(const char *s);
int ODR_strncasecmp(const char *a, const char *b, size_t n);
const char *ODR_strcasestr(const char *haystack, const char *needle);
void ODR_bzero(void *p, size_t n);
void ODR_bcopy(const void *src, void *dst, size_t n);
double ODR_trunc(double d);
int ODR_snprintf(char *buf, size_t len, const char *fmt, ...) KOR_PRINTF(3, 4);
int ODR_vsnprintf(char *buf, size_t len, const char *fmt, va_list ap) KOR_PRINTF(3, 0);
