// The NAT test sequence against a scripted server on loopback: every class
// of the classification, stray and forged datagrams, the stored result and its
// change logging, and the source ports.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "kor_test.h"
#include "korvane_stun_client_int.h"
#include "odr.h"
#include "stun_script_server.h"
#include "vset.h"
#include "vtc_log.h"

namespace {

using namespace std::chrono_literals;
using stun_test::endpoint;
using stun_test::script;
using stun_test::script_server;

// Loopback replies come back in well under a millisecond; this keeps the
// runs with silent steps short.
constexpr int kWaitMs = 300;
// A mapping that is not ours, so the client believes it is behind a NAT. Its
// port is 0, so the client never sends to it.
constexpr endpoint kNatMapping{0xCB007105, 0};  // 203.0.113.5:0

// Both fixtures call this from SetUpTestSuite, so the once_flag keeps the library and log set-up
// to one run per process. It has to come before any log_capture, which dereferences stunc_vl.
void stunc_test_setup() {
  static std::once_flag once;
  std::call_once(once, [] {
    ODR_libinit();
    vtc_loginit();
    stunc_log_open();
  });
}

// A first source port whose successor is free as well.
uint16_t free_port_pair() {
  for (int i = 0; i < 50; i++) {
    const uint16_t p = kor_test::free_udp_port();
    // 65535 has no successor: p + 1 would wrap to 0 in a uint16_t.
    if (p < 1024 || p == 65535) continue;
    // Both sockets are open at the same time, so the pair is known to be bindable together. They
    // are closed again before the return because the client binds the ports itself.
    const odr_socket_t a = stun_open_port(p, 0), b = stun_open_port(uint16_t(p + 1), 0);
    const bool ok = a != ODR_BAD_SOCKET && b != ODR_BAD_SOCKET;
    if (a != ODR_BAD_SOCKET) ODR_closesocket(a);
    if (b != ODR_BAD_SOCKET) ODR_closesocket(b);
    if (ok) return p;
  }
  // ADD_FAILURE does not stop the test: it is marked failed and carries on with port 0.
  ADD_FAILURE() << "no free port pair";
  return 0;
}

// Each call draws a new port pair, so two runs in one test do not depend on reusing the same
// source ports.
stunc_params params_for(const script_server &srv, int wait_ms = kWaitMs) {
  stunc_params p;
  // The client's address puts the port first, while endpoint puts the address first, so the fields
  // are passed in swapped order.
  p.server = {srv.primary().port, srv.primary().addr};
  p.src_port = free_port_pair();
  p.wait_ms = wait_ms;
  return p;
}

// Collects what the "stunc" log writes while it lives.
class log_capture {
 public:
  // saved_ takes the old stream in the initializer list, before the body redirects the log. Nested
  // captures would have to end in reverse order.
  log_capture() : fp_(tmpfile()), saved_(stunc_vl->fp) { stunc_vl->fp = fp_; }
  ~log_capture() {
    // The old stream goes back before fclose, so the log never points at a closed file.
    stunc_vl->fp = saved_;
    fclose(fp_);
  }
  // Can be called repeatedly on one capture; the stray test counts two different strings through
  // two calls and needs the full text both times.
  std::string text() { return kor_test::read_stream(fp_); }

 private:
  FILE *fp_;
  FILE *saved_;
};

// The search resumes one character after each hit, so overlapping matches count: "aa" in "aaa"
// gives 2.
size_t count_of(const std::string &hay, const std::string &needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
  return n;
}

class StuncRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { stunc_test_setup(); }
};

// Each case is a copy of the open or the NAT script with one or more answers changed, and the
// expected class follows from which tests still get a proper reply.
TEST_F(StuncRun, ClassifiesEachServerBehaviour) {
  script open;
  script nat;
  nat.has_mapped_override = true;
  nat.mapped_override = kNatMapping;

  struct Case {
    const char *name;
    script s;
    int want;
  };
  std::vector<Case> cases;
  cases.push_back({"open: both changed replies arrive", open, STUNC_NAT_OPEN});
  {
    script s = open;
    s.silent_tests = {2};
    cases.push_back({"no NAT, change-IP reply filtered", s, STUNC_NAT_FIREWALL});
  }
  {
    script s = open;
    // The replies still arrive, but from the address and port that were asked, so the filtering
    // tests prove nothing. FAILURE is expected with and without a NAT, ahead of any cone class.
    s.honour_change = false;
    cases.push_back({"server ignores CHANGE-REQUEST", s, STUNC_NAT_FAILURE});
  }
  {
    script s = nat;
    s.honour_change = false;
    cases.push_back({"ignores CHANGE-REQUEST behind a NAT", s, STUNC_NAT_FAILURE});
  }
  {
    script s = open;
    s.silent_tests = {1};
    cases.push_back({"no reply to test 1", s, STUNC_NAT_BLOCKED});
  }
  cases.push_back({"NAT, everything answered", nat, STUNC_NAT_FULL_CONE});
  {
    script s = nat;
    // Test 2 asks for a reply from another address and test 3 for one from another port. Losing
    // just the first means the NAT filters by address alone; losing both, as in the next case,
    // means it filters by port too.
    s.silent_tests = {2};
    cases.push_back({"NAT, only change-port reply", s, STUNC_NAT_RESTRICTED_CONE});
  }
  {
    script s = nat;
    s.silent_tests = {2, 3};
    cases.push_back({"NAT, no changed reply", s, STUNC_NAT_PORT_RESTRICTED_CONE});
  }
  {
    script s = nat;
    s.alt_addr_port_shift = 7;
    cases.push_back({"NAT, new mapping towards the other address", s, STUNC_NAT_SYMMETRIC});
  }
  {
    script s = nat;
    // Test 10 is what shows whether the mapping stays the same towards another address. Without
    // its reply the outcome is SYMMETRIC, whereas the case with only 2 and 3 silent gives
    // PORT_RESTRICTED_CONE.
    s.silent_tests = {10, 11, 2, 3};
    cases.push_back({"NAT, only test 1 answered", s, STUNC_NAT_SYMMETRIC});
  }
  {
    script s = nat;
    s.silent_tests = {10, 11, 2, 3};
    // Without CHANGED-ADDRESS the client is not told of another address for test 10; that must end
    // in the same class as an unanswered test 10.
    s.changed_address = false;
    cases.push_back({"NAT, only test 1 answered, no CHANGED-ADDRESS", s, STUNC_NAT_SYMMETRIC});
  }

  script_server srv;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    srv.set_script(c.s);
    const stunc_findings f = stunc_run(params_for(srv));
    EXPECT_EQ(stunc_classify(f), c.want) << stunc_nattype_name(stunc_classify(f));
    // Silence is not a drop: the counter must stay 0 even in the cases where replies are missing.
    EXPECT_EQ(f.dropped, 0u);
  }
}

TEST_F(StuncRun, OpenRunSeesEveryReplyAndPortsFollowTheSequence) {
  script_server srv;
  const stunc_params p = params_for(srv);
  const stunc_findings f = stunc_run(p);
  EXPECT_EQ(f.resp_test1, 1);
  EXPECT_EQ(f.is_nat, 0);
  EXPECT_EQ(f.mapped.addr, 0x7F000001u);
  // The mapping equals the client's own address and source port, which is why is_nat is 0 above.
  EXPECT_EQ(f.mapped.port, p.src_port);
  EXPECT_EQ(f.test10_dst.addr, srv.alternate().addr);
  EXPECT_EQ(f.test10_dst.port, srv.primary().port);  // the other address, our port
  EXPECT_EQ(f.resp_test10, 1);
  EXPECT_EQ(f.resp_test11, 1);  // sent to our own mapping, which is ourselves here
  EXPECT_EQ(f.resp_test2, 1);
  EXPECT_EQ(f.resp_test3, 1);
  EXPECT_EQ(f.bad_change_ip + f.bad_change_port, 0);

  // Tests 1 and 10 from the first socket, 2 and 3 from the next port, with
  // the change flags each test asks for.
  struct Want {
    int test;
    uint16_t port;
    uint32_t flags;
    endpoint to;
  };
  // Test 10 has already sent to the other address from the first port, which would open a real
  // NAT's filter for replies from there. The second port has sent nothing to it, so tests 2 and 3
  // measure unsolicited replies.
  const Want want[] = {
      {1, p.src_port, 0, srv.primary()},
      {10, p.src_port, 0, {srv.alternate().addr, srv.primary().port}},
      {2, uint16_t(p.src_port + 1), 4, srv.primary()},
      {3, uint16_t(p.src_port + 1), 2, srv.primary()},
  };
  const auto seen = srv.requests();
  // Five tests are answered but the server sees four requests, since test 11 goes to the client
  // itself. ASSERT, because the loop indexes the first four entries.
  ASSERT_EQ(seen.size(), 4u);
  for (size_t i = 0; i < 4; i++) {
    SCOPED_TRACE(want[i].test);
    EXPECT_EQ(seen[i].test_num, want[i].test);
    EXPECT_EQ(seen[i].from.port, want[i].port);
    EXPECT_EQ(seen[i].change_flags, want[i].flags);
    EXPECT_TRUE(seen[i].to == want[i].to);
  }
}

TEST_F(StuncRun, StrayAndForgedDatagramsAreDroppedWithoutChangingTheOutcome) {
  script_server srv;
  struct Case {
    const char *name;
    bool nat;
    std::set<int> silent;
    int want;
  };
  // The second case is the sensitive one: with tests 2 and 3 silent, a stray taken for their reply
  // would turn the result into a wider cone. The open case shows that real replies are still found
  // among the strays.
  const Case cases[] = {
      {"open", false, {}, STUNC_NAT_OPEN},
      {"port restricted", true, {2, 3}, STUNC_NAT_PORT_RESTRICTED_CONE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    script s;
    s.has_mapped_override = c.nat;
    s.mapped_override = kNatMapping;
    s.silent_tests = c.silent;
    srv.set_script(s);
    const stunc_findings clean = stunc_run(params_for(srv));

    s.strays = true;  // 3 bytes, garbage, a reply to another test, a forged ID
    srv.set_script(s);
    // Created after the clean run, so the counts below cover the noisy run alone.
    log_capture log;
    const stunc_findings noisy = stunc_run(params_for(srv));
    EXPECT_EQ(stunc_classify(noisy), c.want);
    EXPECT_EQ(stunc_classify(clean), c.want);
    // The forged replies carry another mapping; none of it may stick.
    EXPECT_EQ(noisy.mapped.addr, clean.mapped.addr);
    EXPECT_GT(noisy.dropped, 0u);
    EXPECT_EQ(count_of(log.text(), "stun_parsemsg() failed."), 0u);
    EXPECT_EQ(count_of(log.text(), "Dropped "), 1u);  // one line per run, not per datagram
  }
}

TEST_F(StuncRun, AFloodOfStraysDoesNotStretchTheWait) {
  script_server srv;
  script s;
  s.flood_test1_ms = 3000;  // ten times the wait
  srv.set_script(s);
  // The 2000 ms limit lies between the single 300 ms wait and the 3000 ms flood, which leaves room
  // for a slow machine and for the port search inside params_for.
  const auto t0 = std::chrono::steady_clock::now();
  const stunc_findings f = stunc_run(params_for(srv));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(stunc_classify(f), STUNC_NAT_BLOCKED);
  EXPECT_GT(f.dropped, 0u);
  // The budget is one wait; a run that restarted it per datagram would last
  // until the flood ends.
  EXPECT_LT(took, 2000ms);
}

TEST_F(StuncRun, SourcePortsStayInTheirRange) {
  int low = 0, high = 0;
  // The range holds 16384 ports and each edge band 64 of them, so an even draw hits a band once in
  // 256 tries, about 78 times in 20000. A miss of either band therefore points to the range, not
  // to bad luck.
  for (int i = 0; i < 20000; i++) {
    const uint16_t p = stunc_source_port();
    ASSERT_GE(p, 16384);
    ASSERT_LE(p, 32767);
    low += p < 16384 + 64;
    high += p > 32767 - 64;
  }
  EXPECT_GT(low, 0);  // the whole range is used
  EXPECT_GT(high, 0);
}

TEST(StuncNattypeName, Table) {
  struct Case {
    int type;
    const char *name;
  };
  // The types are written as plain numbers because the change log prints them that way, as in
  // "changed from 2 to 1". Values on both sides of the known range must give a name as well.
  const Case cases[] = {
      {0, "UNKNOWN"},
      {1, "FAILURE"},
      {2, "OPEN"},
      {3, "BLOCKED"},
      {4, "FULL_CONE"},
      {5, "RESTRICTED_CONE"},
      {6, "PORT_RESTRICTED_CONE"},
      {7, "SYMMETRIC"},
      {8, "FIREWALL"},
      {9, "UNEXPECTED"},
      {-1, "UNEXPECTED"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_STREQ(stunc_nattype_name(c.type), c.name);
  }
}

// The stored result through the settings, as start-up and the task thread
// use it.
class StuncStored : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { stunc_test_setup(); }
  // The order matters: the server must exist before its port can go into the environment, and the
  // environment must be set before VSET_load picks it up.
  void SetUp() override {
    srv_ = std::make_unique<script_server>();
    setenv("KORVANE_STUN_SERVER", "127.0.0.1", 1);
    setenv("KORVANE_STUN_PORT", std::to_string(srv_->primary().port).c_str(), 1);
    std::string err;
    ASSERT_EQ(VSET_load(dir_.path().c_str(), &err), 0) << err;
    // Without this a result left by an earlier test would count as the previous one, giving change
    // lines on a first run and letting the accessor death test pass the assertion.
    kor::stunc_test_hooks::forget_result();
  }
  // The settings are loaded again after the variables are gone, so later tests do not keep the
  // port of a server that is about to be destroyed.
  void TearDown() override {
    unsetenv("KORVANE_STUN_SERVER");
    unsetenv("KORVANE_STUN_PORT");
    std::string err;
    VSET_load(dir_.path().c_str(), &err);
  }
  kor_test::temp_dir dir_;
  std::unique_ptr<script_server> srv_;
};

TEST_F(StuncStored, LogsOnlyChangesBetweenRuns) {
  log_capture log;
  ASSERT_EQ(stunc_test(), STUNC_TEST_SAME);  // the first result
  EXPECT_EQ(STUNC_nattype(), STUNC_NAT_OPEN);
  EXPECT_STREQ(STUNC_mapped_addr(), "127.0.0.1");

  ASSERT_EQ(stunc_test(), STUNC_TEST_SAME);  // same outcome
  std::string t = log.text();
  EXPECT_EQ(count_of(t, "Starting to test the STUN client. It takes some seconds."), 2u);
  EXPECT_EQ(count_of(t, "STUN client test completed. (nat_type OPEN mapped_addr 127.0.0.1)"), 2u);
  EXPECT_EQ(count_of(t, "changed from"), 0u);

  script s;
  s.honour_change = false;
  srv_->set_script(s);
  ASSERT_EQ(stunc_test(), STUNC_TEST_CHANGED);
  t = log.text();
  EXPECT_EQ(count_of(t, "NAT type changed from 2 to 1"), 1u);
  EXPECT_EQ(count_of(t, "Mapped address changed"), 0u);
  EXPECT_EQ(STUNC_nattype(), STUNC_NAT_FAILURE);

  s.honour_change = true;
  s.has_mapped_override = true;
  s.mapped_override = kNatMapping;
  srv_->set_script(s);
  ASSERT_EQ(stunc_test(), STUNC_TEST_CHANGED);
  t = log.text();
  EXPECT_EQ(count_of(t, "NAT type changed from 1 to 4"), 1u);
  EXPECT_EQ(count_of(t, "Mapped address changed from 127.0.0.1 to 203.0.113.5"), 1u);
  EXPECT_EQ(STUNC_nattype(), STUNC_NAT_FULL_CONE);
  EXPECT_STREQ(STUNC_mapped_addr(), "203.0.113.5");

  s = script();
  s.silent_tests = {1};
  srv_->set_script(s);
  ASSERT_EQ(stunc_test(), STUNC_TEST_CHANGED);
  t = log.text();
  EXPECT_EQ(count_of(t, "NAT type changed from 4 to 3"), 1u);
  EXPECT_EQ(count_of(t, "Mapped address changed from 203.0.113.5 to 0.0.0.0"), 1u);
  EXPECT_STREQ(STUNC_mapped_addr(), "0.0.0.0");
}

TEST_F(StuncStored, MappedAddressTextBelongsToEachThread) {
  ASSERT_EQ(stunc_test(), 0);
  const char *mine = STUNC_mapped_addr();
  const char *theirs = nullptr;
  std::string their_text;
  std::thread t([&] {
    theirs = STUNC_mapped_addr();
    // The text is copied inside the thread because its buffer may go away when the thread ends;
    // after the join the pointer is compared but not read.
    their_text = theirs;
  });
  t.join();
  EXPECT_NE(mine, theirs);
  EXPECT_STREQ(mine, "127.0.0.1");
  EXPECT_EQ(their_text, "127.0.0.1");
}

TEST_F(StuncRun, AServerWithoutAddressOrPortIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  stunc_params p;
  p.src_port = 0;
  // Port first, then address: each of the two cases leaves one field zero, so each assertion is
  // reached on its own.
  p.server = {3478, 0};
  EXPECT_DEATH(stunc_run(p), "`dst->addr != 0' failed");
  p.server = {0, 0x7F000001};
  EXPECT_DEATH(stunc_run(p), "`dst->port != 0' failed");
}

TEST_F(StuncStored, AccessorsBeforeTheFirstRunAreFatal) {
  // The threadsafe style starts the test binary afresh for the child, which runs SetUp again, so
  // the result is forgotten there too before the accessor is called.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(STUNC_nattype(), "stunc_result_inited == 1");
  EXPECT_DEATH(STUNC_mapped_addr(), "stunc_result_inited == 1");
}

}  // namespace
