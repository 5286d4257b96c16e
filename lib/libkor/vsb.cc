/*
 * Builds text in one block of storage that is either lent by the caller or allocated here, with
 * flag bits recording whether the block and the record must be freed. Appends write at s_len and
 * leave a byte spare, so vsb_finish can place the terminator without growing. When room runs out
 * they turn to vsb_grow; if it refuses, the overflow mark is set and further appends return -1.
 * The usual order is vsb_new, appends, vsb_finish, vsb_data, then vsb_clear to start again or
 * vsb_delete to end.
 */
#include "vsb.h"

#include <stdlib.h>
#include <string.h>

#include "odr.h"
#include "vtc_log.h"

namespace {

void vsb_assert_integrity(const struct vsb *s) {
  const char *fn = "_vsb_assert_integrity";
  if (s == NULL) assert_fail(fn, __FILE__, __LINE__, "s != ((void *)0)", 0);
  if (s->s_magic != VSB_MAGIC) assert_fail(fn, __FILE__, __LINE__, "s->s_magic == 0x4a82dd8a", 0);
  if (s->s_buf == NULL) assert_fail(fn, __FILE__, __LINE__, "s->s_buf != ((void *)0)", 0);
  // Strictly less, because the terminator needs a byte; a record over zero bytes of storage fails
  // here too.
  if (!(s->s_len < s->s_size)) assert_fail(fn, __FILE__, __LINE__, "s->s_len < s->s_size", 0);
}

void vsb_assert_state(const struct vsb *s, uint32_t state) {
  if ((s->s_flags & VSB_F_FINISHED) != state)
    assert_fail("_vsb_assert_state", __FILE__, __LINE__, "(s->s_flags & 0x00020000) == state",
                0);
}

int vsb_grow(struct vsb *s, int64_t more) {
  if (!(s->s_flags & VSB_F_AUTOGROW)) return -1;
  const int64_t newsize = vsb_newsize(s->s_size + more);
  char *buf = static_cast<char *>(malloc(static_cast<size_t>(newsize)));
  if (buf == NULL) return -1;
  memcpy(buf, s->s_buf, static_cast<size_t>(s->s_size));
  // A block lent by the caller is left for the caller to free. The record owns the new one, so the
  // flag makes vsb_delete free it.
  if (s->s_flags & VSB_F_OWNBUF)
    free(s->s_buf);
  else
    s->s_flags |= VSB_F_OWNBUF;
  s->s_buf = buf;
  s->s_size = newsize;
  return 0;
}

}  // namespace

int64_t vsb_newsize(int64_t needed) {
  int64_t size = 2048;
  while (size < needed) {
    if (size < 1048576)
      size *= 2;
    else
      size += 131072;
  }
  return size;
}

struct vsb *vsb_new(struct vsb *s, char *buf, int length, int flags) {
  KOR_ASSERT(length >= 0);
  KOR_ASSERT((flags & ~0x0000ffff) == 0);
  // Held in a local because the memset below wipes the flags.
  uint32_t own = 0;
  if (s == NULL) {
    s = static_cast<struct vsb *>(malloc(sizeof *s));
    if (s == NULL) return NULL;
    own = VSB_F_OWNSTRUCT;
  }
  memset(s, 0, sizeof *s);
  s->s_flags = static_cast<uint32_t>(flags) | own;
  s->s_magic = VSB_MAGIC;
  s->s_size = length;
  if (buf != NULL) {
    s->s_buf = buf;
    return s;
  }
  if (flags & VSB_F_AUTOGROW) s->s_size = vsb_newsize(length);
  s->s_buf = static_cast<char *>(malloc(static_cast<size_t>(s->s_size)));
  if (s->s_buf == NULL) {
    if (own) free(s);
    return NULL;
  }
  s->s_flags |= VSB_F_OWNBUF;
  return s;
}

void vsb_delete(struct vsb *s) {
  vsb_assert_integrity(s);
  if (s->s_flags & VSB_F_OWNBUF) free(s->s_buf);
  // Read before the memset, which also wipes the magic: a caller's own record then fails the
  // integrity check if it is used again.
  const bool own = s->s_flags & VSB_F_OWNSTRUCT;
  memset(s, 0, sizeof *s);
  if (own) free(s);
}

void vsb_clear(struct vsb *s) {
  vsb_assert_integrity(s);
  s->s_flags &= ~(VSB_F_FINISHED | VSB_F_OVERFLOW);
  s->s_len = 0;
}

int vsb_vprintf(struct vsb *s, const char *fmt, va_list ap) {
  vsb_assert_integrity(s);
  vsb_assert_state(s, 0);
  KOR_ASSERT(fmt != ((void *)0));
  if (s->s_flags & VSB_F_OVERFLOW) return -1;
  int len;
  for (;;) {
    va_list aq;
    // Formatting uses up the argument list, so each pass takes a copy and a retry after growth
    // starts from the first argument.
    va_copy(aq, ap);
    len = ODR_vsnprintf(s->s_buf + s->s_len, static_cast<size_t>(s->s_size - s->s_len), fmt, aq);
    va_end(aq);
    if (len < 0) {
      // An encoding error of the formatter: nothing usable was written.
      s->s_buf[s->s_len] = '\0';
      s->s_flags |= VSB_F_OVERFLOW;
      return -1;
    }
    // For 5000 characters in an empty 2048-byte buffer, the first growth gives 4096 and the second
    // asks for 6144 and gets 8192.
    if (len <= s->s_size - s->s_len - 1 || vsb_grow(s, 2048) != 0) break;
  }
  int64_t add = len;
  if (add > s->s_size - s->s_len - 1) {
    add = s->s_size - s->s_len - 1;
    // What did not fit is lost: growth failed.
    s->s_flags |= VSB_F_OVERFLOW;
  }
  s->s_len += add;
  KOR_ASSERT(s->s_len < s->s_size);
  return (s->s_flags & VSB_F_OVERFLOW) ? -1 : 0;
}

int vsb_printf(struct vsb *s, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = vsb_vprintf(s, fmt, ap);
  va_end(ap);
  return r;
}

int vsb_putc(struct vsb *s, int c) {
  vsb_assert_integrity(s);
  vsb_assert_state(s, 0);
  if (s->s_flags & VSB_F_OVERFLOW) return -1;
  if (s->s_len + 1 >= s->s_size && vsb_grow(s, 1) != 0) {
    s->s_flags |= VSB_F_OVERFLOW;
    return -1;
  }
  if (c != '\0') s->s_buf[s->s_len++] = static_cast<char>(c);
  return 0;
}

int vsb_bcat(struct vsb *s, const void *p, size_t len) {
  vsb_assert_integrity(s);
  vsb_assert_state(s, 0);
  if (s->s_flags & VSB_F_OVERFLOW) return -1;
  // When growth fails nothing of p is copied, whereas vsb_vprintf keeps the part that fits.
  while (static_cast<int64_t>(len) > s->s_size - s->s_len - 1) {
    if (vsb_grow(s, static_cast<int64_t>(len)) != 0) {
      s->s_flags |= VSB_F_OVERFLOW;
      return -1;
    }
  }
  memcpy(s->s_buf + s->s_len, p, len);
  s->s_len += static_cast<int64_t>(len);
  return 0;
}

void vsb_finish(struct vsb *s) {
  vsb_assert_integrity(s);
  vsb_assert_state(s, 0);
  s->s_buf[s->s_len] = '\0';
  // The mark goes away here, so a caller who must know about lost text has to ask before
  // finishing.
  s->s_flags &= ~VSB_F_OVERFLOW;
  s->s_flags |= VSB_F_FINISHED;
}

char *vsb_data(struct vsb *s) {
  vsb_assert_integrity(s);
  vsb_assert_state(s, VSB_F_FINISHED);
  return s->s_buf;
}

int64_t vsb_len(struct vsb *s) {
  vsb_assert_integrity(s);
  if (s->s_flags & VSB_F_OVERFLOW) return -1;
  return s->s_len;
}

int vsb_overflowed(const struct vsb *s) { return (s->s_flags & VSB_F_OVERFLOW) != 0; }
