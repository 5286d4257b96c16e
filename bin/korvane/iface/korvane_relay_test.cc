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
  void one_way_cut(bool a_to_b_dead);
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

// Under load the cookie reply goes back through the relay (its header
// names the initiator's band address) and the retry with the cookie
// completes the handshake there.
TEST_F(Relay, CookieRoundTripThroughTheRelay) {
  w_.connect(*a_, *b_, {w_.relay_endpoint()});
  w_.connect(*b_, *a_, {w_.relay_endpoint()});
  peer_of(*b_, *a_)->active = false;
  wireguard_cookie_set_load(b_->dev, 0);
  w_.advance(1000);
  EXPECT_EQ(b_->dev->cookie.n_cookie_replies, 1u);
  EXPECT_NE(peer_of(*a_, *b_)->cookie_millis, 0u);
  EXPECT_FALSE(peer_of(*a_, *b_)->curr_keypair.valid);
  w_.advance(6000);
  ASSERT_TRUE(peer_of(*a_, *b_)->curr_keypair.valid);
  EXPECT_TRUE(carried(*a_, *b_));
  EXPECT_TRUE(carried(*b_, *a_));
  EXPECT_EQ(b_->dev->cookie.n_cookie_replies, 1u);
}

// Initiations in a peer's name through the relay (a relay header may name
// any band address) cannot starve it, below the load or above it: without
// the mac2 of that name's cookie they take nothing from the allowance of
// the name, which is a configured peer's and so has its own.
TEST_F(Relay, SpoofedInitiationsThroughTheRelayDoNotStarveThePeerTheyName) {
  w_.connect(*a_, *b_, {w_.relay_endpoint()});
  w_.connect(*b_, *a_, {w_.relay_endpoint()})->active = false;
  struct Case {
    int rate;  // a second; the load limit is 250
    int answered;
  };
  static const Case kCases[] = {{100, 20}, {1000, 19}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.rate);
    w_.jump(3000);  // the load of the case before has gone
    EXPECT_GE(genuine_answered(w_, *a_, *b_, c.rate, w_.relay_endpoint(), true), c.answered);
  }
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

  // While the direct path stays dead the session stays on the relay.
  for (int i = 0; i < 60; i++) {
    w_.advance(1000);
    ASSERT_TRUE(carried(*a_, *b_)) << i;
    ASSERT_TRUE(carried(*b_, *a_)) << i;
    ASSERT_TRUE(peer_of(*a_, *b_)->endpoint.proxy) << i;
    ASSERT_TRUE(peer_of(*b_, *a_)->endpoint.proxy) << i;
  }
  // Once it works again, the session is back on it within 30 s, not at the
  // next rekey.
  w_.set_filter(nullptr);
  const uint64_t mended = w_.now();
  uint64_t direct = 0;
  for (int i = 0; i < 1500 && direct == 0; i++) {
    w_.advance(100);
    if (!peer_of(*a_, *b_)->endpoint.proxy && !peer_of(*b_, *a_)->endpoint.proxy) direct = w_.now();
  }
  ASSERT_NE(direct, 0u) << "still relayed 150 s after the mend";
  EXPECT_LE(direct - mended, 30000u);
  EXPECT_TRUE(carried(*a_, *b_));
  EXPECT_TRUE(carried(*b_, *a_));
}

// a sends a stream to b, b sends only keepalives, and one direction of the
// direct path dies. Whichever it is, the stream and b's messages get
// through the relay within 25 s, stay there without loss while the cut
// lasts, and go back to the direct path within 30 s after it ends.
void Relay::one_way_cut(bool a_to_b_dead) {
  world &w = w_;
  node &a = *a_, &b = *b_;
  w.connect(a, b, {b.endpoint(), w.relay_endpoint()}, 10);
  w.connect(b, a, {a.endpoint(), w.relay_endpoint()}, 10);
  peer_of(b, a)->active = false;
  w.advance(1000);
  ASSERT_TRUE(peer_of(a, b)->curr_keypair.valid);
  uint64_t sent = 0, got = 0;
  auto stream = [&](uint64_t ms) {  // 10 packets a second from a to b
    for (uint64_t t = 0; t < ms; t += 100) {
      deliveries().clear();
      if (w.route(a, ipv4_packet(100, a.private_ip, b.private_ip)) == 0) sent++;
      w.advance(100);
      for (const auto &d : deliveries()) got += d.node == b.id ? 1 : 0;
    }
  };
  stream(20000);
  ASSERT_EQ(got, sent);
  ASSERT_FALSE(peer_of(a, b)->endpoint.proxy);
  w.set_filter([&](const datagram &d) {
    if (a_to_b_dead) return !(d.to_node == b.id && d.src_port == a.port);
    return !(d.to_node == a.id && d.src_port == b.port);
  });
  const uint64_t cut = w.now();
  uint64_t through = 0;  // when the stream and b's messages got through again
  for (int i = 0; i < 60 && through == 0; i++) {
    const uint64_t before = got;
    stream(1000);
    const bool heard = !wireguard_elapsed(peer_of(a, b)->last_rx, 1);
    if (got - before == 10 && heard && peer_of(a, b)->endpoint.proxy) through = w.now();
  }
  ASSERT_NE(through, 0u) << "the stream did not get through in 60 s";
  EXPECT_LE(through - cut, 25000u);
  // Settled on the relay: nothing lost, no path change, while cut.
  sent = got = 0;
  for (int i = 0; i < 60; i++) {
    stream(1000);
    EXPECT_TRUE(peer_of(a, b)->endpoint.proxy) << i;
    EXPECT_TRUE(peer_of(b, a)->endpoint.proxy) << i;
  }
  EXPECT_EQ(got, sent);
  w.set_filter(nullptr);
  const uint64_t mended = w.now();
  uint64_t direct = 0;
  for (int i = 0; i < 60 && direct == 0; i++) {
    stream(1000);
    if (!peer_of(a, b)->endpoint.proxy && !peer_of(b, a)->endpoint.proxy) direct = w.now();
  }
  ASSERT_NE(direct, 0u) << "still relayed 60 s after the mend";
  EXPECT_LE(direct - mended, 30000u);
}

TEST_F(Relay, OneWayCutTowardsTheReceiver) {
  one_way_cut(true);
}
TEST_F(Relay, OneWayCutTowardsTheSender) {
  one_way_cut(false);
}

// A healthy direct path that carries a stream one way, with only
// keepalives coming back, keeps the stream whole and on that path.
TEST_F(Relay, OneDirectionalStreamStaysOnItsPath) {
  w_.connect(*a_, *b_, {b_->endpoint(), w_.relay_endpoint()}, 10);
  w_.connect(*b_, *a_, {a_->endpoint(), w_.relay_endpoint()}, 10);
  peer_of(*b_, *a_)->active = false;
  w_.advance(1000);
  uint64_t sent = 0, got = 0, inits = 0;
  w_.set_filter([&](const datagram &d) {
    if (d.len == WIREGUARD_INITIATION_LEN) inits++;
    return true;
  });
  const uint64_t relayed = w_.relayed();
  for (int t = 0; t < 3000; t++) {  // 300 s
    deliveries().clear();
    if (w_.route(*a_, ipv4_packet(300, a_->private_ip, b_->private_ip)) == 0) sent++;
    w_.advance(100);
    for (const auto &d : deliveries()) got += d.node == b_->id ? 1 : 0;
    ASSERT_FALSE(peer_of(*a_, *b_)->endpoint.proxy) << t;
    ASSERT_FALSE(peer_of(*b_, *a_)->endpoint.proxy) << t;
  }
  EXPECT_EQ(got, sent);
  EXPECT_EQ(sent, 3000u);
  // Rekeys only: every 120 s, over both paths.
  EXPECT_LE(inits, 3u * 2);
  EXPECT_LE(w_.relayed() - relayed, 3u * 2);
}

}  // namespace
