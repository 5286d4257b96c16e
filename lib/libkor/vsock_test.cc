// vsock_test.cc: connections to listeners of the test's own on loopback.
#include "vsock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "kor_test.h"

namespace {

// A listening TCP socket on 127.0.0.1 with a port the system chose.
struct listener {
  kor::unique_socket s{odr_socket(AF_INET, SOCK_STREAM, 0)};
  uint16_t port = 0;
  // The zeroed port in `sa` asks the system for a free one, which can be read back only after
  // bind.
  listener() {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(int(s.get()), reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    EXPECT_EQ(listen(int(s.get()), 4), 0);
    socklen_t len = sizeof sa;
    getsockname(int(s.get()), reinterpret_cast<sockaddr *>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
};

// Reads a time-out back from the system in milliseconds; `opt` is SO_RCVTIMEO or SO_SNDTIMEO, and
// 0 means that none is set.
int rcvtimeo_ms(odr_socket_t s, int opt) {
  timeval tv{};
  socklen_t len = sizeof tv;
  EXPECT_EQ(getsockopt(int(s), SOL_SOCKET, opt, &tv, &len), 0);
  return int(tv.tv_sec * 1000 + tv.tv_usec / 1000);
}

TEST(VsockConnect, ConnectsBlockingWithTimeouts) {
  struct Case {
    const char *host;
    double tmo;
    int want_ms;  // send and receive time-outs on the socket
  };
  static const Case kCases[] = {
      {"127.0.0.1", 10.0, 10000},
      {"127.0.0.1", 2.9, 2000},  // whole seconds only
      {"127.0.0.1", 0, 0},       // plain blocking connect, no time-outs
      {"localhost", 10.0, 10000},
  };
  listener l;
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::string(c.host) + " " + std::to_string(c.tmo));
    int err = -1, se = -1;
    const std::string addr = std::string(c.host) + ":" + std::to_string(l.port);
    // Connecting before accept works on a single thread because the system completes the handshake
    // for a listening socket and queues the connection.
    kor::unique_socket s{VSOCK_connect(addr.c_str(), c.tmo, &err, &se)};
    ASSERT_NE(s.get(), ODR_BAD_SOCKET);
    EXPECT_EQ(err, VSS_NO_ERROR);
    EXPECT_EQ(se, 0);
    EXPECT_EQ(fcntl(int(s.get()), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(rcvtimeo_ms(s.get(), SO_RCVTIMEO), c.want_ms);
    EXPECT_EQ(rcvtimeo_ms(s.get(), SO_SNDTIMEO), c.want_ms);
    char host[64], port[16];
    VSOCK_myname(s.get(), host, sizeof host, port, sizeof port);
    // Holds for "localhost" too: if it resolves to ::1 first, the listener is not there, and
    // VSOCK_connect goes on to 127.0.0.1.
    EXPECT_STREQ(host, "127.0.0.1");
    kor::unique_socket peer{accept(int(l.s.get()), nullptr, nullptr)};
    ASSERT_NE(peer.get(), ODR_BAD_SOCKET);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getpeername(int(peer.get()), reinterpret_cast<sockaddr *>(&sa), &len);
    // The port the peer sees must equal the text from VSOCK_myname, which shows that the local end
    // was read, not the listener's.
    EXPECT_EQ(std::to_string(ntohs(sa.sin_port)), port);
  }
}

TEST(VsockConnect, Failures) {
  const uint16_t closed = kor_test::free_tcp_port();
  struct Case {
    std::string addr;
    double tmo;
    int err;
    int sys;
  };
  const Case kCases[] = {
      {"127.0.0.1:" + std::to_string(closed), 10.0, VSS_CONNECT_ERROR, ECONNREFUSED},
      {"127.0.0.1:" + std::to_string(closed), 0, VSS_CONNECT_ERROR, ECONNREFUSED},
      // An empty label fails inside the resolver: no query leaves the host.
      {"no-such-host..invalid:443", 10.0, VSS_GETADDRINFO_ERROR, 0},
      {"[127.0.0.1:443", 10.0, VSS_INVALID_FORMAT, 0},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.addr + " " + std::to_string(c.tmo));
    int err = -1, se = -1;
    EXPECT_EQ(VSOCK_connect(c.addr.c_str(), c.tmo, &err, &se), -1);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(se, c.sys);
  }
  // Both out-parameters are optional.
  EXPECT_EQ(VSOCK_connect("no-such-host..invalid:443", 10.0, nullptr, nullptr), -1);
}

TEST(VsockConnect, FailedAttemptsLeaveNoSocket) {
  // The next socket number shows whether a failed connect leaked one.
  const int before = dup(0);
  close(before);
  const std::string addr = "127.0.0.1:" + std::to_string(kor_test::free_tcp_port());
  for (int i = 0; i < 3; i++) EXPECT_EQ(VSOCK_connect(addr.c_str(), 10.0, nullptr, nullptr), -1);
  // dup returns the lowest free descriptor. If `before` was 5, a socket leaked by one of the three
  // attempts would occupy 5 and this call would give 6 or more. The numeric address is resolved
  // without a resolver thread, so no other thread opens descriptors in the meantime.
  const int after = dup(0);
  close(after);
  EXPECT_EQ(after, before);
}

TEST(VsockName, Numeric) {
  struct Case {
    const char *ip;
    uint16_t port;
    const char *want;
  };
  static const Case kCases[] = {
      {"::ffff:192.0.2.1", 443, "192.0.2.1"},  // IPv4-mapped: plain IPv4
      {"192.0.2.1", 8080, "192.0.2.1"},
      {"::1", 1, "::1"},
      {"2001:db8::ffff:1", 2, "2001:db8::ffff:1"},  // not a mapped address
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.ip);
    sockaddr_storage ss{};
    socklen_t len;
    // A colon occurs only in the IPv6 texts. The length must match the family's own structure, as
    // getnameinfo is given it along with the address.
    if (strchr(c.ip, ':') != nullptr) {
      auto *s6 = reinterpret_cast<sockaddr_in6 *>(&ss);
      s6->sin6_family = AF_INET6;
      s6->sin6_port = htons(c.port);
      ASSERT_EQ(inet_pton(AF_INET6, c.ip, &s6->sin6_addr), 1);
      len = sizeof *s6;
    } else {
      auto *s4 = reinterpret_cast<sockaddr_in *>(&ss);
      s4->sin_family = AF_INET;
      s4->sin_port = htons(c.port);
      ASSERT_EQ(inet_pton(AF_INET, c.ip, &s4->sin_addr), 1);
      len = sizeof *s4;
    }
    char host[64], port[16];
    vsock_name(reinterpret_cast<sockaddr *>(&ss), len, host, sizeof host, port, sizeof port);
    EXPECT_STREQ(host, c.want);
    EXPECT_EQ(std::string(port), std::to_string(c.port));
  }
}

TEST(VsockName, ConversionFailure) {
  sockaddr_storage ss{};
  ss.ss_family = AF_UNIX + 200;  // a family nobody formats
  char host[64], port[16];
  // vsock_name reports the failure on standard output, so the capture has to start before the
  // call.
  testing::internal::CaptureStdout();
  vsock_name(reinterpret_cast<sockaddr *>(&ss), sizeof(sockaddr_in), host, sizeof host, port,
             sizeof port);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_STREQ(host, "Conversion");
  EXPECT_STREQ(port, "Failed");
  // A match at position 0 is a prefix test; the code and text that follow differ between systems.
  EXPECT_EQ(out.rfind("getnameinfo = ", 0), 0u) << out;
}

TEST(VsockMode, BlockingRoundTrip) {
  kor::unique_socket s{odr_socket(AF_INET, SOCK_STREAM, 0)};
  ASSERT_EQ(VSOCK_nonblocking(s.get()), 0);
  // The flag is read from the system, so the test does not rest on the return value alone.
  EXPECT_NE(fcntl(int(s.get()), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(VSOCK_blocking(s.get()), 0);
  EXPECT_EQ(fcntl(int(s.get()), F_GETFL) & O_NONBLOCK, 0);
  // Only this direction can be tried on a bad socket: it returns -1, whereas VSOCK_blocking
  // asserts.
  EXPECT_EQ(VSOCK_nonblocking(ODR_BAD_SOCKET), -1);
}

}  // namespace
