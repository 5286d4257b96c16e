// The flood defence on its own: admission with and without load, the
// buckets of proven sources, the load count, the cap on cookie replies, and
// cookies bound to their source and secret.
#include "wireguard_cookie.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>

#include "chacha20poly1305.h"
#include "wireguard.h"
#include "wireguard_kdf.h"
#include "wireguard_platform.h"

namespace {

std::atomic<uint64_t> test_now_ms{0};
uint64_t test_now() {
  return test_now_ms.load();
}

class Cookie : public ::testing::Test {
 protected:
  void SetUp() override {
    test_now_ms = 7'000'000;
    wireguard_sys_set_clock(test_now);
    dev_ = std::make_unique<wireguard_iface>();
    memset(dev_.get(), 0, sizeof(wireguard_iface));
    uint8_t priv[32];
    wireguard_key_generate(priv);
    ASSERT_TRUE(wireguard_device_keys_init(dev_.get(), priv));
    memset(msg_, 0x5a, sizeof(msg_));
  }
  void TearDown() override { wireguard_sys_set_clock(nullptr); }

  // An initiation from `src`, with the mac2 of its cookie when `proven`.
  wireguard_admit admit(const wireguard_source &src, bool proven = false) {
    uint8_t cookie[16];
    wireguard_cookie_of(dev_.get(), &src, cookie);
    if (proven)
      kor::wireguard_mac(msg_ + WG_INIT_MAC2_OFF, cookie, 16, msg_, WG_INIT_MAC2_OFF);
    else
      memset(msg_ + WG_INIT_MAC2_OFF, 0, WIREGUARD_MAC_LEN);
    return wireguard_cookie_admit(dev_.get(), msg_, WG_INIT_MAC1_OFF, &src);
  }
  // How many of `n` initiations sent at once get `want`.
  int burst(const wireguard_source &src, int n, bool proven = false,
            wireguard_admit want = wireguard_admit::pass) {
    int got = 0;
    for (int i = 0; i < n; i++) got += admit(src, proven) == want ? 1 : 0;
    return got;
  }

  std::unique_ptr<wireguard_iface> dev_;
  uint8_t msg_[WIREGUARD_INITIATION_LEN];
};

const wireguard_source kA = {0x0100007f, 4000, false, 0, false};
const wireguard_source kB = {0x0200007f, 4000, false, 0, false};

// Not under load every initiation goes on: no allowance is kept that a
// spoofer could use up in another's name.
TEST_F(Cookie, NotUnderLoadEveryInitiationGoesOn) {
  wireguard_cookie_set_load(dev_.get(), 1000000);
  EXPECT_EQ(burst(kA, 500), 500);
  EXPECT_EQ(dev_->cookie.n_rate_limited, 0u);
  EXPECT_EQ(dev_->cookie.n_admitted, 500u);
}

// Under load a proven source (a valid mac2) has a burst, then twenty a
// second; the address is the source, whatever the port.
TEST_F(Cookie, ProvenSourcesHaveABurstThenTwentyASecond) {
  wireguard_cookie_set_load(dev_.get(), 0);
  EXPECT_EQ(burst(kA, 50, true), int(WIREGUARD_RATELIMIT_BURST));
  EXPECT_EQ(burst(kB, 50, true), int(WIREGUARD_RATELIMIT_BURST));  // its own bucket
  wireguard_source a_port = kA;
  a_port.port = 4001;
  EXPECT_EQ(burst(a_port, 10, true), 0);
  struct Case {
    uint64_t wait_ms;
    int passed;
  };
  static const Case kCases[] = {{10, 0}, {40, 1}, {100, 2}, {1000, 5}, {60000, 5}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.wait_ms);
    test_now_ms += c.wait_ms;
    EXPECT_EQ(burst(kA, 50, true), c.passed);
  }
  EXPECT_GT(dev_->cookie.n_rate_limited, 0u);
}

// Under load an initiation without a valid mac2 gets a cookie reply and
// nothing else, and takes nothing from its source's bucket: spoofed ones in
// a peer's name leave the peer its allowance.
TEST_F(Cookie, UnprovenInitiationsGetACookieAndSpendNoAllowance) {
  wireguard_cookie_set_load(dev_.get(), 0);
  EXPECT_EQ(burst(kA, 1000, false, wireguard_admit::cookie), 1000);
  EXPECT_EQ(dev_->cookie.n_admitted, 0u);
  EXPECT_EQ(burst(kA, 50, true), int(WIREGUARD_RATELIMIT_BURST));
}

// A relayed source has a bucket of its own only when the relay header names
// a configured peer; the other names it carries share one bucket of the
// relay. A relay's key never meets a direct address's.
TEST_F(Cookie, RelayedSourcesAndTheirBuckets) {
  wireguard_cookie_set_load(dev_.get(), 0);
  const uint32_t relay = 0x0300007f;
  const wireguard_source p1 = {relay, 82, true, 0x0101070a, true};
  const wireguard_source p2 = {relay, 82, true, 0x0201070a, true};
  EXPECT_EQ(burst(p1, 20, true), int(WIREGUARD_RATELIMIT_BURST));
  EXPECT_EQ(burst(p2, 20, true), int(WIREGUARD_RATELIMIT_BURST));
  int passed = 0;
  for (uint32_t i = 0; i < 100; i++) {
    const wireguard_source named = {relay, 82, true, 0x0a000000u + i, false};
    passed += admit(named, true) == wireguard_admit::pass ? 1 : 0;
  }
  EXPECT_EQ(passed, int(WIREGUARD_RATELIMIT_BURST));
  const wireguard_source direct = {relay, 82, false, 0, false};
  EXPECT_EQ(burst(direct, 20, true), int(WIREGUARD_RATELIMIT_BURST));
  // Relayed from band address 0, and direct from the address that differs
  // in the top bit.
  const wireguard_source zero = {relay, 82, true, 0, true};
  const wireguard_source flipped = {relay ^ 0x80000000u, 82, false, 0, false};
  EXPECT_EQ(burst(zero, 20, true), int(WIREGUARD_RATELIMIT_BURST));
  EXPECT_EQ(burst(flipped, 20, true), int(WIREGUARD_RATELIMIT_BURST));
}

// More than the limit in a second, or in the one before, is a load. What is
// dropped does not count, so a source over its allowance does not keep the
// device under load.
TEST_F(Cookie, LoadCountsWhatWentOnPerSecond) {
  wireguard_cookie_set_load(dev_.get(), 30);
  EXPECT_FALSE(wireguard_cookie_under_load(dev_.get()));
  test_now_ms = (test_now_ms / 1000) * 1000;  // the start of a second
  for (uint32_t i = 0; i < 31; i++) {
    const wireguard_source s = {0x0a000000u + i, 1, false, 0, false};
    EXPECT_EQ(admit(s), wireguard_admit::pass);
  }
  EXPECT_TRUE(wireguard_cookie_under_load(dev_.get()));
  EXPECT_EQ(admit(kB), wireguard_admit::cookie);
  test_now_ms += 1000;  // the next second still is
  EXPECT_TRUE(wireguard_cookie_under_load(dev_.get()));
  EXPECT_EQ(burst(kA, 1000, true), int(WIREGUARD_RATELIMIT_BURST));
  test_now_ms += 1000;
  EXPECT_FALSE(wireguard_cookie_under_load(dev_.get()));
  wireguard_cookie_set_load(dev_.get(), 0);
  EXPECT_TRUE(wireguard_cookie_under_load(dev_.get()));
}

// Cookie replies are capped per second for the device. One source cannot
// take them all: past the first half it has its allowance of replies, and
// the rest is left for the others.
TEST_F(Cookie, CookieRepliesAreCappedPerSecond) {
  wireguard_cookie_set_load(dev_.get(), 0);
  test_now_ms = (test_now_ms / 1000) * 1000;
  const int half = int(WIREGUARD_COOKIE_REPLIES_PER_S / 2);
  EXPECT_EQ(burst(kA, 2 * half, false, wireguard_admit::cookie),
            half + int(WIREGUARD_RATELIMIT_BURST));
  EXPECT_EQ(admit(kB), wireguard_admit::cookie);
  int others = 0;
  for (uint32_t i = 0; i < WIREGUARD_COOKIE_REPLIES_PER_S; i++) {
    const wireguard_source s = {0x0a000000u + i, 1, false, 0, false};
    others += admit(s) == wireguard_admit::cookie ? 1 : 0;
  }
  EXPECT_EQ(others, half - int(WIREGUARD_RATELIMIT_BURST) - 1);
  EXPECT_GT(dev_->cookie.n_cookie_capped, 0u);
  test_now_ms += 1000;  // a new second, a new cap
  EXPECT_EQ(admit(kB), wireguard_admit::cookie);
}

// Under load a mac2 made with the source's cookie passes; one made for
// another source, a zero one, or one under an old secret does not. The
// reply opens with the cookie label key of our public key and the mac1 of
// the message.
TEST_F(Cookie, Mac2NeedsTheCookieOfItsSource) {
  wireguard_cookie_set_load(dev_.get(), 0);
  uint8_t ca[16], cb[16];
  wireguard_cookie_of(dev_.get(), &kA, ca);
  wireguard_cookie_of(dev_.get(), &kB, cb);
  EXPECT_NE(memcmp(ca, cb, 16), 0);
  wireguard_source relayed = kA;
  relayed.relayed = true;
  uint8_t cr[16];
  wireguard_cookie_of(dev_.get(), &relayed, cr);
  EXPECT_NE(memcmp(ca, cr, 16), 0);

  const size_t mac2_off = WG_INIT_MAC2_OFF;
  memset(msg_ + mac2_off, 0, 16);
  EXPECT_EQ(wireguard_cookie_admit(dev_.get(), msg_, WG_INIT_MAC1_OFF, &kA),
            wireguard_admit::cookie);  // no mac2
  kor::wireguard_mac(msg_ + mac2_off, cb, 16, msg_, mac2_off);
  EXPECT_EQ(wireguard_cookie_admit(dev_.get(), msg_, WG_INIT_MAC1_OFF, &kA),
            wireguard_admit::cookie);  // another source's
  kor::wireguard_mac(msg_ + mac2_off, ca, 16, msg_, mac2_off);
  EXPECT_EQ(wireguard_cookie_admit(dev_.get(), msg_, WG_INIT_MAC1_OFF, &kA),
            wireguard_admit::pass);

  uint8_t reply[WIREGUARD_COOKIE_REPLY_LEN];
  wireguard_put_u32le(msg_ + WG_INIT_SENDER_OFF, 0x11223344);
  wireguard_cookie_reply_build(dev_.get(), msg_, WG_INIT_MAC1_OFF, &kA, reply);
  EXPECT_EQ(wireguard_message_classify(reply, sizeof(reply)), WIREGUARD_MSG_COOKIE_REPLY);
  EXPECT_EQ(wireguard_get_u32le(reply + WG_COOKIE_RECEIVER_OFF), 0x11223344u);
  uint8_t key[32], opened[16];
  static const char label[] = "cookie--";
  kor::wireguard_hash(key, reinterpret_cast<const uint8_t *>(label), 8, dev_->public_key, 32);
  ASSERT_TRUE(xchacha20poly1305_open(opened, reply + WG_COOKIE_SEALED_OFF, 32,
                                     msg_ + WG_INIT_MAC1_OFF, 16, reply + WG_COOKIE_NONCE_OFF,
                                     key));
  EXPECT_EQ(memcmp(opened, ca, 16), 0);

  // A new secret after its time: the old cookie no longer passes.
  test_now_ms += WIREGUARD_COOKIE_SECRET_TIME * 1000;
  test_now_ms += 1000;
  EXPECT_EQ(wireguard_cookie_admit(dev_.get(), msg_, WG_INIT_MAC1_OFF, &kA),
            wireguard_admit::cookie);
}

}  // namespace
