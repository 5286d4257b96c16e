// X25519: the published and edge vectors on every level, OpenSSL and
// libsodium as oracles on random scalars and points, and the calling
// conventions the handshake relies on.
#include "x25519.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>

#ifdef KOR_HAVE_SODIUM
#include <sodium.h>
#endif

#include "crypto_test_util.h"
#include "kor_test.h"

using namespace kor_crypto_test;

namespace {

std::string x(const bytes &k, const bytes &u, int *rc = nullptr) {
  uint8_t out[32];
  const int r = x25519(out, k.data(), u.data(), 1);
  if (rc) *rc = r;
  return kor_test::to_hex(out, 32);
}

bytes openssl_x25519(const bytes &k, const bytes &u) {
  EVP_PKEY *priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, k.data(), 32);
  EVP_PKEY *peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u.data(), 32);
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(priv, nullptr);
  bytes out(32);
  size_t n = 32;
  EXPECT_EQ(EVP_PKEY_derive_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_derive_set_peer(ctx, peer), 1);
  EXPECT_EQ(EVP_PKEY_derive(ctx, out.data(), &n), 1);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(priv);
  return out;
}

}  // namespace

TEST(X25519, Vectors) {
  auto root = load_vectors("x25519.json");
  ASSERT_TRUE(root);
  for (int impl : capable_impls()) {
    impl_scope scope(impl);
    size_t i;
    json_t *c;
    json_array_foreach(json_object_get(root.get(), "cases"), i, c) {
      SCOPED_TRACE(std::string(crypto_impl_name(impl)) + " " + str(c, "name"));
      const std::string kind = str(c, "kind");
      if (kind == "scalarmult") {
        const bytes k = hex(c, "scalar"), u = hex(c, "u");
        const bytes k_copy = k;
        int rc = 0;
        EXPECT_EQ(x(k, u, &rc), str(c, "output"));
        EXPECT_EQ(rc, str(c, "output") == std::string(64, '0') ? -1 : 0);
        EXPECT_EQ(k, k_copy);  // the caller's scalar is read, not clamped in place
      } else if (kind == "iterated") {
        if (json_is_true(json_object_get(c, "slow"))) continue;  // a million ladders
        if (impl == CRYPTO_IMPL_PORTABLE && num(c, "iterations") > 1) continue;  // see below
        bytes k = hex(c, "scalar"), u = hex(c, "u");
        for (long long n = 0; n < num(c, "iterations"); n++) {
          bytes next(32);
          x25519(next.data(), k.data(), u.data(), 1);
          u = k;
          k = next;
        }
        EXPECT_EQ(kor_test::to_hex(k), str(c, "output"));
      } else if (kind == "dh") {
        const bytes a = hex(c, "alice_private"), b = hex(c, "bob_private");
        const bytes base = kor_test::from_hex("09" + std::string(62, '0'));
        EXPECT_EQ(x(a, base), str(c, "alice_public"));
        EXPECT_EQ(x(b, base), str(c, "bob_public"));
        EXPECT_EQ(x(a, hex(c, "bob_public")), str(c, "shared"));
        EXPECT_EQ(x(b, hex(c, "alice_public")), str(c, "shared"));
      }
    }
  }
}

// The portable ladder is slow under the sanitizers; 100 iterations of the
// chain still reach every limb path, checked against the fast level.
TEST(X25519, PortableIteratedMatchesWide) {
  if (!crypto_impl_capable(CRYPTO_IMPL_WIDE64)) GTEST_SKIP() << "one level only";
  auto chain = [](int impl) {
    impl_scope scope(impl);
    bytes k = kor_test::from_hex("09" + std::string(62, '0')), u = k;
    for (int n = 0; n < 100; n++) {
      bytes next(32);
      x25519(next.data(), k.data(), u.data(), 1);
      u = k;
      k = next;
    }
    return k;
  };
  EXPECT_EQ(chain(CRYPTO_IMPL_PORTABLE), chain(CRYPTO_IMPL_WIDE64));
}

TEST(X25519, SmallOrderPointsGiveZero) {
  // u = 0, 1, the order-8 points and p - 1 (order 2), each also with bit
  // 255 set.
  static const char *kPoints[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  for (int impl : capable_impls()) {
    impl_scope scope(impl);
    for (const char *p : kPoints) {
      for (bool high : {false, true}) {
        SCOPED_TRACE(std::string(crypto_impl_name(impl)) + " " + p + (high ? " +bit255" : ""));
        bytes u = kor_test::from_hex(p);
        if (high) u[31] |= 0x80;
        int rc = 0;
        EXPECT_EQ(x(rnd(32, 31), u, &rc), std::string(64, '0'));
        EXPECT_EQ(rc, -1);
        // Without the clamp flag the zero result is not an error.
        uint8_t out[32];
        EXPECT_EQ(x25519(out, rnd(32, 31).data(), u.data(), 0), 0);
      }
    }
  }
}

TEST(X25519, MatchesOracles) {
#ifdef KOR_HAVE_SODIUM
  ASSERT_GE(sodium_init(), 0);
#endif
  for (int impl : capable_impls()) {
    impl_scope scope(impl);
    const int rounds = impl == CRYPTO_IMPL_PORTABLE ? 20 : 200;
    for (int n = 0; n < rounds; n++) {
      SCOPED_TRACE(std::string(crypto_impl_name(impl)) + " round " + std::to_string(n));
      const bytes k = rnd(32, uint32_t(n) * 2 + 1);
      bytes u = rnd(32, uint32_t(n) * 2 + 2);
      const std::string ours = x(k, u);
      u[31] &= 0x7f;
      EXPECT_EQ(ours, x(k, u));  // bit 255 of u never counts
      EXPECT_EQ(ours, kor_test::to_hex(openssl_x25519(k, u)));
#ifdef KOR_HAVE_SODIUM
      uint8_t s[32];
      if (crypto_scalarmult_curve25519(s, k.data(), u.data()) == 0) {
        EXPECT_EQ(ours, kor_test::to_hex(s, 32));
      }
#endif
    }
  }
}

// Without the clamp flag the scalar is used as it is: bit 255 and the low
// bits change the result.
TEST(X25519, UnclampedUsesEveryBit) {
  const bytes u = kor_test::from_hex("09" + std::string(62, '0'));
  bytes k = rnd(32, 41);
  k[0] &= 0xf8;
  k[31] = (k[31] & 0x7f) | 0x40;
  for (int impl : capable_impls()) {
    impl_scope scope(impl);
    SCOPED_TRACE(crypto_impl_name(impl));
    uint8_t a[32], b[32];
    EXPECT_EQ(x25519(a, k.data(), u.data(), 0), 0);
    EXPECT_EQ(kor_test::to_hex(a, 32), x(k, u));  // already clamped: same
    bytes k1 = k;
    k1[0] |= 1;
    x25519(b, k1.data(), u.data(), 0);
    EXPECT_NE(kor_test::to_hex(a, 32), kor_test::to_hex(b, 32));
  }
}
