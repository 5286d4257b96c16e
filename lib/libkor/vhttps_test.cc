// vhttps_test.cc: requests against a scripted local TLS server that sends
// each response byte for byte.
#include "vhttps.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "tls_fixture.h"

namespace {

using kor_net_test::log_capture;
using kor_net_test::tls_server;

// The defaults differ from what a finished request gives, so a value that was never filled in is
// recognisable.
struct outcome {
  int rc = -2;
  std::string body;
  int resplen = -1;
  int status = -7;
  std::string etag;
};

// Shared set-up for the request tests: it collects the log and the traces, and sends requests
// either to a server reused across a table's rows (post) or to one the test runs itself (post_to).
class VhttpsPost : public ::testing::Test {
 protected:
  void SetUp() override {
    kor_net_test::trust_ca_a();
    // The views are copied into strings because they need not outlive the call. The lambda holds
    // this, so TearDown has to remove it before the fixture goes.
    kor::vhttps_test::set_trace_sink([this](std::string_view name, std::string_view text) {
      std::lock_guard<std::mutex> lk(mtx_);
      traces_.emplace_back(std::string(name), std::string(text));
    });
  }
  void TearDown() override {
    // These settings apply to all following requests, not just this fixture's. Resetting them here
    // rather than in the tests also covers a test that a failed ASSERT leaves early.
    kor::vhttps_test::set_trace_sink({});
    kor::vhttps_test::set_timeout_s(0);
    kor::vhttps_test::set_deadline_ms(0);
  }

  // Serves `response` and posts one request to it with room for `cap` bytes.
  outcome post(const std::string &response, int cap = 4096,
               uint32_t flags = VHTTPS_F_STATUS | VHTTPS_F_ETAG) {
    // The first call starts the server, later ones only swap its response, so the rows of a table
    // share one listener.
    if (!srv_) {
      srv_ = std::make_unique<tls_server>();
      srv_->start(tls_server::mode::respond, response);
    } else {
      srv_->set_response(response);
    }
    return post_to(srv_->server(), cap, flags);
  }
  outcome post_to(const std::string &server, int cap, uint32_t flags) {
    // Zeroing also empties etag, so an untouched ETag buffer reads back as an empty string.
    vhttps_req req{};
    req.vl = log_.vl();
    req.flags = flags;
    req.server = server.c_str();
    req.server_name = "localhost";
    req.url = "/api/band/conf";
    req.hdrs = "Host: localhost\r\n";
    req.body = "{}";
    req.bodylen = 2;
    // No HTTP status is -7; finding it afterwards proves that the field was not written, because
    // of a failure or a missing flag.
    req.status = -7;
    // The 16 spare bytes keep buf[resplen] inside the vector even when the body fills the
    // capacity: with cap 10 and a 10-byte body, buf[10] must still be '#'.
    std::vector<char> buf(size_t(cap) + 16, '#');
    outcome o;
    // Capacity on the way in, body length on the way out. After a failure it must still be the
    // capacity, which Capacity checks.
    o.resplen = cap;
    o.rc = VHTTPS_post(&req, buf.data(), &o.resplen);
    if (o.rc == 0) {
      o.body.assign(buf.data(), size_t(o.resplen));
      EXPECT_EQ(buf[size_t(o.resplen)], '#');  // no terminator, nothing past the body
    }
    // Copied after failures too, so that tests can see they were left alone.
    o.status = req.status;
    o.etag = req.etag;
    return o;
  }
  // Gives the first trace of that name since the test began, so after several requests it reports
  // the earliest. It takes mtx_, which is not recursive: don't call it with the lock held.
  std::string trace(const std::string &name) {
    std::lock_guard<std::mutex> lk(mtx_);
    for (auto &t : traces_)
      if (t.first == name) return t.second;
    return "<none>";
  }

  log_capture log_;
  // Stays null until post or GrowingBufferFollowsTheAnswer needs it; tests that want another
  // server mode start their own.
  std::unique_ptr<tls_server> srv_;
  // Guards traces_, which the sink fills while requests run.
  std::mutex mtx_;
  std::vector<std::pair<std::string, std::string>> traces_;
};

TEST_F(VhttpsPost, Framings) {
  struct Case {
    const char *what;
    std::string response;
    int status;
    std::string body;
  };
  // The coding name is matched exactly: "Chunked", or "chunked" with a trailing blank, falls back
  // to reading until the close, and the chunk marks become part of the body. Content-Length takes
  // C prefixes, so 010 means 8 bytes and 0x10 means 16. In the last row the two bytes XY stand
  // where CR LF belongs; they are skipped and the next size line, 0, is read as usual.
  const Case kCases[] = {
      {"304 with Content-Length 0", "HTTP/1.1 304 Not Modified\r\nContent-Length: 0\r\n\r\n", 304,
       ""},
      {"200 read to the close", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nhello world",
       200, "hello world"},
      {"404 without framing has no body", "HTTP/1.1 404 Not Found\r\n\r\nnot this", 404, ""},
      {"chunks 5+6+0",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
       200, "hello world"},
      {"chunked on a 500",
       "HTTP/1.1 500 Oops\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 500, "abc"},
      {"Chunked is not chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 200,
       "5\r\nhello\r\n0\r\n\r\n"},
      {"chunked with trailing text is not chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked \r\n\r\n1\r\nx\r\n0\r\n\r\n", 200,
       "1\r\nx\r\n0\r\n\r\n"},
      {"Content-Length wins over chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabcdef", 200,
       "abc"},
      {"Content-Length 010 is octal",
       "HTTP/1.1 200 OK\r\nContent-Length: 010\r\n\r\n0123456789ABCDEFGH", 200, "01234567"},
      {"Content-Length 0x10 is hex",
       "HTTP/1.1 200 OK\r\nContent-Length: 0x10\r\n\r\n0123456789ABCDEFGH", 200,
       "0123456789ABCDEF"},
      {"header names in any case", "HTTP/1.1 201 Created\r\ncOnTeNt-LeNgTh:4\r\n\r\nabcdef", 201,
       "abcd"},
      {"no reason phrase", "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok", 200, "ok"},
      {"bare LF line ends", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", 200, "ok"},
      {"CR LF then LF", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\nok", 200, "ok"},
      {"LF then CR LF", "HTTP/1.1 200 OK\nContent-Length: 2\n\r\nok", 200, "ok"},
      {"bad chunk tails warn and go on",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXY0\r\n\r\n", 200, "hello"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    // The default flags ask for both status and ETag, so the status is checked even where the body
    // is empty.
    const outcome o = post(c.response);
    EXPECT_EQ(o.rc, 0) << log_.all();
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.body, c.body);
    EXPECT_EQ(o.resplen, int(c.body.size()));
    log_.clear();
  }
}

// Many servers drop the connection without the TLS closing alert; the
// response is still whole.
TEST_F(VhttpsPost, ServerClosingWithoutAlert) {
  struct Case {
    const char *what;
    std::string response;
    std::string body;
  };
  // The first row has only the close to mark its end, so an abrupt one must still count as the end
  // of the body. The second is complete by its length before the close matters.
  const Case kCases[] = {
      {"read to the close", "HTTP/1.1 200 OK\r\n\r\nhello world", "hello world"},
      {"Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "hello"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    // The mode is given to start, so each row gets a server of its own rather than the shared one.
    tls_server srv;
    srv.start(tls_server::mode::abrupt, c.response);
    // Output on stdout during the request is captured and dropped. googletest allows one capture
    // at a time, so it has to end before the next row begins.
    testing::internal::CaptureStdout();
    const outcome o = post_to(srv.server(), 64, VHTTPS_F_STATUS);
    // Ended before the checks, so that their failure messages are not swallowed.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(o.rc, 0) << log_.all();
    EXPECT_EQ(o.status, 200);
    EXPECT_EQ(o.body, c.body);
    log_.clear();
  }
}

// Framings sends the same response but looks only at the result; here the two warnings are
// checked. They print the bytes in hex: X is 58 and Y is 59.
TEST_F(VhttpsPost, ChunkTailWarnings) {
  const outcome o =
      post("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXY0\r\n\r\n");
  EXPECT_EQ(o.rc, 0);
  EXPECT_TRUE(log_.contains("1 BANDEC_XXXXX: Wrong chunk tail[0] = 58")) << log_.all();
  EXPECT_TRUE(log_.contains("1 BANDEC_XXXXX: Wrong chunk tail[1] = 59")) << log_.all();
}

TEST_F(VhttpsPost, HeaderTable) {
  // A missing reason phrase leaves entry 2 unused instead of moving the headers up: the first
  // header line is entry 3 whatever the status line holds.
  const outcome o = post("HTTP/1.1 200\r\nContent-Length: 2\r\nX-A: b\r\n\r\nok");
  ASSERT_EQ(o.rc, 0);
  EXPECT_EQ(trace("http[ 0] "), "HTTP/1.1");
  EXPECT_EQ(trace("http[ 1] "), "200");
  EXPECT_EQ(trace("http[ 2] "), "<none>");  // absent: no reason phrase
  EXPECT_EQ(trace("http[ 3] "), "Content-Length: 2");
  EXPECT_EQ(trace("http[ 4] "), "X-A: b");
  // The header trace keeps the closing blank line but stops before the body, "ok".
  EXPECT_EQ(trace("rxhdr"), "HTTP/1.1 200\r\nContent-Length: 2\r\nX-A: b\r\n\r\n");
}

TEST_F(VhttpsPost, ETag) {
  const std::string long_tag(100, 'e');
  struct Case {
    const char *what;
    std::string header;  // "" for none
    uint32_t flags;
    std::string want;
  };
  // Names match in any letter case but only in full, so ETagX is passed over, and blanks before
  // the value are dropped. The 100-byte tag is cut to 63 because the 64-byte buffer also holds the
  // NUL.
  const Case kCases[] = {
      {"quoted", "ETag: \"v1-abc\"\r\n", VHTTPS_F_ETAG, "\"v1-abc\""},
      {"upper case", "ETAG:  W/\"x\"\r\n", VHTTPS_F_ETAG, "W/\"x\""},
      {"cut to 63", "etag: " + long_tag + "\r\n", VHTTPS_F_ETAG, long_tag.substr(0, 63)},
      {"absent leaves the buffer", "", VHTTPS_F_ETAG, ""},
      {"not asked for", "ETag: \"v2\"\r\n", VHTTPS_F_STATUS, ""},
      {"a longer name does not match", "ETagX: \"v3\"\r\n", VHTTPS_F_ETAG, ""},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    const outcome o =
        post("HTTP/1.1 200 OK\r\n" + c.header + "Content-Length: 0\r\n\r\n", 16, c.flags);
    EXPECT_EQ(o.rc, 0) << log_.all();
    EXPECT_EQ(o.etag, c.want);
    // Without VHTTPS_F_STATUS the request succeeds but the field keeps its -7.
    EXPECT_EQ(o.status, (c.flags & VHTTPS_F_STATUS) ? 200 : -7);
  }
}

TEST_F(VhttpsPost, Capacity) {
  const std::string body(10, 'b');
  const std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n" + body;
  // A body as long as the capacity fits, since no terminator is written for the caller.
  const outcome exact = post(resp, 10);
  EXPECT_EQ(exact.rc, 0);
  EXPECT_EQ(exact.body, body);
  // One byte short. The server did answer 200, but the status is handed over only together with
  // the body, so it stays -7.
  const outcome over = post(resp, 9);
  EXPECT_EQ(over.rc, -1);
  EXPECT_EQ(over.resplen, 9);  // left as it was
  EXPECT_EQ(over.status, -7);
  EXPECT_TRUE(log_.contains("1 BANDEC_XXXXX: Not enough buffer space. 10/9")) << log_.all();
}

TEST_F(VhttpsPost, MalformedOrTooLargeFailsOrderly) {
  std::string many = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 48; i++) many += "X-" + std::to_string(i) + ": v\r\n";
  std::string fits = "HTTP/1.1 200 OK\r\n";
  // 46 lines here, and the row adds Content-Length as the 47th, the last that the table can hold.
  for (int i = 0; i < 46; i++) fits += "X-" + std::to_string(i) + ": v\r\n";
  struct Case {
    const char *what;
    std::string response;
    int rc;
    const char *warning;  // "" for any
  };
  // The warnings give the offending byte in hex and its offset in the size line: in "1a;name" it
  // is ';', 3b at 2, and in "zz" it is 7a at 0. The length 4294967297 is 2^32 + 1: cut to 32 bits
  // it would be 1, match the one-byte body and pass. The chunk size of eighteen f digits needs 72
  // bits, more than a 64-bit size holds.
  const Case kCases[] = {
      {"47 header lines fit", fits + "Content-Length: 2\r\n\r\nok", 0, ""},
      {"48 header lines do not", many + "\r\n", -1, "more than 47 header lines"},
      {"status line of one token", "HTTP/1.1\r\n\r\n", -1, "Malformed HTTP response header."},
      {"only empty lines", "\r\n\r\n", -1, "Malformed HTTP response header."},
      {"Content-Length body ends early", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort", -1,
       "HTTP body ended early (5 of 100 bytes)"},
      {"Content-Length beyond the buffer", "HTTP/1.1 200 OK\r\nContent-Length: 4294967297\r\n\r\nx",
       -1, "does not fit"},
      {"negative Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nx", -1,
       "does not fit"},
      {"chunk extension", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a;name=value\r\n",
       -1, "chunked fail 3b @ 2"},
      {"chunk size not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", -1,
       "chunked fail 7a @ 0"},
      {"chunk size too large",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\nx", -1,
       "HTTP response exceeds"},
      {"chunked body cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
       -1, "HTTP chunked body incomplete"},
      {"no last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", -1,
       "HTTP chunked body incomplete"},
      {"header cut short", "HTTP/1.1 200 OK\r\nContent-Le", -1, "vhttps_rxhdr error."},
      {"read to close beyond the buffer",
       "HTTP/1.1 200 OK\r\n\r\n" + std::string(VHTTPS_NRXBUF, 'z'), -1, "HTTP response exceeds"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    // The caller's room equals the whole receive buffer, so a failing row fails in the reader and
    // not for lack of space in resp.
    const outcome o = post(c.response, int(VHTTPS_NRXBUF));
    EXPECT_EQ(o.rc, c.rc) << log_.all();
    if (*c.warning != '\0') {
      EXPECT_TRUE(log_.contains(c.warning)) << log_.all();
    }
    // The last warning is the same wherever the reading failed, in the header as well as in the
    // body.
    if (c.rc != 0) {
      EXPECT_TRUE(log_.contains("vhttps_rxbody error")) << log_.all();
    }
    log_.clear();
  }
}

TEST_F(VhttpsPost, LargestBodyThatFits) {
  // The header block, the body and the terminating NUL share the buffer.
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  // 524288 - 19 - 1 = 524268 bytes; one more would leave no room for the NUL.
  const std::string body(VHTTPS_NRXBUF - head.size() - 1, 'q');
  const outcome o = post(head + body, int(VHTTPS_NRXBUF));
  EXPECT_EQ(o.rc, 0) << log_.all();
  EXPECT_EQ(o.body.size(), body.size());
  // The trace counts the body alone, without the 19 header bytes.
  EXPECT_EQ(trace("rxeof"), std::to_string(body.size()) + " bytes");
}

// Answers far larger than the first buffer come whole, in every framing,
// with the header table (read after the buffer moved) intact; one byte over
// the caller's limit is refused.
TEST_F(VhttpsPost, GrowingBufferFollowsTheAnswer) {
  // 3145728 bytes, six times the fixed buffer of VHTTPS_post.
  constexpr size_t kMax = 3 << 20;
  std::string big(kMax, 'g');
  // Changes a letter every 4099 bytes. In a uniform body, a block copied to the wrong place while
  // the buffer grows would go unnoticed; 4099 is prime, so the marks don't line up with
  // power-of-two sizes.
  for (size_t i = 0; i < big.size(); i += 4099) big[i] = char('a' + i % 26);
  // Splits the body into pieces of 70000 bytes, each under a size line of "11170". For kMax that
  // makes 45 chunks, the last of 65728 bytes because substr stops at the end.
  auto chunked = [](const std::string &b) {
    std::string out;
    for (size_t at = 0; at < b.size(); at += 70000) {
      const std::string part = b.substr(at, 70000);
      char size[16];
      snprintf(size, sizeof size, "%zx\r\n", part.size());
      out += size + part + "\r\n";
    }
    return out + "0\r\n\r\n";
  };
  // Ends without the blank line, so that each row can add its own framing header. The ETag is
  // there to be read back once the body has arrived.
  const std::string head = "HTTP/1.1 200 OK\r\nETag: \"t1\"\r\n";
  struct Case {
    const char *what;
    std::string response;
    int rc;
    const char *warning;
  };
  const std::string over = big + "x";
  // The rows one byte over name both sizes, 3145729/3145728. The row that sends the body twice
  // with no framing meets the limit of the receive buffer instead, hence the other warning.
  const Case kCases[] = {
      {"length", head + "Content-Length: " + std::to_string(kMax) + "\r\n\r\n" + big, 0, ""},
      {"chunked", head + "Transfer-Encoding: chunked\r\n\r\n" + chunked(big), 0, ""},
      {"to close", head + "\r\n" + big, 0, ""},
      {"length over", head + "Content-Length: " + std::to_string(kMax + 1) + "\r\n\r\n" + over,
       -1, "Not enough buffer space. 3145729/3145728"},
      {"chunked over", head + "Transfer-Encoding: chunked\r\n\r\n" + chunked(over), -1,
       "Not enough buffer space. 3145729/3145728"},
      {"far over", head + "\r\n" + big + big, -1, "HTTP response exceeds"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    if (!srv_) {
      srv_ = std::make_unique<tls_server>();
      srv_->start(tls_server::mode::respond, c.response);
    } else {
      srv_->set_response(c.response);
    }
    const std::string server = srv_->server();
    // Built by hand because post_to calls VHTTPS_post. hdrs stays null, which is allowed.
    vhttps_req req{};
    req.vl = log_.vl();
    req.flags = VHTTPS_F_STATUS | VHTTPS_F_ETAG;
    req.server = server.c_str();
    req.server_name = "localhost";
    req.url = "/api/band/conf";
    req.body = "{}";
    req.bodylen = 2;
    req.status = -7;
    // New for each row, so the null check after a failure can't be met by an earlier body.
    kor::vhttps_body body;
    EXPECT_EQ(VHTTPS_post_grow(&req, kMax, &body), c.rc) << log_.all().substr(0, 2000);
    if (c.rc == 0) {
      // Must stop the test on a mismatch, since the comparison below reads kMax bytes.
      ASSERT_EQ(body.size(), kMax);
      // Compared as a plain truth value, so a mismatch doesn't print megabytes of text.
      EXPECT_TRUE(memcmp(body.data(), big.data(), kMax) == 0);
      // The NUL comes after the body and is not counted in size().
      EXPECT_EQ(body.data()[kMax], '\0');
      EXPECT_EQ(req.status, 200);
      EXPECT_STREQ(req.etag, "\"t1\"");
    } else {
      EXPECT_EQ(req.status, -7);
      EXPECT_EQ(body.data(), nullptr);
      EXPECT_TRUE(log_.contains(c.warning)) << log_.all().substr(0, 2000);
    }
    log_.clear();
  }
}

TEST_F(VhttpsPost, SilentServerTimesOut) {
  // One second instead of 30 keeps the test short; the warning below repeats this number.
  kor::vhttps_test::set_timeout_s(1);
  // Most servers send session tickets after the handshake: the socket then
  // turns readable once with nothing for the reader, which is still silence.
  for (tls_server::mode m : {tls_server::mode::silent, tls_server::mode::silent_tickets}) {
    SCOPED_TRACE(int(m));
    tls_server srv;
    srv.start(m, "");
    const outcome o = post_to(srv.server(), 64, VHTTPS_F_STATUS);
    EXPECT_EQ(o.rc, -1);
    EXPECT_TRUE(log_.contains("1 BANDEC_XXXXX: HTTP rx timeout (fd:")) << log_.all();
    EXPECT_TRUE(log_.contains(" 1 secs)")) << log_.all();
    // With tickets, the socket is readable yet yields no response bytes. That must lead to more
    // waiting and then the time-out, not to a read error.
    EXPECT_FALSE(log_.contains("HTTP rx failed")) << log_.all();
    EXPECT_TRUE(log_.contains("1 BANDEC_XXXXX: vhttps_rxhdr error.")) << log_.all();
    // One silence gives three warnings, from the wait outwards: the time-out, the header reader,
    // then the whole response.
    EXPECT_TRUE(log_.contains("1 BANDEC_XXXXX: vhttps_rxbody error")) << log_.all();
    EXPECT_EQ(o.status, -7);
    log_.clear();
  }
}

// A server that trickles its bytes never lets a receive wait run out; the
// deadline of the whole request ends it, in the handshake as in the
// response, long before the 30-second receive wait could.
TEST_F(VhttpsPost, TricklingServerMeetsTheDeadline) {
  const std::string slow = "HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n" + std::string(200, 'x');
  for (tls_server::mode m : {tls_server::mode::trickle, tls_server::mode::trickle_handshake}) {
    SCOPED_TRACE(int(m));
    kor::vhttps_test::set_deadline_ms(1500);
    tls_server srv;
    // Set before start, which begins serving. A piece every 100 ms keeps each single wait far
    // below its limit, so only the 1500 ms deadline can end the request.
    srv.trickle_ms = 100;
    srv.start(m, slow);
    const auto t0 = std::chrono::steady_clock::now();
    const outcome o = post_to(srv.server(), 4096, VHTTPS_F_STATUS);
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(o.rc, -1);
    // The lower bound shows that the request ran to its deadline instead of failing at once; the
    // 0.1 s below 1.5 allows for timer rounding.
    EXPECT_GE(secs, 1.4);
    EXPECT_LT(secs, 10.0);  // the trickle alone would take 25 s, the handshake's forever
    // Exactly one such line, although the failure passes through several layers on its way out.
    EXPECT_EQ(log_.count("1 BANDEC_XXXXX: HTTPS request not done within its deadline of 1500 ms; "
                         "given up"),
              1)
        << log_.all();
    EXPECT_FALSE(log_.contains("HTTP rx timeout")) << log_.all();
    // Shows where the deadline struck: a trickled response has passed the handshake and fails in
    // the reader, a trickled handshake fails in the TLS connect.
    EXPECT_TRUE(log_.contains(m == tls_server::mode::trickle
                                  ? "1 BANDEC_XXXXX: vhttps_rxbody error"
                                  : "1 BANDEC_XXXXX: VSSL_connect(3) failed."))
        << log_.all();
    EXPECT_EQ(o.status, -7);
    log_.clear();
  }
  // Trickled records are joined into the response as usual within the deadline.
  kor::vhttps_test::set_deadline_ms(20000);
  tls_server srv;
  srv.trickle_ms = 5;
  srv.start(tls_server::mode::trickle, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  const outcome o = post_to(srv.server(), 4096, VHTTPS_F_STATUS);
  EXPECT_EQ(o.rc, 0) << log_.all();
  EXPECT_EQ(o.status, 200);
  EXPECT_EQ(o.body, "hello");
}

// The request is built in one buffer of its final size: long header lines
// and a large body, and the longest Content-Length text, go out whole.
TEST_F(VhttpsPost, LargeRequestSentWhole) {
  tls_server srv;
  srv.start(tls_server::mode::respond, "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
  const std::string server = srv.server();
  const std::string url = "/api/band/conf?" + std::string(3000, 'u');
  const std::string hdrs = "Authorization: " + std::string(40000, 't') + "\r\nHost: localhost\r\n";
  struct Case {
    std::string body;
    // Written into Content-Length as it is; the body is sent up to its NUL, so the two may differ.
    int32_t announced;
  };
  // INT32_MIN prints as -2147483648, 11 characters, the longest text an int32_t can give. The
  // empty body beside it shows that the number does not decide how much is sent.
  const Case kCases[] = {{std::string(300000, 'b'), 300000}, {"", INT32_MIN}};
  int n = 0;
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.announced);
    vhttps_req req{};
    req.vl = log_.vl();
    req.flags = VHTTPS_F_STATUS;
    req.server = server.c_str();
    req.server_name = "localhost";
    req.url = url.c_str();
    req.hdrs = hdrs.c_str();
    req.body = c.body.c_str();
    req.bodylen = c.announced;
    char resp[16];
    int resplen = sizeof resp;
    ASSERT_EQ(VHTTPS_post(&req, resp, &resplen), 0) << log_.all();
    EXPECT_EQ(req.status, 204);
    // The server keeps requests in order of arrival, and n follows the rows. The client's two
    // headers come first, then the caller's lines as given, a blank line and the body.
    EXPECT_EQ(srv.request(n++), "POST " + url +
                                    " HTTP/1.1\r\nConnection: close\r\nContent-Length: " +
                                    std::to_string(c.announced) + "\r\n" + hdrs + "\r\n" + c.body);
  }
}

TEST_F(VhttpsPost, RequestBytesAndMaskedTraces) {
  tls_server srv;
  srv.start(tls_server::mode::respond,
            "HTTP/1.1 200 OK\r\nContent-Length: 30\r\n\r\n{\"access_token\":\"ACCESS-XYZ\"}\n");
  const std::string server = srv.server();
  // Each secret takes another way: ENROLL-SECRET in the request body, BEARER-SECRET in a header,
  // ACCESS-XYZ in the response body. Distinct texts tell which way leaked.
  const char *body = "{\"token\":\"ENROLL-SECRET\"}";
  vhttps_req req{};
  req.vl = log_.vl();
  req.flags = VHTTPS_F_STATUS;
  req.server = server.c_str();
  req.server_name = "localhost";
  req.url = "/api/band/enroll";
  req.hdrs =
      "Host: localhost\r\nAuthorization: Bearer BEARER-SECRET\r\nContent-Type: "
      "application/json\r\n";
  req.body = body;
  req.bodylen = int32_t(strlen(body));
  char resp[64];
  int resplen = sizeof resp;
  ASSERT_EQ(VHTTPS_post(&req, resp, &resplen), 0) << log_.all();
  // All 30 announced bytes reach the caller, the final newline included; only the traces hide the
  // token.
  EXPECT_EQ(std::string(resp, size_t(resplen)), "{\"access_token\":\"ACCESS-XYZ\"}\n");
  EXPECT_EQ(srv.request(),
            "POST /api/band/enroll HTTP/1.1\r\n"
            "Connection: close\r\n"
            "Content-Length: 25\r\n"
            "Host: localhost\r\n"
            "Authorization: Bearer BEARER-SECRET\r\n"
            "Content-Type: application/json\r\n"
            "\r\n"
            "{\"token\":\"ENROLL-SECRET\"}");

  // Held to the end of the test; no further request is made, so the sink can't block on it.
  std::lock_guard<std::mutex> lk(mtx_);
  std::vector<std::string> tx;
  for (const auto &[name, text] : traces_) {
    SCOPED_TRACE(name + ": " + text);
    for (const char *secret : {"BEARER-SECRET", "ENROLL-SECRET", "ACCESS-XYZ"})
      EXPECT_EQ(text.find(secret), std::string::npos);
    if (name == "tx") tx.push_back(text);
  }
  // One trace for each line sent, in wire order. The masked line keeps its name, and neither the
  // blank line nor the body gives a trace.
  const std::vector<std::string> want_tx = {"POST /api/band/enroll HTTP/1.1",
                                            "Connection: close",
                                            "Content-Length: 25",
                                            "Host: localhost",
                                            "Authorization: ********",
                                            "Content-Type: application/json"};
  EXPECT_EQ(tx, want_tx);
  // The log is checked apart from the traces, as warnings and other messages go there without
  // passing the sink.
  for (const std::string &line : log_.lines())
    for (const char *secret : {"BEARER-SECRET", "ENROLL-SECRET", "ACCESS-XYZ"})
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

// Extra headers come from the callers; whatever their line ends or letter
// case, the credential never reaches a trace.
TEST_F(VhttpsPost, AuthorizationMaskedWhateverTheLineShape) {
  struct Case {
    const char *what;
    const char *hdrs;
    std::vector<std::string> want_tx;  // the trace lines of the extra headers
  };
  // A bare LF ends a line for the trace too, otherwise a credential could hide behind the Host
  // line. A line that starts with a blank continues the value before it and is masked as well,
  // keeping its blank; masking stops at the next header name.
  const Case kCases[] = {
      {"bare LF before it",
       "Host: localhost\nAuthorization: Bearer S3CRET\r\n",
       {"Host: localhost", "Authorization: ********"}},
      {"bare LF after it",
       "Authorization: Bearer S3CRET\nX-A: b\r\n",
       {"Authorization: ********", "X-A: b"}},
      {"upper case, no blank", "AUTHORIZATION:Bearer S3CRET\r\n", {"AUTHORIZATION: ********"}},
      {"blank before the colon", "Authorization :Bearer S3CRET\r\n", {"Authorization : ********"}},
      {"continued value",
       "Authorization: Bearer\r\n S3CRET\r\nX-A: b\r\n",
       {"Authorization: ********", " ********", "X-A: b"}},
      {"a longer name is not masked", "Authorizationx: visible\r\n", {"Authorizationx: visible"}},
  };
  tls_server srv;
  srv.start(tls_server::mode::respond, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  const std::string server = srv.server();
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    {
      // The inner scope frees the lock before VHTTPS_post runs: the sink takes the same mutex, and
      // holding it here would deadlock.
      std::lock_guard<std::mutex> lk(mtx_);
      traces_.clear();
    }
    vhttps_req req{};
    req.vl = log_.vl();
    req.server = server.c_str();
    req.server_name = "localhost";
    req.url = "/api/band/conf";
    req.hdrs = c.hdrs;
    req.body = "{}";
    req.bodylen = 2;
    char resp[16];
    int resplen = sizeof resp;
    ASSERT_EQ(VHTTPS_post(&req, resp, &resplen), 0) << log_.all();
    std::lock_guard<std::mutex> lk(mtx_);
    std::vector<std::string> tx;
    for (const auto &[name, text] : traces_) {
      EXPECT_EQ(text.find("S3CRET"), std::string::npos) << name << ": " << text;
      if (name == "tx") tx.push_back(text);
    }
    // The first three lines are the client's own: the request line, Connection and Content-Length.
    // begin() + 3 below is valid only if they are there.
    ASSERT_GE(tx.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(tx.begin() + 3, tx.end()), c.want_tx);
  }
}

TEST_F(VhttpsPost, ConnectAndHandshakeFailures) {
  // A port that was just free has no listener, so the connect is refused and the warning ends in
  // ECONNREFUSED.
  const std::string closed = "127.0.0.1:" + std::to_string(kor_test::free_tcp_port());
  outcome o = post_to(closed, 16, VHTTPS_F_STATUS);
  EXPECT_EQ(o.rc, -1);
  EXPECT_TRUE(log_.contains("1 BANDEC_XXXXX: Failed to communicate with server (" + closed +
                            "): 4 " + std::to_string(ECONNREFUSED)))
      << log_.all();

  // The two dots in a row leave an empty label, which no host name may have, so the lookup fails
  // before any connection is tried.
  o = post_to("no-such-host..invalid:443", 16, VHTTPS_F_STATUS);
  EXPECT_EQ(o.rc, -1);
  EXPECT_TRUE(log_.contains(
      "1 BANDEC_XXXXX: Failed to communicate with server (no-such-host..invalid:443): 5 0"))
      << log_.all();

  const kor_net_test::pki &p = kor_net_test::test_pki();
  tls_server srv;
  // Started with another certificate and key than the other tests use. The name still says
  // localhost, but the client must refuse the handshake.
  srv.start(tls_server::mode::respond, "HTTP/1.1 200 OK\r\n\r\n", p.b_localhost_pem,
            p.b_localhost_key);
  testing::internal::CaptureStdout();
  o = post_to(srv.server(), 16, VHTTPS_F_STATUS);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(o.rc, -1);
  EXPECT_TRUE(log_.contains("1 BANDEC_XXXXX: SSL_connect(3) failed: -1 1  ")) << log_.all();
  EXPECT_TRUE(log_.contains("1 BANDEC_XXXXX: VSSL_connect(3) failed.")) << log_.all();
  // The check comes before the request is written, so headers with credentials don't reach a
  // server that failed it.
  EXPECT_FALSE(srv.received());  // nothing was sent to an unverified server
}

// Beside those lines, one that a user can act on: the host, and what
// failed (the lookup, the connect, the time-out, or the certificate and
// why; an unknown issuer names the ca_bundle setting).
TEST_F(VhttpsPost, FailuresSayWhatFailed) {
  const std::string closed = "127.0.0.1:" + std::to_string(kor_test::free_tcp_port());
  post_to(closed, 16, VHTTPS_F_STATUS);
  EXPECT_TRUE(log_.contains("1 BANDEC_XXXXX: Cannot reach " + closed +
                            ": the connection was refused (nothing listens on that port)"))
      << log_.all();
  post_to("no-such-host..invalid:443", 16, VHTTPS_F_STATUS);
  EXPECT_TRUE(log_.contains("1 BANDEC_XXXXX: Cannot reach no-such-host..invalid:443: the name "
                            "no-such-host..invalid cannot be looked up"))
      << log_.all();

  const kor_net_test::pki &p = kor_net_test::test_pki();
  struct Case {
    const std::string *pem, *key;
    std::string want;
  };
  const Case cases[] = {
      {&p.b_localhost_pem, &p.b_localhost_key,
       ": TLS failed: the server's certificate is not trusted (unable to get local issuer "
       "certificate); if its CA is your own, name the CA's PEM file in the ca_bundle setting"},
      {&p.a_other_pem, &p.a_other_key,
       ": TLS failed: the server's certificate is not for the name localhost"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.want);
    tls_server srv;
    srv.start(tls_server::mode::respond, "HTTP/1.1 200 OK\r\n\r\n", *c.pem, *c.key);
    testing::internal::CaptureStdout();
    post_to(srv.server(), 16, VHTTPS_F_STATUS);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(log_.contains("1 BANDEC_XXXXX: Cannot reach " + srv.server() + c.want))
        << log_.all();
  }
}

}  // namespace
