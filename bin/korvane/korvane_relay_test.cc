// Sessions through a relay proxy on UDP port 82 (root: a port below 1024):
// two devices with no direct path, and a session whose direct path is cut
// moving to the relay.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "iface_harness.h"
#include "kor_test.h"
#include "korvane.h"
#include "korvane_iface.h"
#include "korvane_pbuf.h"
#include "vtc_log.h"
#include "wireguard.h"

using namespace iface_harness;

namespace {

struct wireguard_peer *peer_of(node &a, const node &b) {
  return wireguard_iface_peer_by_key(a.dev->peers, a.dev->peers_count, b.pub);
}

class Relay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    vtc_loginit();
    band_vl = vtc_logopen("band", nullptr);
  }
  void SetUp() override {
    if (!kor_test::is_root()) GTEST_SKIP() << "binding port 82 needs root";
    pbuf_cache_init();
    // An address of 127/8 of this process's own, so parallel runs each get
    // their port 82; the next ones when a run beside us holds it.
    const unsigned pid = unsigned(getpid());
    std::string relay_ip;
    bool bound = false;
    for (unsigned k = 0; k < 64 && !bound; k++) {
      const unsigned n = pid + k * 7919;
      relay_ip = "127.82." + std::to_string((n >> 8) & 0xFF) + "." + std::to_string((n & 0xFF) | 1);
      bound = w_.add_relay(ip(relay_ip.c_str()));
    }
    ASSERT_TRUE(bound) << relay_ip;
    a_ = &w_.add_node("10.7.0.1");
    w_.advance(130);
    b_ = &w_.add_node("10.7.0.2");
    w_.relay_route(*a_);
    w_.relay_route(*b_);
  }
  bool carried(node &from, node &to) {
    deliveries().clear();
    if (w_.route(from, ipv4_packet(200, from.private_ip, to.private_ip, 3)) != 0) return false;
    w_.pump();
    return deliveries().size() == 1 && deliveries()[0].node == to.id;
  }

  world w_;
  node *a_ = nullptr, *b_ = nullptr;
};

TEST_F(Relay, CarriesASessionWithoutDirectPath) {
  w_.connect(*a_, *b_, {w_.relay_endpoint()});
  w_.connect(*b_, *a_, {w_.relay_endpoint()});
  peer_of(*b_, *a_)->active = false;
  const uint64_t proxied = n_udp_proxy_rx_pkts;
  w_.advance(1000);
  ASSERT_TRUE(peer_of(*a_, *b_)->curr_keypair.valid);
  for (int i = 0; i < 5; i++) {
    EXPECT_TRUE(carried(*a_, *b_));
    EXPECT_TRUE(carried(*b_, *a_));
  }
  EXPECT_GE(w_.relayed(), 13u);  // initiation, response, keepalive, ten packets
  EXPECT_GE(n_udp_proxy_rx_pkts - proxied, 13u);
  EXPECT_TRUE(peer_of(*a_, *b_)->endpoint.proxy);
  EXPECT_TRUE(peer_of(*b_, *a_)->endpoint.proxy);
}

// The direct path dies while traffic flows: within 20 s the session runs
// through the relay, found by a handshake over every path.
TEST_F(Relay, CutDirectPathMovesToTheRelay) {
  w_.connect(*a_, *b_, {b_->endpoint(), w_.relay_endpoint()});
  w_.connect(*b_, *a_, {a_->endpoint(), w_.relay_endpoint()});
  peer_of(*b_, *a_)->active = false;
  w_.advance(1000);
  ASSERT_TRUE(carried(*a_, *b_));
  ASSERT_TRUE(carried(*b_, *a_));
  ASSERT_FALSE(peer_of(*a_, *b_)->endpoint.proxy);  // direct first: it answers first

  w_.set_filter([this](const datagram &d) {
    const bool direct = (d.to_node == b_->id && d.src_port == a_->port) ||
                        (d.to_node == a_->id && d.src_port == b_->port);
    return !direct;
  });
  const uint64_t cut = w_.now();
  uint64_t moved = 0;
  for (int i = 0; i < 60 && moved == 0; i++) {
    if (carried(*a_, *b_)) moved = w_.now();
    w_.advance(1000);
  }
  ASSERT_NE(moved, 0u) << "still cut after 60 s";
  EXPECT_LE(moved - cut, 20000u);
  EXPECT_TRUE(peer_of(*a_, *b_)->endpoint.proxy);
  EXPECT_TRUE(carried(*b_, *a_));
  EXPECT_TRUE(peer_of(*b_, *a_)->endpoint.proxy);
}

}  // namespace
