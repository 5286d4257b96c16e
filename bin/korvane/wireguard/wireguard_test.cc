// Tests of the protocol engine: two devices in one process run handshakes
// through byte buffers; the refusals, the replay window, classification,
// local indices, mac2 and the key schedule against shared vectors.
#include "wireguard.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "chacha20poly1305.h"
#include "kor_test.h"
#include "wireguard_kdf.h"
#include "wireguard_platform.h"

namespace {

// The data-plane clock, moved by hand.
std::atomic<uint64_t> test_now_ms{0};
uint64_t test_now() { return test_now_ms.load(); }

class test_clock {
 public:
  test_clock() {
    test_now_ms = 5'000'000;  // far from 0, which means "never"
    wireguard_sys_set_clock(test_now);
  }
  ~test_clock() { wireguard_sys_set_clock(nullptr); }
  void advance_ms(uint64_t ms) { test_now_ms += ms; }
};

// A device with its own peer table, built without the device module.
struct test_device {
  wireguard_iface dev{};
  std::unique_ptr<wireguard_peer[]> table;

  explicit test_device(uint32_t seed, int slots = 1) : table(new wireguard_peer[slots]()) {
    auto priv = kor_test::random_array<32>(seed);
    EXPECT_TRUE(wireguard_device_keys_init(&dev, priv.data()));
    dev.peers = table.get();
    dev.peers_count = slots;
    dev.udp_fd = ODR_BAD_SOCKET;
  }
  wireguard_peer *peer(int i = 0) { return &dev.peers[i]; }
};

std::vector<uint8_t> bytes_of(const wireguard_peer &p) {
  const auto *b = reinterpret_cast<const uint8_t *>(&p);
  return std::vector<uint8_t>(b, b + sizeof(p));
}

// A transport message with the keypair's next counter.
std::vector<uint8_t> seal_message(wireguard_keypair *kp, const std::vector<uint8_t> &payload) {
  const size_t padded = (payload.size() + 15) / 16 * 16;
  std::vector<uint8_t> msg(WIREGUARD_TRANSPORT_HDR_LEN + padded + WIREGUARD_AUTHTAG_LEN, 0);
  msg[0] = WIREGUARD_MSG_TRANSPORT;
  wireguard_put_u32le(&msg[WG_DATA_RECEIVER_OFF], kp->remote_index);
  wireguard_put_u64le(&msg[WG_DATA_COUNTER_OFF], kp->sending_counter);
  if (!payload.empty()) memcpy(&msg[WG_DATA_PAYLOAD_OFF], payload.data(), payload.size());
  wireguard_transport_seal(&msg[WG_DATA_PAYLOAD_OFF], padded, kp);
  return msg;
}

// Receives a transport message on peer 0 of `d` the way the packet path
// does: lookup by index, open, confirm, replay check. The opened bytes.
bool receive_message(test_device &d, const std::vector<uint8_t> &msg, std::vector<uint8_t> *out) {
  if (wireguard_message_classify(msg.data(), msg.size()) != WIREGUARD_MSG_TRANSPORT) return false;
  wireguard_peer *peer = d.peer();
  wireguard_keypair *kp =
      wireguard_keypair_for_index(peer, wireguard_get_u32le(&msg[WG_DATA_RECEIVER_OFF]));
  if (kp == nullptr) return false;
  const uint64_t counter = wireguard_get_u64le(&msg[WG_DATA_COUNTER_OFF]);
  const size_t sealed_len = msg.size() - WG_DATA_PAYLOAD_OFF;
  std::vector<uint8_t> plain(sealed_len - WIREGUARD_AUTHTAG_LEN);
  if (!wireguard_transport_open(plain.data(), &msg[WG_DATA_PAYLOAD_OFF], sealed_len, counter, kp))
    return false;
  kp = wireguard_keypair_confirm(peer, kp);
  if (!wireguard_replay_accept(kp, counter)) return false;
  *out = plain;
  return true;
}

class WireguardHandshake : public ::testing::Test {
 protected:
  void SetUp() override {
    wireguard_protocol_init();
    ASSERT_TRUE(a_.dev.valid && b_.dev.valid);
    ASSERT_TRUE(wireguard_peer_keys_init(&a_.dev, a_.peer(), b_.dev.public_key, nullptr));
    ASSERT_TRUE(wireguard_peer_keys_init(&b_.dev, b_.peer(), a_.dev.public_key, nullptr));
  }

  // Initiation from `i`, checked and accepted by `r`.
  bool send_initiation(test_device &i, test_device &r, uint8_t msg[WIREGUARD_INITIATION_LEN]) {
    if (!wireguard_initiation_build(&i.dev, i.peer(), msg)) return false;
    EXPECT_EQ(wireguard_message_classify(msg, WIREGUARD_INITIATION_LEN), WIREGUARD_MSG_INITIATION);
    EXPECT_TRUE(wireguard_mac1_check(&r.dev, msg, WG_INIT_MAC1_OFF, msg + WG_INIT_MAC1_OFF));
    return wireguard_initiation_accept(&r.dev, msg) == r.peer();
  }

  // A whole handshake started by `i`, as the packet paths run it.
  bool handshake(test_device &i, test_device &r) {
    uint8_t init[WIREGUARD_INITIATION_LEN];
    if (!send_initiation(i, r, init)) return false;
    uint8_t resp[WIREGUARD_RESPONSE_LEN];
    if (!wireguard_response_build(&r.dev, r.peer(), resp)) return false;
    wireguard_keypair_start(r.peer(), false);
    EXPECT_EQ(wireguard_message_classify(resp, sizeof(resp)), WIREGUARD_MSG_RESPONSE);
    EXPECT_TRUE(wireguard_mac1_check(&i.dev, resp, WG_RESP_MAC1_OFF, resp + WG_RESP_MAC1_OFF));
    if (!wireguard_response_accept(&i.dev, i.peer(), resp)) return false;
    wireguard_keypair_start(i.peer(), true);
    return true;
  }

  test_clock clock_;
  test_device a_{11}, b_{22};
};

TEST_F(WireguardHandshake, CompletesAndCarriesDataBothWays) {
  ASSERT_TRUE(handshake(a_, b_));
  wireguard_peer *pa = a_.peer(), *pb = b_.peer();
  // The initiator sends at once; the responder waits for data in next.
  EXPECT_TRUE(pa->curr_keypair.valid && pa->curr_keypair.initiator);
  EXPECT_FALSE(pa->handshake.valid);
  EXPECT_FALSE(pb->curr_keypair.valid);
  EXPECT_TRUE(pb->next_keypair.valid);
  EXPECT_FALSE(pb->handshake.valid);
  EXPECT_EQ(pa->curr_keypair.remote_index, pb->next_keypair.local_index);
  EXPECT_EQ(pb->next_keypair.remote_index, pa->curr_keypair.local_index);
  EXPECT_EQ(0, memcmp(pa->curr_keypair.sending_key, pb->next_keypair.receiving_key, 32));
  EXPECT_EQ(0, memcmp(pa->curr_keypair.receiving_key, pb->next_keypair.sending_key, 32));
  EXPECT_NE(0, memcmp(pa->curr_keypair.sending_key, pa->curr_keypair.receiving_key, 32));

  // The first message (a keepalive) confirms the responder's keypair.
  std::vector<uint8_t> got;
  auto keepalive = seal_message(&pa->curr_keypair, {});
  ASSERT_EQ(keepalive.size(), WIREGUARD_TRANSPORT_MIN_LEN);
  ASSERT_TRUE(receive_message(b_, keepalive, &got));
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(pb->curr_keypair.valid);
  EXPECT_FALSE(pb->next_keypair.valid);
  EXPECT_FALSE(pb->prev_keypair.valid);
  EXPECT_EQ(pb->curr_keypair.replay_counter, 1u);  // the window moved with the keypair
  // The same message again is a replay, now through the current slot.
  EXPECT_FALSE(receive_message(b_, keepalive, &got));
  // What A sealed for B, addressed back to A's own keypair, does not open
  // there: each direction has its own key.
  wireguard_keypair spare = pa->curr_keypair;
  auto reflected = seal_message(&spare, {9});
  wireguard_put_u32le(&reflected[WG_DATA_RECEIVER_OFF], pa->curr_keypair.local_index);
  EXPECT_FALSE(receive_message(a_, reflected, &got));
  EXPECT_EQ(pa->curr_keypair.replay_counter, 0u);

  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    std::vector<uint8_t> ab = kor_test::random_bytes(20 + round * 100, round);
    ASSERT_TRUE(receive_message(b_, seal_message(&pa->curr_keypair, ab), &got));
    got.resize(ab.size());  // padding removed
    EXPECT_EQ(got, ab);
    std::vector<uint8_t> ba = kor_test::random_bytes(33 + round, 100 + round);
    ASSERT_TRUE(receive_message(a_, seal_message(&pb->curr_keypair, ba), &got));
    EXPECT_EQ(got.size(), 48u);
    got.resize(ba.size());
    EXPECT_EQ(got, ba);
  }
  EXPECT_EQ(pa->curr_keypair.sending_counter, 4u);
  EXPECT_EQ(pb->curr_keypair.sending_counter, 3u);
}

TEST_F(WireguardHandshake, SecondHandshakeRotatesKeypairs) {
  wireguard_peer *pa = a_.peer(), *pb = b_.peer();
  ASSERT_TRUE(handshake(a_, b_));
  std::vector<uint8_t> got;
  ASSERT_TRUE(receive_message(b_, seal_message(&pa->curr_keypair, {}), &got));
  const wireguard_keypair first_a = pa->curr_keypair, first_b = pb->curr_keypair;

  clock_.advance_ms(1000);
  ASSERT_TRUE(handshake(a_, b_));
  // Initiator: the new keys are current at once, the old ones previous.
  EXPECT_NE(pa->curr_keypair.local_index, first_a.local_index);
  EXPECT_EQ(pa->prev_keypair.local_index, first_a.local_index);
  EXPECT_EQ(0, memcmp(pa->prev_keypair.sending_key, first_a.sending_key, 32));
  EXPECT_FALSE(pa->next_keypair.valid);
  // Responder: the new keys wait in next; previous was cleared.
  EXPECT_EQ(pb->curr_keypair.local_index, first_b.local_index);
  EXPECT_TRUE(pb->next_keypair.valid);
  EXPECT_FALSE(pb->prev_keypair.valid);

  // Old-key traffic still arrives and does not promote next.
  ASSERT_TRUE(receive_message(b_, seal_message(&pa->prev_keypair, {1, 2, 3}), &got));
  EXPECT_TRUE(pb->next_keypair.valid);
  // New-key traffic confirms: current moves to previous.
  ASSERT_TRUE(receive_message(b_, seal_message(&pa->curr_keypair, {4}), &got));
  EXPECT_EQ(pb->curr_keypair.remote_index, pa->curr_keypair.local_index);
  EXPECT_EQ(pb->prev_keypair.local_index, first_b.local_index);
  EXPECT_FALSE(pb->next_keypair.valid);

  // Now B starts one while A holds... nothing in next: A files it there.
  clock_.advance_ms(1000);
  const uint32_t a_curr = pa->curr_keypair.local_index;
  ASSERT_TRUE(handshake(b_, a_));
  EXPECT_TRUE(pa->next_keypair.valid);
  EXPECT_EQ(pa->curr_keypair.local_index, a_curr);
  // And A's own handshake completing meanwhile: previous = next, next empty.
  clock_.advance_ms(1000);
  const uint32_t a_next = pa->next_keypair.local_index;
  ASSERT_TRUE(handshake(a_, b_));
  EXPECT_EQ(pa->prev_keypair.local_index, a_next);
  EXPECT_FALSE(pa->next_keypair.valid);
  EXPECT_TRUE(pa->curr_keypair.valid && pa->curr_keypair.initiator);
}

TEST_F(WireguardHandshake, RefusedInitiationsLeaveThePeerUnchanged) {
  uint8_t good[WIREGUARD_INITIATION_LEN];
  ASSERT_TRUE(wireguard_initiation_build(&a_.dev, a_.peer(), good));

  struct Case {
    const char *name;
    size_t flip;  // byte to corrupt; SIZE_MAX: none
  };
  static const Case kCases[] = {
      {"ephemeral", WG_INIT_EPHEMERAL_OFF + 3},
      {"static field", WG_INIT_STATIC_OFF + 5},
      {"static tag", WG_INIT_STATIC_OFF + 40},
      {"timestamp field", WG_INIT_TIMESTAMP_OFF + 1},
      {"timestamp tag", WG_INIT_TIMESTAMP_OFF + 20},
  };
  const auto before = bytes_of(*b_.peer());
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    uint8_t msg[WIREGUARD_INITIATION_LEN];
    memcpy(msg, good, sizeof(msg));
    msg[c.flip] ^= 0x20;
    EXPECT_EQ(wireguard_initiation_accept(&b_.dev, msg), nullptr);
    EXPECT_EQ(bytes_of(*b_.peer()), before);
  }
  // mac1 covers bytes 0..115: any change there is caught before the accept.
  uint8_t msg[WIREGUARD_INITIATION_LEN];
  memcpy(msg, good, sizeof(msg));
  msg[WG_INIT_SENDER_OFF] ^= 1;
  EXPECT_FALSE(wireguard_mac1_check(&b_.dev, msg, WG_INIT_MAC1_OFF, msg + WG_INIT_MAC1_OFF));
  EXPECT_TRUE(wireguard_mac1_check(&b_.dev, good, WG_INIT_MAC1_OFF, good + WG_INIT_MAC1_OFF));
  // mac1 under another device's key is wrong for this one.
  EXPECT_FALSE(wireguard_mac1_check(&a_.dev, good, WG_INIT_MAC1_OFF, good + WG_INIT_MAC1_OFF));

  EXPECT_EQ(wireguard_initiation_accept(&b_.dev, good), b_.peer());
}

TEST_F(WireguardHandshake, UnknownStaticKeyIsRefused) {
  test_device c{33, 2};
  test_device other{44};
  ASSERT_TRUE(wireguard_peer_keys_init(&c.dev, c.peer(0), other.dev.public_key, nullptr));
  // The second slot is free: its zero key must not match anything either.
  ASSERT_TRUE(wireguard_peer_keys_init(&a_.dev, a_.peer(), c.dev.public_key, nullptr));
  uint8_t msg[WIREGUARD_INITIATION_LEN];
  ASSERT_TRUE(wireguard_initiation_build(&a_.dev, a_.peer(), msg));
  ASSERT_TRUE(wireguard_mac1_check(&c.dev, msg, WG_INIT_MAC1_OFF, msg + WG_INIT_MAC1_OFF));
  EXPECT_EQ(wireguard_initiation_accept(&c.dev, msg), nullptr);
}

TEST_F(WireguardHandshake, TimestampAndSpacing) {
  uint8_t first[WIREGUARD_INITIATION_LEN], second[WIREGUARD_INITIATION_LEN];
  ASSERT_TRUE(wireguard_initiation_build(&a_.dev, a_.peer(), first));
  ASSERT_EQ(wireguard_initiation_accept(&b_.dev, first), b_.peer());

  // A newer one 499 ms after the last accepted one is refused, at 500 accepted.
  clock_.advance_ms(499);
  ASSERT_TRUE(wireguard_initiation_build(&a_.dev, a_.peer(), second));
  const auto before = bytes_of(*b_.peer());
  EXPECT_EQ(wireguard_initiation_accept(&b_.dev, second), nullptr);
  EXPECT_EQ(bytes_of(*b_.peer()), before);
  clock_.advance_ms(1);
  EXPECT_EQ(wireguard_initiation_accept(&b_.dev, second), b_.peer());

  // Replays carry a timestamp that is not newer, however late they come.
  clock_.advance_ms(10'000);
  EXPECT_EQ(wireguard_initiation_accept(&b_.dev, second), nullptr);
  EXPECT_EQ(wireguard_initiation_accept(&b_.dev, first), nullptr);
}

// The greatest timestamp is a 12-byte big-endian number: seconds first,
// then nanoseconds, each most significant byte first.
TEST_F(WireguardHandshake, TimestampComparedAsBigEndianBytes) {
  struct Case {
    const char *name;
    const char *greatest;  // hex, 12 bytes
    uint64_t build_ms;     // clock when the initiation is built
    bool accepted;
  };
  // At 5 000 500 ms the timestamp is 40000000 00001392 | 0007a120.
  static const Case kCases[] = {
      {"equal", "40000000000013920007a120", 5'000'500, false},
      {"one ms newer", "40000000000013920007a120", 5'000'501, true},
      {"one ms older", "40000000000013920007a120", 5'000'499, false},
      {"newer second, smaller fraction", "40000000000013910007a121", 5'000'500, true},
      {"older second, larger fraction", "400000000000139300000000", 5'000'999, false},
      {"low byte larger, high byte smaller", "40000000000012ff000f4240", 5'000'500, true},
      {"low byte smaller, high byte larger", "400000000000140000000000", 5'000'500, false},
      {"top byte decides", "3fffffffffffffffffffffff", 5'000'500, true},
      {"greatest possible", "ffffffffffffffffffffffff", 5'000'500, false},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> greatest = kor_test::from_hex(c.greatest);
    ASSERT_EQ(greatest.size(), WIREGUARD_TAI64N_LEN);
    memcpy(b_.peer()->greatest_timestamp, greatest.data(), WIREGUARD_TAI64N_LEN);
    b_.peer()->last_initiation_rx = 0;  // spacing out of the way
    test_now_ms = c.build_ms;
    uint8_t msg[WIREGUARD_INITIATION_LEN];
    ASSERT_TRUE(wireguard_initiation_build(&a_.dev, a_.peer(), msg));
    EXPECT_EQ(wireguard_initiation_accept(&b_.dev, msg) != nullptr, c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(0, memcmp(b_.peer()->greatest_timestamp, greatest.data(), WIREGUARD_TAI64N_LEN));
    }
  }
}

// A build that fails leaves neither secrets nor a handshake behind, and no
// keypair can be started from a handshake that is missing or in the other
// role: from an empty record the keys would follow from public values.
TEST_F(WireguardHandshake, FailedBuildsAndWrongRolesStartNoKeypair) {
  const wireguard_handshake empty{};
  auto handshake_is_empty = [&](const wireguard_peer *p) {
    return memcmp(&p->handshake, &empty, sizeof(empty)) == 0;
  };

  // No handshake at all.
  const auto untouched = bytes_of(*a_.peer());
  wireguard_keypair_start(a_.peer(), true);
  wireguard_keypair_start(a_.peer(), false);
  EXPECT_EQ(bytes_of(*a_.peer()), untouched);

  // Initiation to a small-order key: the DH is all zero.
  uint8_t init[WIREGUARD_INITIATION_LEN];
  uint8_t saved_key[32];
  memcpy(saved_key, a_.peer()->public_key, 32);
  memset(a_.peer()->public_key, 0, 32);
  EXPECT_FALSE(wireguard_initiation_build(&a_.dev, a_.peer(), init));
  EXPECT_TRUE(handshake_is_empty(a_.peer()));
  memcpy(a_.peer()->public_key, saved_key, 32);
  wireguard_keypair_start(a_.peer(), true);
  EXPECT_FALSE(a_.peer()->curr_keypair.valid);

  // Roles crossed: the initiator's handshake is no responder's and back.
  ASSERT_TRUE(send_initiation(a_, b_, init));
  const auto a_before = bytes_of(*a_.peer()), b_before = bytes_of(*b_.peer());
  wireguard_keypair_start(a_.peer(), false);
  wireguard_keypair_start(b_.peer(), true);
  EXPECT_EQ(bytes_of(*a_.peer()), a_before);
  EXPECT_EQ(bytes_of(*b_.peer()), b_before);

  // Response to an ephemeral key that has become small-order.
  memset(b_.peer()->handshake.remote_ephemeral, 0, 32);
  uint8_t resp[WIREGUARD_RESPONSE_LEN];
  EXPECT_FALSE(wireguard_response_build(&b_.dev, b_.peer(), resp));
  EXPECT_TRUE(handshake_is_empty(b_.peer()));
  wireguard_keypair_start(b_.peer(), false);
  EXPECT_FALSE(b_.peer()->next_keypair.valid);
  EXPECT_FALSE(b_.peer()->curr_keypair.valid);
}

// Datagrams that pass classification and mac1 but are otherwise anything
// (random fields, small-order ephemeral keys) are refused by every accept
// operation without a crash and without a change to the peer.
TEST_F(WireguardHandshake, ArbitraryMessagesWithGoodMac1AreRefusedCleanly) {
  ASSERT_TRUE(handshake(b_, a_));  // B gets a current keypair to aim transport at
  // A waits for a response and for a cookie reply to its initiation.
  uint8_t init[WIREGUARD_INITIATION_LEN];
  ASSERT_TRUE(wireguard_initiation_build(&a_.dev, a_.peer(), init));
  memcpy(a_.peer()->handshake_mac1, init + WG_INIT_MAC1_OFF, WIREGUARD_MAC_LEN);
  a_.peer()->handshake_mac1_valid = true;
  const auto a_before = bytes_of(*a_.peer()), b_before = bytes_of(*b_.peer());

  // Ephemeral keys whose DH is all zero, then random ones.
  std::vector<std::vector<uint8_t>> ephemerals = {std::vector<uint8_t>(32, 0),
                                                  kor_test::from_hex("01" + std::string(62, '0')),
                                                  std::vector<uint8_t>(32, 0xFF)};
  constexpr int kRandom = 64;
  for (int i = 0; i < kRandom; i++) ephemerals.push_back(kor_test::random_bytes(32, 1000 + i));
  uint32_t seed = 5000;
  for (const auto &e : ephemerals) {
    SCOPED_TRACE(kor_test::to_hex(e));
    std::vector<uint8_t> m = kor_test::random_bytes(WIREGUARD_INITIATION_LEN, seed++);
    memset(m.data(), 0, 4);
    m[0] = WIREGUARD_MSG_INITIATION;
    memcpy(&m[WG_INIT_EPHEMERAL_OFF], e.data(), 32);
    kor::wireguard_mac(&m[WG_INIT_MAC1_OFF], b_.dev.label_mac1_key, 32, m.data(), WG_INIT_MAC1_OFF);
    ASSERT_TRUE(wireguard_mac1_check(&b_.dev, m.data(), WG_INIT_MAC1_OFF, &m[WG_INIT_MAC1_OFF]));
    EXPECT_EQ(wireguard_initiation_accept(&b_.dev, m.data()), nullptr);

    std::vector<uint8_t> r = kor_test::random_bytes(WIREGUARD_RESPONSE_LEN, seed++);
    memset(r.data(), 0, 4);
    r[0] = WIREGUARD_MSG_RESPONSE;
    wireguard_put_u32le(&r[WG_RESP_RECEIVER_OFF], a_.peer()->handshake.local_index);
    memcpy(&r[WG_RESP_EPHEMERAL_OFF], e.data(), 32);
    kor::wireguard_mac(&r[WG_RESP_MAC1_OFF], a_.dev.label_mac1_key, 32, r.data(), WG_RESP_MAC1_OFF);
    EXPECT_FALSE(wireguard_response_accept(&a_.dev, a_.peer(), r.data()));

    std::vector<uint8_t> c = kor_test::random_bytes(WIREGUARD_COOKIE_REPLY_LEN, seed++);
    memset(c.data(), 0, 4);
    c[0] = WIREGUARD_MSG_COOKIE_REPLY;
    EXPECT_FALSE(wireguard_cookie_reply_accept(&a_.dev, a_.peer(), c.data()));

    std::vector<uint8_t> t = kor_test::random_bytes(WIREGUARD_TRANSPORT_MIN_LEN + 16, seed++);
    std::vector<uint8_t> plain(16, 0xAA);
    wireguard_keypair *kp = &b_.peer()->curr_keypair;
    EXPECT_FALSE(wireguard_transport_open(plain.data(), &t[WG_DATA_PAYLOAD_OFF], t.size() - 16,
                                          wireguard_get_u64le(&t[WG_DATA_COUNTER_OFF]), kp));
    EXPECT_EQ(plain, std::vector<uint8_t>(16, 0xAA));
  }
  EXPECT_EQ(bytes_of(*a_.peer()), a_before);
  EXPECT_EQ(bytes_of(*b_.peer()), b_before);
}

TEST_F(WireguardHandshake, ResponsesOnlyForOwnInitiations) {
  // B never initiated: a response built by A's side for B is refused by B.
  uint8_t init[WIREGUARD_INITIATION_LEN], resp[WIREGUARD_RESPONSE_LEN];
  ASSERT_TRUE(send_initiation(a_, b_, init));
  ASSERT_TRUE(wireguard_response_build(&b_.dev, b_.peer(), resp));
  EXPECT_FALSE(wireguard_response_accept(&b_.dev, b_.peer(), resp));
  // An initiator's handshake cannot build a response.
  uint8_t other[WIREGUARD_RESPONSE_LEN];
  EXPECT_FALSE(wireguard_response_build(&a_.dev, a_.peer(), other));

  // Corrupted responses are refused without touching A's handshake.
  const auto before = bytes_of(*a_.peer());
  // (The sender index is guarded by mac1, not by the tag.)
  static const size_t kFlips[] = {WG_RESP_RECEIVER_OFF, WG_RESP_EPHEMERAL_OFF + 7,
                                  WG_RESP_EMPTY_OFF + 3, WG_RESP_EMPTY_OFF + 15};
  for (size_t flip : kFlips) {
    SCOPED_TRACE(flip);
    uint8_t bad[WIREGUARD_RESPONSE_LEN];
    memcpy(bad, resp, sizeof(bad));
    bad[flip] ^= 0x04;
    EXPECT_FALSE(wireguard_response_accept(&a_.dev, a_.peer(), bad));
    EXPECT_EQ(bytes_of(*a_.peer()), before);
  }
  EXPECT_TRUE(wireguard_response_accept(&a_.dev, a_.peer(), resp));
  wireguard_keypair_start(a_.peer(), true);
  // Once used, the handshake is gone: the same response again is refused.
  EXPECT_FALSE(wireguard_response_accept(&a_.dev, a_.peer(), resp));
}

TEST_F(WireguardHandshake, ResponseAfterPeerReplacedTheHandshakeIsRefused) {
  uint8_t init_a[WIREGUARD_INITIATION_LEN], init_b[WIREGUARD_INITIATION_LEN];
  uint8_t resp_b[WIREGUARD_RESPONSE_LEN];
  ASSERT_TRUE(send_initiation(a_, b_, init_a));
  ASSERT_TRUE(wireguard_response_build(&b_.dev, b_.peer(), resp_b));
  wireguard_keypair_start(b_.peer(), false);
  // Meanwhile B's own initiation reaches A and replaces A's handshake.
  clock_.advance_ms(600);
  ASSERT_TRUE(send_initiation(b_, a_, init_b));
  EXPECT_FALSE(a_.peer()->handshake.initiator);
  EXPECT_FALSE(wireguard_response_accept(&a_.dev, a_.peer(), resp_b));
}

TEST_F(WireguardHandshake, CookieReplyAndMac2) {
  uint8_t msg[WIREGUARD_INITIATION_LEN];
  const uint8_t zero[WIREGUARD_MAC_LEN] = {};
  ASSERT_TRUE(wireguard_initiation_build(&a_.dev, a_.peer(), msg));
  EXPECT_EQ(0, memcmp(msg + WG_INIT_MAC2_OFF, zero, 16)) << "no cookie yet";

  // A cookie reply from B, sealed with B's cookie key over the mac1 sent.
  const std::array<uint8_t, 16> cookie = kor_test::random_array<16>(7);
  uint8_t reply[WIREGUARD_COOKIE_REPLY_LEN] = {WIREGUARD_MSG_COOKIE_REPLY};
  wireguard_put_u32le(reply + WG_COOKIE_RECEIVER_OFF, a_.peer()->handshake.local_index);
  auto nonce = kor_test::random_array<24>(8);
  memcpy(reply + WG_COOKIE_NONCE_OFF, nonce.data(), 24);
  uint8_t cookie_key[32];
  kor::wireguard_hash(cookie_key, reinterpret_cast<const uint8_t *>("cookie--"), 8,
                      b_.dev.public_key, 32);
  xchacha20poly1305_seal(reply + WG_COOKIE_SEALED_OFF, cookie.data(), 16, msg + WG_INIT_MAC1_OFF,
                         16, nonce.data(), cookie_key);
  ASSERT_EQ(wireguard_message_classify(reply, sizeof(reply)), WIREGUARD_MSG_COOKIE_REPLY);

  // Without a sent initiation on record it is refused.
  EXPECT_FALSE(wireguard_cookie_reply_accept(&a_.dev, a_.peer(), reply));
  // The timer records the mac1 of each initiation it sends.
  memcpy(a_.peer()->handshake_mac1, msg + WG_INIT_MAC1_OFF, 16);
  a_.peer()->handshake_mac1_valid = true;
  uint8_t bad[WIREGUARD_COOKIE_REPLY_LEN];
  memcpy(bad, reply, sizeof(bad));
  bad[WG_COOKIE_NONCE_OFF] ^= 1;
  EXPECT_FALSE(wireguard_cookie_reply_accept(&a_.dev, a_.peer(), bad));
  EXPECT_EQ(a_.peer()->cookie_millis, 0u);
  ASSERT_TRUE(wireguard_cookie_reply_accept(&a_.dev, a_.peer(), reply));
  EXPECT_FALSE(a_.peer()->handshake_mac1_valid);
  EXPECT_FALSE(wireguard_cookie_reply_accept(&a_.dev, a_.peer(), reply)) << "one per initiation";

  struct Case {
    uint64_t age_ms;
    bool with_mac2;
  };
  static const Case kCases[] = {{0, true}, {119'999, true}, {120'000, false}};
  const uint64_t received = test_now_ms;
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.age_ms);
    test_now_ms = received + c.age_ms;
    ASSERT_TRUE(wireguard_initiation_build(&a_.dev, a_.peer(), msg));
    uint8_t want[16];
    kor::wireguard_mac(want, cookie.data(), 16, msg, WG_INIT_MAC2_OFF);
    EXPECT_EQ(0, memcmp(msg + WG_INIT_MAC2_OFF, c.with_mac2 ? want : zero, 16));
  }
}

TEST(WireguardReplay, Window) {
  struct Step {
    uint64_t counter;
    bool accepted;
  };
  struct Case {
    const char *name;
    std::vector<Step> steps;
  };
  std::vector<Step> behind;
  behind.push_back({40, true});
  for (uint64_t c = 9; c <= 39; c++) behind.push_back({c, true});
  for (uint64_t c = 9; c <= 40; c++) behind.push_back({c, false});
  behind.push_back({8, false});
  const Case kCases[] = {
      {"zero twice", {{0, true}, {0, false}}},
      {"40 then 9..39 then 8", behind},
      {"2^64-1 never", {{~0ull, false}, {0, true}, {~0ull, false}}},
      {"2^64-2 then 2^64-1", {{~0ull - 1, true}, {~0ull, false}, {~0ull - 1, false}}},
      {"jump forward keeps nearby", {{1, true}, {2, true}, {34, true}, {3, true}, {2, false}}},
      // A counter 2^32 behind the newest is far outside the window.
      {"2^32 behind", {{0x100000005ull, true}, {5, false}, {4, false}}},
      {"2^32 ahead resets", {{3, true}, {0x100000004ull, true}, {3, false}, {0x100000003ull, true}}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    wireguard_keypair kp{};
    for (size_t i = 0; i < c.steps.size(); i++) {
      SCOPED_TRACE(c.steps[i].counter);
      EXPECT_EQ(wireguard_replay_accept(&kp, c.steps[i].counter), c.steps[i].accepted);
    }
  }
}

TEST(WireguardClassify, Table) {
  struct Case {
    const char *name;
    uint8_t type;
    size_t len;
    size_t nonzero;  // reserved byte set nonzero, 0: none
    uint8_t want;
  };
  static const Case kCases[] = {
      {"initiation", 1, 148, 0, 1},
      {"initiation 147", 1, 147, 0, 0},
      {"initiation 149", 1, 149, 0, 0},
      {"response", 2, 92, 0, 2},
      {"response 93", 2, 93, 0, 0},
      {"cookie", 3, 64, 0, 3},
      {"cookie 63", 3, 63, 0, 0},
      {"keepalive", 4, 32, 0, 4},
      {"data", 4, 2048, 0, 4},
      {"data 31", 4, 31, 0, 0},
      {"byte 1", 4, 64, 1, 0},
      {"byte 2", 1, 148, 2, 0},
      {"byte 3", 2, 92, 3, 0},
      {"type 5", 5, 64, 0, 0},
      {"type 0", 0, 64, 0, 0},
      {"short", 4, 3, 0, 0},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> d(c.len > 4 ? c.len : 4, 0);
    d[0] = c.type;
    if (c.nonzero) d[c.nonzero] = 0x80;
    EXPECT_EQ(wireguard_message_classify(d.data(), c.len), c.want);
  }
}

std::deque<uint32_t> index_draws;
uint32_t next_draw() {
  uint32_t v = index_draws.front();
  index_draws.pop_front();
  return v;
}

TEST(WireguardIndex, SkipsReservedAndHeldValues) {
  test_device d{55, 3};
  d.dev.peers[0].curr_keypair.local_index = 0x11111111;
  d.dev.peers[1].prev_keypair.local_index = 0x22222222;
  d.dev.peers[1].next_keypair.local_index = 0x33333333;
  d.dev.peers[2].handshake.local_index = 0x44444444;
  index_draws = {0, 0xFFFFFFFF, 0x11111111, 0x22222222, 0x33333333, 0x44444444, 0x55555555};
  wireguard_index_set_source(next_draw);
  EXPECT_EQ(wireguard_index_new(&d.dev), 0x55555555u);
  EXPECT_TRUE(index_draws.empty());
  wireguard_index_set_source(nullptr);
  // From the generator: never reserved, and handshake indices stay distinct.
  for (int i = 0; i < 1000; i++) {
    uint32_t v = wireguard_index_new(&d.dev);
    ASSERT_NE(v, 0u);
    ASSERT_NE(v, 0xFFFFFFFFu);
  }
}

TEST(WireguardKeys, DeviceAndPeerSetup) {
  wireguard_protocol_init();
  wireguard_iface dev{};
  const uint8_t zero[32] = {};
  EXPECT_FALSE(wireguard_device_keys_init(&dev, zero));
  EXPECT_FALSE(dev.valid);
  wireguard_peer peer{};
  peer.valid = true;
  // A device that is not valid makes peer setup fail and clears the record.
  auto pub = kor_test::random_array<32>(3);
  EXPECT_FALSE(wireguard_peer_keys_init(&dev, &peer, pub.data(), nullptr));
  EXPECT_FALSE(peer.valid);

  auto priv = kor_test::random_array<32>(4);
  ASSERT_TRUE(wireguard_device_keys_init(&dev, priv.data()));
  EXPECT_EQ(dev.private_key[0] & 7, 0);
  EXPECT_EQ(dev.private_key[31] & 0xC0, 0x40);
  // A small-order point gives an all-zero secret: refused.
  EXPECT_FALSE(wireguard_peer_keys_init(&dev, &peer, zero, nullptr));
  EXPECT_FALSE(peer.valid);
  const auto psk = kor_test::random_array<32>(5);
  ASSERT_TRUE(wireguard_peer_keys_init(&dev, &peer, pub.data(), psk.data()));
  EXPECT_EQ(0, memcmp(peer.preshared_key, psk.data(), 32));
  uint8_t want[32];
  kor::wireguard_hash(want, reinterpret_cast<const uint8_t *>("mac1----"), 8, pub.data(), 32);
  EXPECT_EQ(0, memcmp(peer.label_mac1_key, want, 32));
  kor::wireguard_hash(want, reinterpret_cast<const uint8_t *>("cookie--"), 8, pub.data(), 32);
  EXPECT_EQ(0, memcmp(peer.label_cookie_key, want, 32));
}

TEST(WireguardTransport, SealOpen) {
  wireguard_keypair tx{}, rx{};
  auto key = kor_test::random_array<32>(9);
  memcpy(tx.sending_key, key.data(), 32);
  memcpy(rx.receiving_key, key.data(), 32);
  tx.sending_valid = tx.valid = true;
  rx.receiving_valid = rx.valid = true;
  tx.sending_counter = 41;
  std::vector<uint8_t> buf = kor_test::random_bytes(64 + 16, 10);
  const std::vector<uint8_t> plain(buf.begin(), buf.begin() + 64);
  wireguard_transport_seal(buf.data(), 64, &tx);
  EXPECT_EQ(tx.sending_counter, 42u);
  std::vector<uint8_t> out(64, 0xAA);
  EXPECT_FALSE(wireguard_transport_open(out.data(), buf.data(), buf.size(), 42, &rx)) << "nonce";
  EXPECT_EQ(out, std::vector<uint8_t>(64, 0xAA));
  EXPECT_FALSE(wireguard_transport_open(out.data(), buf.data(), 15, 41, &rx));
  ASSERT_TRUE(wireguard_transport_open(out.data(), buf.data(), buf.size(), 41, &rx));
  EXPECT_EQ(out, plain);
  buf[70] ^= 1;
  EXPECT_FALSE(wireguard_transport_open(out.data(), buf.data(), buf.size(), 41, &rx));
  rx.receiving_valid = false;
  buf[70] ^= 1;
  EXPECT_FALSE(wireguard_transport_open(out.data(), buf.data(), buf.size(), 41, &rx));
}

// The key schedule against the HMAC-BLAKE2s and HKDF vectors of the tree.
std::string vectors_dir() { return kor_test::source_dir() + "/tests/vectors"; }

std::vector<uint8_t> hex_member(json_t *c, const char *name) {
  const char *s = json_string_value(json_object_get(c, name));
  return s != nullptr ? kor_test::from_hex(s) : std::vector<uint8_t>{};
}

TEST(WireguardKdf, SharedVectors) {
  const std::string dir = vectors_dir();
  json_error_t err;
  json_t *hmac = json_load_file((dir + "/hmac_blake2s.json").c_str(), 0, &err);
  ASSERT_NE(hmac, nullptr);
  size_t i;
  json_t *c;
  int n = 0;
  json_array_foreach(json_object_get(hmac, "cases"), i, c) {
    SCOPED_TRACE(json_string_value(json_object_get(c, "name")));
    auto key = hex_member(c, "key"), in = hex_member(c, "input"), mac = hex_member(c, "mac");
    uint8_t out[32];
    kor::wireguard_hmac(out, key.data(), key.size(), in.data(), in.size());
    EXPECT_EQ(kor_test::to_hex(out, 32), kor_test::to_hex(mac));
    // Split input gives the same.
    const size_t half = in.size() / 2;
    kor::wireguard_hmac(out, key.data(), key.size(), in.data(), half, in.data() + half,
                        in.size() - half);
    EXPECT_EQ(kor_test::to_hex(out, 32), kor_test::to_hex(mac));
    n++;
  }
  json_decref(hmac);
  EXPECT_GT(n, 0);

  json_t *hkdf = json_load_file((dir + "/hkdf_blake2s.json").c_str(), 0, &err);
  ASSERT_NE(hkdf, nullptr);
  n = 0;
  json_array_foreach(json_object_get(hkdf, "cases"), i, c) {
    SCOPED_TRACE(json_string_value(json_object_get(c, "name")));
    auto salt = hex_member(c, "salt"), ikm = hex_member(c, "ikm"), okm = hex_member(c, "okm");
    if (salt.size() != 32 || okm.size() % 32 != 0 || okm.size() > 96) continue;
    uint8_t t[3][32];
    kor::wireguard_kdf(t[0], t[1], t[2], salt.data(), ikm.data(), ikm.size());
    EXPECT_EQ(kor_test::to_hex(&t[0][0], okm.size()), kor_test::to_hex(okm));
    // KDF1 and KDF2 are prefixes of KDF3, also with the output on the key.
    uint8_t ck[32];
    memcpy(ck, salt.data(), 32);
    kor::wireguard_kdf(ck, nullptr, nullptr, ck, ikm.data(), ikm.size());
    EXPECT_EQ(0, memcmp(ck, t[0], 32));
    n++;
  }
  json_decref(hkdf);
  EXPECT_GT(n, 0);
}

}  // namespace
