// The device and its peer table: creation on a loopback socket with a
// driven wheel, the refusals of bad keys and addresses, adding and
// activating peers, allowed networks and every lookup.
#include "korvane_iface.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "kor_test.h"
#include "korvane.h"
#include "korvane_peer_index.h"
#include "odr.h"
#include "vtc_log.h"
#include "wireguard_platform.h"
#include "x25519.h"

namespace {

// Passes len in as the room in text and relies on the encoder's terminator, since the string is
// built from a plain char pointer. 32 key bytes make 44 characters of base64, and the extra byte
// holds the terminator.
std::string key_text(const uint8_t *key) {
  char text[WIREGUARD_KEY_B64_LEN + 1];
  size_t len = sizeof(text);
  EXPECT_TRUE(wireguard_base64_encode(key, WIREGUARD_KEY_LEN, text, &len));
  return text;
}

// A peer's key pair, its public key as text.
std::string peer_key_text(uint32_t seed) {
  // The seed fixes the private key, so the same seed gives the same public key again. AddPeer
  // relies on this when it adds seed 101 a second time and expects the slot it already has.
  auto priv = kor_test::random_array<32>(seed);
  uint8_t pub[32];
  EXPECT_TRUE(wireguard_key_public(pub, priv.data()));
  return key_text(pub);
}

// The port stays 0, so the system picks a free one and tests cannot collide on a fixed number. The
// caller owns the descriptor until a device is created with it successfully.
odr_socket_t loopback_udp() {
  odr_socket_t s = odr_socket(AF_INET, SOCK_DGRAM, 0);
  EXPECT_NE(s, ODR_BAD_SOCKET);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(int(s), reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
  return s;
}

// The result is in network byte order, as the address fields of peers and endpoints are. Masks go
// through here too, so they can be ANDed with addresses directly.
uint32_t ip(const char *text) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, text, &a), 1);
  return a.s_addr;
}

// A global because count_timer is a free function that cannot see the fixture. SetUp zeroes it, so
// one test's runs do not count in the next.
int timer_runs;
void count_timer(void *arg) {
  timer_runs++;
  EXPECT_NE(arg, nullptr);
}

// Gives a test a wheel, a key for the device and a tick count that moves when the test advances
// it. A test creates dev_ itself or through make_device, and TearDown frees whatever dev_ still
// points to.
class WireguardIface : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    vtc_loginit();
    band_vl = vtc_logopen("band", nullptr);
  }
  void SetUp() override {
    callout_block_init(&wheel_);
    priv_ = kor_test::random_array<32>(1);
    priv_text_ = key_text(priv_.data());
    timer_runs = 0;
  }
  // The device goes before the wheel because its timer is armed there. A test that frees the
  // device itself must set dev_ to null, or it would be freed twice.
  void TearDown() override {
    if (dev_ != nullptr) wireguard_iface_free(dev_);
    callout_block_free(&wheel_);
  }

  // The result borrows its pointers: the key text and the wheel belong to the fixture, and ip_text
  // to the caller. Tests start from these good values and spoil one field at a time.
  init_data data(odr_socket_t fd, const char *ip_text = "10.7.0.1") {
    init_data d{};
    d.private_key = priv_text_.c_str();
    d.udp_fd = fd;
    d.private_ip = ip_text;
    d.wheel = &wheel_;
    d.timer_fn = count_timer;
    return d;
  }
  // A device with a table of `slots` empty slots, as the peer-set update
  // makes one.
  void make_device(int slots) {
    // These tests work on the table and send nothing, so the device gets no socket.
    init_data d = data(ODR_BAD_SOCKET);
    dev_ = wireguard_iface_init(&d);
    ASSERT_NE(dev_, nullptr);
    // Zeroed memory makes a slot free, because valid reads as false. The table is set by hand
    // since a new device has none and a count of 0.
    dev_->peers = static_cast<wireguard_peer *>(calloc(size_t(slots), sizeof(wireguard_peer)));
    dev_->peers_count = slots;
  }
  wireguard_iface_peer config(uint32_t seed, const char *private_ip = "10.7.0.2") {
    wireguard_iface_peer p;
    wireguard_iface_peer_init(&p);
    // The config keeps a bare pointer to the key text. Adding at the end of a deque leaves
    // references to its elements good, so two configs can be in use at once; a growing vector
    // would not promise that.
    keys_.push_back(peer_key_text(seed));
    p.public_key = keys_.back().c_str();
    p.private_ip = ip(private_ip);
    p.allowed_ip = p.private_ip;
    p.allowed_mask = ip("255.255.255.255");
    p.endpoints[0].addr = ip("127.0.0.1");
    p.n_endpoints = 1;
    return p;
  }

  kor_test::manual_ticks ticks_;
  callout_block wheel_{};
  std::array<uint8_t, 32> priv_{};
  std::string priv_text_;
  std::deque<std::string> keys_;
  wireguard_iface *dev_ = nullptr;
};

TEST_F(WireguardIface, InitOnLoopbackSocketArmsTheTimer) {
  odr_socket_t fd = loopback_udp();
  init_data d = data(fd);
  dev_ = wireguard_iface_init(&d);
  ASSERT_NE(dev_, nullptr);
  EXPECT_TRUE(dev_->valid);
  EXPECT_EQ(dev_->udp_fd, fd);
  EXPECT_EQ(dev_->ip, ip("10.7.0.1"));
  EXPECT_EQ(dev_->peers, nullptr);
  EXPECT_EQ(dev_->peers_count, 0);
  uint8_t pub[32];
  ASSERT_TRUE(wireguard_key_public(pub, priv_.data()));
  EXPECT_EQ(0, memcmp(dev_->public_key, pub, 32));

  // The first run is due after 40 ticks: at 39 the count must still be 0, and one more tick makes
  // it 1. The wheel is clocked and run after each advance, as moving the ticks alone calls
  // nothing.
  ticks_.advance(39);
  callout_clock(&wheel_);
  callout_run(&wheel_);
  EXPECT_EQ(timer_runs, 0);
  ticks_.advance(1);
  callout_clock(&wheel_);
  callout_run(&wheel_);
  EXPECT_EQ(timer_runs, 1);

  wireguard_iface_free(dev_);
  dev_ = nullptr;
  // F_GETFD fails on a closed descriptor. Nothing is opened between the free and this check, so
  // the number cannot have been taken by another file.
  EXPECT_EQ(fcntl(int(fd), F_GETFD), -1) << "the device closes its socket";
  // A disarmed timer never runs again.
  ticks_.advance(100);
  callout_clock(&wheel_);
  callout_run(&wheel_);
  EXPECT_EQ(timer_runs, 1);
}

TEST_F(WireguardIface, BadKeysAndAddressesAreRefused) {
  const std::string zero_key(43, 'A');
  struct Case {
    const char *name;
    const char *key;  // null: the good key
    const char *ip;
  };
  // Kept in a named string because the table below stores a pointer into it, which must stay good
  // through the loop.
  const std::string zero_text = zero_key + "=";
  // Each row has one fault: the first four keep a good address, the last three the good key. A
  // null key means no change, so the missing key is written as an empty string.
  const Case kCases[] = {
      {"key not base64", "not-a-key", "10.7.0.1"},
      {"key 31 bytes", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==", "10.7.0.1"},
      {"key all zero", zero_text.c_str(), "10.7.0.1"},
      {"key missing", "", "10.7.0.1"},
      {"address missing", nullptr, nullptr},
      {"address bad", nullptr, "10.7.0"},
      {"address text", nullptr, "band"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    odr_socket_t fd = loopback_udp();
    init_data d = data(fd, c.ip);
    if (c.key != nullptr) d.private_key = c.key;
    EXPECT_EQ(wireguard_iface_init(&d), nullptr);
    EXPECT_NE(fcntl(int(fd), F_GETFD), -1) << "the socket stays the caller's";
    // A refused device did not take the socket over, so the test closes it.
    ODR_closesocket(fd);
  }
  // Nothing was armed by the refused devices.
  ticks_.advance(100);
  // 100 ticks is well past the 40 after which a device's timer first runs, so a timer left armed
  // by a refusal would show here.
  callout_clock(&wheel_);
  callout_run(&wheel_);
  EXPECT_EQ(timer_runs, 0);
}

TEST_F(WireguardIface, PeerConfigDefaults) {
  wireguard_iface_peer p;
  // Filled with a pattern first, so a field that the init forgot would show as 0xA5 bytes and not
  // pass as zero by luck.
  memset(&p, 0xA5, sizeof(p));
  wireguard_iface_peer_init(&p);
  EXPECT_EQ(p.public_key, nullptr);
  EXPECT_EQ(p.preshared_key, nullptr);
  EXPECT_EQ(p.private_ip, 0u);
  EXPECT_EQ(p.allowed_ip, 0u);
  EXPECT_EQ(p.allowed_mask, 0u);
  EXPECT_EQ(p.n_endpoints, 0);
  // 0xFFFF stands for no choice made, which is different from 0: AddPeer shows the first becoming
  // 10 and the second staying 0.
  EXPECT_EQ(p.keepalive, 0xFFFF);
  for (const auto &ep : p.endpoints) {
    EXPECT_FALSE(ep.proxy);
    EXPECT_EQ(ep.addr, 0u);
    // Ports are held in host byte order, unlike addresses; the send path applies htons itself.
    EXPECT_EQ(ep.port, 51820);
  }
  for (uint8_t b : p.greatest_timestamp) EXPECT_EQ(b, 0);
}

TEST_F(WireguardIface, AddPeer) {
  // One slot more than the peers added, so the last check can tell that a repeated key took no new
  // slot.
  make_device(4);
  struct Case {
    uint16_t keepalive;
    uint16_t want;
  };
  static const Case kCases[] = {{0xFFFF, 10}, {0, 0}, {25, 25}};
  int slot = 0;
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.keepalive);
    // Seeds 100, 101 and 102 give three different keys. With one key for all, the second add would
    // return slot 0 again.
    wireguard_iface_peer p = config(100 + uint32_t(slot));
    p.keepalive = c.keepalive;
    p.endpoints[1] = {true, ip("192.0.2.9"), 82};
    p.n_endpoints = 2;
    // Neither a slot nor the invalid index, so a call that leaves idx unwritten is noticed.
    int idx = -7;
    ASSERT_EQ(wireguard_iface_add_peer(dev_, &p, &idx), 0);
    EXPECT_EQ(idx, slot);
    wireguard_peer *peer = &dev_->peers[idx];
    EXPECT_TRUE(peer->valid);
    EXPECT_FALSE(peer->active) << "the caller activates";
    EXPECT_EQ(peer->keepalive_interval, c.want);
    EXPECT_EQ(peer->n_endpoints, 2);
    EXPECT_TRUE(peer->endpoints[1].proxy);
    EXPECT_EQ(peer->endpoints[1].port, 82);
    // The current endpoint starts as endpoint 0, even though a relay is configured beside it.
    EXPECT_EQ(peer->endpoint.addr, ip("127.0.0.1"));
    EXPECT_EQ(peer->endpoint.port, 51820);
    EXPECT_TRUE(peer->allowed_source_ips[0].valid);
    EXPECT_EQ(peer->allowed_source_ips[0].ip, p.private_ip);
    EXPECT_FALSE(peer->allowed_source_ips[1].valid);
    slot++;
  }

  // The same key again: the existing slot, untouched.
  dev_->peers[1].active = true;
  dev_->peers[1].last_tx = 1234;
  // Copies the whole record, from the start of slot 1 to the start of slot 2. The comparison below
  // then catches a write to any field, including the active flag and last_tx set just above.
  const std::vector<uint8_t> before(reinterpret_cast<uint8_t *>(&dev_->peers[1]),
                                    reinterpret_cast<uint8_t *>(&dev_->peers[2]));
  // Seed 101 is the key in slot 1, but the address and the endpoint count differ, so merging the
  // new config into the old peer would change the bytes.
  wireguard_iface_peer again = config(101, "10.9.9.9");
  again.n_endpoints = 3;
  int idx = -7;
  ASSERT_EQ(wireguard_iface_add_peer(dev_, &again, &idx), 0);
  EXPECT_EQ(idx, 1);
  EXPECT_EQ(0, memcmp(before.data(), &dev_->peers[1], sizeof(wireguard_peer)));
  EXPECT_FALSE(dev_->peers[3].valid);
}

TEST_F(WireguardIface, AddPeerRefusals) {
  make_device(2);
  const std::string zero_text = std::string(43, 'A') + "=";
  struct Case {
    const char *name;
    const char *key;  // null: a good key
    int n_endpoints;
  };
  const Case kCases[] = {
      {"not base64", "%%%", 1},
      {"no key", "", 1},
      {"too short", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==", 1},
      {"small-order key", zero_text.c_str(), 1},
      {"17 endpoints", nullptr, 17},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    wireguard_iface_peer p = config(200);
    if (c.key != nullptr) p.public_key = c.key;
    p.n_endpoints = uint8_t(c.n_endpoints);
    int idx = 5;
    EXPECT_EQ(wireguard_iface_add_peer(dev_, &p, &idx), -1);
    // idx went in as 5, so the refusal must have written the invalid index and not merely left the
    // argument alone.
    EXPECT_EQ(idx, WIREGUARD_IFACE_INVALID_INDEX);
    EXPECT_FALSE(dev_->peers[0].valid) << "the slot stays free";
  }
  wireguard_iface_peer p = config(200);
  // Tested apart from the table, where a null key means that the good one is kept.
  p.public_key = nullptr;
  int idx = 5;
  EXPECT_EQ(wireguard_iface_add_peer(dev_, &p, &idx), -1);
}

// A public key of small order gives an all-zero static secret: refused when
// the peer is added, although the secret itself is computed only when the
// first handshake needs it. Every such encoding is one the X25519 of our own
// key takes to zero.
TEST_F(WireguardIface, SmallOrderKeysRefusedAndTheSecretComesLater) {
  make_device(2);
  std::vector<std::array<uint8_t, 32>> bad(3);
  bad[1][0] = 1;
  bad[2].fill(0xff);
  // The encoding is little-endian: p = 2^255 - 19 has 0xed in byte 0, 0xff in the middle and 0x7f
  // in byte 31. One less gives 0xec in byte 0.
  bad[2][0] = 0xec;  // p - 1
  for (uint8_t low : {0xed, 0xee}) {  // p and p + 1
    bad.push_back(bad[2]);
    bad.back()[0] = low;
  }
  bad[0][31] = 0;
  bad[2][31] = 0x7f;
  // The copies were taken while byte 31 of entry 2 was still 0xff, so each needs its own 0x7f.
  // This must run before the next two points are added, whose last bytes have to stay as written.
  for (size_t i = 3; i < bad.size(); i++) bad[i][31] = 0x7f;
  // The two points of order 8.
  bad.push_back({0xe0, 0xeb, 0x7a, 0x7c, 0x3b, 0x41, 0xb8, 0xae, 0x16, 0x56, 0xe3,
                 0xfa, 0xf1, 0x9f, 0xc4, 0x6a, 0xda, 0x09, 0x8d, 0xeb, 0x9c, 0x32,
                 0xb1, 0xfd, 0x86, 0x62, 0x05, 0x16, 0x5f, 0x49, 0xb8, 0x00});
  bad.push_back({0x5f, 0x9c, 0x95, 0xbc, 0xa3, 0x50, 0x8c, 0x24, 0xb1, 0xd0, 0xb1,
                 0x55, 0x9c, 0x83, 0xef, 0x5b, 0x04, 0x44, 0x5c, 0xc4, 0x58, 0x1c,
                 0x8e, 0x86, 0xd8, 0x22, 0x4e, 0xdd, 0xd0, 0x9f, 0x11, 0x57});
  // The size is taken before the loop, which adds to the same vector and would otherwise never
  // reach its end. Seven encodings become fourteen.
  const size_t n = bad.size();
  for (size_t i = 0; i < n; i++) {
    bad.push_back(bad[i]);
    bad.back()[31] |= 0x80;  // the top bit is ignored
  }
  for (const auto &k : bad) {
    SCOPED_TRACE(key_text(k.data()));
    uint8_t out[32];
    x25519(out, dev_->private_key, k.data(), 1);
    // Checks the list itself: an entry that did not give zero would make the refusal below prove
    // nothing about small order.
    EXPECT_EQ(std::count(out, out + 32, 0), 32) << "not a small-order point";
    const std::string text = key_text(k.data());
    wireguard_iface_peer p = config(210);
    p.public_key = text.c_str();
    int idx = 5;
    EXPECT_EQ(wireguard_iface_add_peer(dev_, &p, &idx), -1);
  }
  wireguard_iface_peer p = config(211);
  int idx = -1;
  ASSERT_EQ(wireguard_iface_add_peer(dev_, &p, &idx), 0);
  wireguard_peer *peer = &dev_->peers[idx];
  EXPECT_FALSE(peer->public_key_dh_valid);
  uint8_t msg[WIREGUARD_INITIATION_LEN];
  // Building the first initiation needs the static secret, so the flag turns from false to true
  // across this call. The value is then compared with one computed here from the same two keys.
  ASSERT_TRUE(wireguard_initiation_build(dev_, peer, msg));
  EXPECT_TRUE(peer->public_key_dh_valid);
  uint8_t want[32];
  x25519(want, dev_->private_key, peer->public_key, 1);
  EXPECT_EQ(0, memcmp(want, peer->public_key_dh, 32));
}

TEST_F(WireguardIface, FullTableIsFatal) {
  make_device(1);
  wireguard_iface_peer a = config(300), b = config(301);
  int idx;
  ASSERT_EQ(wireguard_iface_add_peer(dev_, &a, &idx), 0);
  // The statement runs in a child process, so the death does not end the test run. The pattern is
  // matched against stderr, and dup2 sends stdout there so that a message printed to either is
  // seen.
  EXPECT_DEATH(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        wireguard_iface_add_peer(dev_, &b, &idx);
      },
      "0 == 1");
}

TEST_F(WireguardIface, Activate) {
  make_device(3);
  struct Case {
    const char *name;
    uint32_t addr;
    uint16_t port;
    int want;
  };
  const Case kCases[] = {
      {"port 0", ip("127.0.0.1"), 0, -1},
      {"address 0", 0, 51820, -1},
      {"good", ip("127.0.0.1"), 40000, 0},
  };
  uint32_t seed = 400;
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    // A new seed per case fills slots 0, 1 and 2 in turn. Index 3 at the end of the test is
    // therefore the first one past the table.
    wireguard_iface_peer p = config(seed++);
    p.endpoints[0].addr = c.addr;
    p.endpoints[0].port = c.port;
    int idx;
    // Adding accepts an endpoint with no port or address; it is activation that refuses it, and
    // the peer then stays inactive.
    ASSERT_EQ(wireguard_iface_add_peer(dev_, &p, &idx), 0);
    // A roamed endpoint is put back to endpoint 0 on activation.
    dev_->peers[idx].endpoint = {true, ip("198.51.100.1"), 9};
    EXPECT_EQ(wireguard_iface_peer_activate(dev_, idx), c.want);
    EXPECT_EQ(dev_->peers[idx].active, c.want == 0);
    if (c.want == 0) {
      EXPECT_EQ(dev_->peers[idx].endpoint.addr, c.addr);
      EXPECT_EQ(dev_->peers[idx].endpoint.port, c.port);
      EXPECT_FALSE(dev_->peers[idx].endpoint.proxy);
    }
  }
  EXPECT_EQ(wireguard_iface_peer_activate(dev_, -1), -1);
  EXPECT_EQ(wireguard_iface_peer_activate(dev_, 3), -1);
}

TEST_F(WireguardIface, AllowedNetworksAndAddressLookup) {
  make_device(3);
  wireguard_iface_peer a = config(500, "10.7.0.2"), b = config(501, "10.7.0.3");
  a.allowed_ip = ip("10.7.0.0");
  a.allowed_mask = ip("255.255.255.0");
  b.allowed_ip = ip("10.7.0.3");  // inside a's network too
  int ia, ib;
  ASSERT_EQ(wireguard_iface_add_peer(dev_, &a, &ia), 0);
  ASSERT_EQ(wireguard_iface_add_peer(dev_, &b, &ib), 0);

  wireguard_peer *pb = &dev_->peers[ib];
  EXPECT_TRUE(wireguard_iface_allowed_ip_add(pb, ip("10.7.0.3"), ip("255.255.255.255")));
  EXPECT_FALSE(pb->allowed_source_ips[1].valid) << "the same network is not added twice";
  EXPECT_TRUE(wireguard_iface_allowed_ip_add(pb, ip("172.16.0.0"), ip("255.240.0.0")));
  EXPECT_FALSE(wireguard_iface_allowed_ip_add(pb, ip("192.168.0.0"), ip("255.255.0.0")));
  wireguard_peer_index_reset(dev_);  // the record was changed by hand

  struct Case {
    const char *addr;
    int want;  // slot, -1: none
  };
  static const Case kCases[] = {
      {"10.7.0.3", 0},     // overlapping: the lower slot wins
      {"10.7.0.200", 0},
      {"172.20.1.1", 1},   // b's second network
      {"10.7.1.1", -1},
      {"192.168.1.1", -1},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.addr);
    wireguard_peer *got = wireguard_iface_peer_by_addr(dev_, ip(c.addr));
    EXPECT_EQ(got, c.want < 0 ? nullptr : &dev_->peers[c.want]);
  }
}

TEST_F(WireguardIface, Lookups) {
  make_device(3);
  wireguard_iface_peer a = config(600), b = config(601);
  int ia, ib;
  ASSERT_EQ(wireguard_iface_add_peer(dev_, &a, &ia), 0);
  ASSERT_EQ(wireguard_iface_add_peer(dev_, &b, &ib), 0);
  wireguard_peer *pa = &dev_->peers[ia], *pb = &dev_->peers[ib];

  EXPECT_EQ(wireguard_iface_peer_free_slot(dev_), &dev_->peers[2]);
  EXPECT_EQ(wireguard_iface_peer_index(dev_, pb), 1);
  wireguard_peer outside{};
  EXPECT_EQ(wireguard_iface_peer_index(dev_, &outside), -1);
  EXPECT_EQ(wireguard_iface_peer_by_index(dev_, 1), pb);
  EXPECT_EQ(wireguard_iface_peer_by_index(dev_, 2), nullptr) << "free slot";
  EXPECT_EQ(wireguard_iface_peer_by_index(dev_, 3), nullptr);
  EXPECT_EQ(wireguard_iface_peer_by_key(dev_->peers, dev_->peers_count, pb->public_key), pb);
  // The count limits the search: with 1, slot 0 alone is looked at, and this key is in slot 1.
  EXPECT_EQ(wireguard_iface_peer_by_key(dev_->peers, 1, pb->public_key), nullptr);

  // Receiver: current, next and previous keypairs; never the handshake.
  pb->next_keypair.valid = true;
  // Each record gets an index of its own, so a hit or a miss below tells which record the lookup
  // consulted.
  pb->next_keypair.local_index = 0x1001;
  pb->handshake.valid = true;
  pb->handshake.initiator = false;
  pb->handshake.local_index = 0x2002;
  pa->prev_keypair.valid = true;
  pa->prev_keypair.local_index = 0x3003;
  pa->curr_keypair.local_index = 0x4004;  // not valid
  wireguard_peer_index_reset(dev_);       // the records were changed by hand
  EXPECT_EQ(wireguard_iface_peer_by_receiver(dev_, 0x1001), pb);
  EXPECT_EQ(wireguard_iface_peer_by_receiver(dev_, 0x3003), pa);
  EXPECT_EQ(wireguard_iface_peer_by_receiver(dev_, 0x2002), nullptr);
  EXPECT_EQ(wireguard_iface_peer_by_receiver(dev_, 0x4004), nullptr);
  // Handshake: only while this side is the initiator.
  EXPECT_EQ(wireguard_iface_peer_by_handshake(dev_, 0x2002), nullptr);
  // No index reset follows this change, so the lookup has to read the initiator flag from the peer
  // at the time of the call.
  pb->handshake.initiator = true;
  EXPECT_EQ(wireguard_iface_peer_by_handshake(dev_, 0x2002), pb);
  EXPECT_EQ(wireguard_iface_peer_by_handshake(dev_, 0x1001), nullptr);

  // Slot 0 holds a valid peer, so the null below comes from the device's own flag. It is set back
  // before TearDown frees the device.
  dev_->valid = false;
  EXPECT_EQ(wireguard_iface_peer_by_index(dev_, 0), nullptr);
  dev_->valid = true;
}

// Relays are the relay endpoints of the peers in the table, each known by
// its address and port: many peers may share one, and a band with many of
// them finds each (the index grows), with or without an index.
TEST_F(WireguardIface, RelaysAreTheRelayEndpointsOfThePeers) {
  constexpr int kPeers = 60;
  make_device(kPeers);
  for (int i = 0; i < kPeers; i++) {
    wireguard_iface_peer p = config(700 + uint32_t(i));
    p.endpoints[1] = {true, htonl(0xC6336400u + uint32_t(i % 30)), 82};  // 198.51.100.x:82
    p.n_endpoints = 2;
    int slot = -1;
    ASSERT_EQ(wireguard_iface_add_peer(dev_, &p, &slot), 0);
  }
  for (const bool indexed : {true, false}) {
    SCOPED_TRACE(indexed ? "index" : "scan");
    // Saved so that the pass without an index can hand it back; otherwise the device would lose
    // its pointer to it.
    struct wireguard_peer_index *ix = dev_->index;
    if (!indexed) dev_->index = nullptr;
    for (uint32_t i = 0; i < 30; i++)
      EXPECT_TRUE(wireguard_peer_index_relay(dev_, htonl(0xC6336400u + i), 82)) << i;
    // One address past the last relay, then a relay's address with another port, then an endpoint
    // the peers do have but not as a relay. Inbound dispatch strips a relay header on a true
    // answer, so a false match would spoil a bare message.
    EXPECT_FALSE(wireguard_peer_index_relay(dev_, htonl(0xC6336400u + 30), 82));
    EXPECT_FALSE(wireguard_peer_index_relay(dev_, htonl(0xC6336400u), 83));
    EXPECT_FALSE(wireguard_peer_index_relay(dev_, ip("127.0.0.1"), 51820));  // a direct one
    dev_->index = ix;
  }
}

}  // namespace
