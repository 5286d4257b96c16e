// The packet paths between real devices on loopback sockets: handshakes
// either side first, IPv4 both ways among two and three devices, message
// sizes and padding, multipath handshakes and relay headers, the receive
// rule for proxied datagrams, the inbound checks, cookie replies, restarts,
// failed sends, and hostile input.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>

#include "chacha20poly1305.h"
#include "iface_harness.h"
#include "kor_test.h"
#include "korvane.h"
#include "korvane_iface.h"
#include "korvane_pbuf.h"
#include "korvane_tunnel_iface.h"
#include "vtc_log.h"
#include "wireguard.h"
#include "wireguard_cookie.h"
#include "wireguard_kdf.h"
#include "wireguard_platform.h"

using namespace iface_harness;

namespace {

struct wireguard_peer *peer_of(node &a, const node &b) {
  return wireguard_iface_peer_by_key(a.dev->peers, a.dev->peers_count, b.pub);
}

// An inner packet goes from `from` to `to` in world `w`.
void expect_carried_in(world &w, node &from, node &to) {
  deliveries().clear();
  ASSERT_EQ(w.route(from, ipv4_packet(60, from.private_ip, to.private_ip)), 0);
  w.pump();
  ASSERT_EQ(deliveries().size(), 1u);
  EXPECT_EQ(deliveries()[0].node, to.id);
}

// The counters of the data plane's table that moved since `before`.
using counter_map = std::map<std::string, uint64_t>;
counter_map counters_now() {
  counter_map m;
  for (const struct wireguard_iface_counter &c : wireguard_iface_counters) m[c.name] = wireguard_iface_counter_read(c);
  return m;
}
counter_map moved_since(const counter_map &before) {
  counter_map moved;
  for (const auto &[name, value] : counters_now())
    if (name != "n_pbuf_cache_count" && value != before.at(name))
      moved[name] = value - before.at(name);
  return moved;
}

class Paths : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    vtc_loginit();
    band_vl = vtc_logopen("band", nullptr);
  }
  void SetUp() override { pbuf_cache_init(); }

  // Device a initiates with b and both sides end with confirmed keys.
  void handshake(node &a, node &b) {
    ASSERT_EQ(wireguard_iface_start_handshake(a.dev, peer_of(a, b)), 0);
    w_.pump();
    ASSERT_TRUE(peer_of(a, b)->curr_keypair.valid);
    ASSERT_TRUE(peer_of(a, b)->curr_keypair.initiator);
    // The initiator's keepalive confirmed the responder's keypair.
    ASSERT_TRUE(peer_of(b, a)->curr_keypair.valid);
    ASSERT_FALSE(peer_of(b, a)->next_keypair.valid);
  }
  // Devices a and b each know the other on its direct path, and a has
  // completed a handshake with b.
  void link_and_handshake(node &a, node &b) {
    w_.connect(a, b);
    w_.connect(b, a);
    handshake(a, b);
  }
  // An inner packet from `from` to `to` arrives at `to` (padded to 16).
  void expect_carried(node &from, node &to, size_t len, uint8_t seed) {
    SCOPED_TRACE(std::to_string(from.id) + "->" + std::to_string(to.id));
    deliveries().clear();
    const auto pkt = ipv4_packet(len, from.private_ip, to.private_ip, seed);
    ASSERT_EQ(w_.route(from, pkt), 0);
    w_.pump();
    ASSERT_EQ(deliveries().size(), 1u);
    EXPECT_EQ(deliveries()[0].node, to.id);
    const auto &got = deliveries()[0].bytes;
    ASSERT_EQ(got.size(), (len + 15) / 16 * 16);
    EXPECT_TRUE(std::equal(pkt.begin(), pkt.end(), got.begin()));
    for (size_t i = len; i < got.size(); i++) EXPECT_EQ(got[i], 0) << i;
  }

  // The datagram that carries a 40-byte packet from `from` to `to`, taken
  // off the wire before `to` sees it.
  std::vector<uint8_t> take_next(node &from, node &to) {
    std::vector<uint8_t> held;
    w_.set_filter([&](const datagram &d) {
      if (d.to_node != to.id) return true;
      held.assign(d.data, d.data + d.len);
      return false;
    });
    EXPECT_EQ(w_.route(from, ipv4_packet(40, from.private_ip, to.private_ip)), 0);
    w_.pump();
    w_.set_filter(nullptr);
    return held;
  }
  // a starts a handshake with b; what the pump would hand to `held` is
  // taken off the wire instead, in order.
  std::vector<std::vector<uint8_t>> initiate_and_hold(node &a, node &b, const node &held) {
    std::vector<std::vector<uint8_t>> out;
    w_.set_filter([&](const datagram &d) {
      if (d.to_node != held.id) return true;
      out.emplace_back(d.data, d.data + d.len);
      return false;
    });
    EXPECT_EQ(wireguard_iface_start_handshake(a.dev, peer_of(a, b)), 0);
    w_.pump();
    w_.set_filter(nullptr);
    return out;
  }

  world w_;
};

TEST_F(Paths, TwoDevicesEitherSideFirstCarryIPv4BothWays) {
  for (bool a_first : {true, false}) {
    SCOPED_TRACE(a_first ? "a initiates" : "b initiates");
    world w;
    node &a = w.add_node("10.7.0.1", false);
    node &b = w.add_node("10.7.0.2", false);
    w.connect(a, b);
    w.connect(b, a);
    ASSERT_EQ(wireguard_iface_start_handshake(a_first ? a.dev : b.dev,
                                              a_first ? peer_of(a, b) : peer_of(b, a)),
              0);
    w.pump();
    for (int round = 0; round < 3; round++) {
      deliveries().clear();
      const auto ab = ipv4_packet(100 + size_t(round), a.private_ip, b.private_ip, uint8_t(round));
      const auto ba = ipv4_packet(60, b.private_ip, a.private_ip, uint8_t(round + 9));
      ASSERT_EQ(w.route(a, ab), 0);
      ASSERT_EQ(w.route(b, ba), 0);
      w.pump();
      ASSERT_EQ(deliveries().size(), 2u);
      for (const auto &d : deliveries()) {
        const auto &want = d.node == b.id ? ab : ba;
        EXPECT_TRUE(std::equal(want.begin(), want.end(), d.bytes.begin()));
      }
    }
  }
}

TEST_F(Paths, ThreeDevicesCarryEveryDirection) {
  node &a = w_.add_node("10.7.0.1");
  w_.advance(130);  // the timers of the three run at different moments
  node &b = w_.add_node("10.7.0.2");
  w_.advance(130);
  node &c = w_.add_node("10.7.0.3");
  node *all[] = {&a, &b, &c};
  for (node *x : all)
    for (node *y : all)
      if (x != y) w_.connect(*x, *y);
  w_.advance(1000);  // the timers' first runs bring up every pair
  for (node *x : all)
    for (node *y : all)
      if (x != y) expect_carried(*x, *y, 84, uint8_t(x->id * 3 + y->id));
}

TEST_F(Paths, MessageSizesAndPaddingDelivered) {
  node &a = w_.add_node("10.7.0.1", false);
  node &b = w_.add_node("10.7.0.2", false);
  link_and_handshake(a, b);
  struct Case {
    size_t inner, message;
  };
  for (const Case &c :
       {Case{20, 64}, Case{32, 64}, Case{33, 80}, Case{1420, 1456}, Case{2016, 2048}}) {
    SCOPED_TRACE(c.inner);
    const uint64_t tx = n_udp_tx_bytes;
    expect_carried(a, b, c.inner, uint8_t(c.inner));
    EXPECT_EQ(n_udp_tx_bytes - tx, c.message);
  }
  const uint64_t tx = n_udp_tx_bytes;
  ASSERT_EQ(wireguard_iface_keepalive(a.dev, peer_of(a, b)), 0);
  EXPECT_EQ(n_udp_tx_bytes - tx, 32u);
  deliveries().clear();
  w_.pump();
  EXPECT_TRUE(deliveries().empty());  // a keepalive delivers nothing

  // Over 2016 bytes does not fit a 2048-byte message: dropped unsealed.
  const uint64_t counter = peer_of(a, b)->curr_keypair.sending_counter;
  const uint64_t too_long = n_inner_too_long;
  EXPECT_EQ(w_.route(a, ipv4_packet(2017, a.private_ip, b.private_ip)), -1);
  EXPECT_EQ(n_inner_too_long, too_long + 1);
  EXPECT_EQ(peer_of(a, b)->curr_keypair.sending_counter, counter);
}

// Handshakes go over every configured path (and the current endpoint when
// it lies outside them); transport messages only to the current endpoint.
TEST_F(Paths, MultipathHandshakesSingleTransport) {
  node &a = w_.add_node("10.7.0.1", false);
  node &b = w_.add_node("10.7.0.2", false);
  sink s1(ip("127.0.0.1")), s2(ip("127.0.0.1")), s3(ip("127.0.0.1"));
  sink r1(ip("127.0.0.1")), r2(ip("127.0.0.1"));
  w_.connect(a, b, {s1.endpoint(), s2.endpoint(), b.endpoint()});
  w_.connect(b, a, {r1.endpoint(), a.endpoint(), r2.endpoint()});
  struct wireguard_peer *pb = peer_of(a, b);

  uint64_t tx = n_udp_tx_pkts;
  ASSERT_EQ(wireguard_iface_start_handshake(a.dev, pb), 0);
  EXPECT_EQ(n_udp_tx_pkts - tx, 3u);
  w_.pump();
  ASSERT_TRUE(pb->curr_keypair.valid);
  EXPECT_EQ(s1.drain().size(), 1u);
  EXPECT_EQ(s2.drain().size(), 1u);
  // The response went over b's three paths too.
  for (sink *r : {&r1, &r2}) {
    const auto got = r->drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), WIREGUARD_RESPONSE_LEN);
  }
  EXPECT_TRUE(wireguard_endpoint_equal(pb->endpoint, b.endpoint()));  // endpoint 2

  w_.advance(1000);
  tx = n_udp_tx_pkts;
  ASSERT_EQ(wireguard_iface_start_handshake(a.dev, pb), 0);
  EXPECT_EQ(n_udp_tx_pkts - tx, 3u);
  w_.pump();
  s1.drain();
  s2.drain();

  // b's next message arrives from an address outside a's configuration.
  const std::vector<uint8_t> held = take_next(b, a);
  ASSERT_FALSE(held.empty());
  w_.inject(a, held.data(), held.size(), s3.endpoint());
  EXPECT_TRUE(wireguard_endpoint_equal(pb->endpoint, s3.endpoint()));

  // With the current keys a transport message goes once, to s3.
  tx = n_udp_tx_pkts;
  ASSERT_EQ(w_.route(a, ipv4_packet(40, a.private_ip, b.private_ip)), 0);
  EXPECT_EQ(n_udp_tx_pkts - tx, 1u);
  EXPECT_EQ(s3.drain().size(), 1u);
  EXPECT_TRUE(s1.drain().empty());
  EXPECT_TRUE(s2.drain().empty());

  w_.advance(1000);
  tx = n_udp_tx_pkts;
  ASSERT_EQ(wireguard_iface_start_handshake(a.dev, pb), 0);
  EXPECT_EQ(n_udp_tx_pkts - tx, 4u);
  EXPECT_EQ(s3.drain().size(), 1u);
  EXPECT_EQ(s1.drain().size(), 1u);
  EXPECT_EQ(s2.drain().size(), 1u);
  w_.pump();  // the response moves the endpoint back to b's own address
  EXPECT_TRUE(wireguard_endpoint_equal(pb->endpoint, b.endpoint()));
}

TEST_F(Paths, RelayEndpointGetsOneHeader) {
  node &a = w_.add_node("10.7.0.1", false);
  node &b = w_.add_node("10.7.0.2", false);
  sink direct(ip("127.0.0.1")), relay(ip("127.0.0.1"));
  w_.connect(a, b, {direct.endpoint(), relay.endpoint(true)});
  const uint64_t tx = n_udp_tx_pkts, ptx = n_udp_proxy_tx_pkts, ptxb = n_udp_proxy_tx_bytes;
  ASSERT_EQ(wireguard_iface_start_handshake(a.dev, peer_of(a, b)), 0);
  EXPECT_EQ(n_udp_tx_pkts - tx, 2u);
  EXPECT_EQ(n_udp_proxy_tx_pkts - ptx, 1u);
  EXPECT_EQ(n_udp_proxy_tx_bytes - ptxb, 180u);
  const auto bare = direct.drain();
  const auto framed = relay.drain();
  ASSERT_EQ(bare.size(), 1u);
  ASSERT_EQ(framed.size(), 1u);
  ASSERT_EQ(bare[0].size(), WIREGUARD_INITIATION_LEN);
  ASSERT_EQ(framed[0].size(), WIREGUARD_INITIATION_LEN + 32);
  std::vector<uint8_t> want = {1, 0, 0, 0};
  const auto *u = reinterpret_cast<const uint8_t *>(&w_.band_uuid);
  want.insert(want.end(), u, u + 16);
  const auto *sip = reinterpret_cast<const uint8_t *>(&a.private_ip);
  const auto *dip = reinterpret_cast<const uint8_t *>(&b.private_ip);
  want.insert(want.end(), sip, sip + 4);
  want.insert(want.end(), dip, dip + 4);
  want.insert(want.end(), {0, 0, 0, 0});
  EXPECT_EQ(kor_test::to_hex(framed[0].data(), 32), kor_test::to_hex(want));
  EXPECT_TRUE(std::equal(bare[0].begin(), bare[0].end(), framed[0].begin() + 32));
}

TEST_F(Paths, ProxyReceiveRule) {
  node &a = w_.add_node("10.7.0.1", false);
  vuuid_t other = w_.band_uuid;
  other.node[5] ^= 1;
  auto datagram = [&](size_t len, uint8_t flags, const vuuid_t &band) {
    std::vector<uint8_t> d(len, 0xEE);
    if (len > 0) d[0] = flags;
    for (size_t i = 0; i < 16 && 4 + i < len; i++)
      d[4 + i] = reinterpret_cast<const uint8_t *>(&band)[i];
    return d;
  };
  struct Case {
    const char *name;
    std::vector<uint8_t> d;
    int want;
  };
  const Case cases[] = {
      {"empty", datagram(0, 1, w_.band_uuid), -1},
      {"1 byte", datagram(1, 1, w_.band_uuid), -1},
      {"header only", datagram(32, 1, w_.band_uuid), -1},
      {"version 0", datagram(40, 0, w_.band_uuid), -1},
      {"version 2", datagram(40, 2, w_.band_uuid), -1},
      {"other band", datagram(40, 1, other), -1},
      {"good", datagram(33, 1, w_.band_uuid), 0},
      {"reserved bits set", datagram(40, 0xF1, w_.band_uuid), 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    struct pbuf *p = pbuf_alloc(2048);
    if (!c.d.empty()) memcpy(p->payload, c.d.data(), c.d.size());
    p->len = p->tot_len = c.d.size();
    uint8_t *start = p->payload;
    const uint64_t dropped = n_udp_proxy_rx_dropped, rx = n_udp_proxy_rx_pkts,
                   rxb = n_udp_proxy_rx_bytes;
    EXPECT_EQ(wireguard_iface_proxy_input(a.dev, p), c.want);
    if (c.want == 0) {
      EXPECT_EQ(p->payload, start + 32);
      EXPECT_EQ(p->len, c.d.size() - 32);
      EXPECT_EQ(n_udp_proxy_rx_pkts, rx + 1);
      EXPECT_EQ(n_udp_proxy_rx_bytes, rxb + c.d.size() - 32);
    } else {
      EXPECT_EQ(p->payload, start);
      EXPECT_EQ(n_udp_proxy_rx_dropped, dropped + 1);
    }
    pbuf_free(p);
  }
  // Every length 0..32 is refused, none read beyond what arrived.
  for (size_t len = 0; len <= 32; len++) {
    struct pbuf *p = pbuf_alloc(len);
    memset(p->payload, 1, len);
    EXPECT_EQ(wireguard_iface_proxy_input(a.dev, p), -1) << len;
    pbuf_free(p);
  }
}

// A relay and a direct endpoint on the same address and port are two paths:
// only the relay takes the header. A relayed initiation from the address
// and port of the peer's current, direct endpoint (a configuration may list
// the relay's address that way, and the timer falls back to endpoint 0)
// moves the peer onto the relay, so that the answers carry the header.
TEST_F(Paths, RelayedSourceIsAnotherPathThanADirectOneAlike) {
  const uint32_t relay = ip("127.0.0.3");
  const wireguard_endpoint direct_ep{false, relay, WIREGUARD_IFACE_PROXY_PORT};
  const wireguard_endpoint relay_ep{true, relay, WIREGUARD_IFACE_PROXY_PORT};
  EXPECT_TRUE(wireguard_endpoint_equal(relay_ep, relay_ep));
  EXPECT_FALSE(wireguard_endpoint_equal(direct_ep, relay_ep));
  EXPECT_FALSE(wireguard_endpoint_equal(relay_ep, direct_ep));

  node &a = w_.add_node("10.7.0.1", false);
  node &b = w_.add_node("10.7.0.2", false);
  w_.connect(a, b, {direct_ep, relay_ep});
  w_.connect(b, a, {relay_ep});
  // b's initiation in its relay header, as the relay hands it on to a.
  uint8_t msg[WIREGUARD_IFACE_PKTHDR_LEN + WIREGUARD_INITIATION_LEN];
  uint8_t *init = msg + WIREGUARD_IFACE_PKTHDR_LEN;
  struct pbuf *copy = wireguard_iface_initiate_handshake(b.dev, peer_of(b, a), init);
  ASSERT_NE(copy, nullptr);
  pbuf_free(copy);
  size_t len = WIREGUARD_INITIATION_LEN;
  const uint8_t *framed =
      wireguard_iface_prepend_proxy_pkthdr(b.dev, init, &len, b.private_ip, a.private_ip);
  const uint32_t before = peer_of(a, b)->endpoint_since;
  w_.jump(1000);
  w_.inject(a, framed, len, relay_ep);
  struct wireguard_peer *pb = peer_of(a, b);
  ASSERT_TRUE(pb->next_keypair.valid);  // accepted and answered
  EXPECT_TRUE(pb->endpoint.proxy);
  EXPECT_TRUE(wireguard_endpoint_equal(pb->endpoint, relay_ep));
  EXPECT_NE(pb->endpoint_since, before);
}

// What the main loop hands over, through the data plane's dispatch: each
// receive or packet it cannot use is dropped and counted, the rest taken.
TEST_F(Paths, DispatchTakesWhatItCanAndCountsTheRest) {
  node &a = w_.add_node("10.7.0.1", false);
  node &b = w_.add_node("10.7.0.2", false);
  const uint32_t from = ip("192.0.2.9"), other = ip("192.0.2.10");
  w_.connect(a, b, {b.endpoint(), {true, from, WIREGUARD_IFACE_PROXY_PORT}});
  auto relayed = [&](size_t len, bool good) {
    std::vector<uint8_t> d(len, 0xEE);
    d[0] = WIREGUARD_IFACE_PKTHDR_VERSION;
    memcpy(&d[4], &w_.band_uuid, sizeof(w_.band_uuid));
    if (!good) d[4] ^= 1;
    return d;
  };
  struct Case {
    const char *what;
    std::vector<uint8_t> d;
    uint16_t port;
    bool truncated, ipv4;
    int want;
    counter_map moved;
    uint32_t addr = 0;  // the source; 0: `from`, a relay of a's configuration
  };
  const size_t kMsg = WIREGUARD_IFACE_PKT_LEN, kRx = WIREGUARD_IFACE_UDP_RX_LEN;
  const Case kCases[] = {
      {"empty", {}, 51820, false, true, -1, {}},
      {"from IPv6", std::vector<uint8_t>(100, 1), 51820, false, false, -1, {}},
      {"cut by the receive", std::vector<uint8_t>(kRx, 1), 51820, true, true, -1,
       {{"n_udp_rx_too_long", 1}}},
      {"a message", std::vector<uint8_t>(kMsg, 1), 51820, false, true, 0,
       {{"n_udp_rx_pkts", 1}, {"n_udp_rx_bytes", kMsg}}},
      {"direct, longer than a message", std::vector<uint8_t>(kMsg + 1, 1), 51820, false, true, -1,
       {{"n_udp_rx_pkts", 1}, {"n_udp_rx_bytes", kMsg + 1}, {"n_udp_rx_too_long", 1}}},
      {"relayed, a message behind the header", relayed(kRx, true), WIREGUARD_IFACE_PROXY_PORT,
       false, true, 0,
       {{"n_udp_rx_pkts", 1}, {"n_udp_rx_bytes", kRx}, {"n_udp_proxy_rx_pkts", 1},
        {"n_udp_proxy_rx_bytes", kMsg}}},
      {"relayed, other band", relayed(100, false), WIREGUARD_IFACE_PROXY_PORT, false, true, -1,
       {{"n_udp_rx_pkts", 1}, {"n_udp_rx_bytes", 100}, {"n_udp_proxy_rx_dropped", 1}}},
      // The relay's port is no relay: another sender there is direct.
      {"port 82 of no relay, a message", std::vector<uint8_t>(kMsg, 1),
       WIREGUARD_IFACE_PROXY_PORT, false, true, 0, {{"n_udp_rx_pkts", 1}, {"n_udp_rx_bytes", kMsg}},
       other},
      {"port 82 of no relay, a header in front", relayed(kRx, true), WIREGUARD_IFACE_PROXY_PORT,
       false, true, -1,
       {{"n_udp_rx_pkts", 1}, {"n_udp_rx_bytes", kRx}, {"n_udp_rx_too_long", 1}}, other},
      {"the relay's address from another port", relayed(kRx, true), 51820, false, true, -1,
       {{"n_udp_rx_pkts", 1}, {"n_udp_rx_bytes", kRx}, {"n_udp_rx_too_long", 1}}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    struct pbuf *p = pbuf_alloc(WIREGUARD_IFACE_PKT_LEN);
    struct korvane_udp_rx rx {};
    rx.buf = p->payload;
    rx.cap = kRx;
    rx.len = c.d.size();
    if (!c.d.empty()) memcpy(p->payload, c.d.data(), c.d.size());
    rx.truncated = c.truncated;
    rx.from_ipv4 = c.ipv4;
    rx.from.sin_family = AF_INET;
    rx.from.sin_addr.s_addr = c.addr != 0 ? c.addr : from;
    rx.from.sin_port = htons(c.port);
    const counter_map before = counters_now();
    EXPECT_EQ(wireguard_iface_dispatch_udp_kept(a.dev, p, &rx), c.want);
    korvane_tunnel_iface_flush();
    EXPECT_EQ(moved_since(before), c.moved);
    pbuf_free(p);
  }

  struct Packet {
    const char *what;
    std::vector<uint8_t> pkt;
    int want;
    counter_map moved;
  };
  std::vector<uint8_t> v6(40, 0);
  v6[0] = 0x60;
  auto to = [&](uint32_t dst, size_t len) { return ipv4_packet(len, a.private_ip, dst); };
  std::vector<uint8_t> short_pkt = to(b.private_ip, WIREGUARD_IFACE_IPV4_HDR_LEN);
  short_pkt.pop_back();
  const Packet kPackets[] = {
      {"empty", {}, -1, {{"n_no_ipv4_hdr", 1}}},
      {"IPv6", v6, -1, {{"n_no_ipv4_hdr", 1}}},
      {"shorter than a header", short_pkt, -1, {{"n_no_ipv4_hdr", 1}}},
      {"no peer for it", to(ip("10.7.0.99"), 60), -1,
       {{"n_tun_rx_pkts", 1}, {"n_tun_rx_bytes", 60}, {"no_peer_found", 1}}},
      {"over the largest inner packet", to(b.private_ip, WIREGUARD_IFACE_MAX_INNER + 1), -1,
       {{"n_tun_rx_pkts", 1},
        {"n_tun_rx_bytes", WIREGUARD_IFACE_MAX_INNER + 1},
        {"n_inner_too_long", 1}}},
      {"for a peer without keys yet", to(b.private_ip, 60), -1,
       {{"n_tun_rx_pkts", 1}, {"n_tun_rx_bytes", 60}}},
  };
  for (const Packet &c : kPackets) {
    SCOPED_TRACE(c.what);
    struct pbuf *p = pbuf_alloc(WIREGUARD_IFACE_PKT_LEN);
    if (!c.pkt.empty()) memcpy(p->payload, c.pkt.data(), c.pkt.size());
    p->len = p->tot_len = c.pkt.size();
    const counter_map before = counters_now();
    EXPECT_EQ(wireguard_iface_dispatch_tun_kept(a.dev, p), c.want);
    korvane_tunnel_iface_flush();
    EXPECT_EQ(moved_since(before), c.moved);
    pbuf_free(p);
  }
}

// A captured message replayed from another address is refused before it
// can move the peer, refresh its times or confirm anything; keepalives too.
TEST_F(Paths, ReplayFromNewAddressMovesNothing) {
  node &a = w_.add_node("10.7.0.1", false);
  node &b = w_.add_node("10.7.0.2", false);
  link_and_handshake(a, b);
  sink elsewhere(ip("127.0.0.1"));
  for (bool keepalive : {false, true}) {
    SCOPED_TRACE(keepalive ? "keepalive" : "data");
    std::vector<uint8_t> held;
    w_.set_filter([&](const datagram &d) {
      if (d.to_node == a.id) held.assign(d.data, d.data + d.len);
      return true;  // delivered once, and kept
    });
    if (keepalive)
      ASSERT_EQ(wireguard_iface_keepalive(b.dev, peer_of(b, a)), 0);
    else
      ASSERT_EQ(w_.route(b, ipv4_packet(40, b.private_ip, a.private_ip)), 0);
    deliveries().clear();
    w_.pump();
    w_.set_filter(nullptr);
    ASSERT_FALSE(held.empty());
    EXPECT_EQ(deliveries().size(), keepalive ? 0u : 1u);

    w_.advance(2000);
    struct wireguard_peer *pa = peer_of(a, b);
    const wireguard_endpoint before = pa->endpoint;
    const uint32_t last_rx = pa->last_rx;
    deliveries().clear();
    w_.inject(a, held.data(), held.size(), elsewhere.endpoint());
    EXPECT_TRUE(wireguard_endpoint_equal(pa->endpoint, before));
    EXPECT_EQ(pa->last_rx, last_rx);
    EXPECT_TRUE(deliveries().empty());
    // The replay also moved nothing on the way back.
    expect_carried(a, b, 20, 1);
    EXPECT_TRUE(elsewhere.drain().empty());
  }
}

uint64_t calendar_sec = 1798000000;
void test_calendar(uint64_t *sec, uint32_t *nsec) {
  *sec = calendar_sec;
  *nsec = 0;
}

// A device started again on a host whose uptime clock began anew: its
// handshake timestamps follow the calendar, so the peer, which kept the
// greatest timestamp of its earlier run, still accepts it.
TEST_F(Paths, RestartWithUptimeBackStillHandshakes) {
  wireguard_sys_set_calendar(test_calendar);
  world w(50'000'000);
  node &a = w.add_node("10.7.0.1", false);
  node &b = w.add_node("10.7.0.2", false);
  w.connect(a, b);
  w.connect(b, a);
  ASSERT_EQ(wireguard_iface_start_handshake(a.dev, peer_of(a, b)), 0);
  w.pump();
  ASSERT_TRUE(peer_of(b, a)->curr_keypair.valid);

  uint8_t priv[32];
  memcpy(priv, a.priv, sizeof(priv));
  wireguard_iface_free(a.dev);
  a.dev = nullptr;
  w.set_now(20'000);  // uptime 20 s, calendar 5 minutes on
  calendar_sec += 300;
  node &again = w.add_node("10.7.0.1", false, 0, priv);
  w.connect(again, b);
  ASSERT_EQ(wireguard_iface_start_handshake(again.dev, peer_of(again, b)), 0);
  w.pump();
  EXPECT_TRUE(peer_of(again, b)->curr_keypair.valid);
  EXPECT_EQ(peer_of(b, again)->endpoint.port, again.port);
  wireguard_sys_set_calendar(nullptr);
  expect_carried_in(w, again, b);
}

TEST_F(Paths, InboundChecksDropBadInnerPackets) {
  node &a = w_.add_node("10.7.0.1", false);
  node &b = w_.add_node("10.7.0.2", false);
  link_and_handshake(a, b);
  auto from_b = [&](std::vector<uint8_t> pkt) {
    deliveries().clear();
    struct pbuf *p = pbuf_alloc(2048);
    memcpy(p->payload, pkt.data(), pkt.size());
    p->len = p->tot_len = pkt.size();
    EXPECT_EQ(wireguard_iface_output_to_peer(b.dev, p, peer_of(b, a)), 0);
    pbuf_free(p);
    w_.pump();
    return deliveries().size();
  };
  EXPECT_EQ(from_b(ipv4_packet(60, b.private_ip, a.private_ip)), 1u);
  EXPECT_EQ(from_b(ipv4_packet(60, ip("10.7.0.9"), a.private_ip)), 0u);  // outside b's network
  auto longer = ipv4_packet(60, b.private_ip, a.private_ip);
  longer[2] = 0;
  longer[3] = 65;  // says 65 bytes, 64 decrypted
  EXPECT_EQ(from_b(longer), 0u);
  longer[3] = 64;  // the padding counts as decrypted
  EXPECT_EQ(from_b(longer), 1u);
  auto v6 = ipv4_packet(60, b.private_ip, a.private_ip);
  v6[0] = 0x60;
  EXPECT_EQ(from_b(v6), 0u);
  EXPECT_EQ(from_b(std::vector<uint8_t>(12, 0x45)), 0u);  // shorter than an IPv4 header
}

TEST_F(Paths, UnknownPeersAndIndicesAreDropped) {
  node &a = w_.add_node("10.7.0.1", false);
  node &b = w_.add_node("10.7.0.2", false);
  link_and_handshake(a, b);
  const uint64_t none = no_peer_found;
  EXPECT_EQ(w_.route(a, ipv4_packet(40, a.private_ip, ip("10.7.0.77"))), -1);
  EXPECT_EQ(no_peer_found, none + 1);

  std::vector<uint8_t> held = take_next(b, a);
  ASSERT_EQ(held.size(), 80u);
  held[4] ^= 0x5A;  // a receiver index nobody holds
  deliveries().clear();
  w_.inject(a, held.data(), held.size(), b.endpoint());
  EXPECT_TRUE(deliveries().empty());
}

TEST_F(Paths, ExpiredKeypairOnReceiptIsCleared) {
  node &a = w_.add_node("10.7.0.1", false);
  node &b = w_.add_node("10.7.0.2", false);
  link_and_handshake(a, b);
  const std::vector<uint8_t> held = take_next(b, a);
  w_.advance(REJECT_AFTER_TIME * 1000);
  deliveries().clear();
  w_.inject(a, held.data(), held.size(), b.endpoint());
  EXPECT_TRUE(deliveries().empty());
  EXPECT_FALSE(peer_of(a, b)->curr_keypair.valid);
  // The sender side refuses its own expired keys too.
  EXPECT_EQ(w_.route(b, ipv4_packet(40, b.private_ip, a.private_ip)), -1);
  EXPECT_FALSE(peer_of(b, a)->curr_keypair.valid);
}

// A responder keeps sending with its older confirmed keys until the
// initiator's first message confirms the new ones.
TEST_F(Paths, ResponderUsesOlderKeysUntilConfirmed) {
  node &a = w_.add_node("10.7.0.1", false);
  node &b = w_.add_node("10.7.0.2", false);
  link_and_handshake(a, b);
  w_.advance(1000);
  const uint32_t old_index = peer_of(b, a)->curr_keypair.local_index;
  // The second handshake's keepalive is held back.
  int dropped = 0;
  w_.set_filter([&](const datagram &d) {
    if (d.to_node == b.id && d.len == 32) {
      dropped++;
      return false;
    }
    return true;
  });
  ASSERT_EQ(wireguard_iface_start_handshake(a.dev, peer_of(a, b)), 0);
  w_.pump();
  w_.set_filter(nullptr);
  ASSERT_EQ(dropped, 1);
  struct wireguard_peer *pb = peer_of(b, a);
  ASSERT_TRUE(pb->next_keypair.valid);
  EXPECT_EQ(pb->curr_keypair.local_index, old_index);
  expect_carried(b, a, 40, 3);  // with the old keys, which a still holds as previous
  expect_carried(a, b, 40, 4);  // confirms b's new keys
  EXPECT_FALSE(pb->next_keypair.valid);
  EXPECT_NE(pb->curr_keypair.local_index, old_index);
  EXPECT_EQ(pb->prev_keypair.local_index, old_index);
  expect_carried(b, a, 40, 5);
}

// Random and mutated datagrams into a device with live keys: all dropped,
// nothing fatal, the session still works afterwards.
TEST_F(Paths, RandomDatagramsAreDropped) {
  node &a = w_.add_node("10.7.0.1", false);
  node &b = w_.add_node("10.7.0.2", false);
  link_and_handshake(a, b);
  const uint32_t index = peer_of(a, b)->curr_keypair.local_index;
  std::mt19937 rng(20000);
  static const size_t lengths[] = {148, 92, 64, 32, 48, 80, 1456};
  std::vector<uint8_t> d(2048);
  deliveries().clear();
  for (int i = 0; i < 20000; i++) {
    size_t len;
    if (i % 2 == 0) {
      len = rng() % 300;
      for (size_t j = 0; j < len; j++) d[j] = uint8_t(rng());
    } else {
      len = lengths[rng() % 7];
      for (size_t j = 0; j < len; j++) d[j] = uint8_t(rng());
      d[0] = uint8_t(1 + rng() % 4);
      d[1] = d[2] = d[3] = 0;
      if (rng() % 2) wireguard_put_u32le(&d[4], index);
      if (rng() % 2) wireguard_put_u32le(&d[8], index);
    }
    const wireguard_endpoint src{bool(rng() % 2), uint32_t(rng()), uint16_t(rng())};
    if (rng() % 4 == 0) {
      w_.inject(a, d.data(), len, {false, src.addr, WIREGUARD_IFACE_PROXY_PORT});
    } else {
      struct pbuf *p = pbuf_alloc(len);
      memcpy(p->payload, d.data(), len);
      wireguard_iface_udp_input(a.dev, p, &src);
      pbuf_free(p);
    }
  }
  EXPECT_TRUE(deliveries().empty());
  EXPECT_TRUE(wireguard_endpoint_equal(peer_of(a, b)->endpoint, b.endpoint()));
  expect_carried(a, b, 100, 7);
  expect_carried(b, a, 100, 8);
}

// A cookie reply to the last initiation is stored (and moves the peer to
// where it came from); the next initiation carries mac2 with it. One to an
// older initiation is refused.
TEST_F(Paths, CookieReplyFeedsTheNextInitiation) {
  node &a = w_.add_node("10.7.0.1", false);
  sink b_addr(ip("127.0.0.1")), elsewhere(ip("127.0.0.1"));
  node b;  // only its keys: the cookie replies are made here
  wireguard_key_generate(b.priv);
  ASSERT_TRUE(wireguard_key_public(b.pub, b.priv));
  b.pub_text = key_text(b.pub);
  b.private_ip = ip("10.7.0.2");
  w_.connect(a, b, {b_addr.endpoint()});
  struct wireguard_peer *pb = peer_of(a, b);
  ASSERT_EQ(wireguard_iface_start_handshake(a.dev, pb), 0);
  const auto first = b_addr.drain();
  ASSERT_EQ(first.size(), 1u);
  const uint32_t sender = wireguard_get_u32le(&first[0][WG_INIT_SENDER_OFF]);

  uint8_t cookie_key[32];
  static const char label[] = "cookie--";
  kor::wireguard_hash(cookie_key, reinterpret_cast<const uint8_t *>(label), 8, b.pub, 32);
  auto reply = [&](const std::vector<uint8_t> &init, uint32_t receiver) {
    std::vector<uint8_t> r(WIREGUARD_COOKIE_REPLY_LEN, 0);
    r[0] = WIREGUARD_MSG_COOKIE_REPLY;
    wireguard_put_u32le(&r[WG_COOKIE_RECEIVER_OFF], receiver);
    for (size_t i = 0; i < 24; i++) r[WG_COOKIE_NONCE_OFF + i] = uint8_t(i * 11);
    const uint8_t cookie[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    xchacha20poly1305_seal(&r[WG_COOKIE_SEALED_OFF], cookie, 16, &init[WG_INIT_MAC1_OFF], 16,
                           &r[WG_COOKIE_NONCE_OFF], cookie_key);
    return r;
  };
  // A forged one (wrong associated data) changes nothing.
  auto forged = reply(std::vector<uint8_t>(WIREGUARD_INITIATION_LEN, 0), sender);
  w_.inject(a, forged.data(), forged.size(), elsewhere.endpoint());
  EXPECT_EQ(pb->cookie_millis, 0u);
  EXPECT_EQ(pb->endpoint.port, b_addr.port);

  // A good one, as anyone who saw the initiation and knows b's key can
  // make, here as if through a relay: the cookie is kept, the endpoint and
  // its proxy flag stay.
  auto good = reply(first[0], sender);
  struct pbuf *p = pbuf_alloc(2048);
  memcpy(p->payload, good.data(), good.size());
  p->len = p->tot_len = good.size();
  const struct wireguard_endpoint relayed = elsewhere.endpoint(true);
  wireguard_iface_udp_input(a.dev, p, &relayed);
  pbuf_free(p);
  EXPECT_NE(pb->cookie_millis, 0u);
  EXPECT_EQ(pb->endpoint.port, b_addr.port);
  EXPECT_FALSE(pb->endpoint.proxy);
  EXPECT_FALSE(pb->handshake_mac1_valid);

  w_.advance(1000);
  ASSERT_EQ(wireguard_iface_start_handshake(a.dev, pb), 0);
  EXPECT_TRUE(elsewhere.drain().empty());
  const auto second = b_addr.drain();
  ASSERT_EQ(second.size(), 1u);
  const std::vector<uint8_t> zero(16, 0);
  EXPECT_FALSE(std::equal(zero.begin(), zero.end(), second[0].begin() + WG_INIT_MAC2_OFF));
  EXPECT_TRUE(std::equal(zero.begin(), zero.end(), first[0].begin() + WG_INIT_MAC2_OFF));
}

// Under load an initiation without the cookie of its source gets a cookie
// reply and nothing else; the initiator keeps the cookie, its retry carries
// a mac2 made with it, and the handshake completes.
TEST_F(Paths, UnderLoadTheHandshakeTakesACookieRoundTrip) {
  node &a = w_.add_node("10.7.0.1");
  node &b = w_.add_node("10.7.0.2");
  w_.connect(a, b, {}, 0);
  w_.connect(b, a, {}, 0);
  peer_of(b, a)->active = false;
  wireguard_cookie_set_load(b.dev, 0);  // always under load
  std::vector<std::pair<uint64_t, size_t>> from_b;
  w_.set_filter([&](const datagram &d) {
    if (d.src_port == b.port) from_b.push_back({w_.now(), d.len});
    return true;
  });
  w_.advance(400);
  ASSERT_EQ(from_b.size(), 1u);
  EXPECT_EQ(from_b[0].second, WIREGUARD_COOKIE_REPLY_LEN);
  EXPECT_FALSE(peer_of(a, b)->curr_keypair.valid);
  EXPECT_NE(peer_of(a, b)->cookie_millis, 0u);
  EXPECT_EQ(b.dev->cookie.n_cookie_replies, 1u);
  uint64_t done = 0;
  for (int i = 0; i < 100 && done == 0; i++) {
    w_.advance(100);
    if (peer_of(a, b)->curr_keypair.valid && peer_of(b, a)->curr_keypair.valid) done = w_.now();
  }
  ASSERT_NE(done, 0u);
  ASSERT_GE(from_b.size(), 2u);
  EXPECT_EQ(from_b[1].second, WIREGUARD_RESPONSE_LEN);
  EXPECT_EQ(b.dev->cookie.n_cookie_replies, 1u);
  expect_carried(a, b, 100, 1);
  expect_carried(b, a, 100, 2);
}

// Only a proven source has an allowance. Not under load, forged initiations
// all go on to the handshake, and none is dropped for its rate (that would
// let a spoofer use up the allowance of the peer it names); under load each
// gets a cookie reply and nothing more. Forged ones that carry the mac2 of
// their source's cookie (the round trip was made) use up that source's
// allowance: right after, even a genuine initiation from that address is
// dropped, while one from elsewhere is answered; a second later the address
// may try again.
TEST_F(Paths, InitiationsAreRateLimitedPerProvenSource) {
  node &a = w_.add_node("10.7.0.1", false);
  node &b = w_.add_node("10.7.0.2", false);
  w_.connect(a, b);
  w_.connect(b, a);
  sink flooder(ip("127.0.0.1")), other(ip("127.0.0.2"));
  const struct wireguard_cookie_checker &ck = b.dev->cookie;
  wireguard_cookie_set_load(b.dev, 1000000);
  for (uint32_t i = 0; i < 1000; i++) {
    const auto m = forged_initiation(b.pub, i);
    w_.inject(b, m.data(), m.size(), flooder.endpoint());
  }
  EXPECT_EQ(ck.n_admitted, 1000u);
  EXPECT_EQ(ck.n_rate_limited, 0u);
  EXPECT_TRUE(flooder.drain().empty());  // they open to nothing: unanswered

  wireguard_cookie_set_load(b.dev, 0);  // under load
  for (uint32_t i = 0; i < 100; i++) {
    const auto m = forged_initiation(b.pub, 1000 + i);
    w_.inject(b, m.data(), m.size(), flooder.endpoint());
  }
  EXPECT_EQ(ck.n_admitted, 1000u);
  EXPECT_EQ(flooder.drain().size(), 100u);  // cookie replies alone

  // The mac2 that `from` proves its address with, written into `m`.
  auto prove = [&](uint8_t *m, const sink &from) {
    wireguard_source s{};
    s.addr = from.endpoint().addr;
    s.port = from.endpoint().port;
    uint8_t cookie[WIREGUARD_COOKIE_LEN];
    wireguard_cookie_of(b.dev, &s, cookie);
    kor::wireguard_mac(m + WG_INIT_MAC2_OFF, cookie, sizeof cookie, m, WG_INIT_MAC2_OFF);
  };
  for (uint32_t i = 0; i < 100; i++) {
    auto m = forged_initiation(b.pub, 2000 + i);
    prove(m.data(), flooder);
    w_.inject(b, m.data(), m.size(), flooder.endpoint());
  }
  EXPECT_EQ(ck.n_admitted, 1000u + WIREGUARD_RATELIMIT_BURST);
  EXPECT_EQ(ck.n_rate_limited, 100u - WIREGUARD_RATELIMIT_BURST);
  struct wireguard_peer *pa = peer_of(a, b);
  auto genuine = [&](const sink &from) {
    uint8_t msg[WIREGUARD_INITIATION_LEN];
    struct pbuf *p = wireguard_iface_initiate_handshake(a.dev, pa, msg);
    EXPECT_NE(p, nullptr);
    if (p != nullptr) pbuf_free(p);
    prove(msg, from);
    w_.inject(b, msg, sizeof(msg), from.endpoint());
    return peer_of(b, a)->next_keypair.valid;
  };
  EXPECT_FALSE(genuine(flooder));
  w_.advance(600);
  EXPECT_TRUE(genuine(other));
  w_.advance(1000);
  EXPECT_TRUE(genuine(flooder));
}

// Initiations spoofed from a peer's address cannot starve it: below the
// load they take nothing from it, and above it they only draw cookie
// replies, while the peer's own, once it has its cookie, carry a mac2 that
// the spoofer cannot make (the first one of the round is answered with the
// cookie).
TEST_F(Paths, SpoofedInitiationsDoNotStarveThePeerTheyName) {
  struct Case {
    int rate;  // a second; the load limit is 250
    int answered;
  };
  static const Case kCases[] = {{0, 20}, {100, 20}, {1000, 19}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.rate);
    world w;
    node &a = w.add_node("10.7.0.1", false);
    node &b = w.add_node("10.7.0.2", false);
    w.connect(a, b);
    w.connect(b, a)->active = false;
    EXPECT_GE(genuine_answered(w, a, b, c.rate, a.endpoint(), false), c.answered);
  }
}

// One address sending from port 82 is no relay unless the configuration
// says so: under load, with a new band address in the relay header of each
// initiation, each proven with the cookie of that name, none reaches the
// Diffie-Hellman in a second (they are no messages at all: the header is
// part of the datagram), where the allowance of one address is 25.
TEST_F(Paths, Port82IsNoRelayOfItsOwn) {
  node &b = w_.add_node("10.7.0.2", false);
  node &a = w_.add_node("10.7.0.1", false);
  w_.connect(b, a);
  wireguard_cookie_set_load(b.dev, 0);
  const wireguard_endpoint poser{false, ip("127.0.0.9"), WIREGUARD_IFACE_PROXY_PORT};
  const uint64_t before = b.dev->cookie.n_admitted;
  for (uint32_t i = 0; i < 800; i++) {
    if (i % 4 == 0) w_.jump(5);  // 800 in 1 s
    const uint32_t name = htonl(0x0a090000u + i);
    wireguard_source seen{};
    seen.addr = poser.addr;
    seen.port = poser.port;
    seen.relayed = true;
    seen.relayed_from = name;
    uint8_t cookie[WIREGUARD_COOKIE_LEN];
    wireguard_cookie_of(b.dev, &seen, cookie);
    auto m = forged_initiation(b.pub, i);
    kor::wireguard_mac(&m[WG_INIT_MAC2_OFF], cookie, sizeof cookie, m.data(), WG_INIT_MAC2_OFF);
    std::vector<uint8_t> d(WIREGUARD_IFACE_PKTHDR_LEN);
    size_t len = 0;
    wireguard_iface_prepend_proxy_pkthdr(b.dev, d.data() + d.size(), &len, name, b.private_ip);
    d.insert(d.end(), m.begin(), m.end());
    w_.inject(b, d.data(), d.size(), poser);
  }
  EXPECT_EQ(b.dev->cookie.n_admitted - before, 0u);
}

// A direct peer that reaches us from port 82 (its NAT chose it) is a peer
// like any other: its initiation is answered, and its endpoint is direct.
TEST_F(Paths, DirectPeerOnPort82IsReached) {
  node &a = w_.add_node("10.7.0.1", false);
  node &b = w_.add_node("10.7.0.2", false);
  const wireguard_endpoint b82{false, b.addr, WIREGUARD_IFACE_PROXY_PORT};
  w_.connect(a, b, {b82});
  w_.connect(b, a);
  uint8_t msg[WIREGUARD_INITIATION_LEN];
  struct pbuf *p = wireguard_iface_initiate_handshake(b.dev, peer_of(b, a), msg);
  ASSERT_NE(p, nullptr);
  pbuf_free(p);
  w_.inject(a, msg, sizeof msg, b82);
  ASSERT_TRUE(peer_of(a, b)->next_keypair.valid);
  EXPECT_TRUE(wireguard_endpoint_equal(peer_of(a, b)->endpoint, b82));
}

// Responses to a handshake of ours pass the same defence before their
// Diffie-Hellman: under load, forged ones (whoever saw our initiation knows
// its index) get cookie replies and no work; the genuine one, which has no
// mac2 either, is answered the same way, and the responder keeps that
// cookie for its next response.
TEST_F(Paths, ResponsesPassTheSameDefence) {
  node &a = w_.add_node("10.7.0.1", false);
  node &b = w_.add_node("10.7.0.2", false);
  w_.connect(a, b);
  w_.connect(b, a)->active = false;
  const auto to_b = initiate_and_hold(a, b, b);
  ASSERT_EQ(to_b.size(), 1u);
  const std::vector<uint8_t> init = to_b[0];
  wireguard_cookie_set_load(a.dev, 0);
  sink spoofer(ip("127.0.0.1"));
  const uint64_t before = a.dev->cookie.n_admitted;
  for (uint32_t i = 0; i < 200; i++) {
    std::vector<uint8_t> r = forged_initiation(a.pub, i);  // random bytes
    r.resize(WIREGUARD_RESPONSE_LEN);
    r[0] = WIREGUARD_MSG_RESPONSE;
    memcpy(&r[WG_RESP_RECEIVER_OFF], &init[WG_INIT_SENDER_OFF], 4);
    memset(&r[WG_RESP_MAC2_OFF], 0, WIREGUARD_MAC_LEN);
    put_mac1(r.data(), WG_RESP_MAC1_OFF, a.pub);
    w_.inject(a, r.data(), r.size(), spoofer.endpoint());
  }
  EXPECT_EQ(a.dev->cookie.n_admitted - before, 0u);
  EXPECT_EQ(spoofer.drain().size(), 200u);

  // b answers the genuine initiation; a, under load, sends b the cookie.
  w_.inject(b, init.data(), init.size(), a.endpoint());
  w_.pump();
  EXPECT_FALSE(peer_of(a, b)->curr_keypair.valid);
  EXPECT_NE(peer_of(b, a)->cookie_millis, 0u);
}

// A cookie reply to our response, as a peer under load sends it (receiver:
// the response's sender index; sealed to its mac1), is kept for that peer,
// and our next response carries a mac2 made with it.
TEST_F(Paths, CookieReplyToOurResponseIsKept) {
  node &a = w_.add_node("10.7.0.1", false);
  node &b = w_.add_node("10.7.0.2", false);
  w_.connect(a, b);
  w_.connect(b, a)->active = false;
  const auto to_a = initiate_and_hold(a, b, a);
  ASSERT_EQ(to_a.size(), 1u);
  const std::vector<uint8_t> resp = to_a[0];
  ASSERT_EQ(resp.size(), size_t(WIREGUARD_RESPONSE_LEN));
  uint8_t key[32];
  static const char label[] = "cookie--";
  kor::wireguard_hash(key, reinterpret_cast<const uint8_t *>(label), 8, a.pub, 32);
  const uint8_t cookie[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  auto reply_to = [&](const std::vector<uint8_t> &msg, size_t mac1_off) {
    std::vector<uint8_t> r(WIREGUARD_COOKIE_REPLY_LEN, 0);
    r[0] = WIREGUARD_MSG_COOKIE_REPLY;
    memcpy(&r[WG_COOKIE_RECEIVER_OFF], &msg[WG_INIT_SENDER_OFF], 4);
    for (int i = 0; i < 24; i++) r[WG_COOKIE_NONCE_OFF + size_t(i)] = uint8_t(i);
    xchacha20poly1305_seal(&r[WG_COOKIE_SEALED_OFF], cookie, 16, &msg[mac1_off], 16,
                           &r[WG_COOKIE_NONCE_OFF], key);
    return r;
  };
  // Sealed to something else than our response's mac1: nothing is kept.
  std::vector<uint8_t> wrong = resp;
  wrong[WG_RESP_MAC1_OFF] ^= 1;
  const auto forged = reply_to(wrong, WG_RESP_MAC1_OFF);
  w_.inject(b, forged.data(), forged.size(), a.endpoint());
  EXPECT_EQ(peer_of(b, a)->cookie_millis, 0u);
  const auto good = reply_to(resp, WG_RESP_MAC1_OFF);
  w_.inject(b, good.data(), good.size(), a.endpoint());
  EXPECT_NE(peer_of(b, a)->cookie_millis, 0u);

  w_.jump(600);
  const auto next = initiate_and_hold(a, b, a);
  ASSERT_EQ(next.size(), 1u);
  uint8_t want[16];
  kor::wireguard_mac(want, cookie, 16, next[0].data(), WG_RESP_MAC2_OFF);
  EXPECT_EQ(memcmp(want, &next[0][WG_RESP_MAC2_OFF], 16), 0);
}

// Both sides under load: the initiator's first initiation draws a cookie,
// the responder's first response too, and the handshake completes on the
// retries, which carry both mac2s.
TEST_F(Paths, BothUnderLoadTheHandshakeTakesTwoCookieRoundTrips) {
  node &a = w_.add_node("10.7.0.1");
  node &b = w_.add_node("10.7.0.2");
  w_.connect(a, b, {}, 0);
  w_.connect(b, a, {}, 0);
  peer_of(b, a)->active = false;
  wireguard_cookie_set_load(a.dev, 0);
  wireguard_cookie_set_load(b.dev, 0);
  uint64_t done = 0;
  for (int i = 0; i < 300 && done == 0; i++) {
    w_.advance(100);
    if (peer_of(a, b)->curr_keypair.valid && peer_of(b, a)->curr_keypair.valid) done = w_.now();
  }
  ASSERT_NE(done, 0u);
  EXPECT_GE(a.dev->cookie.n_cookie_replies, 1u);
  EXPECT_GE(b.dev->cookie.n_cookie_replies, 1u);
  expect_carried(a, b, 100, 1);
  expect_carried(b, a, 100, 2);
}

// A send the socket refuses loses that datagram only.
TEST_F(Paths, FailedSendsDoNotStopTheDevice) {
  node &a = w_.add_node("10.7.0.1", false);
  node &b = w_.add_node("10.7.0.2", false);
  const wireguard_endpoint broadcast{false, ip("255.255.255.255"), 9};  // no SO_BROADCAST
  w_.connect(a, b, {broadcast, b.endpoint()});
  w_.connect(b, a);
  const uint64_t failed = n_udp_tx_failed, tx = n_udp_tx_pkts;
  ASSERT_EQ(wireguard_iface_start_handshake(a.dev, peer_of(a, b)), 0);
  EXPECT_EQ(n_udp_tx_failed, failed + 1);
  EXPECT_EQ(n_udp_tx_pkts, tx + 1);
  w_.pump();
  EXPECT_TRUE(peer_of(a, b)->curr_keypair.valid);
  expect_carried(a, b, 40, 2);
}

TEST_F(Paths, FreeClosesTheAdapter) {
  world w;
  node &a = w.add_node("10.7.0.1", false);
  const int closes = adapter_closes();
  wireguard_iface_free(a.dev);
  a.dev = nullptr;
  EXPECT_EQ(adapter_closes(), closes + 1);
}

}  // namespace
