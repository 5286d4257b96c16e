// The flood defence on its own: the per-source allowance, the load count,
// and cookies bound to their source and secret.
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

  wireguard_admit admit(const wireguard_source &src) {
    return wireguard_cookie_admit(dev_.get(), msg_, WG_INIT_MAC1_OFF, &src);
  }
  // Admitted initiations of `n` sent at once.
  int burst(const wireguard_source &src, int n) {
    int passed = 0;
    for (int i = 0; i < n; i++) passed += admit(src) == wireguard_admit::pass ? 1 : 0;
    return passed;
  }

  std::unique_ptr<wireguard_iface> dev_;
  uint8_t msg_[WIREGUARD_INITIATION_LEN];
};

const wireguard_source kA = {0x0100007f, 4000, false, 0};
const wireguard_source kB = {0x0200007f, 4000, false, 0};

TEST_F(Cookie, AllowanceIsABurstThenTwentyASecond) {
  wireguard_cookie_set_load(dev_.get(), 1000000);  // the allowance alone
  EXPECT_EQ(burst(kA, 50), int(WIREGUARD_RATELIMIT_BURST));
  EXPECT_EQ(burst(kB, 50), int(WIREGUARD_RATELIMIT_BURST));  // its own bucket
  // Another port of the same address shares the bucket.
  wireguard_source a_port = kA;
  a_port.port = 4001;
  EXPECT_EQ(burst(a_port, 10), 0);
  struct Case {
    uint64_t wait_ms;
    int passed;
  };
  static const Case kCases[] = {{10, 0}, {40, 1}, {100, 2}, {1000, 5}, {60000, 5}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.wait_ms);
    test_now_ms += c.wait_ms;
    EXPECT_EQ(burst(kA, 50), c.passed);
  }
  EXPECT_GT(dev_->cookie.n_rate_limited, 0u);
}

// Relayed messages are told apart by the band address in their header.
TEST_F(Cookie, RelayedSourcesHaveTheirOwnBuckets) {
  wireguard_cookie_set_load(dev_.get(), 1000000);
  const wireguard_source r1 = {0x0300007f, 82, true, 0x0101070a};
  const wireguard_source r2 = {0x0300007f, 82, true, 0x0201070a};
  const wireguard_source direct = {0x0300007f, 82, false, 0};
  EXPECT_EQ(burst(r1, 20), int(WIREGUARD_RATELIMIT_BURST));
  EXPECT_EQ(burst(r2, 20), int(WIREGUARD_RATELIMIT_BURST));
  EXPECT_EQ(burst(direct, 20), int(WIREGUARD_RATELIMIT_BURST));
}

// More than the limit in a second, or in the one before, is a load.
TEST_F(Cookie, LoadIsCountedPerSecond) {
  wireguard_cookie_set_load(dev_.get(), 30);
  EXPECT_FALSE(wireguard_cookie_under_load(dev_.get()));
  test_now_ms = (test_now_ms / 1000) * 1000;  // the start of a second
  for (uint32_t i = 0; i < 30; i++) {
    const wireguard_source s = {0x0a000000u + i, 1, false, 0};
    EXPECT_EQ(admit(s), wireguard_admit::pass);
  }
  EXPECT_FALSE(wireguard_cookie_under_load(dev_.get()));
  const wireguard_source s31 = {0x0b000000u, 1, false, 0};
  EXPECT_EQ(admit(s31), wireguard_admit::cookie);
  EXPECT_TRUE(wireguard_cookie_under_load(dev_.get()));
  test_now_ms += 1000;  // the next second still is
  EXPECT_TRUE(wireguard_cookie_under_load(dev_.get()));
  test_now_ms += 1000;
  EXPECT_FALSE(wireguard_cookie_under_load(dev_.get()));
  wireguard_cookie_set_load(dev_.get(), 0);
  EXPECT_TRUE(wireguard_cookie_under_load(dev_.get()));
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
  EXPECT_EQ(admit(kA), wireguard_admit::cookie);  // no mac2
  kor::wireguard_mac(msg_ + mac2_off, cb, 16, msg_, mac2_off);
  test_now_ms += 1000;
  EXPECT_EQ(admit(kA), wireguard_admit::cookie);  // another source's
  kor::wireguard_mac(msg_ + mac2_off, ca, 16, msg_, mac2_off);
  EXPECT_EQ(admit(kA), wireguard_admit::pass);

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
  EXPECT_EQ(admit(kA), wireguard_admit::cookie);
}

}  // namespace
