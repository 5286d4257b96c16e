// vhttps_parse_test.cc: the response reader fed from memory, so that its
// parsing runs under the sanitizers without a server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kor_test.h"
#include "tls_fixture.h"
#include "vhttps.h"

namespace {

using kor_net_test::log_capture;

TEST(VhttpsParse, Responses) {
  // The 50-entry header table gives three entries to the status line (protocol, code, reason), so
  // 47 header lines fill it exactly. The row that appends X-last brings the 48th, which must fail.
  std::string many = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 47; i++) many += "X-" + std::to_string(i) + ": v\r\n";
  struct Case {
    const char *what;
    std::string in;
    int rc;
    // Compared only when rc is 0; the zeros in the failing rows check nothing.
    int status;
    std::string body;
  };
  // Lengths follow C number prefixes: 010 takes 8 bytes and 0x3 takes 3. The row with a NUL gives
  // its length, 26, because a plain literal would end at the NUL. The overflowing chunk size is a
  // one and sixteen zeros in hex, 2^64, one more than 64 bits can hold.
  const Case kCases[] = {
      {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef", 0, 200, "abc"},
      {"octal", "HTTP/1.1 200 OK\r\nContent-Length: 010\r\n\r\n0123456789", 0, 200, "01234567"},
      {"hex", "HTTP/1.1 200 OK\r\nContent-Length: 0x3\r\n\r\n0123456789", 0, 200, "012"},
      {"read to close", "HTTP/1.1 200 OK\r\n\r\nall of it", 0, 200, "all of it"},
      {"no framing, not 200", "HTTP/1.1 204 No Content\r\n\r\nxx", 0, 204, ""},
      {"chunks",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n "
       "world\r\n0\r\n\r\n",
       0, 200, "hello world"},
      {"chunk size with blanks",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2 \r\nab\r\n0\r\n\r\n", 0, 200, "ab"},
      {"LF-only chunk lines",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\nab\r\n0\n\r\n", 0, 200, "ab"},
      {"47 header lines", many + "\r\n", 0, 200, ""},
      {"48 header lines", many + "X-last: v\r\n\r\n", -1, 0, ""},
      {"leading blank lines", "\r\n\r\n", -1, 0, ""},
      {"leading blank line before status", "\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nz", 0,
       200, "z"},
      {"single token", "HTTP/1.1\r\n\r\n", -1, 0, ""},
      {"two blanks before the status", "HTTP/1.1  200 OK\r\n\r\n", 0, 200, ""},
      {"nothing", "", -1, 0, ""},
      {"header cut", "HTTP/1.1 200 OK\r\nX: y\r\n", -1, 0, ""},
      {"lone CR line ends", "HTTP/1.1 200 OK\rContent-Length: 1\r\n\r\nz", 0, 200, "z"},
      {"NUL in the header", std::string("HTTP/1.1 200 OK\r\nX: \0y\r\n\r\n", 26), -1, 0, ""},
      {"body cut", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", -1, 0, ""},
      {"chunk cut", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nabc", -1, 0, ""},
      {"chunk size overflow",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n", -1, 0, ""},
      {"empty chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\n", -1, 0, ""},
  };
  log_capture log;
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    // Neither value is one a row expects, so a success that forgets to set an output shows up.
    std::string body = "unset";
    int status = -7;
    EXPECT_EQ(kor::vhttps_test::parse(log.vl(), c.in, &body, &status), c.rc) << log.all();
    if (c.rc == 0) {
      EXPECT_EQ(status, c.status);
      EXPECT_EQ(body, c.body);
    }
    log.clear();
  }
}

TEST(VhttpsParse, SizeLimits) {
  log_capture log;
  std::string body;
  int status;
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  // Header, body and the terminating NUL share the receive buffer.
  const std::string fits = head + std::string(VHTTPS_NRXBUF - head.size() - 1, 'a');
  EXPECT_EQ(kor::vhttps_test::parse(log.vl(), fits, &body, &status), 0) << log.all();
  EXPECT_EQ(body.size(), VHTTPS_NRXBUF - head.size() - 1);
  EXPECT_EQ(kor::vhttps_test::parse(log.vl(), fits + "a", &body, &status), -1);
  EXPECT_TRUE(log.contains("HTTP response exceeds")) << log.all();
  // A header block alone larger than the buffer.
  const std::string huge_hdr =
      "HTTP/1.1 200 OK\r\nX: " + std::string(VHTTPS_NRXBUF, 'h') + "\r\n\r\n";
  // The blank line that ends the header lies beyond the buffer, so no body is ever reached.
  EXPECT_EQ(kor::vhttps_test::parse(log.vl(), huge_hdr, &body, &status), -1);
}

// Bounded mutation run over well-formed responses: whatever the bytes, the
// reader ends in an orderly way and a body never exceeds its input.
TEST(VhttpsParse, MutatedResponsesFailOrderly) {
  // One seed for each framing, plus a bodiless 304, so that the edits reach each path of the
  // reader.
  const std::vector<std::string> seeds = {
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nETag: \"x\"\r\n\r\nhello",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
      "HTTP/1.1 200 OK\r\n\r\nread to the close",
      "HTTP/1.1 304 Not Modified\r\nContent-Length: 0\r\n\r\n",
  };
  // The explicit NUL at the end is one of the characters; sizeof - 1 drops only the terminator the
  // compiler adds.
  static const char kAlphabet[] = "\r\n \t:0123456789abcdefxX;-HTTP/1.1\0";
  log_capture log;
  uint32_t seed = 1;
  for (const std::string &s : seeds) {
    for (int iter = 0; iter < 1500; iter++) {
      // The eight bytes drive one mutation: r[0] the number of edits (1 to 4), r[1] to r[4] the
      // positions, r[4] also the kinds, r[5] to r[7] the characters.
      const std::vector<uint8_t> r = kor_test::random_bytes(8, seed++);
      std::string m = s;
      const int edits = 1 + r[0] % 4;
      for (int e = 0; e < edits; e++) {
        // The + 1 lets an insertion land at the very end, and keeps the modulus from being zero
        // once a truncation has emptied the string.
        const size_t pos = (size_t(r[1 + e]) * 7919u + iter) % (m.size() + 1);
        const char ch = kAlphabet[r[5 + e % 3] % (sizeof kAlphabet - 1)];
        // Two bits for each edit, lowest first: 0xE4 gives replace, insert, erase, truncate.
        switch ((r[4] >> (2 * e)) & 3) {
          case 0:
            // pos may equal the size, where there is no character to replace; the edit then does
            // nothing.
            if (pos < m.size()) m[pos] = ch;
            break;
          case 1:
            m.insert(pos, 1, ch);
            break;
          case 2:
            if (pos < m.size()) m.erase(pos, 1);
            break;
          case 3:
            m.resize(pos);
            break;
        }
      }
      std::string body;
      int status = 0;
      // A refusal is as good as a success here; only an accepted body has a bound to check.
      if (kor::vhttps_test::parse(log.vl(), m, &body, &status) == 0) {
        ASSERT_LE(body.size(), m.size())
            << kor_test::to_hex(reinterpret_cast<const uint8_t *>(m.data()), m.size());
      }
      log.clear();
    }
  }
}

}  // namespace
