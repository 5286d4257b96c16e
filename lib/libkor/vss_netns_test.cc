// vss_netns_test.cc: the limit on lookups left running, against a name
// server of the test's own that answers late, inside a network namespace
// whose resolv.conf names it.
#include <gtest/gtest.h>

#include <netdb.h>

#include <memory>
#include <string>

#include "kor_test.h"
#include "vss.h"

namespace {

using namespace std::chrono_literals;

int count_of(const std::string &text, const std::string &line) {
  int n = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) n++;
  return n;
}

class VssNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kor_test::is_root() || !kor_test::have_program("ip") ||
        !kor_test::have_program("python3"))
      GTEST_SKIP() << "needs root, ip and python3";
    ns_ = std::make_unique<kor_test::netns>("vss");
    etc_ = "/etc/netns/" + ns_->name();
    ASSERT_EQ(kor_test::sh("mkdir -p '" + etc_ + "' && printf 'nameserver 127.0.0.1\\noptions "
                           "timeout:10 attempts:1\\n' > '" + etc_ + "/resolv.conf'"),
              0);
  }
  void TearDown() override {
    dns_.stop();
    if (!etc_.empty()) kor_test::sh("rm -rf '" + etc_ + "'");
    ns_.reset();
  }
  // Starts the name server with answers `delay_ms` late.
  void start_dns(int delay_ms) {
    dns_out_ = dir_ / "dns.out";
    dns_ = kor_test::spawn(
        ns_->wrap({"python3", kor_test::source_dir() + "/tests/net/slow_dns.py", "--delay-ms",
                   std::to_string(delay_ms)}),
        dns_out_, dir_ / "dns.err");
    ASSERT_TRUE(kor_test::wait_until(10s, [&] {
      return kor_test::read_file(dns_out_).find("ready") != std::string::npos;
    })) << kor_test::read_file(dir_ / "dns.err");
  }
  kor_test::run_result probe(const std::vector<std::string> &steps) {
    std::vector<std::string> argv = {VSS_PROBE_PATH, "slow.korvane.test."};
    argv.insert(argv.end(), steps.begin(), steps.end());
    return kor_test::run(ns_->wrap(argv), {}, 60s);
  }
  std::unique_ptr<kor_test::netns> ns_;
  std::string etc_, dns_out_;
  kor_test::temp_dir dir_;
  kor_test::child dns_;
};

// Lookups in progress are no lookups given up: more than the limit at once,
// answered 300 ms later, all find the address.
TEST_F(VssNetns, LookupsInProgressAreNotLimited) {
  start_dns(300);
  const int n = VSS_RESOLVERS_MAX + 2;
  const kor_test::run_result r = probe({std::to_string(n) + ":4000"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count_of(r.out, "0 192.0.2.1\n"), n) << r.out;
}

// Lookups given up at their deadline while their threads still wait count:
// with the limit of them left running, the next one fails without asking.
TEST_F(VssNetns, GivenUpLookupsAreLimited) {
  start_dns(5000);
  const kor_test::run_result r =
      probe({std::to_string(VSS_RESOLVERS_MAX) + ":200", "1:4000"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count_of(r.out, std::to_string(EAI_AGAIN) + " "), VSS_RESOLVERS_MAX + 1) << r.out;
  EXPECT_EQ(count_of(kor_test::read_file(dns_out_), "query "), VSS_RESOLVERS_MAX);
}

}  // namespace
