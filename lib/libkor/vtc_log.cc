#include "vtc_log.h"

#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <string>

#include "odr.h"
#include "vsb.h"
#include "vtim.h"

namespace {

// The one log mutex: held from clearing a handle's scratch buffer to clearing
// it again after the write, so records never interleave.
odr_pthread_mutex_t vtc_mtx;

// vtc_log_exit looks for the mutex this often until VTC_EXIT_WAIT_MS.
constexpr int VTC_EXIT_POLL_MS = 10;

// Records above this level are dropped; nothing changes it.
constexpr int vtc_verbose = 3;

// Time base of the elapsed column: 0 until the first record of the process.
// Only touched with vtc_mtx held.
double vtc_t0;

// Set by vtc_log_seal (under vtc_mtx): from then on only the sealing thread,
// which has vtc_sealer set, writes records.
bool vtc_sealed;
thread_local bool vtc_sealer;

// The sink of vtc_log_set_sink; read under vtc_mtx, and by assert_fail.
std::atomic<vtc_log_sink> vtc_sink{nullptr};

const char *const vtc_lead[NLEAD] = {"[ERROR]", "[WARN]", "[INFO]", "[DEBUG]", "[TRACE]"};

void vtc_check(struct vtc_handle *vl, int lvl, const char *func, int line) {
  if (vl == NULL) assert_fail(func, __FILE__, line, "(vl) != NULL", 0);
  if (vl->magic != VTC_HANDLE_MAGIC)
    assert_fail(func, __FILE__, line, "(vl)->magic == 0x82731202", 0);
  if (!(lvl < NLEAD) || lvl < 0) assert_fail(func, __FILE__, line, "lvl < NLEAD", 0);
}

void vtc_lock(void) { KOR_ZERO(ODR_pthread_mutex_lock(&vtc_mtx)); }
void vtc_unlock(void) { KOR_ZERO(ODR_pthread_mutex_unlock(&vtc_mtx)); }

// The byte count of the control character at s[i]: 1 for C0 (but the tab)
// and DEL, 2 for a C1 character in its UTF-8 form (C2 80..C2 9F, which a
// terminal reads as ESC and CSI do), 0 for anything else.
size_t vtc_control_len(const char *s, size_t i, size_t len) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if ((c < 32 && c != '\t') || c == 127) return 1;
  if (c != 0xc2 || i + 1 >= len) return 0;
  const unsigned char d = static_cast<unsigned char>(s[i + 1]);
  return d >= 0x80 && d <= 0x9f ? 2 : 0;
}

// Records carry text from outside (server messages, names, file contents): a
// line break or another control character in it could forge or hide log
// lines, so each of its bytes is shown as \xNN. Tabs stay. The buffer is open.
void vtc_escape_controls(struct vsb *s) {
  const size_t len = static_cast<size_t>(s->s_len);
  bool clean = true;
  for (size_t i = 0; i < len && clean; i++) clean = vtc_control_len(s->s_buf, i, len) == 0;
  if (clean) return;
  const std::string text(s->s_buf, len);
  s->s_len = 0;
  for (size_t i = 0; i < len;) {
    const size_t n = vtc_control_len(text.data(), i, len);
    if (n == 0) {
      vsb_putc(s, static_cast<unsigned char>(text[i++]));
      continue;
    }
    for (const size_t end = i + n; i < end; i++)
      vsb_printf(s, "\\x%02x", static_cast<unsigned char>(text[i]));
  }
}

// Writes the finished record of `vl`; vtc_mtx is held.
void vtc_emit(struct vtc_handle *vl, int lvl) {
  if (vtc_sealed && !vtc_sealer) return;
  const double now = VTIM_now();
  if (vtc_t0 == 0) vtc_t0 = now;
  if (vl->hook != nullptr && vl->hook(lvl, now - vtc_t0, "%s", vsb_data(vl->vsb)) >= 0) return;
  char date[30];
  ODR_strftime(date, sizeof date, "%a, %d %b %Y %T GMT", ODR_real());
  char head[128];
  snprintf(head, sizeof head, "%s [%f] %-4s %s ", date, now - vtc_t0, vl->id, vtc_lead[lvl]);
  fputs(head, vl->fp);
  fputs(vsb_data(vl->vsb), vl->fp);
  if (vtc_log_sink sink = vtc_sink.load()) sink(lvl, head, vsb_data(vl->vsb));
  // Flushed per record, so nothing is lost at an abort or in a file.
  fflush(vl->fp);
}

}  // namespace

void vtc_loginit(void) { KOR_ZERO(ODR_pthread_mutex_init(&vtc_mtx, NULL)); }

struct vtc_handle *vtc_logopen(const char *id, vtc_log_hook hook) {
  struct vtc_handle *vl = static_cast<struct vtc_handle *>(calloc(1, sizeof *vl));
  KOR_NONNULL(vl);
  vl->magic = VTC_HANDLE_MAGIC;
  vl->id = id;
  vl->vsb = vsb_new(NULL, NULL, 0, VSB_F_AUTOGROW);
  KOR_NONNULL(vl->vsb);
  vl->hook = hook;
  vl->fp = stdout;
  return vl;
}

void vtc_logclose(struct vtc_handle *vl) {
  if (vl == NULL) assert_fail(__func__, __FILE__, __LINE__, "(vl) != NULL", 0);
  if (vl->magic != VTC_HANDLE_MAGIC)
    assert_fail(__func__, __FILE__, __LINE__, "(vl)->magic == 0x82731202", 0);
  vsb_delete(vl->vsb);
  vl->magic = 0;
  free(vl);
}

void vtc_vlog(struct vtc_handle *vl, int lvl, const char *fmt, va_list ap) {
  KOR_NONNULL(vl);
  vtc_check(vl, lvl, __func__, __LINE__);
  if (lvl > vtc_verbose) return;
  vtc_lock();
  vsb_clear(vl->vsb);
  vsb_vprintf(vl->vsb, fmt, ap);
  vtc_escape_controls(vl->vsb);
  vsb_putc(vl->vsb, '\n');
  // Finishing drops the overflow mark: a record cut short by a failed
  // growth is still written.
  vsb_finish(vl->vsb);
  KOR_ZERO(vsb_overflowed(vl->vsb));
  vtc_emit(vl, lvl);
  vsb_clear(vl->vsb);
  vtc_unlock();
}

void vtc_log(struct vtc_handle *vl, int lvl, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vtc_vlog(vl, lvl, fmt, ap);
  va_end(ap);
}

void vtc_dump(struct vtc_handle *vl, int lvl, const char *pfx, const char *data, int len) {
  vtc_check(vl, lvl, __func__, __LINE__);
  if (lvl > vtc_verbose) return;
  if (pfx == NULL) pfx = "";
  vtc_lock();
  vsb_clear(vl->vsb);
  if (data == NULL) {
    vsb_printf(vl->vsb, "%s(null)\n", pfx);
  } else {
    const size_t n = len < 0 ? strlen(data) : static_cast<size_t>(len);
    bool line_start = true;
    for (size_t i = 0; i < n; i++) {
      if (i > 4096 && len != -2) {
        vsb_printf(vl->vsb, "...");
        break;
      }
      if (line_start) {
        vsb_printf(vl->vsb, "%s| ", pfx);
        line_start = false;
      }
      const unsigned char c = static_cast<unsigned char>(data[i]);
      if (c == '\r') {
        vsb_printf(vl->vsb, "\\r");
      } else if (c == '\t') {
        vsb_printf(vl->vsb, "\\t");
      } else if (c == '\n') {
        vsb_printf(vl->vsb, "\\n\n");
        line_start = true;
      } else if (c < 32 || c > 126) {
        vsb_printf(vl->vsb, "\\x%02x", c);
      } else {
        vsb_printf(vl->vsb, "%c", c);
      }
    }
    if (!line_start) vsb_putc(vl->vsb, '\n');
  }
  // Finishing drops the overflow mark: a record cut short by a failed
  // growth is still written.
  vsb_finish(vl->vsb);
  KOR_ZERO(vsb_overflowed(vl->vsb));
  vtc_emit(vl, lvl);
  vsb_clear(vl->vsb);
  vtc_unlock();
}

void vtc_log_set_sink(vtc_log_sink sink) { vtc_sink.store(sink); }

void vtc_log_seal(void) {
  vtc_lock();
  vtc_sealer = true;
  vtc_sealed = true;
  vtc_unlock();
}

void vtc_log_raw(const char *text) {
  vtc_lock();
  if (!vtc_sealed || vtc_sealer) {
    fputs(text, stdout);
    fflush(stdout);
    if (vtc_log_sink sink = vtc_sink.load()) sink(VTC_ERROR, "", text);
  }
  vtc_unlock();
}

void vtc_log_exit(int status) {
  // Held for good: no record can start after the ones already out. But a
  // thread writing a record into a pipe that nobody reads holds the mutex
  // (and the stream) for as long as that lasts: past the bound the end goes
  // on without either, and flushes nothing that thread may be in.
  for (int waited_ms = 0;; waited_ms += VTC_EXIT_POLL_MS) {
    if (ODR_pthread_mutex_trylock(&vtc_mtx) == 0) {
      fflush(stdout);
      fflush(stderr);
      break;
    }
    if (waited_ms >= VTC_EXIT_WAIT_MS) break;
    ODR_msleep(VTC_EXIT_POLL_MS);
  }
  ODR_exit_now(status);
}

void assert_fail(const char *func, const char *file, int line, const char *expr, int kind) {
  fprintf(stdout, "Critical! assert fail: %s %s:%d %s %d\n", func, file, line, expr, kind);
  fflush(stdout);
  if (vtc_log_sink sink = vtc_sink.load()) {
    char report[512];
    snprintf(report, sizeof report, "Critical! assert fail: %s %s:%d %s %d\n", func, file, line,
             expr, kind);
    sink(VTC_ERROR, nullptr, report);
  }
  abort();
}

void kor_plain_assert_fail(const char *cond, const char *file, int line, const char *func) {
  fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", file, line, func, cond);
  fflush(stderr);
  abort();
}

namespace kor::vtc_test {
void reset_t0() {
  vtc_lock();
  vtc_t0 = 0;
  vtc_unlock();
}
void unseal() {
  vtc_lock();
  vtc_sealed = false;
  vtc_sealer = false;
  vtc_unlock();
}
}  // namespace kor::vtc_test
