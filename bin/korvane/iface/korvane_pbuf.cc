#include "korvane_pbuf.h"

#include <cstdlib>
#include <cstring>

#include "vtc_log.h"

uint64_t n_pbuf_cache_count;

namespace {

// In front of every buffer record, allocated with it.
struct pbuf_cache {
  uint32_t magic;
  uint16_t size;  // the size allocated for: selects the free list
  struct pbuf_cache *next;   // free list, while cached
  struct pbuf_cache **prevp; // the link that points at this entry, while cached
};
static_assert(sizeof(pbuf_cache) % alignof(pbuf) == 0, "the record must follow the header directly");

struct pbuf_cache_head {
  struct pbuf_cache *first;
  struct pbuf_cache **lastp;  // the last link of the list
};

// Main loop thread only.
pbuf_cache_head pbuf_cache_heads[PBUF_CACHE_HEAD_SIZE];

pbuf *pbuf_of(pbuf_cache *cache) { return reinterpret_cast<pbuf *>(cache + 1); }
pbuf_cache *pbuf_cache_of(pbuf *p) { return reinterpret_cast<pbuf_cache *>(p) - 1; }

void pbuf_list_init(pbuf_cache_head *h) {
  h->first = nullptr;
  h->lastp = &h->first;
}

void pbuf_list_insert_head(pbuf_cache_head *h, pbuf_cache *e) {
  e->next = h->first;
  if (e->next != nullptr)
    e->next->prevp = &e->next;
  else
    h->lastp = &e->next;
  h->first = e;
  e->prevp = &h->first;
}

void pbuf_list_remove(pbuf_cache_head *h, pbuf_cache *e) {
  if (e->next != nullptr)
    e->next->prevp = e->prevp;
  else
    h->lastp = e->prevp;
  *e->prevp = e->next;
  e->next = nullptr;
  e->prevp = nullptr;
}

void pbuf_reset(pbuf *p, size_t size) {
  p->payload = p->ptr + PBUF_HEADROOM;
  p->len = size;
  p->tot_len = size;
}

}  // namespace

void pbuf_cache_init(void) {
  for (size_t i = 0; i < PBUF_CACHE_HEAD_SIZE; i++) {
    pbuf_cache_head *h = &pbuf_cache_heads[i];
    // A head that was never set up has lastp null; nothing hangs off it.
    if (h->lastp != nullptr) {
      while (h->first != nullptr) {
        pbuf_cache *e = h->first;
        pbuf_list_remove(h, e);
        e->magic = 0;
        free(e);
      }
    }
    pbuf_list_init(h);
  }
  n_pbuf_cache_count = 0;
}

struct pbuf *pbuf_alloc(size_t size) {
  KOR_ASSERT(size <= PBUF_CACHE_HEAD_SIZE - 1);
  pbuf_cache_head *h = &pbuf_cache_heads[size];
  if (h->first != nullptr) {
    pbuf_cache *cache = h->first;
    KOR_ASSERT(cache->magic == PBUF_CACHE_MAGIC);
    KOR_ASSERT(cache->size == size);
    pbuf_list_remove(h, cache);
    n_pbuf_cache_count--;
    pbuf *p = pbuf_of(cache);
    KOR_ASSERT(p->ptr == (uint8_t *)(p + 1));
    pbuf_reset(p, size);
    KOR_ZERO(p->next);
    return p;
  }
  void *block = malloc(sizeof(pbuf_cache) + sizeof(pbuf) + PBUF_HEADROOM + size + PBUF_TAILROOM);
  pbuf_cache *cache = static_cast<pbuf_cache *>(block);
  KOR_NONNULL(cache);
  cache->magic = PBUF_CACHE_MAGIC;
  cache->size = uint16_t(size);
  cache->next = nullptr;
  cache->prevp = nullptr;
  pbuf *p = pbuf_of(cache);
  p->ptr = reinterpret_cast<uint8_t *>(p + 1);
  p->next = nullptr;
  pbuf_reset(p, size);
  return p;
}

void pbuf_free(struct pbuf *p) {
  KOR_NONNULL(p);
  pbuf_cache *cache = pbuf_cache_of(p);
  KOR_ASSERT(cache->magic == PBUF_CACHE_MAGIC);
  KOR_ASSERT(cache->size <= PBUF_CACHE_HEAD_SIZE - 1);
  // A buffer freed twice would sit on its list twice and be handed to two
  // owners at once; stop at the second free instead.
  KOR_ASSERT(cache->prevp == nullptr);
  pbuf_cache_head *h = &pbuf_cache_heads[cache->size];
  if (h->lastp == nullptr) pbuf_list_init(h);  // freed before pbuf_cache_init ran
  pbuf_list_insert_head(h, cache);
  n_pbuf_cache_count++;
}

int pbuf_take(struct pbuf *buf, const void *dataptr, uint16_t len) {
  if (buf == nullptr || dataptr == nullptr || buf->tot_len < len) return -1;
  // A path that shortened len (a stripped header) without tot_len must get
  // the refusal, not the assertion below.
  uint64_t room = 0;
  for (const pbuf *p = buf; p != nullptr; p = p->next) room += p->len;
  if (room < len) return -1;
  const uint8_t *src = static_cast<const uint8_t *>(dataptr);
  size_t total_copy_len = len;
  size_t copied_total = 0;
  for (pbuf *p = buf; total_copy_len != 0 && p != nullptr; p = p->next) {
    size_t n = total_copy_len < p->len ? total_copy_len : size_t(p->len);
    memcpy(p->payload, src + copied_total, n);
    total_copy_len -= n;
    copied_total += n;
  }
  KOR_ASSERT(total_copy_len == 0 && copied_total == len);
  return 0;
}

uint16_t pbuf_copy_partial(const struct pbuf *buf, void *dataptr, uint16_t len, uint16_t offset) {
  KOR_ASSERT(buf != NULL);
  KOR_ASSERT(dataptr != NULL);
  uint8_t *dst = static_cast<uint8_t *>(dataptr);
  size_t left = len;
  size_t off = offset;
  uint16_t copied = 0;
  for (const pbuf *p = buf; left != 0 && p != nullptr; p = p->next) {
    if (off != 0 && off >= p->len) {
      off -= p->len;
      continue;
    }
    size_t n = size_t(p->len) - off;
    if (n > left) n = left;
    memcpy(dst + copied, p->payload + off, n);
    copied = uint16_t(copied + n);
    left -= n;
    off = 0;
  }
  return copied;
}
