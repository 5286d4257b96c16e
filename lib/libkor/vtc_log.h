// vtc_log.h: per-module log handles and the fatal assertion.
//
// Every handle writes to standard output, one record at a time under the one
// process-wide mutex vtc_mtx; each record is flushed as it is written, so none
// is lost when the output is a file or the process aborts. A line reads
//   "<GMT date> [<elapsed s>] <name padded to 4> <[LEVEL]> <text>\n"
// where the elapsed column counts from the first record of any handle.
// Handles are opened at start-up and live for the process (the enrollment and
// configuration handles are closed at an orderly end).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>

struct vsb;

// KOR_PRINTF(f, a) marks a function whose argument `f` is a printf format
// with its arguments from `a` (0: a va_list). The formats follow the C99
// rules everywhere: on Windows the program prints through the C99 functions
// of mingw's runtime, not the system's older ones, so they are checked as
// such (%zu, %lld, %hhu).
#if defined(__MINGW32__)
#define KOR_PRINTF(f, a) __attribute__((format(gnu_printf, f, a)))
#else
#define KOR_PRINTF(f, a) __attribute__((format(printf, f, a)))
#endif

enum : int {
  VTC_ERROR = 0,
  VTC_WARN = 1,
  VTC_INFO = 2,
  VTC_DEBUG = 3,
  VTC_TRACE = 4,
};
inline constexpr int NLEAD = 5;
inline constexpr uint32_t VTC_HANDLE_MAGIC = 0x82731202;

// A record offered to a hook first: a result >= 0 means the hook wrote it.
using vtc_log_hook = int (*)(int lvl, double elapsed, const char *fmt, ...);

struct vtc_handle {
  uint32_t magic;     // VTC_HANDLE_MAGIC while open, 0 after vtc_logclose
  const char *id;     // borrowed: must outlive the handle
  struct vsb *vsb;    // scratch text of the record under construction
  vtc_log_hook hook;  // absent for every handle of the program
  FILE *fp;           // standard output
};

// vtc_loginit creates vtc_mtx; it runs before any other call here.
void vtc_loginit(void);
// vtc_logopen returns a new handle named `id` (stored, not copied).
struct vtc_handle *vtc_logopen(const char *id, vtc_log_hook hook);
// vtc_logclose frees the handle (not its name); later use is fatal.
void vtc_logclose(struct vtc_handle *vl);
// vtc_log writes one record at level `lvl` (0..4); levels above 3 are dropped
// before any locking. A level outside 0..4 is fatal. Each byte of a control
// character in the text (C0 but the tab, DEL, C1 in its UTF-8 form C2 80..9F)
// is written as \xNN, so that no text from outside can break or forge a line.
void vtc_log(struct vtc_handle *vl, int lvl, const char *fmt, ...) KOR_PRINTF(3, 4);
void vtc_vlog(struct vtc_handle *vl, int lvl, const char *fmt, va_list ap) KOR_PRINTF(3, 0);
// vtc_dump writes `len` bytes of `data` readably, one line per data line,
// each led by "<pre>| ": CR, TAB and LF as \r, \t, \n, other bytes outside
// 32..126 as \xNN. len < 0 measures with strlen; beyond 4097 bytes the text is
// cut with "..." unless len is -2. No data writes "<pre>(null)".
void vtc_dump(struct vtc_handle *vl, int lvl, const char *pfx, const char *data, int len);

// A sink takes every record besides standard output: `head` is the line's
// start ("<date> [<elapsed>] <name> <[LEVEL]> ") and `text` the rest, its
// line feed included. Called under the log mutex, in record order. A fatal
// assertion hands it its report with `head` null, from the failing thread,
// without the mutex (which that thread may hold), just before the abort.
using vtc_log_sink = void (*)(int lvl, const char *head, const char *text);
// vtc_log_set_sink installs `sink` (null: none) for every handle; before
// other threads log, or under their silence.
void vtc_log_set_sink(vtc_log_sink sink);

// vtc_log_seal makes the calling thread the only one whose records are still
// written; the others' are dropped from then on. An end that leaves a thread
// running (a task stuck in a request) seals the log first, so that its own
// records stay the last. There is no undoing it outside tests.
void vtc_log_seal(void);
// vtc_log_raw writes `text` (the TLS library's error queue, lines of its
// own) as it is on standard output under the log mutex, flushed after, and
// hands it to the sink with an empty head at level ERROR; after a seal it
// does so only on the sealing thread, so nothing follows an end's records.
void vtc_log_raw(const char *text);
// vtc_log_exit ends the process with `status` at once: it takes the log
// mutex for good (no record follows the ones already written), flushes
// standard output and standard error and ends through ODR_exit_now, so no
// exit-time handler or destructor runs under a thread that may still use
// what they would free. It waits at most VTC_EXIT_WAIT_MS for the mutex (a
// thread may hold it while blocked writing to a full pipe); without it, it
// flushes nothing and ends all the same.
inline constexpr int VTC_EXIT_WAIT_MS = 1000;
[[noreturn]] void vtc_log_exit(int status);

// assert_fail prints "Critical! assert fail: <func> <file>:<line> <expr> <kind>"
// on standard output, flushes, and aborts.
[[noreturn]] void assert_fail(const char *func, const char *file, int line, const char *expr,
                              int kind);

// The plain assertion of the layers that report impossible states outside
// the log (TLS, HTTPS, the callout wheel, the STUN client): "<file>:<line>:
// <func>: Assertion `<cond>' failed." on standard error, then abort. Unlike
// assert() it stays in optimised builds.
[[noreturn]] void kor_plain_assert_fail(const char *cond, const char *file, int line,
                                        const char *func);
#define KOR_PLAIN_ASSERT(cond) \
  ((cond) ? (void)0 : kor_plain_assert_fail(#cond, __FILE__, __LINE__, __func__))

// Tests read the elapsed base and can move the record time.
namespace kor::vtc_test {
void reset_t0();
void unseal();  // every thread writes again
}

// The four forms of the fatal assertion; the text is the source of the check.
#define KOR_NONNULL(e) \
  ((e) ? (void)0 : assert_fail(__func__, __FILE__, __LINE__, "(" #e ") != 0", 0))
#define KOR_ZERO(call) \
  ((call) == 0 ? (void)0 : assert_fail(__func__, __FILE__, __LINE__, "(" #call ") == 0", 0))
#define KOR_ASSERT(cond) \
  ((cond) ? (void)0 : assert_fail(__func__, __FILE__, __LINE__, #cond, 0))
#define KOR_NOTREACHED() assert_fail(__func__, __FILE__, __LINE__, "0 == 1", 0)
// For records with a magic number: the pointer, then its magic.
#define KOR_CHECK_OBJ(p, m)                                                        \
  do {                                                                             \
    if ((p) == NULL) assert_fail(__func__, __FILE__, __LINE__, "(" #p ") != NULL", 0); \
    if ((p)->magic != (m))                                                         \
      assert_fail(__func__, __FILE__, __LINE__, "(" #p ")->magic == " #m, 0);      \
  } while (0)
