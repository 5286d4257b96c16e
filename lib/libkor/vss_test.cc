// vss_test.cc
#include "vss.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

TEST(VssParse, Splits) {
  struct Case {
    const char *in;
    int rc;
    const char *addr;  // null: absent
    const char *port;
  };
  static const Case kCases[] = {
      {"host:443", 0, "host", "443"},
      {":443", 0, nullptr, "443"},
      {"host", 0, "host", nullptr},
      {"host 443", 0, "host", "443"},
      {"host 443:1", 0, "host", "443:1"},  // the space wins over the colon
      {"host:", 0, "host", ""},
      {"[::1]:443", 0, "::1", "443"},
      {"[::1]", 0, "::1", nullptr},
      {"[::1]:", 0, "::1", ""},
      {"::1", 0, nullptr, ":1"},  // unbracketed: first colon
      {"[::1]x", -1, nullptr, nullptr},
      {"[]", -1, nullptr, nullptr},
      {"[]:443", -1, nullptr, nullptr},
      {"[::1", -1, nullptr, nullptr},
      {"", 0, "", nullptr},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.in);
    char *addr = reinterpret_cast<char *>(1);
    char *port = reinterpret_cast<char *>(1);
    int err = 99;
    EXPECT_EQ(VSS_parse(c.in, &addr, &port, &err), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(err, 99);  // untouched on success
    } else {
      EXPECT_EQ(err, VSS_INVALID_FORMAT);
    }
    if (c.addr == nullptr) {
      EXPECT_EQ(addr, nullptr);
    } else {
      ASSERT_NE(addr, nullptr);
      EXPECT_STREQ(addr, c.addr);
    }
    if (c.port == nullptr) {
      EXPECT_EQ(port, nullptr);
    } else {
      ASSERT_NE(port, nullptr);
      EXPECT_STREQ(port, c.port);
    }
    free(addr);
    free(port);
  }
  // The error code is optional.
  char *a, *p;
  EXPECT_EQ(VSS_parse("[x", &a, &p, nullptr), -1);
}

uint16_t port_of(const vss_entry *e) {
  if (e->va_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in *>(e->va_addr)->sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6 *>(e->va_addr)->sin6_port);
}

TEST(VssResolve, NumericAndDefaultPort) {
  struct Case {
    const char *in;
    const char *def_port;
    int family;
    uint16_t port;
  };
  static const Case kCases[] = {
      {"127.0.0.1:443", nullptr, AF_INET, 443},
      {"127.0.0.1", "8443", AF_INET, 8443},   // no port: the default serves
      {"127.0.0.1:80", "8443", AF_INET, 80},  // a given port wins
      {"[::1]:443", nullptr, AF_INET6, 443},
      {"127.0.0.1 https", nullptr, AF_INET, 443},  // a service name
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.in);
    vss_entry **va = nullptr;
    int err = -1;
    const int n = VSS_resolve(c.in, c.def_port, &va, &err);
    if (c.family == AF_INET6 && n == 0) continue;  // host without IPv6
    ASSERT_GE(n, 1);
    EXPECT_EQ(va[0]->va_family, c.family);
    EXPECT_EQ(va[0]->va_socktype, SOCK_STREAM);
    EXPECT_EQ(port_of(va[0]), c.port);
    EXPECT_LE(va[0]->va_addrlen, VSS_ADDR_MAX);
    VSS_free(va, n);
  }
}

// Names go through the resolver thread and come back the same as an
// address does, over and over (each lookup's thread frees its own share);
// an address needs no time at all. (The deadline itself is shown against a
// silent name server in tests/tasks.)
TEST(VssGetaddrinfo, NamesAndAddressesWithinTheBound) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct Case {
    const char *host;
    int timeout_ms;
    int want;  // 0, or the failure
  };
  static const Case kCases[] = {
      {"127.0.0.1", VSS_RESOLVE_TIMEOUT_MS, 0},
      {"localhost", VSS_RESOLVE_TIMEOUT_MS, 0},  // /etc/hosts, through the thread
      {"127.0.0.1", 0, 0},                       // an address needs no time
      {"no-such-host..invalid", VSS_RESOLVE_TIMEOUT_MS, EAI_NONAME},
  };
  for (int round = 0; round < 20; round++) {
    for (const Case &c : kCases) {
      SCOPED_TRACE(std::string(c.host) + " in " + std::to_string(c.timeout_ms) + " ms");
      addrinfo *res = reinterpret_cast<addrinfo *>(1);
      const int r = VSS_getaddrinfo(c.host, "443", &hints, &res, c.timeout_ms);
      if (c.want == 0) {
        ASSERT_EQ(r, 0) << gai_strerror(r);
        ASSERT_NE(res, nullptr);
        EXPECT_EQ(res->ai_family, AF_INET);
        EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in *>(res->ai_addr)->sin_port), 443);
        freeaddrinfo(res);
      } else {
        EXPECT_NE(r, 0);
        EXPECT_EQ(res, nullptr);
      }
    }
  }
}

TEST(VssResolve, Failures) {
  struct Case {
    const char *in;
    int err;
  };
  static const Case kCases[] = {
      {"[::1", VSS_INVALID_FORMAT},
      // An empty label fails inside the resolver: no query leaves the host.
      {"no-such-host..invalid:443", VSS_GETADDRINFO_ERROR},
      {"127.0.0.1:no-such-service", VSS_GETADDRINFO_ERROR},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.in);
    vss_entry **va = reinterpret_cast<vss_entry **>(1);
    int err = 0;
    EXPECT_EQ(VSS_resolve(c.in, nullptr, &va, &err), 0);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(va, reinterpret_cast<vss_entry **>(1));  // untouched
  }
}

}  // namespace
