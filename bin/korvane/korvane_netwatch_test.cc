// The network watch on a real netlink socket, in a network namespace made
// for the test (root; skipped otherwise): what counts as a change, what is
// ignored (the own adapter, unlisted addresses, a renewed lease, news of a
// link that changes nothing), an overflow, and the clocks of resume.
#include "korvane_netwatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "kor_test.h"
#include "odr.h"
#include "vset.h"
#include "vtc_log.h"

namespace {

using namespace std::chrono_literals;

constexpr const char *kOwn = "kvnw0";  // the adapter name in force

class NetWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kor_test::is_root() || !kor_test::have_program("ip")) GTEST_SKIP() << "needs root and ip";
    static bool once = false;
    if (!once) {
      vtc_loginit();
      once = true;
    }
    setenv("KORVANE_ADAPTER_NAME", kOwn, 1);
    std::string err;
    ASSERT_EQ(VSET_load(dir_.path().c_str(), &err), 0) << err;
    ns_ = std::make_unique<kor_test::netns>("knw");
    // Pairs of veths, both ends up so that d0 has carrier; the own
    // adapter's other end stays down, as nothing changes with a TUN device.
    ASSERT_EQ(ns_->exec(std::string("ip link set lo up && ip link add d0 type veth peer name d0p "
                                    "&& ip link set d0p up && ip link set d0 up && ip link add ") +
                        kOwn + " type veth peer name " + kOwn + "p && ip link set " + kOwn +
                        " up"),
              0);
  }
  void TearDown() override {
    unsetenv("KORVANE_ADAPTER_NAME");
    std::string err;
    VSET_load(dir_.path().c_str(), &err);
  }
  // in_ns runs `body` on a thread inside the namespace (a namespace belongs
  // to a thread), where the watch is opened and closed.
  template <class F>
  void in_ns(F body) {
    std::thread t([&] {
      ASSERT_TRUE(ns_->enter());
      ASSERT_EQ(KNW_open(), 0);
      body();
      KNW_close();
    });
    t.join();
  }
  int sh(const std::string &cmd) { return ns_->exec(cmd); }

  kor_test::temp_dir dir_;
  std::unique_ptr<kor_test::netns> ns_;
};

// Each change made, then what one wait after it reports: the bits it must
// have, and those it may have besides (taking a link down or away may first
// report it down, then its addresses gone, in one wait or two).
TEST_F(NetWatch, WhatCountsAsAChange) {
  struct Case {
    std::string cmd;
    unsigned must, may;
  };
  const std::string own = kOwn;
  const Case kCases[] = {
      {"true", 0, 0},
      {"ip addr add 10.9.0.2/24 dev d0", KNW_ADDR, 0},
      // The same address again with new lifetimes: a renewed lease.
      {"ip addr change 10.9.0.2/24 dev d0 valid_lft 3000 preferred_lft 3000", 0, 0},
      {"ip addr add 10.9.0.3/24 dev d0", KNW_ADDR, 0},
      {"ip addr del 10.9.0.2/24 dev d0", KNW_ADDR, 0},
      {"ip addr add 169.254.7.1/16 dev d0", 0, 0},  // never in the fetch's list
      {"ip addr add 198.18.0.9/15 dev d0", 0, 0},
      {"ip link set d0 mtu 1300", 0, 0},  // news that changes no path
      {"ip link set d0 down", KNW_LINK, 0},
      {"ip link set d0 up", KNW_LINK, 0},
      {"ip link add d1 type veth peer name d1p", 0, 0},  // a new link: its addresses will tell
      {"ip addr add 10.9.1.2/24 dev d1 && ip link set d1p up && ip link set d1 up",
       KNW_ADDR | KNW_LINK, 0},
      {"ip link del d1", KNW_ADDR, KNW_LINK},
      // korvane's own adapter: never.
      {"ip addr add 10.202.0.5/24 dev " + own, 0, 0},
      {"ip link set " + own + " down && ip link set " + own + " up", 0, 0},
      {"ip addr del 10.202.0.5/24 dev " + own, 0, 0},
  };
  in_ns([&] {
    for (const Case &c : kCases) {
      SCOPED_TRACE(c.cmd);
      ASSERT_EQ(sh(c.cmd), 0);
      const unsigned got = KNW_wait(150);
      EXPECT_EQ(got & ~c.may, c.must);
    }
  });
}

// A wait takes its whole time, changes or not, and a resume told from
// another thread comes out of the next one.
TEST_F(NetWatch, WaitsItsTimeAndCarriesAResume) {
  in_ns([&] {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(KNW_wait(200), 0u);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
    std::thread([] { KNW_resumed(); }).join();
    EXPECT_EQ(KNW_wait(10), unsigned(KNW_RESUMED));
    EXPECT_EQ(KNW_wait(10), 0u);
  });
  EXPECT_GE(KNW_slept_ms(), 0);
}

// More notifications than the socket holds: the wait reports them lost,
// logs that once, and the watch goes on reporting changes afterwards.
TEST_F(NetWatch, OverflowIsAChangeLoggedOnce) {
  std::string batch;
  for (int i = 0; i < 4000; i++)
    batch += "addr add 10.10." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) +
             "/32 dev d0\n";
  const std::string path = dir_.path() + "/batch";
  FILE *f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs(batch.c_str(), f);
  fclose(f);
  fflush(stdout);
  testing::internal::CaptureStdout();
  in_ns([&] {
    for (int round = 0; round < 2; round++) {
      SCOPED_TRACE(round);
      ASSERT_EQ(sh("ip -batch " + path + (round == 1 ? " ; true" : "")), 0);
      EXPECT_TRUE(KNW_wait(200) & KNW_LOST);
      ASSERT_EQ(sh("ip addr flush dev d0"), 0);
      (void)KNW_wait(200);
    }
    ASSERT_EQ(sh("ip addr add 10.9.0.7/24 dev d0"), 0);
    EXPECT_EQ(KNW_wait(150), unsigned(KNW_ADDR));
  });
  fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  size_t n = 0;
  for (size_t at = 0; (at = out.find("Network change notifications were lost", at)) !=
                      std::string::npos;
       at++)
    n++;
  EXPECT_EQ(n, 1u) << out;
}

}  // namespace
