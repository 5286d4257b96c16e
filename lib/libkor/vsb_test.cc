/*
 * Exercises the text builder through its public calls and reads s_size directly to see when
 * storage was replaced. The growing cases outside the death tests hold their record in vsb_ptr,
 * which deletes it at scope end. The fixed cases put record and buffer on the stack and call
 * vsb_delete themselves, which then frees neither. Misuse that must be fatal is matched against
 * the printed assertion text.
 */
#include "vsb.h"

#include <gtest/gtest.h>

#include "kor_test.h"

#include <string>

TEST(VsbNewsize, Steps) {
  // The values sit on both sides of each change: 2048 and 2049 for the first doubling, 1048576 and
  // 1048577 for the switch to fixed steps.
  struct Case { int64_t needed, want; };
  static const Case kCases[] = {
      {0, 2048},         {2048, 2048},       {2049, 4096},       {5000, 8192},
      {1048576, 1048576}, {1048577, 1048576 + 131072}, {1048576 + 131073, 1048576 + 262144},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.needed);
    EXPECT_EQ(vsb_newsize(c.needed), c.want);
  }
}

TEST(VsbPrintf, GrowsAndKeepsAllText) {
  // 2047 is the longest text that fits in 2048 bytes, since the terminator takes one; 2048
  // characters already force a growth.
  struct Case { size_t chars; int64_t size; };
  // 3000 characters need one step to 4096; 5000 go 2048 -> 4096 -> 8192.
  static const Case kCases[] = {{100, 2048}, {2047, 2048}, {2048, 4096}, {3000, 4096}, {5000, 8192}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.chars);
    kor::vsb_ptr s{vsb_new(nullptr, nullptr, 0, VSB_F_AUTOGROW)};
    ASSERT_TRUE(s);
    EXPECT_EQ(s->s_size, 2048);
    const std::string text(c.chars, 'x');
    EXPECT_EQ(vsb_printf(s.get(), "%s", text.c_str()), 0);
    EXPECT_EQ(s->s_size, c.size);
    EXPECT_EQ(vsb_len(s.get()), static_cast<int64_t>(c.chars));
    vsb_finish(s.get());
    EXPECT_EQ(std::string(vsb_data(s.get())), text);
  }
}

TEST(VsbPrintf, AppendsPieces) {
  kor::vsb_ptr s{vsb_new(nullptr, nullptr, 0, VSB_F_AUTOGROW)};
  // Each pass adds a digit and a comma, so 1000 passes give 2000 characters, which still fit the
  // first 2048 bytes.
  for (int i = 0; i < 1000; i++) ASSERT_EQ(vsb_printf(s.get(), "%d,", i % 10), 0);
  EXPECT_EQ(vsb_len(s.get()), 2000);
  EXPECT_EQ(vsb_putc(s.get(), 'Z'), 0);
  EXPECT_EQ(vsb_putc(s.get(), '\0'), 0);  // not appended
  vsb_finish(s.get());
  const std::string out = vsb_data(s.get());
  EXPECT_EQ(out.size(), 2001u);
  EXPECT_EQ(out.substr(0, 6), "0,1,2,");
  EXPECT_EQ(out.back(), 'Z');
}

TEST(VsbClear, KeepsStorageAndReopens) {
  kor::vsb_ptr s{vsb_new(nullptr, nullptr, 0, VSB_F_AUTOGROW)};
  vsb_printf(s.get(), "%s", std::string(5000, 'a').c_str());
  vsb_finish(s.get());
  ASSERT_EQ(s->s_size, 8192);
  vsb_clear(s.get());
  EXPECT_EQ(s->s_size, 8192);
  EXPECT_EQ(vsb_len(s.get()), 0);
  EXPECT_EQ(vsb_printf(s.get(), "b"), 0);
  vsb_finish(s.get());
  EXPECT_STREQ(vsb_data(s.get()), "b");
}

TEST(VsbFixed, CutsAndMarksOverflow) {
  char buf[8];
  struct vsb rec;
  // The record may start uninitialised because vsb_new zeroes it; without VSB_F_AUTOGROW the 8
  // bytes are all there will be.
  struct vsb *s = vsb_new(&rec, buf, sizeof buf, 0);
  ASSERT_EQ(s, &rec);
  // A fixed buffer cannot grow: the text is cut to 7 characters and the
  // loss is reported rather than hidden.
  EXPECT_EQ(vsb_printf(s, "%s", "0123456789"), -1);
  EXPECT_TRUE(vsb_overflowed(s));
  // These checks must come before vsb_finish, which removes the overflow mark and makes the length
  // readable again.
  EXPECT_EQ(vsb_len(s), -1);
  EXPECT_EQ(vsb_putc(s, 'x'), -1);
  vsb_finish(s);
  EXPECT_FALSE(vsb_overflowed(s));
  EXPECT_STREQ(vsb_data(s), "0123456");
  vsb_delete(s);
}

TEST(VsbPutc, OverflowsAFullFixedBuffer) {
  char buf[3];
  struct vsb rec;
  struct vsb *s = vsb_new(&rec, buf, sizeof buf, 0);
  EXPECT_EQ(vsb_putc(s, 'a'), 0);
  EXPECT_EQ(vsb_putc(s, 'b'), 0);
  EXPECT_EQ(vsb_putc(s, 'c'), -1);  // no room for 'c' and the zero
  EXPECT_TRUE(vsb_overflowed(s));
  vsb_finish(s);
  EXPECT_STREQ(vsb_data(s), "ab");
  vsb_delete(s);
}

TEST(VsbDeathTest, StateAndIntegrity) {
  // This style runs the test program anew for each death statement instead of going on from a bare
  // fork, which matters when other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  KOR_EXPECT_FATAL(
      {
        struct vsb *s = vsb_new(nullptr, nullptr, 0, VSB_F_AUTOGROW);
        vsb_data(s);
      },
      "Critical! assert fail: _vsb_assert_state .*\\(s->s_flags & 0x00020000\\) == state 0");
  KOR_EXPECT_FATAL(
      {
        struct vsb *s = vsb_new(nullptr, nullptr, 0, VSB_F_AUTOGROW);
        vsb_finish(s);
        vsb_printf(s, "x");
      },
      "_vsb_assert_state");
  // A zeroed record also has a null buffer, but the magic is tested first, so that is the message
  // to expect.
  KOR_EXPECT_FATAL(
      {
        struct vsb fake{};
        vsb_clear(&fake);
      },
      "_vsb_assert_integrity .*s->s_magic == 0x4a82dd8a");
  // 0x10000 is VSB_F_OWNBUF, an internal flag that callers may not pass in.
  KOR_EXPECT_FATAL(vsb_new(nullptr, nullptr, 0, 0x10000), "\\(flags & ~0x0000ffff\\) == 0");
}
