// Packet buffers: recycling per exact size, the resets on reuse, the copy
// helpers and the fatal misuse.
#include "korvane_pbuf.h"

#include <gtest/gtest.h>
#include <unistd.h>



#include <cstring>
#include <vector>

#include "kor_test.h"

namespace {

// The fatal assertion reports on standard output; death tests read the
// error stream, so the dying child points one at the other.
template <typename F>
void fatal(F f) {
  dup2(STDERR_FILENO, STDOUT_FILENO);
  f();
}

class PbufCache : public ::testing::Test {
 protected:
  void SetUp() override { pbuf_cache_init(); }
  void TearDown() override { pbuf_cache_init(); }
};

TEST_F(PbufCache, RecyclesPerExactSize) {
  EXPECT_EQ(n_pbuf_cache_count, 0u);
  pbuf *p = pbuf_alloc(148);
  EXPECT_EQ(p->payload, p->ptr + PBUF_HEADROOM);
  EXPECT_EQ(p->ptr, reinterpret_cast<uint8_t *>(p + 1));
  EXPECT_EQ(p->len, 148u);
  EXPECT_EQ(p->tot_len, 148u);
  EXPECT_EQ(p->next, nullptr);
  // Head and tail room are usable memory (ASan checks the bounds).
  memset(p->ptr, 0x11, PBUF_HEADROOM + 148 + PBUF_TAILROOM);

  // The path strips a 32-byte header before freeing: reuse resets it.
  p->payload += 32;
  p->len -= 32;
  p->tot_len -= 32;
  pbuf_free(p);
  EXPECT_EQ(n_pbuf_cache_count, 1u);

  pbuf *other = pbuf_alloc(92);
  EXPECT_NE(other, p) << "another size must not take it";
  EXPECT_EQ(n_pbuf_cache_count, 1u);

  pbuf *again = pbuf_alloc(148);
  EXPECT_EQ(again, p);
  EXPECT_EQ(n_pbuf_cache_count, 0u);
  EXPECT_EQ(again->payload, again->ptr + PBUF_HEADROOM);
  EXPECT_EQ(again->len, 148u);
  EXPECT_EQ(again->tot_len, 148u);
  pbuf_free(again);
  pbuf_free(other);
  EXPECT_EQ(n_pbuf_cache_count, 2u);
}

TEST_F(PbufCache, MostRecentlyFreedFirst) {
  std::vector<pbuf *> bufs;
  for (int i = 0; i < 4; i++) bufs.push_back(pbuf_alloc(64));
  for (pbuf *p : bufs) pbuf_free(p);
  EXPECT_EQ(n_pbuf_cache_count, 4u);
  for (int i = 3; i >= 0; i--) EXPECT_EQ(pbuf_alloc(64), bufs[size_t(i)]);
  EXPECT_EQ(n_pbuf_cache_count, 0u);
  // Freed in another order, the list stays consistent.
  pbuf_free(bufs[2]);
  pbuf_free(bufs[0]);
  pbuf_free(bufs[3]);
  pbuf_free(bufs[1]);
  EXPECT_EQ(pbuf_alloc(64), bufs[1]);
  EXPECT_EQ(pbuf_alloc(64), bufs[3]);
  EXPECT_EQ(pbuf_alloc(64), bufs[0]);
  EXPECT_EQ(pbuf_alloc(64), bufs[2]);
  pbuf *fresh = pbuf_alloc(64);
  for (pbuf *p : bufs) EXPECT_NE(fresh, p);
  for (pbuf *p : bufs) pbuf_free(p);
  pbuf_free(fresh);
}

TEST_F(PbufCache, Limits) {
  pbuf *big = pbuf_alloc(PBUF_MAX_SIZE);
  EXPECT_EQ(big->len, 2048u);
  big->payload[2047] = 1;
  pbuf_free(big);
  pbuf *empty = pbuf_alloc(0);
  EXPECT_EQ(empty->len, 0u);
  pbuf_free(empty);
  EXPECT_DEATH(fatal([] { pbuf_alloc(2049); }), "size <= PBUF_CACHE_HEAD_SIZE - 1");
}

TEST_F(PbufCache, ForeignBufferIsFatal) {
  // A record without the cache header in front of it.
  struct {
    uint32_t fake[8];
    pbuf p;
  } foreign{};
  EXPECT_DEATH(fatal([&] { pbuf_free(&foreign.p); }), "cache->magic == PBUF_CACHE_MAGIC");
}

TEST_F(PbufCache, DoubleFreeIsFatal) {
  pbuf *p = pbuf_alloc(92);
  EXPECT_DEATH(fatal([&] {
                 pbuf_free(p);
                 pbuf_free(p);
               }),
               "cache->prevp == nullptr");
  // Also when other buffers of the size were freed in between.
  pbuf *q = pbuf_alloc(92);
  EXPECT_DEATH(fatal([&] {
                 pbuf_free(p);
                 pbuf_free(q);
                 pbuf_free(p);
               }),
               "cache->prevp == nullptr");
  pbuf_free(p);
  pbuf_free(q);
  EXPECT_EQ(pbuf_alloc(92), q);
  EXPECT_EQ(pbuf_alloc(92), p);
  pbuf_free(p);
  pbuf_free(q);
}

// A path strips a header by moving payload and shortening len; a copy of
// more than is left is refused, not fatal.
TEST_F(PbufCache, TakeIntoAShortenedBuffer) {
  pbuf *p = pbuf_alloc(64);
  p->payload += 32;
  p->len -= 32;
  const std::vector<uint8_t> src = kor_test::random_bytes(64, 2);
  memset(p->ptr, 0xEE, PBUF_HEADROOM + 64 + PBUF_TAILROOM);
  EXPECT_EQ(pbuf_take(p, src.data(), 33), -1);
  for (size_t i = 0; i < PBUF_HEADROOM + 64 + PBUF_TAILROOM; i++) ASSERT_EQ(p->ptr[i], 0xEE) << i;
  EXPECT_EQ(pbuf_take(p, src.data(), 32), 0);
  EXPECT_EQ(0, memcmp(p->payload, src.data(), 32));
  pbuf_free(p);
}

TEST_F(PbufCache, TakeAndCopyPartial) {
  pbuf *p = pbuf_alloc(16);
  const std::vector<uint8_t> src = kor_test::random_bytes(17, 1);
  memset(p->payload, 0xEE, 16);
  EXPECT_EQ(pbuf_take(p, src.data(), 17), -1);
  EXPECT_EQ(p->payload[0], 0xEE) << "nothing copied";
  EXPECT_EQ(pbuf_take(nullptr, src.data(), 1), -1);
  EXPECT_EQ(pbuf_take(p, nullptr, 1), -1);
  EXPECT_EQ(pbuf_take(p, src.data(), 16), 0);
  EXPECT_EQ(0, memcmp(p->payload, src.data(), 16));

  struct Case {
    uint16_t len, offset, want;
  };
  static const Case kCases[] = {{16, 0, 16}, {4, 12, 4}, {10, 12, 4}, {5, 16, 0}, {5, 200, 0}, {0, 0, 0}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(testing::Message() << c.len << "@" << c.offset);
    std::vector<uint8_t> out(32, 0);
    EXPECT_EQ(pbuf_copy_partial(p, out.data(), c.len, c.offset), c.want);
    if (c.want) {
      EXPECT_EQ(0, memcmp(out.data(), src.data() + c.offset, c.want));
    }
  }
  uint8_t dst[4];
  EXPECT_DEATH(fatal([&] { pbuf_copy_partial(nullptr, dst, 4, 0); }), "buf != NULL");
  EXPECT_DEATH(fatal([&] { pbuf_copy_partial(p, nullptr, 4, 0); }), "dataptr != NULL");
  pbuf_free(p);
}

}  // namespace
