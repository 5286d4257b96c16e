// The NAT test against a real classic STUN server (stund) across topologies
// made of network namespaces and nftables: no NAT, a masquerading NAT, a NAT
// with a port range per destination, a filtering firewall without NAT, and a
// path on which nothing comes back. Each case gets its own namespaces (the
// kernel's connection tracking would otherwise carry state from one case into
// the next), and all cases run at once so the suite costs one slow run.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "kor_test.h"

namespace {

using namespace std::chrono_literals;

constexpr const char *kSrvIp = "10.99.0.1";  // stund's primary address
constexpr const char *kAltIp = "10.99.0.3";  // and its other one

struct topology {
  std::unique_ptr<kor_test::netns> srv, cli, rtr;
  kor_test::child stund;
  kor_test::child probe;
  std::string out_file;
};

bool ns_ok(const kor_test::netns &ns, const std::string &cmd) {
  const int st = ns.exec(cmd);
  if (st != 0) ADD_FAILURE() << "in " << ns.name() << ": " << cmd << " -> " << st;
  return st == 0;
}

bool load_nft(const kor_test::netns &ns, const kor_test::temp_dir &dir, const std::string &name,
              const std::string &ruleset) {
  const std::string path = dir / (ns.name() + "-" + name + ".nft");
  kor_test::write_file(path, ruleset);
  return ns_ok(ns, "nft -f " + path);
}

// The server side: one veth end with both of stund's addresses.
void make_server(topology &t, const std::string &peer_ns, const std::string &peer_if) {
  t.srv = std::make_unique<kor_test::netns>("ss");
  ns_ok(*t.srv, "ip link add s0 type veth peer name " + peer_if + " netns " + peer_ns);
  ns_ok(*t.srv, std::string("ip addr add ") + kSrvIp + "/24 dev s0");
  ns_ok(*t.srv, std::string("ip addr add ") + kAltIp + "/24 dev s0");
  ns_ok(*t.srv, "ip link set s0 up");
}

// Client directly on the server's link; `fw` is an nftables ruleset for the
// client, or empty.
void make_direct(topology &t, const kor_test::temp_dir &dir, const std::string &fw) {
  t.cli = std::make_unique<kor_test::netns>("sc");
  make_server(t, t.cli->name(), "c0");
  ns_ok(*t.cli, "ip addr add 10.99.0.2/24 dev c0");
  ns_ok(*t.cli, "ip link set c0 up");
  if (!fw.empty()) load_nft(*t.cli, dir, "fw", fw);
}

// Client behind a router whose nftables ruleset `nat` rewrites what leaves
// by out0. The server has no route to the client's network: only the NAT's
// mappings reach it.
void make_routed(topology &t, const kor_test::temp_dir &dir, const std::string &nat) {
  t.cli = std::make_unique<kor_test::netns>("sc");
  t.rtr = std::make_unique<kor_test::netns>("sr");
  make_server(t, t.rtr->name(), "out0");
  ns_ok(*t.rtr, "ip link add in0 type veth peer name c0 netns " + t.cli->name());
  ns_ok(*t.rtr, "ip addr add 192.168.77.1/24 dev in0");
  ns_ok(*t.rtr, "ip addr add 10.99.0.2/24 dev out0");
  ns_ok(*t.rtr, "ip link set in0 up");
  ns_ok(*t.rtr, "ip link set out0 up");
  ns_ok(*t.rtr, "sysctl -qw net.ipv4.ip_forward=1");
  ns_ok(*t.cli, "ip addr add 192.168.77.2/24 dev c0");
  ns_ok(*t.cli, "ip link set c0 up");
  ns_ok(*t.cli, "ip route add default via 192.168.77.1");
  // A reply the NAT refuses must not become a connection of its own: it
  // would hold a tuple and could change a later mapping.
  load_nft(*t.rtr, dir, "nat",
           nat +
               "\ntable inet guard {\n"
               "  chain input { type filter hook input priority 0; policy accept;\n"
               "    iifname \"out0\" ct state new drop; }\n"
               "  chain forward { type filter hook forward priority 0; policy accept;\n"
               "    iifname \"out0\" ct state new drop; }\n"
               "}\n");
}

void start_stund(topology &t, const kor_test::temp_dir &dir) {
  t.stund = kor_test::spawn(t.srv->wrap({"stund", "-h", kSrvIp, "-a", kAltIp}),
                            dir / (t.srv->name() + "-stund.out"));
}

bool stund_ready(const topology &t) {
  return t.srv->exec(std::string("ss -uln | grep -q ") + kAltIp + ":3479") == 0;
}

struct result {
  int nat = -1;
  std::string name, mapped;
  long ms = -1;
};

std::vector<result> results_of(const std::string &out) {
  std::vector<result> v;
  for (size_t at = out.find("RESULT "); at != std::string::npos; at = out.find("RESULT ", at + 1)) {
    int nat = -1;
    long ms = -1;
    char name[64] = "", mapped[64] = "";
    if (sscanf(out.c_str() + at, "RESULT nat=%d name=%63s mapped=%63s ms=%ld", &nat, name, mapped,
               &ms) == 4)
      v.push_back({nat, name, mapped, ms});
  }
  return v;
}

TEST(StuncTopology, ClassifiesRealNatsAgainstStund) {
  if (!kor_test::is_root()) GTEST_SKIP() << "needs root for network namespaces";
  for (const char *p : {"stund", "nft", "ip", "ss"})
    if (!kor_test::have_program(p)) GTEST_SKIP() << p << " is not installed";
  const std::string probe = STUNC_PROBE_PATH;
  kor_test::temp_dir dir;

  struct Case {
    const char *name;
    int want;
    const char *want_mapped;
    int runs;
    long min_ms, max_ms;  // the run's own account of its length
  };
  const Case cases[] = {
      // Every reply arrives and the mapped address is ours. Run twice: the
      // second run has nothing to report but its completion.
      {"no NAT", 2, "10.99.0.2", 2, 0, 1500},
      // Linux masquerading keeps the source port for every destination (a
      // stable mapping), but connection tracking lets in only replies from
      // the exact address and port a packet went to: both changed replies
      // are filtered. Tests 11, 2 and 3 each wait their second.
      {"nftables masquerade", 6, "10.99.0.2", 1, 3000, 4500},
      // Each destination address gets its own port range, so the mapping
      // towards the server's other address differs.
      {"mapping per destination", 7, "10.99.0.2", 1, 3000, 4500},
      // No NAT, but replies from the server's other address are dropped:
      // tests 10 and 2 time out.
      {"firewall without NAT", 8, "10.99.0.2", 1, 2000, 3500},
      // Nothing comes back: one second and done.
      {"no reply", 3, "0.0.0.0", 1, 1000, 1800},
  };
  const int n = int(std::size(cases));
  std::vector<topology> topo(n);

  make_direct(topo[0], dir, "");
  make_routed(topo[1], dir,
              "table ip nat {\n"
              "  chain post { type nat hook postrouting priority 100;\n"
              "    oifname \"out0\" masquerade; }\n"
              "}\n");
  make_routed(
      topo[2], dir,
      "table ip nat {\n"
      "  chain post { type nat hook postrouting priority 100;\n"
      "    oifname \"out0\" ip daddr 10.99.0.1 meta l4proto udp snat to 10.99.0.2:40000-40999\n"
      "    oifname \"out0\" ip daddr 10.99.0.3 meta l4proto udp snat to 10.99.0.2:50000-50999\n"
      "  }\n"
      "}\n");
  make_direct(topo[3], dir,
              "table inet fw {\n"
              "  chain input { type filter hook input priority 0; policy accept;\n"
              "    ip saddr 10.99.0.3 drop; }\n"
              "}\n");
  make_direct(topo[4], dir,
              "table inet fw {\n"
              "  chain input { type filter hook input priority 0; policy accept;\n"
              "    ip saddr 10.99.0.0/24 drop; }\n"
              "}\n");
  if (HasFailure()) return;

  for (topology &t : topo) start_stund(t, dir);
  for (int i = 0; i < n; i++) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_TRUE(kor_test::wait_until(5s, [&] { return stund_ready(topo[i]); }));
  }
  for (int i = 0; i < n; i++) {
    topo[i].out_file = dir / ("probe" + std::to_string(i) + ".out");
    topo[i].probe =
        kor_test::spawn(topo[i].cli->wrap({probe, kSrvIp, "3478", std::to_string(cases[i].runs)}),
                        topo[i].out_file, topo[i].out_file + ".err");
  }
  for (int i = 0; i < n; i++) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(topo[i].probe.wait(20s), 0);
    const std::string out = kor_test::read_file(topo[i].out_file);
    SCOPED_TRACE(out + kor_test::read_file(topo[i].out_file + ".err"));
    const std::vector<result> rs = results_of(out);
    ASSERT_EQ(int(rs.size()), cases[i].runs);
    for (const result &r : rs) {
      EXPECT_EQ(r.nat, cases[i].want) << r.name;
      EXPECT_EQ(r.mapped, cases[i].want_mapped);
      EXPECT_GE(r.ms, cases[i].min_ms);
      EXPECT_LE(r.ms, cases[i].max_ms);
    }
    // stund's replies carry attributes beyond the classic set; all of them
    // must parse.
    EXPECT_EQ(out.find("stun_parsemsg() failed."), std::string::npos);
    EXPECT_EQ(out.find("changed from"), std::string::npos);
    EXPECT_EQ(out.find("Dropped "), std::string::npos);
  }
  for (topology &t : topo) t.stund.stop();
}

}  // namespace
