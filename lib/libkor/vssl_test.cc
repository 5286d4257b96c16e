// vssl_test.cc: TLS connections to a scripted local server.
#include "vssl.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <string>

#include "tls_fixture.h"
#include "vsock.h"

namespace {

using kor_net_test::log_capture;
using kor_net_test::tls_server;

// Must run before anything in this process initialises the context.
TEST(VsslNew, BeforeInit) {
  if (vssl_ctx != nullptr) GTEST_SKIP() << "context already made in this process";
  log_capture log;
  kor::unique_socket s{odr_socket(AF_INET, SOCK_STREAM, 0)};
  EXPECT_EQ(VSSL_new(log.vl(), s.get(), "localhost"), nullptr);
  EXPECT_TRUE(log.contains("0 BANDEC_XXXXX: SSL context is null.")) << log.all();
}

TEST(VsslInit, SecondCallKeepsContext) {
  kor_net_test::trust_ca_a();
  SSL_CTX *first = vssl_ctx;
  ASSERT_NE(first, nullptr);
  VSSL_init();
  EXPECT_EQ(vssl_ctx, first);
  EXPECT_EQ(SSL_CTX_get_verify_mode(vssl_ctx) & SSL_VERIFY_PEER, SSL_VERIFY_PEER);
}

class VsslTest : public ::testing::Test {
 protected:
  void SetUp() override { kor_net_test::trust_ca_a(); }

  // Connects a socket to the server; the test owns it.
  kor::unique_socket connect_to(const tls_server &srv) {
    kor::unique_socket s{VSOCK_connect(srv.server().c_str(), 10.0, nullptr, nullptr)};
    EXPECT_NE(s.get(), ODR_BAD_SOCKET);
    return s;
  }
  // One session to a scripted server answering in `m` with `body`: the
  // server, the socket and the TLS object, freed in reverse order.
  struct session {
    session(VsslTest &t, tls_server::mode m, const std::string &body) {
      srv.start(m, body);
      sock = t.connect_to(srv);
      vs = VSSL_new(t.log_.vl(), sock.get(), "localhost");
    }
    ~session() {
      if (vs != nullptr) VSSL_free(vs);
    }
    tls_server srv;
    kor::unique_socket sock;
    vssl *vs = nullptr;
  };
  log_capture log_;
};

TEST_F(VsslTest, HandshakeReadWrite) {
  static const char *kNames[] = {"localhost", "127.0.0.1"};  // DNS and IP names
  for (const char *name : kNames) {
    SCOPED_TRACE(name);
    tls_server srv;
    srv.start(tls_server::mode::respond, "HTTP/1.1 200 OK\r\n\r\nhi");
    kor::unique_socket s = connect_to(srv);
    vssl *vs = VSSL_new(log_.vl(), s.get(), name);
    ASSERT_NE(vs, nullptr);
    ASSERT_EQ(VSSL_connect(vs), 0) << log_.all();
    const std::string req = "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n";
    EXPECT_EQ(VSSL_write(vs, req.data(), int(req.size())), int(req.size()));
    std::string got;
    char buf[64];
    int r;
    while ((r = VSSL_read(vs, buf, sizeof buf)) > 0) got.append(buf, size_t(r));
    EXPECT_EQ(r, 0);  // the server closed with close_notify
    EXPECT_EQ(got, "HTTP/1.1 200 OK\r\n\r\nhi");
    EXPECT_TRUE(log_.contains("BANDEC_XXXXX: SSL_read() failed. (r 0 error 6)")) << log_.all();
    EXPECT_EQ(srv.request(), req);
    VSSL_free(vs);
    // The object never owned the socket.
    EXPECT_NE(fcntl(int(s.get()), F_GETFD), -1);
    log_.clear();
  }
}

TEST_F(VsslTest, RefusesUntrustedOrMismatchedCertificate) {
  const kor_net_test::pki &p = kor_net_test::test_pki();
  struct Case {
    const char *what;
    std::string cert, key;
    const char *name;
  };
  const Case kCases[] = {
      {"another CA", p.b_localhost_pem, p.b_localhost_key, "localhost"},
      {"another host name", p.a_other_pem, p.a_other_key, "localhost"},
      {"asked for another name", p.a_localhost_pem, p.a_localhost_key, "other.test"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    tls_server srv;
    srv.start(tls_server::mode::respond, "HTTP/1.1 200 OK\r\n\r\n", c.cert, c.key);
    kor::unique_socket s = connect_to(srv);
    vssl *vs = VSSL_new(log_.vl(), s.get(), c.name);
    ASSERT_NE(vs, nullptr);
    testing::internal::CaptureStdout();
    EXPECT_EQ(VSSL_connect(vs), -1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(log_.contains("1 BANDEC_XXXXX: SSL_connect(3) failed: -1 1  ")) << log_.all();
    EXPECT_NE(out.find("certificate verify failed"), std::string::npos) << out;
    EXPECT_EQ(ERR_peek_error(), 0u);  // the queue was printed, hence emptied
    EXPECT_FALSE(srv.received());
    VSSL_free(vs);
    log_.clear();
  }
}

TEST_F(VsslTest, ResetDuringHandshakeIsSyscallError) {
  session t(*this, tls_server::mode::reset, "");
  vssl *vs = t.vs;
  ASSERT_NE(vs, nullptr);
  testing::internal::CaptureStdout();
  EXPECT_EQ(VSSL_connect(vs), -1);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(log_.contains("1 BANDEC_XXXXX: SSL_connect(3) failed: SSL_ERROR_SYSCALL (error " +
                            std::to_string(ECONNRESET) + ")"))
      << log_.all();
}

// An orderly TCP close in the middle of the handshake, not only a reset, is
// a socket-level failure.
TEST_F(VsslTest, CloseDuringHandshakeIsSyscallError) {
  session t(*this, tls_server::mode::close, "");
  vssl *vs = t.vs;
  ASSERT_NE(vs, nullptr);
  testing::internal::CaptureStdout();
  EXPECT_EQ(VSSL_connect(vs), -1);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(log_.contains("1 BANDEC_XXXXX: SSL_connect(3) failed: SSL_ERROR_SYSCALL (error "))
      << log_.all();
}

// Reads one response to the end; the log tells how the stream ended.
std::string read_to_end(vssl *vs, int *last) {
  std::string got;
  char buf[64];
  int r;
  testing::internal::CaptureStdout();
  while ((r = VSSL_read(vs, buf, sizeof buf)) > 0) got.append(buf, size_t(r));
  testing::internal::GetCapturedStdout();
  *last = r;
  return got;
}

// A server that drops the connection without the closing alert ends the
// stream as a system-call failure, whichever library series runs.
TEST_F(VsslTest, CloseWithoutAlertIsSyscallEndOfStream) {
  session t(*this, tls_server::mode::abrupt, "hi");
  vssl *vs = t.vs;
  ASSERT_NE(vs, nullptr);
  ASSERT_EQ(VSSL_connect(vs), 0) << log_.all();
  const std::string req = "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n";
  EXPECT_EQ(VSSL_write(vs, req.data(), int(req.size())), int(req.size()));
  int r = 1;
  EXPECT_EQ(read_to_end(vs, &r), "hi");
  EXPECT_EQ(r, 0);
  EXPECT_TRUE(log_.contains("1 BANDEC_XXXXX: SSL_read() failed: SSL_ERROR_SYSCALL (error "))
      << log_.all();
  EXPECT_TRUE(log_.contains("1 BANDEC_XXXXX: SSL_read() failed. (r 0 error 5)")) << log_.all();
}

// An error left queued on this thread by earlier work must not turn the
// server's orderly close into a protocol error.
TEST_F(VsslTest, StaleQueuedErrorDoesNotChangeTheKind) {
  session t(*this, tls_server::mode::respond, "hi");
  vssl *vs = t.vs;
  ASSERT_NE(vs, nullptr);
  ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
  ASSERT_EQ(VSSL_connect(vs), 0) << log_.all();
  const std::string req = "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n";
  EXPECT_EQ(VSSL_write(vs, req.data(), int(req.size())), int(req.size()));
  ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
  int r = 1;
  EXPECT_EQ(read_to_end(vs, &r), "hi");
  EXPECT_EQ(r, 0);
  EXPECT_TRUE(log_.contains("1 BANDEC_XXXXX: SSL_read() failed. (r 0 error 6)")) << log_.all();
}

TEST_F(VsslTest, BadServerNameIsAnErrorNotAnAbort) {
  kor::unique_socket s{odr_socket(AF_INET, SOCK_STREAM, 0)};
  const std::string long_name(300, 'a');
  for (const char *name : {"", long_name.c_str()}) {
    SCOPED_TRACE(strlen(name));
    EXPECT_EQ(VSSL_new(log_.vl(), s.get(), name), nullptr);
  }
  EXPECT_EQ(log_.count("BANDEC_XXXXX: Cannot set the TLS server name"), 2) << log_.all();
}

TEST_F(VsslTest, WriteAfterPeerResetFails) {
  session t(*this, tls_server::mode::respond, "HTTP/1.1 200 OK\r\n\r\n");
  vssl *vs = t.vs;
  ASSERT_NE(vs, nullptr);
  ASSERT_EQ(VSSL_connect(vs), 0);
  shutdown(int(t.sock.get()), SHUT_WR);  // our side can no longer send
  EXPECT_LE(VSSL_write(vs, "x", 1), 0);
  EXPECT_TRUE(log_.contains("BANDEC_XXXXX: SSL_write() failed: SSL_ERROR_SYSCALL (error " +
                            std::to_string(EPIPE) + ")"))
      << log_.all();
  EXPECT_TRUE(log_.contains("BANDEC_XXXXX: SSL_write() failed. (r -1 error 5)")) << log_.all();
  ERR_clear_error();
}

TEST(VsslLogErrors, AtMostElevenPerCall) {
  log_capture log;
  ERR_clear_error();
  for (int i = 0; i < 13; i++) ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
  VSSL_log_errors(log.vl());
  EXPECT_EQ(log.count("1 BANDEC_XXXXX: ssl_error "), 11) << log.all();
  int left = 0;
  while (ERR_get_error() != 0) left++;
  EXPECT_EQ(left, 2);
  log.clear();
  VSSL_log_errors(log.vl());  // an empty queue logs nothing
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
