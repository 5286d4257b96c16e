// korvane_status_text_test.cc: the status file's own JSON writer, on Linux
// and under wine: what it writes reads back as the same value, its layout
// is the one it states, and every string comes out as printable ASCII.
#include <gtest/gtest.h>
#include <jansson.h>

#include <string>

#include "kor_json.h"
#include "korvane_status.h"

namespace {

kor::json_ref parse(const std::string &text) {
  json_error_t err;
  kor::json_ref j{json_loadb(text.data(), text.size(), JSON_DECODE_ANY, &err)};
  EXPECT_TRUE(j) << err.text << " in " << text;
  return j;
}

// Values of every kind and nesting read back equal.
TEST(StatusText, ReadsBackAsTheSameValue) {
  const char *const kCases[] = {
      "{}",
      "[]",
      "{\"a\": {}, \"b\": [], \"c\": [[], {}]}",
      "{\"pid\": 4242, \"neg\": -7, \"big\": 9223372036854775807, \"small\": "
      "-9223372036854775807}",
      "{\"r\": [1.5, 0.1, 1e300, -2.5e-300, 3.0]}",
      "[true, false, null, \"\", \"x\"]",
      "{\"quote\\\"d\": \"back\\\\slash and \\\"quotes\\\"\"}",
      "{\"peers\": [{\"address\": \"10.0.0.2\", \"endpoint\": null, \"relay\": false}, "
      "{\"address\": \"10.0.0.3\", \"endpoint\": \"192.0.2.7:51820\", \"relay\": true}]}",
      "{\"deep\": {\"er\": {\"still\": [1, [2, [3, {\"x\": null}]]]}}}",
  };
  for (const char *c : kCases) {
    SCOPED_TRACE(c);
    kor::json_ref want = parse(c);
    ASSERT_TRUE(want);
    const std::string text = kst_text_of(want.get());
    kor::json_ref got = parse(text);
    ASSERT_TRUE(got);
    EXPECT_TRUE(json_equal(got.get(), want.get())) << text;
    EXPECT_EQ(kst_text_of(got.get()), text);  // a fixed point
  }
}

// The layout, byte for byte: it is ours, not a library's.
TEST(StatusText, Layout) {
  kor::json_ref v = parse(
      "{\"a\": 1, \"b\": {\"c\": [true, null]}, \"d\": [], \"e\": {}, \"f\": \"g\", \"h\": 2.5}");
  ASSERT_TRUE(v);
  EXPECT_EQ(kst_text_of(v.get()),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": {\n"
            "    \"c\": [\n"
            "      true,\n"
            "      null\n"
            "    ]\n"
            "  },\n"
            "  \"d\": [],\n"
            "  \"e\": {},\n"
            "  \"f\": \"g\",\n"
            "  \"h\": 2.5\n"
            "}");
}

// Strings keep printable ASCII (a quote and a backslash escaped); every
// other byte, control characters and UTF-8 alike, is written as '?'.
TEST(StatusText, StringsArePrintableAscii) {
  struct Case {
    std::string in;
    const char *want;
  };
  const Case kCases[] = {
      {"plain text ~!", "\"plain text ~!\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\x1b[2Jcleared", "\"?[2Jcleared\""},
      {"tab\there\nand\rthere", "\"tab?here?and?there\""},
      {"\xc3\xa9t\xc3\xa9", "\"??t??\""},
      {"\x7f\x80\xff", "\"???\""},
      {std::string("nul\0byte", 8), "\"nul?byte\""},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.want);
    std::string out;
    kst_text_string(&out, c.in);
    EXPECT_EQ(out, c.want);
    // The same rule as the one for text from outside.
    std::string again;
    kst_text_string(&again, kst_ascii(c.in));
    EXPECT_EQ(again, out);
    kor::json_ref j = parse(out);
    ASSERT_TRUE(j);
    EXPECT_EQ(json_string_value(j.get()), kst_ascii(c.in));
  }
}

}  // namespace
