// The handshake bytes against a second implementation: wg_ref.py, written
// on its own from the published protocol, talks to our engine through the
// wire format, as initiator and as responder, and exchanges transport
// messages with the keys each side derived.
#include <gtest/gtest.h>
#include <jansson.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kor_test.h"
#include "wireguard.h"
#include "wireguard_platform.h"

namespace {

// The engine's clock, in milliseconds, for these tests. It moves only when a test adds to it, so
// two steps without an addition between them see the same time.
std::atomic<uint64_t> interop_now_ms{0};
uint64_t interop_now() {
  return interop_now_ms.load();
}

using bytes = std::vector<uint8_t>;
using fields = std::map<std::string, std::string>;  // hex or decimal text

// One operation of the reference implementation. Integer arguments go in
// `ints`; the reply's members come back as text (hex for byte strings).
fields ref_call(const std::string &op, const std::map<std::string, bytes> &args,
                const std::map<std::string, uint64_t> &ints = {}) {
  // Each call starts a new Python process, so the reference side remembers nothing from one
  // operation to the next. What a later step needs, such as ck and h for "finish", has to be
  // handed back as arguments.
  json_t *req = json_object();
  json_object_set_new(req, "op", json_string(op.c_str()));
  for (const auto &[k, v] : args)
    json_object_set_new(req, k.c_str(), json_string(kor_test::to_hex(v).c_str()));
  // JSON integers are signed here, so a value above 2^63 - 1 would go out negative. The indices
  // and counters passed in these tests are far below that.
  for (const auto &[k, v] : ints) json_object_set_new(req, k.c_str(), json_integer(static_cast<json_int_t>(v)));
  // json_dumps returns a string of its own, which outlives the request object and must be released
  // with free once the run is over.
  char *text = json_dumps(req, 0);
  json_decref(req);
  const std::string script = kor_test::source_dir() + "/tests/wg/wg_ref.py";
  kor_test::run_result r =
      kor_test::run({kor_test::python3(), script}, {}, std::chrono::seconds(20), text);
  free(text);
  fields out;
  // A function that returns a value can't use ASSERT, so a failed run is recorded and the code
  // goes on. A reply that doesn't parse ends in an empty map, and the caller's own checks then
  // fail too.
  EXPECT_EQ(r.status, 0) << r.err;
  json_error_t err;
  json_t *reply = json_loads(r.out.c_str(), 0, &err);
  EXPECT_NE(reply, nullptr) << r.out << r.err;
  if (reply == nullptr) return out;
  const char *key;
  json_t *val;
  // The strings belong to the reply, so they are copied into the map before it is released.
  // Members that are neither strings nor integers are left out.
  json_object_foreach(reply, key, val) {
    if (json_is_string(val))
      out[key] = json_string_value(val);
    else if (json_is_integer(val))
      out[key] = std::to_string(json_integer_value(val));
  }
  json_decref(reply);
  return out;
}

// A missing member gives an empty string of bytes, which fails a comparison with a key or payload
// instead of throwing.
bytes hex(const fields &f, const std::string &name) {
  auto it = f.find(name);
  return it == f.end() ? bytes{} : kor_test::from_hex(it->second);
}
// A missing member gives 2^64 - 1, a value that no 32-bit index can equal.
uint64_t num(const fields &f, const std::string &name) {
  auto it = f.find(name);
  return it == f.end() ? ~0ull : std::stoull(it->second);
}
bytes key_bytes(const uint8_t *k) {
  return bytes(k, k + 32);
}

// One device with a single peer slot, and the reference side as that peer. Messages pass between
// the two as buffers, so each test calls the engine's steps itself, in the order the handshake
// needs them.
class WireguardInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kor_test::run({kor_test::python3(), "-c", "import cryptography"}).status != 0)
      GTEST_SKIP() << "python3-cryptography is not installed";
    // Set again for each test, since the clock is global and an earlier test may have moved it. It
    // is installed before the protocol and key setup, so nothing there runs on real time.
    interop_now_ms = 7'000'000;
    wireguard_sys_set_clock(interop_now);
    wireguard_protocol_init();
    auto priv = kor_test::random_array<32>(101);
    ASSERT_TRUE(wireguard_device_keys_init(&dev_, priv.data()));
    // The device points into the fixture's own table. With one entry, the only peer an initiation
    // can be matched to is peer().
    dev_.peers = table_;
    dev_.peers_count = 1;
    dev_.udp_fd = ODR_BAD_SOCKET;
    // The reference side's static key, clamped as any private key is.
    ref_priv_ = kor_test::random_bytes(32, 102);
    ref_priv_[0] &= 0xF8;
    // Clears the top bit and sets the one below it: 0x85 becomes 0x05, then 0x45.
    ref_priv_[31] = uint8_t((ref_priv_[31] & 0x7F) | 0x40);
    ASSERT_TRUE(wireguard_key_public(ref_pub_.data(), ref_priv_.data()));
    ASSERT_TRUE(wireguard_peer_keys_init(&dev_, peer(), ref_pub_.data(), nullptr));
  }
  // This runs after a skipped SetUp as well, so it relies on nothing that SetUp built.
  void TearDown() override { wireguard_sys_set_clock(nullptr); }

  wireguard_peer *peer() { return &table_[0]; }
  bytes own_pub() { return key_bytes(dev_.public_key); }

  // Our transport message to the reference side, opened there.
  void check_our_data_reaches_ref(wireguard_keypair *kp, const bytes &ref_recv) {
    // 45 bytes are padded to 48, the next multiple of 16. The buffer starts out zeroed, so the
    // three padding bytes are zero, and it keeps room for the tag behind them.
    bytes payload = kor_test::random_bytes(45, 103);
    const size_t padded = 48;
    bytes msg(WIREGUARD_TRANSPORT_HDR_LEN + padded + WIREGUARD_AUTHTAG_LEN, 0);
    msg[0] = WIREGUARD_MSG_TRANSPORT;
    // The seal call gets only the payload and the keypair, so the header is filled in here. The
    // counter must be the one the seal uses, because the reader builds its nonce from the header.
    wireguard_put_u32le(&msg[WG_DATA_RECEIVER_OFF], kp->remote_index);
    wireguard_put_u64le(&msg[WG_DATA_COUNTER_OFF], kp->sending_counter);
    memcpy(&msg[WG_DATA_PAYLOAD_OFF], payload.data(), payload.size());
    wireguard_transport_seal(&msg[WG_DATA_PAYLOAD_OFF], padded, kp);
    fields r = ref_call("open", {{"key", ref_recv}, {"msg", msg}});
    ASSERT_EQ(r.count("error"), 0u) << r["error"];
    // Transport messages don't carry the length before padding, so the reader gets all 48 bytes
    // back and the expected value needs the same zeros.
    payload.resize(padded, 0);
    EXPECT_EQ(hex(r, "payload"), payload);
  }

  // The reference side's transport message, opened here as the packet path
  // does; returns the keypair it arrived through (after confirmation).
  wireguard_keypair *check_ref_data_reaches_us(const bytes &ref_send, uint32_t receiver,
                                               uint64_t counter) {
    bytes payload = kor_test::random_bytes(20, 104);
    fields r = ref_call("seal", {{"key", ref_send}, {"payload", payload}},
                        {{"receiver", receiver}, {"counter", counter}});
    bytes msg = hex(r, "msg");
    // 20 bytes are padded to 32; with a 16-byte header and a 16-byte tag that makes 64.
    EXPECT_EQ(msg.size(), 64u);
    EXPECT_EQ(wireguard_message_classify(msg.data(), msg.size()), WIREGUARD_MSG_TRANSPORT);
    wireguard_keypair *kp =
        wireguard_keypair_for_index(peer(), wireguard_get_u32le(&msg[WG_DATA_RECEIVER_OFF]));
    if (kp == nullptr) {
      ADD_FAILURE() << "no keypair for the receiver index";
      return nullptr;
    }
    // The plain text is the message less header and tag, 64 - 32 = 32 bytes, while the open call
    // reads 48: the sealed bytes and their tag.
    bytes out(msg.size() - 32);
    EXPECT_TRUE(wireguard_transport_open(out.data(), &msg[16], msg.size() - 16,
                                         wireguard_get_u64le(&msg[8]), kp));
    // Confirming can move a keypair from the next slot to the current one, so the returned pointer
    // replaces the old one, and the counter is recorded in the keypair that stays in use.
    kp = wireguard_keypair_confirm(peer(), kp);
    EXPECT_TRUE(wireguard_replay_accept(kp, counter));
    payload.resize(32, 0);
    EXPECT_EQ(out, payload);
    return kp;
  }

  wireguard_iface dev_{};
  wireguard_peer table_[1] = {};
  bytes ref_priv_;
  std::array<uint8_t, 32> ref_pub_{};
};

TEST_F(WireguardInterop, ReferenceInitiatesWeRespond) {
  const bytes eph = kor_test::random_bytes(32, 105);
  const bytes ts = kor_test::from_hex("400000000000000b00039210");
  fields init = ref_call(
      "initiate", {{"priv", ref_priv_}, {"peer_pub", own_pub()}, {"eph", eph}, {"timestamp", ts}},
      {{"sender", 0x01020304}});
  bytes msg = hex(init, "msg");
  ASSERT_EQ(msg.size(), WIREGUARD_INITIATION_LEN);
  ASSERT_EQ(wireguard_message_classify(msg.data(), msg.size()), WIREGUARD_MSG_INITIATION);
  ASSERT_TRUE(wireguard_mac1_check(&dev_, msg.data(), WG_INIT_MAC1_OFF, &msg[WG_INIT_MAC1_OFF]));
  ASSERT_EQ(wireguard_initiation_accept(&dev_, msg.data()), peer());
  EXPECT_EQ(0, memcmp(peer()->greatest_timestamp, ts.data(), 12));

  bytes resp(WIREGUARD_RESPONSE_LEN);
  ASSERT_TRUE(wireguard_response_build(&dev_, peer(), resp.data()));
  // As responder we don't know yet that the other side has the keys, so the new keypair waits in
  // next_keypair until a message arrives through it.
  wireguard_keypair_start(peer(), false);
  const wireguard_keypair &next = peer()->next_keypair;
  EXPECT_EQ(next.remote_index, 0x01020304u);

  fields fin = ref_call("finish",
                        {{"priv", ref_priv_},
                         {"peer_pub", own_pub()},
                         {"eph", eph},
                         {"ck", hex(init, "ck")},
                         {"h", hex(init, "h")},
                         {"msg", resp}},
                        {{"sender", 0x01020304}});
  ASSERT_EQ(fin.count("error"), 0u) << fin["error"];
  EXPECT_EQ(num(fin, "remote_index"), next.local_index);
  // The keys are compared crosswise: what one side sends with, the other receives with.
  EXPECT_EQ(hex(fin, "send"), key_bytes(next.receiving_key));
  EXPECT_EQ(hex(fin, "recv"), key_bytes(next.sending_key));

  // Their first message confirms our keypair; then ours reaches them.
  const bytes ref_send = hex(fin, "send"), ref_recv = hex(fin, "recv");
  wireguard_keypair *kp = check_ref_data_reaches_us(ref_send, next.local_index, 0);
  ASSERT_EQ(kp, &peer()->curr_keypair);
  EXPECT_FALSE(peer()->next_keypair.valid);
  check_our_data_reaches_ref(kp, ref_recv);
  // The index comes from kp because next still refers to the slot that the confirmation emptied.
  // Counter 1 follows the 0 already accepted; a second 0 would be a replay.
  check_ref_data_reaches_us(ref_send, kp->local_index, 1);

  // The same initiation again is a replay: its timestamp is not newer.
  interop_now_ms += 1000;
  EXPECT_EQ(wireguard_initiation_accept(&dev_, msg.data()), nullptr);
}

TEST_F(WireguardInterop, WeInitiateReferenceResponds) {
  bytes init(WIREGUARD_INITIATION_LEN);
  ASSERT_TRUE(wireguard_initiation_build(&dev_, peer(), init.data()));
  uint8_t ts[12];
  // The clock hasn't moved since the initiation was built, so this gives the same timestamp that
  // was sealed into it.
  wireguard_sys_tai64n(ts);
  const bytes eph = kor_test::random_bytes(32, 106);
  fields r = ref_call("respond",
                      {{"priv", ref_priv_}, {"peer_pub", own_pub()}, {"eph", eph}, {"msg", init}},
                      {{"sender", 0x0a0b0c0d}});
  ASSERT_EQ(r.count("error"), 0u) << r["error"];
  EXPECT_EQ(hex(r, "timestamp"), bytes(ts, ts + 12));
  EXPECT_EQ(num(r, "remote_index"), peer()->handshake.local_index);

  bytes resp = hex(r, "msg");
  ASSERT_EQ(wireguard_message_classify(resp.data(), resp.size()), WIREGUARD_MSG_RESPONSE);
  ASSERT_TRUE(wireguard_mac1_check(&dev_, resp.data(), WG_RESP_MAC1_OFF, &resp[WG_RESP_MAC1_OFF]));
  ASSERT_TRUE(wireguard_response_accept(&dev_, peer(), resp.data()));
  // As initiator the keypair is current at once, because the response has already proved that the
  // other side holds the keys. That is why our data goes first below, and in the other test theirs
  // does.
  wireguard_keypair_start(peer(), true);
  wireguard_keypair *kp = &peer()->curr_keypair;
  EXPECT_EQ(kp->remote_index, 0x0a0b0c0du);
  EXPECT_EQ(hex(r, "send"), key_bytes(kp->receiving_key));
  EXPECT_EQ(hex(r, "recv"), key_bytes(kp->sending_key));

  check_our_data_reaches_ref(kp, hex(r, "recv"));
  check_ref_data_reaches_us(hex(r, "send"), kp->local_index, 0);
}

TEST_F(WireguardInterop, CookieReplyFeedsMac2) {
  bytes init(WIREGUARD_INITIATION_LEN);
  ASSERT_TRUE(wireguard_initiation_build(&dev_, peer(), init.data()));
  // What the timer notes when it sends an initiation.
  memcpy(peer()->handshake_mac1, &init[WG_INIT_MAC1_OFF], 16);
  // A cookie reply is sealed with the mac1 of the message it answers as additional data, so it
  // can't be opened unless that mac1 was kept.
  peer()->handshake_mac1_valid = true;

  const bytes cookie = kor_test::random_bytes(16, 107), nonce = kor_test::random_bytes(24, 108);
  fields c = ref_call("cookie_reply",
                      {{"priv", ref_priv_},
                       {"mac1", bytes(&init[WG_INIT_MAC1_OFF], &init[WG_INIT_MAC1_OFF] + 16)},
                       {"nonce", nonce},
                       {"cookie", cookie}},
                      {{"receiver", peer()->handshake.local_index}});
  bytes reply = hex(c, "msg");
  ASSERT_EQ(wireguard_message_classify(reply.data(), reply.size()), WIREGUARD_MSG_COOKIE_REPLY);
  ASSERT_TRUE(wireguard_cookie_reply_accept(&dev_, peer(), reply.data()));
  EXPECT_EQ(bytes(peer()->cookie, peer()->cookie + 16), cookie);

  // The second initiation gets a later timestamp, and one second is well within the two minutes a
  // cookie may be used.
  interop_now_ms += 1000;
  ASSERT_TRUE(wireguard_initiation_build(&dev_, peer(), init.data()));
  const bytes eph = kor_test::random_bytes(32, 109);
  fields with = ref_call("respond",
                         {{"priv", ref_priv_},
                          {"peer_pub", own_pub()},
                          {"eph", eph},
                          {"msg", init},
                          {"cookie", cookie}},
                         {{"sender", 5}});
  EXPECT_EQ(with.count("error"), 0u) << with["error"];
  // The same bytes, with no cookie given to the reference side. The refusal shows that it does
  // check mac2, so the success above means something.
  fields without = ref_call(
      "respond", {{"priv", ref_priv_}, {"peer_pub", own_pub()}, {"eph", eph}, {"msg", init}},
      {{"sender", 5}});
  EXPECT_EQ(without["error"], "mac2");
}

TEST_F(WireguardInterop, ReferenceMessagesWeMustRefuse) {
  const bytes eph = kor_test::random_bytes(32, 110);
  const bytes ts = kor_test::from_hex("400000000000000b00039210");
  // Addressed to another key: mac1 does not hold for us.
  auto other = kor_test::random_bytes(32, 111);
  other[0] &= 0xF8;
  std::array<uint8_t, 32> other_pub{};
  ASSERT_TRUE(wireguard_key_public(other_pub.data(), other.data()));
  fields f = ref_call("initiate",
                      {{"priv", ref_priv_},
                       {"peer_pub", key_bytes(other_pub.data())},
                       {"eph", eph},
                       {"timestamp", ts}},
                      {{"sender", 9}});
  bytes msg = hex(f, "msg");
  EXPECT_FALSE(wireguard_mac1_check(&dev_, msg.data(), WG_INIT_MAC1_OFF, &msg[WG_INIT_MAC1_OFF]));
  // Called despite the failed mac1, to show that the accept step also refuses by itself: the
  // message was sealed to another public key.
  EXPECT_EQ(wireguard_initiation_accept(&dev_, msg.data()), nullptr);

  // From a static key that is no peer of ours: well formed, but refused.
  auto stranger = kor_test::random_bytes(32, 112);
  stranger[0] &= 0xF8;
  f = ref_call("initiate",
               {{"priv", stranger}, {"peer_pub", own_pub()}, {"eph", eph}, {"timestamp", ts}},
               {{"sender", 9}});
  msg = hex(f, "msg");
  // mac1 is keyed with the receiver's public key alone, so it holds for any sender who knows that
  // key and says nothing about who sent the message.
  EXPECT_TRUE(wireguard_mac1_check(&dev_, msg.data(), WG_INIT_MAC1_OFF, &msg[WG_INIT_MAC1_OFF]));
  EXPECT_EQ(wireguard_initiation_accept(&dev_, msg.data()), nullptr);
  // Neither refused message may leave handshake state behind in the one configured peer.
  EXPECT_FALSE(peer()->handshake.valid);
}

}  // namespace
