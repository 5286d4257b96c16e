// korvane_pbuf.h: packet buffers, recycled per exact size.
//
// Every packet of the data plane lives in a pbuf: one heap block holding a
// cache header, the record below and a data area of size + 256 bytes (128
// bytes of headroom, the payload, 128 bytes of tailroom). The headroom lets
// the packet paths prepend the 32-byte relay header in place. A freed buffer
// goes onto the free list of its size and is handed out again by the next
// allocation of that size; the cache only grows and never returns memory to
// the heap while the process runs.
//
// Not thread-safe: the cache and n_pbuf_cache_count belong to the tunnel main
// loop thread. Payloads are never cleared: users write every byte they later
// read or send.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t PBUF_CACHE_MAGIC = 0xD8E6A235;
inline constexpr size_t PBUF_CACHE_HEAD_SIZE = 2049;  // one free list per size 0..2048
inline constexpr size_t PBUF_MAX_SIZE = PBUF_CACHE_HEAD_SIZE - 1;
inline constexpr size_t PBUF_HEADROOM = 128;
inline constexpr size_t PBUF_TAILROOM = 128;

struct pbuf {
  uint8_t *ptr;       // start of the data area, directly behind this record
  uint8_t *payload;   // first byte of the packet; ptr + PBUF_HEADROOM when allocated
  uint64_t len;       // bytes at payload
  uint64_t tot_len;   // bytes of the whole chain; == len (buffers are never chained)
  struct pbuf *next;  // always null
};

// Buffers currently held by the cache (printed by the statistics line).
extern uint64_t n_pbuf_cache_count;

// pbuf_cache_init empties every free list (buffers already cached go back to
// the heap) and zeroes n_pbuf_cache_count. Called once at start-up, before
// the first allocation.
void pbuf_cache_init(void);
// pbuf_alloc returns a buffer with payload = ptr + 128 and len = tot_len =
// size. A size above 2048 and heap exhaustion are fatal; never null.
struct pbuf *pbuf_alloc(size_t size);
// pbuf_free puts `p` at the head of its size's free list. A foreign or
// corrupted buffer, and one already freed, is fatal. Payload and len are
// left as they are.
void pbuf_free(struct pbuf *p);
// pbuf_take copies `len` bytes from `dataptr` into the buffer. 0, or -1 (and
// nothing copied) when `buf` or `dataptr` is null or tot_len < len, or the
// buffer's len is below `len`.
int pbuf_take(struct pbuf *buf, const void *dataptr, uint16_t len);
// pbuf_copy_partial copies up to `len` bytes starting `offset` bytes into the
// buffer to `dataptr`; the count copied (0 for an offset at or beyond len).
// Null arguments are fatal.
uint16_t pbuf_copy_partial(const struct pbuf *buf, void *dataptr, uint16_t len, uint16_t offset);
