/*
 * Covers parsing and ordering of UUID records: which texts are accepted, how the fields are
 * stored, and how null, zero and differing records compare. The two fatal inputs, null and empty
 * text, run as death tests.
 */
#include "vuuid.h"

#include <gtest/gtest.h>

#include "kor_test.h"

#include <cstring>

TEST(VuuidFromString, Status) {
  struct Case { const char *text; int want; };
  // The first digit of the fourth group carries the variant, so the accepted rows vary only that
  // digit or the letter case. The blank and sign rows have the right length and dashes; only the
  // check of each character turns them away.
  static const Case kCases[] = {
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", vuuid_s_ok},
      {"6BA7B810-9DAD-11D1-80B4-00C04FD430C8", vuuid_s_ok},            // either case
      {"6ba7b810-9dad-11d1-00b4-00c04fd430c8", vuuid_s_ok},            // variant 0xx
      {"6ba7b810-9dad-11d1-c0b4-00c04fd430c8", vuuid_s_ok},            // variant 110
      {"6ba7b810-9dad-11d1-d0b4-00c04fd430c8", vuuid_s_ok},
      {"6ba7b810-9dad-11d1-e0b4-00c04fd430c8", vuuid_s_bad_version},   // variant 111
      {"6ba7b810-9dad-11d1-f0b4-00c04fd430c8", vuuid_s_bad_version},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c", vuuid_s_invalid_string},    // 35
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8a", vuuid_s_invalid_string},  // 37
      {"6ba7b8109-dad-11d1-80b4-00c04fd430c8", vuuid_s_invalid_string},   // no dash at 8
      {"6ba7b810-9dad-11d1-80b4-00c04fd430cg", vuuid_s_invalid_string},   // not hex
      {"6ba7b810- dad-11d1-80b4-00c04fd430c8", vuuid_s_invalid_string},   // blank
      {"6ba7b810-+dad-11d1-80b4-00c04fd430c8", vuuid_s_invalid_string},   // sign
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.text);
    vuuid_t u;
    // A value that is no status, so a call that failed to store one would be noticed.
    int st = -1;
    VUUID_from_string(c.text, &u, &st);
    EXPECT_EQ(st, c.want);
  }
}

TEST(VuuidFromString, FieldsInHostOrder) {
  vuuid_t u;
  // Passing no status pointer is allowed; the outcome then goes to a local of the parser.
  VUUID_from_string("6ba7b810-9dad-11d1-80b4-00c04fd430c8", &u, nullptr);
  EXPECT_EQ(u.time_low, 0x6ba7b810u);
  EXPECT_EQ(u.time_mid, 0x9dad);
  EXPECT_EQ(u.time_hi_and_version, 0x11d1);
  EXPECT_EQ(u.clock_seq_hi_and_reserved, 0x80);
  EXPECT_EQ(u.clock_seq_low, 0xb4);
  // The node is a byte array and keeps the order of the text on every machine, unlike the numeric
  // fields.
  const uint8_t node[6] = {0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
  EXPECT_EQ(memcmp(u.node, node, 6), 0);
  const uint8_t *raw = reinterpret_cast<const uint8_t *>(&u);
  uint32_t tl;
  memcpy(&tl, raw, 4);
  EXPECT_EQ(tl, 0x6ba7b810u);  // the record keeps the machine's own order

  vuuid_t v;
  // Upper-case text must give an equal record, as letter case is lost in parsing.
  VUUID_from_string("6BA7B810-9DAD-11D1-80B4-00C04FD430C8", &v, nullptr);
  EXPECT_EQ(VUUID_compare(&u, &v), 0);
}

TEST(VuuidCompare, Order) {
  vuuid_t zero{}, a{}, b{};
  EXPECT_EQ(VUUID_compare(nullptr, nullptr), 0);
  EXPECT_EQ(VUUID_compare(nullptr, &zero), 0);
  EXPECT_EQ(VUUID_compare(&zero, nullptr), 0);
  // The last byte alone makes the record differ from zero, so the null comparison has to look at
  // all 16 bytes.
  a.node[5] = 1;
  EXPECT_EQ(VUUID_compare(nullptr, &a), -1);
  EXPECT_EQ(VUUID_compare(&a, nullptr), 1);
  b.node[5] = 2;
  EXPECT_EQ(VUUID_compare(&a, &b), -1);
  EXPECT_EQ(VUUID_compare(&b, &a), 1);
  vuuid_t big{}, small{};
  big.time_low = 0xffffffff;
  small.node[0] = 0xff;
  // time_low decides before the node is looked at, so the large node byte in small has no effect.
  EXPECT_EQ(VUUID_compare(&big, &small), 1);  // fields before node bytes
  vuuid_t hi{};
  // As a signed byte 0x80 would be -128 and sort below 0x7f.
  hi.clock_seq_low = 0x80;  // compared unsigned
  vuuid_t lo{};
  lo.clock_seq_low = 0x7f;
  EXPECT_EQ(VUUID_compare(&hi, &lo), 1);
  EXPECT_EQ(VUUID_compare(&a, &a), 0);
}

TEST(VuuidDeathTest, NullAndEmpty) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  vuuid_t u;
  KOR_EXPECT_FATAL(VUUID_from_string(nullptr, &u, nullptr), "s != NULL");
  // The check's source text holds a backslash and a star, both escaped here for the pattern and
  // the backslashes once more for the C++ literal.
  KOR_EXPECT_FATAL(VUUID_from_string("", &u, nullptr), "\\*s != '\\\\0'");
}
