// Poly1305: the published vectors split at every offset on every level,
// OpenSSL as an oracle, and keys and messages that push the limbs to their
// bounds.
#include "poly1305.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>

#include "crypto_test_util.h"
#include "kor_test.h"

using namespace kor_crypto_test;

namespace {

bytes poly(const bytes &key, const bytes &msg, size_t cut) {
  poly1305_state st;
  poly1305_init(&st, key.data());
  poly1305_update(&st, msg.data(), cut);
  poly1305_update(&st, msg.data() + cut, msg.size() - cut);
  bytes tag(16);
  poly1305_final(&st, tag.data());
  return tag;
}

bytes openssl_poly(const bytes &key, const bytes &msg) {
  EVP_MAC *mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
  EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);
  EXPECT_EQ(EVP_MAC_init(ctx, key.data(), key.size(), nullptr), 1);
  EXPECT_EQ(EVP_MAC_update(ctx, msg.data(), msg.size()), 1);
  bytes tag(16);
  size_t n = 0;
  EXPECT_EQ(EVP_MAC_final(ctx, tag.data(), &n, tag.size()), 1);
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return tag;
}

}  // namespace

TEST(Poly1305, Vectors) {
  for_each_case("poly1305.json", [](json_t *c) {
    const bytes key = hex(c, "key"), msg = hex(c, "message");
    for (size_t cut = 0; cut <= msg.size(); cut++) {
      SCOPED_TRACE("cut " + std::to_string(cut));
      EXPECT_EQ(kor_test::to_hex(poly(key, msg, cut)), str(c, "tag"));
    }
  });
}

TEST(Poly1305, FinalWipesState) {
  const bytes key = rnd(32, 5), msg = rnd(40, 6);
  poly1305_state st;
  poly1305_init(&st, key.data());
  poly1305_update(&st, msg.data(), msg.size());
  uint8_t tag[16];
  poly1305_final(&st, tag);
  poly1305_state zero;
  std::memset(&zero, 0, sizeof zero);
  EXPECT_EQ(std::memcmp(&st, &zero, sizeof st), 0);
}

TEST(Poly1305, MatchesOpenssl) {
  // Extreme keys and messages: r with every unclamped bit set, s all ones,
  // and messages of 0xff bytes keep the accumulator near its bounds.
  const bytes ones(4096, 0xff);
  const bytes keys[] = {bytes(32, 0xff), bytes(32, 0), rnd(32, 11)};
  for_each_impl([&] {
    for (size_t len : sweep_lengths()) {
      SCOPED_TRACE("len " + std::to_string(len));
      const bytes key = rnd(32, uint32_t(len) + 1000), msg = rnd(len, uint32_t(len) + 2000);
      EXPECT_EQ(poly(key, msg, len / 2), openssl_poly(key, msg));
      const bytes hi(ones.begin(), ones.begin() + long(len));
      for (const bytes &k : keys) EXPECT_EQ(poly(k, hi, len / 3), openssl_poly(k, hi));
    }
  });
}

// Byte-at-a-time updates buffer and flush exactly like one update.
TEST(Poly1305, ByteUpdates) {
  const bytes key = rnd(32, 12), msg = rnd(333, 13);
  for_each_impl([&] {
    poly1305_state st;
    poly1305_init(&st, key.data());
    for (uint8_t b : msg) poly1305_update(&st, &b, 1);
    bytes tag(16);
    poly1305_final(&st, tag.data());
    EXPECT_EQ(tag, openssl_poly(key, msg));
  });
}
