// vsb.h: a growing text builder.
//
// A buffer is open after vsb_new or vsb_clear and takes text; after vsb_finish
// it gives out its terminated text and takes none until vsb_clear. A buffer
// belongs to one thread at a time; nothing here locks. Misuse (wrong state, a
// foreign record) is fatal; lack of memory is not: the text is cut and the
// overflow mark set.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <memory>

#include "vtc_log.h"  // KOR_PRINTF

inline constexpr uint32_t VSB_MAGIC = 0x4a82dd8a;

inline constexpr uint32_t VSB_F_AUTOGROW = 0x00000001;   // caller: grow when full
inline constexpr uint32_t VSB_F_USRFLAGMSK = 0x0000ffff;
inline constexpr uint32_t VSB_F_OWNBUF = 0x00010000;     // storage allocated here
inline constexpr uint32_t VSB_F_FINISHED = 0x00020000;   // terminated and readable
inline constexpr uint32_t VSB_F_OVERFLOW = 0x00040000;   // text was lost
inline constexpr uint32_t VSB_F_OWNSTRUCT = 0x00080000;  // record allocated here

struct vsb {
  uint32_t s_magic;
  char *s_buf;
  int64_t s_size;  // bytes of storage
  int64_t s_len;   // text length, always < s_size
  uint32_t s_flags;
};

// vsb_newsize returns the storage size for `needed` bytes: 2048 doubled up to
// 1 MiB, then 128 KiB steps.
int64_t vsb_newsize(int64_t needed);
// vsb_new sets up `s` (or allocates a record when `s` is null) over `buf` of
// `length` bytes, or over new storage when `buf` is null (at least 2048 bytes
// with VSB_F_AUTOGROW). It returns the record, or null when memory is lacking.
struct vsb *vsb_new(struct vsb *s, char *buf, int length, int flags);
void vsb_delete(struct vsb *s);
// vsb_clear empties the text, keeps the storage, removes the finished and
// overflow marks.
void vsb_clear(struct vsb *s);
// vsb_printf/vsb_vprintf append formatted text: 0, or -1 once overflowed.
int vsb_printf(struct vsb *s, const char *fmt, ...) KOR_PRINTF(2, 3);
int vsb_vprintf(struct vsb *s, const char *fmt, va_list ap) KOR_PRINTF(2, 0);
// vsb_putc appends one character (a zero character is not appended): 0 or -1.
int vsb_putc(struct vsb *s, int c);
// vsb_bcat appends `len` raw bytes: 0 or -1.
int vsb_bcat(struct vsb *s, const void *p, size_t len);
void vsb_finish(struct vsb *s);
// vsb_data returns the terminated text; only after vsb_finish.
char *vsb_data(struct vsb *s);
// vsb_len returns the text length, or -1 once overflowed.
int64_t vsb_len(struct vsb *s);
int vsb_overflowed(const struct vsb *s);

namespace kor {
struct vsb_deleter {
  void operator()(struct vsb *s) const noexcept { vsb_delete(s); }
};
using vsb_ptr = std::unique_ptr<struct vsb, vsb_deleter>;
}  // namespace kor
