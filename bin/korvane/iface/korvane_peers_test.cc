// The peer-set update against the real configuration manager (cache file
// written, read back with CNF_check_and_read) and devices on loopback
// sockets; the statistics line and the size texts.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "band_test_util.h"
#include "iface_harness.h"
#include "kor_test.h"
#include "korvane.h"
#include "korvane_confmgr.h"
#include "korvane_enroll.h"
#include "korvane_iface.h"
#include "korvane_pbuf.h"
#include "korvane_peer_index.h"
#include "vtc_log.h"
#include "wireguard.h"

using namespace iface_harness;

namespace {

constexpr const char *kUuid = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

struct wireguard_peer *peer_of(node &a, const node &b) {
  return wireguard_iface_peer_by_key(a.dev->peers, a.dev->peers_count, b.pub);
}

// The answers of a plain scan of the table, the reference for the index.
struct wireguard_peer *scan_receiver(wireguard_iface *d, uint32_t li) {
  for (int i = 0; i < d->peers_count; i++) {
    wireguard_peer *p = &d->peers[i];
    if (p->valid && ((p->curr_keypair.valid && p->curr_keypair.local_index == li) ||
                     (p->next_keypair.valid && p->next_keypair.local_index == li) ||
                     (p->prev_keypair.valid && p->prev_keypair.local_index == li)))
      return p;
  }
  return nullptr;
}
struct wireguard_peer *scan_handshake(wireguard_iface *d, uint32_t li) {
  for (int i = 0; i < d->peers_count; i++) {
    wireguard_peer *p = &d->peers[i];
    if (p->valid && p->handshake.valid && p->handshake.initiator && p->handshake.local_index == li)
      return p;
  }
  return nullptr;
}
struct wireguard_peer *scan_addr(wireguard_iface *d, uint32_t addr) {
  for (int i = 0; i < d->peers_count; i++) {
    wireguard_peer *p = &d->peers[i];
    if (!p->valid) continue;
    for (const auto &a : p->allowed_source_ips)
      if (a.valid && (addr & a.mask) == (a.ip & a.mask)) return p;
  }
  return nullptr;
}

// Every index, address and key the table holds (and those it held before,
// in `seen`) is found by the indexed lookups exactly as a scan finds it.
void expect_index_matches_scan(wireguard_iface *d, std::vector<uint32_t> &seen_indexes,
                               std::vector<uint32_t> &seen_addrs,
                               std::vector<std::array<uint8_t, 32>> &seen_keys) {
  for (int i = 0; i < d->peers_count; i++) {
    const wireguard_peer &p = d->peers[i];
    for (uint32_t li : {p.curr_keypair.local_index, p.next_keypair.local_index,
                        p.prev_keypair.local_index, p.handshake.local_index})
      if (li != 0) seen_indexes.push_back(li);
    for (const auto &a : p.allowed_source_ips)
      if (a.valid) seen_addrs.push_back(a.ip);
    std::array<uint8_t, 32> k;
    memcpy(k.data(), p.public_key, 32);
    if (p.valid) seen_keys.push_back(k);
  }
  for (uint32_t li : seen_indexes) {
    SCOPED_TRACE(li);
    EXPECT_EQ(wireguard_iface_peer_by_receiver(d, li), scan_receiver(d, li));
    EXPECT_EQ(wireguard_iface_peer_by_handshake(d, li), scan_handshake(d, li));
  }
  for (uint32_t addr : seen_addrs)
    EXPECT_EQ(wireguard_iface_peer_by_addr(d, addr), scan_addr(d, addr));
  for (const auto &k : seen_keys)
    EXPECT_EQ(wireguard_peer_index_key(d, k.data()),
              wireguard_iface_peer_by_key(d->peers, d->peers_count, k.data()));
  EXPECT_LE(kor::iface_test::index_entries(d), size_t(8 * d->peers_count + 64));
}

struct conf_peer {
  std::string key, ip;
  std::vector<std::pair<uint16_t, bool>> endpoints;  // 127.0.0.1:port, proxy
  std::string addr = "127.0.0.1";
};

class Peers : public ::testing::Test {
 protected:
  void SetUp() override {
    enroll_dir_ = dir_.path();
    band_test::enter_enroll_dir(enroll_dir_);
    ASSERT_TRUE(band_test::select_band(enroll_dir_, kUuid));
    band_test::stun_stub(4, "203.0.113.7");
    if (band_vl == nullptr) band_vl = vtc_logopen("band", nullptr);
    if (stats_vl == nullptr) stats_vl = vtc_logopen("stats", nullptr);
    pbuf_cache_init();
    a_ = &w_.add_node("10.7.0.1");
    w_.advance(130);
    b_ = &w_.add_node("10.7.0.2");
    w_.advance(130);
    c_ = &w_.add_node("10.7.0.3");
    for (node *n : {b_, c_}) {
      w_.connect(*n, *a_);
      n->dev->peers[0].active = false;  // a starts every handshake
    }
  }
  void TearDown() override {
    CNF_fini();
    KVE_fini();
    band_test::stun_stub_off();
    band_enroll_dir = nullptr;
  }
  conf_peer of(const node &n) { return {n.pub_text, "", {{n.port, false}}}; }

  // Writes the cache file with `peers`, reads it in and updates a's table;
  // the log of the update.
  std::string update(const std::vector<conf_peer> &peers) {
    std::string list = "[";
    for (size_t i = 0; i < peers.size(); i++) {
      const conf_peer &p = peers[i];
      std::string eps = "[";
      for (size_t j = 0; j < p.endpoints.size(); j++) {
        eps += std::string(j ? ", " : "") + "{\"address\": \"" + p.addr +
               "\", \"port\": " + std::to_string(p.endpoints[j].first) + ", \"type\": \"" +
               (p.endpoints[j].second ? "proxy" : "local") + "\"}";
      }
      eps += "]";
      list += std::string(i ? ", " : "") + "{\"wireguard_pubkey\": \"" + p.key +
              "\", \"private_ip\": \"" + p.ip +
              "\", \"private_mask\": \"255.255.255.255\", \"device_addresses\": " + eps + "}";
    }
    list += "]";
    kor_test::write_file(
        enroll_dir_ + "/conf_" + kUuid + ".json",
        "{\"interface\": {\"private_ip\": \"10.7.0.1\", \"private_mask\": \"255.255.255.0\", "
        "\"mtu\": 1420, \"listen_port\": 51820, \"nat_type\": 4, \"remote_addr\": "
        "\"203.0.113.7\"}, \"peers\": " +
            list + ", \"etag\": \"\\\"e" + std::to_string(++etag_) + "\\\"\"}");
    const int r = CNF_check_and_read();
    EXPECT_TRUE(r == CNF_READ_OK || (peers.empty() && r == CNF_READ_NO_PEERS)) << r;
    band_test::stdout_capture cap;
    wireguard_iface_peers_update(a_->dev);
    return cap.text();
  }
  std::vector<conf_peer> both() {
    conf_peer b = of(*b_), c = of(*c_);
    b.ip = "10.7.0.2";
    c.ip = "10.7.0.3";
    return {b, c};
  }
  // An inner packet a -> n arrives at n.
  bool carried(node &from, node &to, uint32_t dst = 0, uint32_t src = 0) {
    deliveries().clear();
    if (w_.route(from, ipv4_packet(60, src ? src : from.private_ip, dst ? dst : to.private_ip)) !=
        0)
      return false;
    w_.pump();
    return deliveries().size() == 1 && deliveries()[0].node == to.id;
  }
  // Counts initiations a sends from now on.
  void count_initiations() {
    inits_ = 0;
    w_.set_filter([this](const datagram &d) {
      if (d.src_port == a_->port && d.len == WIREGUARD_INITIATION_LEN) inits_++;
      return true;
    });
  }

  kor_test::temp_dir dir_;
  std::string enroll_dir_;
  world w_;
  node *a_ = nullptr, *b_ = nullptr, *c_ = nullptr;
  int etag_ = 0;
  int inits_ = 0;
};

TEST_F(Peers, UnchangedConfigurationReusesEveryPeer) {
  std::string log = update(both());
  EXPECT_NE(log.find("Updating the wireguard peers information."), std::string::npos);
  EXPECT_NE(log.find("(2 peers 2 create 0 reuse)"), std::string::npos) << log;
  EXPECT_EQ(a_->dev->peers_count, 2);
  w_.advance(1000);  // the timer brings both up
  ASSERT_TRUE(carried(*a_, *b_));
  ASSERT_TRUE(carried(*c_, *a_));
  const uint32_t index = peer_of(*a_, *b_)->curr_keypair.local_index;

  count_initiations();
  log = update(both());
  EXPECT_NE(
      log.find("Completed to update the wireguard peers information. (2 peers 0 create 2 reuse)"),
      std::string::npos)
      << log;
  // The sessions go on at once, without a handshake.
  EXPECT_TRUE(carried(*a_, *b_));
  EXPECT_TRUE(carried(*b_, *a_));
  EXPECT_TRUE(carried(*a_, *c_));
  w_.advance(5000);
  EXPECT_EQ(inits_, 0);
  EXPECT_EQ(peer_of(*a_, *b_)->curr_keypair.local_index, index);
}

TEST_F(Peers, ChangedEndpointPortRecreatesOnlyThatPeer) {
  update(both());
  w_.advance(1000);
  ASSERT_TRUE(carried(*a_, *c_));
  const uint32_t b_index = peer_of(*a_, *b_)->curr_keypair.local_index;
  sink moved(ip("127.0.0.1"));
  auto peers = both();
  peers[1].endpoints[0].first = moved.port;
  const std::string log = update(peers);
  EXPECT_NE(log.find("(2 peers 1 create 1 reuse)"), std::string::npos) << log;
  struct wireguard_peer *pc = peer_of(*a_, *c_);
  EXPECT_FALSE(pc->curr_keypair.valid);
  EXPECT_TRUE(pc->active);
  EXPECT_EQ(pc->endpoint.port, moved.port);
  EXPECT_EQ(peer_of(*a_, *b_)->curr_keypair.local_index, b_index);
  EXPECT_TRUE(carried(*a_, *b_));
  w_.advance(400);  // the next timer run
  const auto sent = moved.drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].size(), WIREGUARD_INITIATION_LEN);
}

TEST_F(Peers, RemovedPeerGetsNoPeerFoundAndEmptyEmptiesTheTable) {
  update(both());
  w_.advance(1000);
  ASSERT_TRUE(carried(*a_, *c_));
  std::string log = update({both()[0]});
  EXPECT_NE(log.find("(1 peers 0 create 1 reuse)"), std::string::npos) << log;
  const uint64_t none = no_peer_found;
  EXPECT_FALSE(carried(*a_, *c_));
  EXPECT_EQ(no_peer_found, none + 1);
  EXPECT_TRUE(carried(*a_, *b_));
  // c's messages find no keys at a any more.
  EXPECT_FALSE(carried(*c_, *a_));

  log = update({});
  EXPECT_NE(log.find("(0 peers 0 create 0 reuse)"), std::string::npos) << log;
  EXPECT_EQ(a_->dev->peers_count, 0);
  EXPECT_EQ(a_->dev->peers, nullptr);
  EXPECT_FALSE(carried(*a_, *b_));
  EXPECT_EQ(no_peer_found, none + 2);
  w_.advance(1000);  // the timer runs over an empty table
}

// A reused peer keeps its session but follows the configuration in its band
// address: the new address routes and is accepted, the old one neither.
TEST_F(Peers, ReusedPeerTakesItsNewBandAddress) {
  update(both());
  w_.advance(1000);
  ASSERT_TRUE(carried(*a_, *b_));
  const uint32_t index = peer_of(*a_, *b_)->curr_keypair.local_index;
  auto peers = both();
  peers[0].ip = "10.7.0.12";
  const std::string log = update(peers);
  EXPECT_NE(log.find("(2 peers 0 create 2 reuse)"), std::string::npos) << log;
  struct wireguard_peer *pb = peer_of(*a_, *b_);
  EXPECT_EQ(pb->curr_keypair.local_index, index);
  EXPECT_EQ(pb->private_ip, ip("10.7.0.12"));
  EXPECT_TRUE(carried(*a_, *b_, ip("10.7.0.12")));
  const uint64_t none = no_peer_found;
  EXPECT_FALSE(carried(*a_, *b_, ip("10.7.0.2")));
  EXPECT_EQ(no_peer_found, none + 1);
  EXPECT_TRUE(carried(*b_, *a_, 0, ip("10.7.0.12")));
  EXPECT_FALSE(carried(*b_, *a_, 0, ip("10.7.0.2")));
}

// A silent peer backs off; an update that leaves it as it is keeps the
// back-off, one that changes it (here its band address) ends it.
TEST_F(Peers, ChangedPeerEndsItsBackOff) {
  sink silent(ip("127.0.0.1"));
  uint8_t priv[32], pub[32];
  wireguard_key_generate(priv);
  ASSERT_TRUE(wireguard_key_public(pub, priv));
  conf_peer quiet{key_text(pub), "10.7.0.9", {{silent.port, false}}};
  update({quiet});
  w_.advance(200000);
  struct wireguard_peer *p = wireguard_iface_peer_by_key(a_->dev->peers, a_->dev->peers_count, pub);
  ASSERT_NE(p, nullptr);
  EXPECT_NE(p->backoff_ms, 0u);
  update({quiet});
  p = wireguard_iface_peer_by_key(a_->dev->peers, a_->dev->peers_count, pub);
  EXPECT_NE(p->backoff_ms, 0u);
  quiet.ip = "10.7.0.19";
  update({quiet});
  p = wireguard_iface_peer_by_key(a_->dev->peers, a_->dev->peers_count, pub);
  EXPECT_EQ(p->backoff_ms, 0u);
  EXPECT_EQ(p->initiations_unanswered_since, 0u);
}

TEST_F(Peers, UnusablePeersAreSkippedWithALine) {
  auto peers = both();
  conf_peer bad_key{"bm90IGEga2V5", "10.7.0.20", {{51820, false}}};
  conf_peer no_port{key_text(kor_test::random_array<32>(5).data()), "10.7.0.21", {{0, false}}};
  conf_peer no_addr{
      key_text(kor_test::random_array<32>(6).data()), "10.7.0.22", {{51820, false}}, "0.0.0.0"};
  conf_peer twice = peers[0];
  twice.ip = "10.7.0.23";
  peers.insert(peers.begin() + 1, {bad_key, no_port, no_addr, twice});
  const std::string log = update(peers);
  EXPECT_NE(log.find("(6 peers 2 create 0 reuse)"), std::string::npos) << log;
  for (const char *ip_text : {"10.7.0.20", "10.7.0.21", "10.7.0.22", "10.7.0.23"})
    EXPECT_NE(log.find(std::string("Skipped a peer (private_ip ") + ip_text), std::string::npos)
        << ip_text << "\n"
        << log;
  int valid = 0;
  for (int i = 0; i < a_->dev->peers_count; i++) valid += a_->dev->peers[i].valid;
  EXPECT_EQ(valid, 2);
  w_.advance(1000);
  EXPECT_TRUE(carried(*a_, *b_));
  EXPECT_TRUE(carried(*a_, *c_));
  const uint64_t none = no_peer_found;
  EXPECT_FALSE(carried(*a_, *b_, ip("10.7.0.21")));
  EXPECT_EQ(no_peer_found, none + 1);
}

TEST_F(Peers, StatisticsLineAndItsSchedule) {
  n_udp_rx_pkts = 1;
  n_udp_rx_bytes = 1000;
  n_udp_tx_pkts = 2;
  n_udp_tx_bytes = 1024;
  n_udp_proxy_rx_pkts = 3;
  n_udp_proxy_rx_bytes = 1536;
  n_udp_proxy_tx_pkts = 4;
  n_udp_proxy_tx_bytes = 0;
  n_tun_rx_pkts = 5;
  n_tun_rx_bytes = uint64_t(1) << 30;
  n_tun_tx_pkts = 6;
  n_tun_tx_bytes = (uint64_t(5) << 20) + (uint64_t(1) << 19);
  no_peer_found = 7;
  n_no_ipv4_hdr = 8;
  const std::string want =
      "[INFO] n_udp_rx_pkts 1 (1000 B) n_udp_tx_pkts 2 (1 KiB) n_udp_proxy_rx_pkts 3 (1.5 KiB) "
      "n_udp_proxy_tx_pkts 4 (0) n_tun_rx_pkts 5 (1 GiB) n_tun_tx_pkts 6 (5.5 MiB) "
      "n_pbuf_cache_count " +
      std::to_string(n_pbuf_cache_count) + " no_peer_found 7 n_no_ipv4_hdr 8\n";
  {
    band_test::stdout_capture cap;
    wireguard_iface_print_stat(nullptr);
    const std::string &text = cap.text();
    ASSERT_GE(text.size(), want.size());
    EXPECT_EQ(text.substr(text.size() - want.size()), want);
    EXPECT_NE(text.find(" stats "), std::string::npos) << text;
  }
  // First after the given ticks, then every 300 s, on the wheel it was
  // given; not after stat_fini.
  auto lines_during = [&](uint64_t ms) {
    band_test::stdout_capture cap;
    w_.advance(ms);
    return band_test::count_lines(cap.text(), "n_udp_rx_pkts");
  };
  wireguard_iface_stat_init(w_.wheel(), 6000);
  EXPECT_EQ(lines_during(59900), 0);
  EXPECT_EQ(lines_during(200), 1);
  EXPECT_EQ(lines_during(299800), 0);
  EXPECT_EQ(lines_during(200), 1);
  wireguard_iface_stat_fini();
  EXPECT_EQ(lines_during(600000), 0);
}

TEST(PeersFormat, SizeTexts) {
  struct Case {
    uint64_t bytes;
    const char *want;
  };
  static const Case kCases[] = {
      {0, "0"},
      {1, "1 B"},
      {1000, "1000 B"},
      {1023, "1023 B"},
      {1024, "1 KiB"},
      {1536, "1.5 KiB"},
      {1025, "1.0 KiB"},
      {uint64_t(1) << 20, "1 MiB"},
      {uint64_t(1) << 30, "1 GiB"},
      {(uint64_t(3) << 40) + (uint64_t(1) << 39), "3.5 TiB"},
      {uint64_t(1) << 50, "1 PiB"},
      {uint64_t(1) << 60, "1 EiB"},
      {UINT64_MAX, "16.0 EiB"},
  };
  for (const Case &c : kCases) {
    char out[20];
    EXPECT_STREQ(wireguard_iface_format_size(c.bytes, out, sizeof(out)), c.want) << c.bytes;
  }
  char small[4];
  EXPECT_STREQ(wireguard_iface_format_size(1536, small, sizeof(small)), "1.5");
}

// The indexes beside the table follow every update (peers added, removed,
// re-created, moved to another address) and every rekey in both roles: each
// lookup answers as a scan of the table would, traffic flows both ways, and
// stale receiver entries do not pile up.
TEST_F(Peers, LookupsFollowUpdatesAndRekeys) {
  std::vector<uint32_t> seen_indexes, seen_addrs;
  std::vector<std::array<uint8_t, 32>> seen_keys;
  auto check = [&](const char *step) {
    SCOPED_TRACE(step);
    expect_index_matches_scan(a_->dev, seen_indexes, seen_addrs, seen_keys);
  };
  update(both());
  check("created");
  w_.advance(1000);
  ASSERT_TRUE(carried(*a_, *b_));
  ASSERT_TRUE(carried(*c_, *a_));
  check("sessions up");

  // Rekeys: a initiates for b, c initiates towards a (a responds, and its
  // next keypair is confirmed by c's data).
  for (int round = 0; round < 12; round++) {
    SCOPED_TRACE(round);
    ASSERT_EQ(wireguard_iface_start_handshake(a_->dev, peer_of(*a_, *b_)), 0);
    w_.advance(600);
    ASSERT_EQ(wireguard_iface_start_handshake(c_->dev, &c_->dev->peers[0]), 0);
    w_.advance(600);
    EXPECT_TRUE(carried(*c_, *a_));
    EXPECT_TRUE(carried(*b_, *a_));
    EXPECT_TRUE(carried(*a_, *b_));
    EXPECT_TRUE(carried(*a_, *c_));
    check("rekeyed");
  }

  // b and c swap band addresses (both reused), then c leaves.
  auto peers = both();
  std::swap(peers[0].ip, peers[1].ip);
  update(peers);
  check("addresses swapped");
  EXPECT_TRUE(carried(*a_, *b_, ip("10.7.0.3")));
  EXPECT_TRUE(carried(*a_, *c_, ip("10.7.0.2")));
  update({peers[0]});
  check("c removed");
  EXPECT_EQ(wireguard_iface_peer_by_addr(a_->dev, ip("10.7.0.2")), nullptr);
  EXPECT_EQ(wireguard_peer_index_key(a_->dev, c_->pub), nullptr);
  EXPECT_FALSE(carried(*c_, *a_));

  // c comes back with another endpoint list in front of b: both tables
  // change slots, and c's record is new.
  conf_peer back = both()[1];
  back.endpoints.push_back({1, false});
  update({back, both()[0]});
  check("c back");
  w_.advance(1000);
  EXPECT_TRUE(carried(*a_, *c_));
  EXPECT_TRUE(carried(*c_, *a_));
  EXPECT_TRUE(carried(*b_, *a_));
  check("c's session");
}

// A datagram is relayed only from a relay endpoint of the configuration in
// use (address and port): an update that drops the relay drops it there too.
TEST_F(Peers, RelaysAreThoseOfTheConfigurationInUse) {
  std::vector<conf_peer> peers = both();
  peers[0].addr = "192.0.2.50";
  peers[0].endpoints = {{51820, false}, {WIREGUARD_IFACE_PROXY_PORT, true}};
  update(peers);
  const uint32_t relay = ip("192.0.2.50");
  EXPECT_TRUE(wireguard_peer_index_relay(a_->dev, relay, WIREGUARD_IFACE_PROXY_PORT));
  EXPECT_FALSE(wireguard_peer_index_relay(a_->dev, relay, 51820));  // a direct endpoint
  EXPECT_FALSE(wireguard_peer_index_relay(a_->dev, ip("192.0.2.51"), WIREGUARD_IFACE_PROXY_PORT));
  peers[0].endpoints = {{51820, false}};
  update(peers);
  EXPECT_FALSE(wireguard_peer_index_relay(a_->dev, relay, WIREGUARD_IFACE_PROXY_PORT));
}

// A peer re-created because its endpoint list changed refuses the replay of
// an initiation it accepted before: the greatest timestamp goes with the key
// into the new record. Accepted, the replay would move the endpoint to the
// sender's address and overwrite the handshake in progress.
TEST_F(Peers, RecreatedPeerRefusesAReplayedInitiation) {
  update(both());
  std::vector<uint8_t> captured;
  w_.set_filter([&](const datagram &d) {
    if (d.src_port == b_->port && d.len == WIREGUARD_INITIATION_LEN && captured.empty())
      captured.assign(d.data, d.data + d.len);
    return true;
  });
  ASSERT_EQ(wireguard_iface_start_handshake(b_->dev, &b_->dev->peers[0]), 0);
  w_.advance(1000);
  ASSERT_EQ(captured.size(), WIREGUARD_INITIATION_LEN);
  ASSERT_TRUE(carried(*b_, *a_));

  auto peers = both();
  peers[0].endpoints.push_back({uint16_t(b_->port + 1), false});
  const std::string log = update(peers);
  ASSERT_NE(log.find("(2 peers 1 create 1 reuse)"), std::string::npos) << log;
  struct wireguard_peer *pb = peer_of(*a_, *b_);
  ASSERT_NE(pb, nullptr);
  // a's own handshake towards the new record is under way.
  ASSERT_EQ(wireguard_iface_start_handshake(a_->dev, pb), 0);
  const uint32_t pending = pb->handshake.local_index;

  w_.advance(1000);  // past the spacing of initiations
  int responses = 0;
  w_.set_filter([&](const datagram &d) {
    if (d.src_port == a_->port && d.len == WIREGUARD_RESPONSE_LEN) responses++;
    return false;  // nothing reaches b: a's handshake stays pending
  });
  ASSERT_EQ(wireguard_iface_start_handshake(a_->dev, pb), 0);
  const uint32_t pending2 = pb->handshake.local_index;
  EXPECT_NE(pending2, pending);
  const wireguard_endpoint before = pb->endpoint;
  w_.inject(*a_, captured.data(), captured.size(), {false, ip("127.0.0.1"), 9});
  w_.pump();
  EXPECT_EQ(responses, 0);
  EXPECT_EQ(pb->endpoint.port, before.port);
  EXPECT_TRUE(pb->handshake.valid && pb->handshake.initiator);
  EXPECT_EQ(pb->handshake.local_index, pending2);
}

// A band of thousands is taken over several calls, at most 1,000 entries
// each, while the table in use goes on serving; the new table replaces it
// whole at the end. The same band again is refreshed in place: no new
// table, sessions kept.
TEST_F(Peers, LargeBandIsTakenOverSeveralPassesAndRefreshedInPlace) {
  std::vector<conf_peer> peers = both();
  update(peers);
  w_.advance(1000);
  ASSERT_TRUE(carried(*a_, *b_));
  for (int i = 0; i < 2500; i++) {
    char ip_text[32];
    snprintf(ip_text, sizeof ip_text, "10.9.%d.%d", i / 250, i % 250 + 1);
    peers.push_back({key_text(kor_test::random_array<32>(uint32_t(1000 + i)).data()), ip_text,
                     {{uint16_t(20000 + i), false}}, "192.0.2.1"});
  }
  int calls = 0;
  update(peers);  // the first pass of it
  EXPECT_TRUE(wireguard_iface_peers_update_pending(a_->dev));
  EXPECT_EQ(a_->dev->peers_count, 2) << "the old table stays until the new one is whole";
  while (wireguard_iface_peers_update_pending(a_->dev)) {
    EXPECT_TRUE(carried(*a_, *b_));
    wireguard_iface_peers_update_step(a_->dev);
    calls++;
  }
  EXPECT_EQ(calls, 2);  // 2,502 entries: three passes in all
  EXPECT_EQ(a_->dev->peers_count, 2502);
  EXPECT_TRUE(carried(*a_, *b_));
  EXPECT_TRUE(carried(*c_, *a_));
  EXPECT_NE(wireguard_iface_peer_by_addr(a_->dev, ip("10.9.9.250")), nullptr);

  // A table replaced by someone else under a pending update: the update
  // starts over against it and still ends with the configuration's peers.
  peers[6].endpoints[0].first++;
  update(peers);
  ASSERT_TRUE(wireguard_iface_peers_update_pending(a_->dev));
  w_.connect(*a_, *c_);  // a bigger table, the same peers
  while (wireguard_iface_peers_update_pending(a_->dev)) wireguard_iface_peers_update_step(a_->dev);
  EXPECT_EQ(a_->dev->peers_count, 2502);
  EXPECT_TRUE(carried(*a_, *b_));
  EXPECT_TRUE(carried(*a_, *c_));

  struct wireguard_peer *table = a_->dev->peers;
  const uint32_t index = peer_of(*a_, *b_)->curr_keypair.local_index;
  peers[5].ip = "10.9.200.1";  // one peer moves: still the same peers
  update(peers);
  while (wireguard_iface_peers_update_pending(a_->dev)) wireguard_iface_peers_update_step(a_->dev);
  EXPECT_EQ(a_->dev->peers, table) << "refreshed in place";
  EXPECT_EQ(peer_of(*a_, *b_)->curr_keypair.local_index, index);
  EXPECT_TRUE(carried(*a_, *b_));
  EXPECT_NE(wireguard_iface_peer_by_addr(a_->dev, ip("10.9.200.1")), nullptr);
  EXPECT_EQ(wireguard_iface_peer_by_addr(a_->dev, ip("10.9.0.4")), nullptr);
}

}  // namespace

namespace {

// A device freed while an update of a large band is still under way ends
// that update: the configuration it held is let go, and nothing of it is
// left for a device made later (which could even sit at the same address).
TEST_F(Peers, FreeEndsAPendingUpdate) {
  std::vector<conf_peer> peers = both();
  for (int i = 0; i < 2500; i++) {
    char ip_text[32];
    snprintf(ip_text, sizeof ip_text, "10.9.%d.%d", i / 250, i % 250 + 1);
    peers.push_back({key_text(kor_test::random_array<32>(uint32_t(1000 + i)).data()), ip_text,
                     {{uint16_t(20000 + i), false}}, "192.0.2.1"});
  }
  update(peers);
  ASSERT_TRUE(wireguard_iface_peers_update_pending(a_->dev));
  struct cnf *c = nullptr;
  ASSERT_EQ(CNF_get(&c), 0);
  const int32_t held = c->busy;  // ours and the update's
  wireguard_iface_free(a_->dev);
  a_->dev = nullptr;
  EXPECT_EQ(c->busy, held - 1) << "the update still holds the configuration";
  node &d = w_.add_node("10.7.0.4");
  EXPECT_FALSE(wireguard_iface_peers_update_pending(d.dev));
  wireguard_iface_peers_update_step(d.dev);
  EXPECT_EQ(d.dev->peers_count, 0);
  CNF_rel(&c);
}

}  // namespace
