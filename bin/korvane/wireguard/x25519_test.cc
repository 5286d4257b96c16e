// X25519: the published and edge vectors on every level, OpenSSL and
// libsodium as oracles on random scalars and points, and the calling
// conventions the handshake relies on. The four-word field of the fast
// ladder is also held against OpenSSL's bignums on the values where its
// carries and folds run longest.
#include "x25519.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <vector>

#ifdef KOR_HAVE_SODIUM
#include <sodium.h>
#endif

#include "crypto_int.h"
#include "crypto_test_util.h"
#include "kor_test.h"
#include "x25519_fe64.h"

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
  for_each_case("x25519.json", [](json_t *c) {
    const std::string kind = str(c, "kind");
    if (kind == "scalarmult") {
      const bytes k = hex(c, "scalar"), u = hex(c, "u");
      const bytes k_copy = k;
      int rc = 0;
      EXPECT_EQ(x(k, u, &rc), str(c, "output"));
      EXPECT_EQ(rc, str(c, "output") == std::string(64, '0') ? -1 : 0);
      EXPECT_EQ(k, k_copy);  // the caller's scalar is read, not clamped in place
    } else if (kind == "iterated") {
      if (json_is_true(json_object_get(c, "slow"))) return;  // a million ladders
      // The portable ladder takes the long chain only in the test below.
      if (crypto_impl_get() == CRYPTO_IMPL_PORTABLE && num(c, "iterations") > 1) return;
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
  });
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
  for_each_impl([&] {
    for (const char *p : kPoints) {
      for (bool high : {false, true}) {
        SCOPED_TRACE(std::string(p) + (high ? " +bit255" : ""));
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
  });
}

TEST(X25519, MatchesOracles) {
#ifdef KOR_HAVE_SODIUM
  ASSERT_GE(sodium_init(), 0);
#endif
  for_each_impl([&] {
    const int rounds = crypto_impl_get() == CRYPTO_IMPL_PORTABLE ? 20 : 200;
    for (int n = 0; n < rounds; n++) {
      SCOPED_TRACE("round " + std::to_string(n));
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
  });
}

// Without the clamp flag the scalar is used as it is: bit 255 and the low
// bits change the result.
TEST(X25519, UnclampedUsesEveryBit) {
  const bytes u = kor_test::from_hex("09" + std::string(62, '0'));
  bytes k = rnd(32, 41);
  k[0] &= 0xf8;
  k[31] = (k[31] & 0x7f) | 0x40;
  for_each_impl([&] {
    uint8_t a[32], b[32];
    EXPECT_EQ(x25519(a, k.data(), u.data(), 0), 0);
    EXPECT_EQ(kor_test::to_hex(a, 32), x(k, u));  // already clamped: same
    bytes k1 = k;
    k1[0] |= 1;
    x25519(b, k1.data(), u.data(), 0);
    EXPECT_NE(kor_test::to_hex(a, 32), kor_test::to_hex(b, 32));
  });
}

#ifdef KOR_X25519_FE64
// The simd level runs the four-word ladder when the CPU can; it must agree
// with the 51-bit ladder bit for bit, also on points at or above p, with
// bit 255 set, and on unclamped scalars.
TEST(X25519, FourWordLadderMatchesWide) {
  if (!kor::crypto::x25519_mulx_usable() || !crypto_impl_capable(CRYPTO_IMPL_SIMD))
    GTEST_SKIP() << "no BMI2/ADX here";
  std::vector<bytes> points;
  for (const char *h : {
           "0000000000000000000000000000000000000000000000000000000000000000",
           "0900000000000000000000000000000000000000000000000000000000000000",
           "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p - 1
           "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p
           "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p + 1
           "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // 2^255 - 1
           "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
           "0000000000000000ffffffffffffffff0000000000000000ffffffffffffff7f",
       })
    points.push_back(kor_test::from_hex(h));
  for (uint32_t n = 0; n < 40; n++) points.push_back(rnd(32, 1000 + n));
  for (size_t i = 0; i < points.size(); i++) {
    for (int clamp : {1, 0}) {
      SCOPED_TRACE("point " + kor_test::to_hex(points[i]) + " clamp " + std::to_string(clamp));
      const bytes k = rnd(32, uint32_t(2000 + i));
      uint8_t fast[32], wide[32], direct[32];
      int rc_fast, rc_wide;
      {
        impl_scope scope(CRYPTO_IMPL_SIMD);
        rc_fast = x25519(fast, k.data(), points[i].data(), clamp);
      }
      {
        impl_scope scope(CRYPTO_IMPL_WIDE64);
        rc_wide = x25519(wide, k.data(), points[i].data(), clamp);
      }
      EXPECT_EQ(kor_test::to_hex(fast, 32), kor_test::to_hex(wide, 32));
      EXPECT_EQ(rc_fast, rc_wide);
      if (!clamp) {  // the simd level really is the four-word ladder
        kor::crypto::x25519_mulx(direct, k.data(), points[i].data());
        EXPECT_EQ(kor_test::to_hex(direct, 32), kor_test::to_hex(wide, 32));
      }
    }
  }
}

namespace {

using kor::crypto::fe64;
using bn_ptr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

bn_ptr bn_of(const fe64 &a) {
  uint8_t be[32];
  for (int i = 0; i < 32; i++) be[i] = uint8_t(a.l[3 - i / 8] >> (8 * (7 - i % 8)));
  return bn_ptr(BN_bin2bn(be, 32, nullptr), BN_free);
}

bn_ptr bn_hex(const char *h) {
  BIGNUM *b = nullptr;
  BN_hex2bn(&b, h);
  return bn_ptr(b, BN_free);
}

// The value the operation meant, reduced mod p, against what it returned.
struct fe64_oracle {
  bn_ptr p = bn_hex("7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed");
  bn_ptr narrow_max = bn_hex("8000000000000000000000000000000000000000000000008000000000000000");
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx{BN_CTX_new(), BN_CTX_free};

  bool congruent(const fe64 &got, const BIGNUM *want) {
    bn_ptr g = bn_of(got), d(BN_new(), BN_free);
    BN_mod_sub(d.get(), g.get(), want, p.get(), ctx.get());
    return BN_is_zero(d.get());
  }
  bool narrow(const fe64 &v) { return BN_cmp(bn_of(v).get(), narrow_max.get()) <= 0; }
};

fe64 fe_words(uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3) { return fe64{{a0, a1, a2, a3}}; }

// Values where carries run through every word, and the bounds themselves.
std::vector<fe64> fe64_edges(bool narrow_only) {
  const uint64_t F = ~uint64_t(0), H = uint64_t(1) << 63;
  std::vector<fe64> v = {
      fe_words(0, 0, 0, 0),          fe_words(1, 0, 0, 0),
      fe_words(19, 0, 0, 0),         fe_words(38, 0, 0, 0),
      fe_words(F - 18, F, F, H - 1),  // p
      fe_words(F - 19, F, F, H - 1),  // p - 1
      fe_words(F, F, F, H - 1),       // 2^255 - 1
      fe_words(0, 0, 0, H),           // 2^255
      fe_words(H, 0, 0, H),           // 2^255 + 2^63, the largest narrow value
      fe_words(F, F, F, 0),          fe_words(0, F, 0, F >> 1),
  };
  if (!narrow_only) {
    v.push_back(fe_words(F, F, F, F));       // 2^256 - 1
    v.push_back(fe_words(F - 37, F, F, F));  // 2^256 - 38
    v.push_back(fe_words(F - 38, F, F, F));  // 2^256 - 39
    v.push_back(fe_words(0, 0, 0, F));
  }
  for (uint32_t n = 0; n < 6; n++) {
    fe64 r;
    std::memcpy(r.l, rnd(32, 77 + n).data(), 32);
    if (narrow_only) r.l[3] >>= 1;
    v.push_back(r);
  }
  return v;
}

}  // namespace

// Products, squares and k a + b on every pair of edge values: congruent to
// the exact result and narrow, which is what the additions rely on.
TEST(X25519Fe64, ProductsAgainstBignum) {
  if (!kor::crypto::x25519_mulx_usable()) GTEST_SKIP() << "no BMI2/ADX here";
  fe64_oracle o;
  const auto edges = fe64_edges(false);
  for (size_t i = 0; i < edges.size(); i++) {
    for (size_t j = 0; j < edges.size(); j++) {
      SCOPED_TRACE("a " + std::to_string(i) + " b " + std::to_string(j));
      const fe64 &a = edges[i], &b = edges[j];
      bn_ptr ba = bn_of(a), bb = bn_of(b), want(BN_new(), BN_free);
      fe64 r;
      kor::crypto::fe64_mul(r, a, b);
      BN_mul(want.get(), ba.get(), bb.get(), o.ctx.get());
      EXPECT_TRUE(o.congruent(r, want.get()));
      EXPECT_TRUE(o.narrow(r));
      kor::crypto::fe64_mul_small_add(r, a, 121665, b);
      BN_copy(want.get(), ba.get());
      BN_mul_word(want.get(), 121665);
      BN_add(want.get(), want.get(), bb.get());
      EXPECT_TRUE(o.congruent(r, want.get()));
      EXPECT_TRUE(o.narrow(r));
      fe64 in_place = a;  // the ladder writes over its inputs
      kor::crypto::fe64_mul(in_place, in_place, b);
      kor::crypto::fe64_mul(r, a, b);
      EXPECT_EQ(std::memcmp(in_place.l, r.l, 32), 0);
    }
    SCOPED_TRACE("square " + std::to_string(i));
    bn_ptr ba = bn_of(edges[i]), want(BN_new(), BN_free);
    fe64 r;
    kor::crypto::fe64_sq(r, edges[i]);
    BN_sqr(want.get(), ba.get(), o.ctx.get());
    EXPECT_TRUE(o.congruent(r, want.get()));
    EXPECT_TRUE(o.narrow(r));
  }
}

// Sums and differences of narrow values, both forms; then the packing of
// every value to its least residue.
TEST(X25519Fe64, SumsAndPackingAgainstBignum) {
  if (!kor::crypto::x25519_mulx_usable()) GTEST_SKIP() << "no BMI2/ADX here";
  fe64_oracle o;
  const auto narrow = fe64_edges(true);
  for (size_t i = 0; i < narrow.size(); i++) {
    for (size_t j = 0; j < narrow.size(); j++) {
      SCOPED_TRACE("a " + std::to_string(i) + " b " + std::to_string(j));
      const fe64 &a = narrow[i], &b = narrow[j];
      bn_ptr ba = bn_of(a), bb = bn_of(b), sum(BN_new(), BN_free), diff(BN_new(), BN_free);
      BN_add(sum.get(), ba.get(), bb.get());
      BN_sub(diff.get(), ba.get(), bb.get());
      fe64 s, d;
      kor::crypto::fe64_sub(d, a, b);
      EXPECT_TRUE(o.congruent(d, diff.get()));
      kor::crypto::fe64_addsub(s, d, a, b);
      EXPECT_TRUE(o.congruent(s, sum.get()));
      EXPECT_TRUE(o.congruent(d, diff.get()));
    }
  }
  for (const fe64 &v : fe64_edges(false)) {
    SCOPED_TRACE(kor_test::to_hex(reinterpret_cast<const uint8_t *>(v.l), 32));
    uint8_t out[32];
    kor::crypto::fe64_pack(out, v);
    bn_ptr want(BN_new(), BN_free);
    BN_nnmod(want.get(), bn_of(v).get(), o.p.get(), o.ctx.get());
    uint8_t le[32];
    ASSERT_EQ(BN_bn2lebinpad(want.get(), le, 32), 32);
    EXPECT_EQ(kor_test::to_hex(out, 32), kor_test::to_hex(le, 32));
  }
}
#endif
