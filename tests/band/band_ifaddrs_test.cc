// The local address list read from real adapters, in a network namespace
// made for the test: the test program runs itself inside it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "band_test_util.h"
#include "korvane_confmgr.h"

namespace {

using namespace std::chrono_literals;

constexpr const char *kChildEnv = "BAND_IFADDRS_CHILD";

const char *mapped_is_local() {
  return "10.0.0.2";
}
int nat_open() {
  return 2;
}

std::string self_exe() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, size_t(n)) : "";
}

// Runs only inside the namespace, started by the test below.
TEST(CnfGetifaddrsNetns, Child) {
  if (getenv(kChildEnv) == nullptr) GTEST_SKIP() << "started by FiltersRealAdapters";
  band_test::init_log();
  kor::cnf_test::set_stun_source(nat_open, mapped_is_local);
  kor::json_ref a{cnf_getifaddrs()};
  ASSERT_TRUE(a);
  char *text = json_dumps(a.get(), JSON_COMPACT);
  printf("ADDRS:%s\n", text);
  free(text);
}

TEST(CnfGetifaddrsNetns, FiltersRealAdapters) {
  if (!kor_test::is_root() || !kor_test::have_program("ip")) GTEST_SKIP() << "needs root and ip";
  kor_test::netns ns("bandifa");
  ASSERT_EQ(ns.exec("ip link set lo up && ip addr add 127.0.0.2/32 dev lo && "
                    "ip link add d0 type veth peer name d1 && ip link set d0 up && "
                    "ip addr add 169.254.10.1/16 dev d0 && ip addr add 198.19.0.5/15 dev d0 && "
                    "ip addr add 10.0.0.2/24 dev d0"),
            0);
  kor_test::run_result r =
      kor_test::run(ns.wrap({self_exe(), "--gtest_filter=CnfGetifaddrsNetns.Child"}),
                    {std::string(kChildEnv) + "=1"}, 30s);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const size_t at = r.out.find("ADDRS:");
  ASSERT_NE(at, std::string::npos) << r.out;
  const std::string list = r.out.substr(at + 6, r.out.find('\n', at) - at - 6);
  // Loopback's own address, link-local and the benchmarking range are left
  // out; 127.0.0.2 is not loopback's address. The mapped address comes last
  // even though it is local too.
  EXPECT_EQ(list, "[\"127.0.0.2\",\"10.0.0.2\",\"10.0.0.2\"]");
}

}  // namespace
