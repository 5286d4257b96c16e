// BLAKE2s: the published vectors on every implementation level, split
// updates, the argument checks, and OpenSSL as an independent oracle.
#include "blake2s.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "crypto_test_util.h"
#include "kor_test.h"

using namespace kor_crypto_test;

namespace {

bytes b2s(const bytes &key, const bytes &in, size_t outlen) {
  bytes out(outlen);
  EXPECT_EQ(blake2s(out.data(), outlen, key.data(), key.size(), in.data(), in.size()), 0);
  return out;
}

// The same hash fed in two pieces split at `cut`.
bytes b2s_split(const bytes &key, const bytes &in, size_t outlen, size_t cut) {
  blake2s_state s;
  EXPECT_EQ(blake2s_init(&s, outlen, key.data(), key.size()), 0);
  blake2s_update(&s, in.data(), cut);
  blake2s_update(&s, in.data() + cut, in.size() - cut);
  bytes out(outlen);
  blake2s_final(&s, out.data());
  return out;
}

bytes openssl_b2s(const bytes &key, const bytes &in, size_t outlen) {
  bytes out(outlen);
  if (key.empty()) {
    EXPECT_EQ(outlen, 32u);
    EVP_MD *md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    unsigned int n = 0;
    EXPECT_EQ(EVP_Digest(in.data(), in.size(), out.data(), &n, md, nullptr), 1);
    EVP_MD_free(md);
    return out;
  }
  EVP_MAC *mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);
  size_t size = outlen;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_end()};
  EXPECT_EQ(EVP_MAC_init(ctx, key.data(), key.size(), params), 1);
  EXPECT_EQ(EVP_MAC_update(ctx, in.data(), in.size()), 1);
  size_t n = 0;
  EXPECT_EQ(EVP_MAC_final(ctx, out.data(), &n, out.size()), 1);
  EXPECT_EQ(n, outlen);
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return out;
}

// The RFC 7693 test-suite generator.
bytes selftest_seq(size_t len, uint32_t seed) {
  bytes out(len);
  uint32_t a = 0xDEAD4BAD * seed, b = 1;
  for (size_t i = 0; i < len; i++) {
    const uint32_t t = a + b;
    a = b;
    b = t;
    out[i] = uint8_t(t >> 24);
  }
  return out;
}

}  // namespace

TEST(Blake2s, Vectors) {
  for_each_case("blake2s.json", [](json_t *c) {
    const size_t outlen = size_t(num(c, "digest_size"));
    if (str(c, "kind") == "selftest") {
      blake2s_state grand;
      ASSERT_EQ(blake2s_init(&grand, 32, nullptr, 0), 0);
      json_t *md_lens = json_object_get(c, "md_lens"), *in_lens = json_object_get(c, "in_lens");
      size_t mi, ii;
      json_t *mv, *iv;
      json_array_foreach(md_lens, mi, mv) {
        const size_t md = size_t(json_number_value(mv));
        json_array_foreach(in_lens, ii, iv) {
          const size_t inlen = size_t(json_number_value(iv));
          const bytes in = selftest_seq(inlen, uint32_t(inlen));
          const bytes plain = b2s({}, in, md);
          blake2s_update(&grand, plain.data(), plain.size());
          const bytes keyed = b2s(selftest_seq(md, uint32_t(md)), in, md);
          blake2s_update(&grand, keyed.data(), keyed.size());
        }
      }
      bytes out(32);
      blake2s_final(&grand, out.data());
      EXPECT_EQ(kor_test::to_hex(out), str(c, "digest"));
      return;
    }
    const bytes key = hex(c, "key"), in = hex(c, "input");
    EXPECT_EQ(kor_test::to_hex(b2s(key, in, outlen)), str(c, "digest"));
    for (size_t cut = 0; cut <= in.size(); cut++) {
      SCOPED_TRACE(cut);
      EXPECT_EQ(kor_test::to_hex(b2s_split(key, in, outlen, cut)), str(c, "digest"));
    }
  });
}

TEST(Blake2s, RejectsBadLengths) {
  struct Case {
    size_t outlen, key_len;
    int want;
  };
  static const Case kCases[] = {
      {0, 0, -1}, {33, 0, -1}, {32, 33, -1}, {1, 0, 0}, {32, 32, 0}, {16, 1, 0},
  };
  const bytes key(64, 0x42);
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::to_string(c.outlen) + "/" + std::to_string(c.key_len));
    blake2s_state s;
    std::memset(&s, 0x5a, sizeof s);
    EXPECT_EQ(blake2s_init(&s, c.outlen, key.data(), c.key_len), c.want);
    if (c.want != 0) {
      blake2s_state untouched;
      std::memset(&untouched, 0x5a, sizeof untouched);
      EXPECT_EQ(std::memcmp(&s, &untouched, sizeof s), 0);
    }
    uint8_t out[40] = {0};
    EXPECT_EQ(blake2s(out, c.outlen, key.data(), c.key_len, nullptr, 0), c.want);
  }
}

// Updates in every size from 1 to 130 bytes give the one-shot digest: the
// block held back for the final flag is handled at every boundary.
TEST(Blake2s, ChunkedUpdates) {
  const bytes in = rnd(1000, 7), key = rnd(32, 8);
  for_each_impl([&] {
    for (const bytes &k : {bytes{}, key}) {
      const bytes want = b2s(k, in, 32);
      for (size_t chunk = 1; chunk <= 130; chunk++) {
        SCOPED_TRACE("chunk " + std::to_string(chunk));
        blake2s_state s;
        ASSERT_EQ(blake2s_init(&s, 32, k.data(), k.size()), 0);
        for (size_t off = 0; off < in.size(); off += chunk)
          blake2s_update(&s, in.data() + off, std::min(chunk, in.size() - off));
        bytes out(32);
        blake2s_final(&s, out.data());
        EXPECT_EQ(out, want);
      }
    }
  });
}

TEST(Blake2s, MatchesOpenssl) {
  for_each_impl([&] {
    for (size_t len : sweep_lengths()) {
      SCOPED_TRACE("len " + std::to_string(len));
      const bytes in = rnd(len, uint32_t(len) + 1);
      EXPECT_EQ(b2s({}, in, 32), openssl_b2s({}, in, 32));
      const bytes key = rnd(1 + len % 32, uint32_t(len) + 2);
      const size_t outlen = 1 + (len * 7) % 32;
      EXPECT_EQ(b2s(key, in, outlen), openssl_b2s(key, in, outlen));
      if (len > 0) {
        EXPECT_EQ(b2s_split(key, in, outlen, len / 3), b2s(key, in, outlen));
      }
    }
  });
}

// HMAC over BLAKE2s, as the handshake builds it: inner and outer hashes of
// 64-byte padded keys, so every input spans more than one block.
TEST(Blake2s, HmacVectors) {
  for_each_case("hmac_blake2s.json", [](json_t *c) {
    const bytes key = hex(c, "key"), in = hex(c, "input");
    uint8_t pad[64] = {0};
    std::memcpy(pad, key.data(), key.size());
    for (uint8_t &b : pad) b ^= 0x36;
    blake2s_state s;
    ASSERT_EQ(blake2s_init(&s, 32, nullptr, 0), 0);
    blake2s_update(&s, pad, 64);
    blake2s_update(&s, in.data(), in.size());
    uint8_t inner[32];
    blake2s_final(&s, inner);
    for (uint8_t &b : pad) b ^= 0x36 ^ 0x5c;
    ASSERT_EQ(blake2s_init(&s, 32, nullptr, 0), 0);
    blake2s_update(&s, pad, 64);
    blake2s_update(&s, inner, 32);
    uint8_t mac[32];
    blake2s_final(&s, mac);
    EXPECT_EQ(kor_test::to_hex(mac, 32), str(c, "mac"));
  });
}

// The one-shot form reads whole blocks straight from the caller's buffer and
// copies only the key and the tail; the streaming form copies everything.
// They must agree at every length around the block edges, for every key
// length class, from an unaligned buffer of exactly the input's size (so
// that the sanitizer build sees any read past the end).
TEST(Blake2s, OneShotMatchesStreaming) {
  for_each_impl([&] {
    for (size_t key_len : {0u, 1u, 31u, 32u}) {
      const bytes key = rnd(key_len, uint32_t(key_len) + 40);
      for (size_t len = 0; len <= 260; len++) {
        SCOPED_TRACE("key " + std::to_string(key_len) + " len " + std::to_string(len));
        const bytes src = rnd(len + 1, uint32_t(len) + 50);
        std::unique_ptr<uint8_t[]> in(new uint8_t[len + 1]);
        std::memcpy(in.get(), src.data(), len + 1);
        const uint8_t *p = in.get() + 1;  // off any natural alignment
        const size_t outlen = len % 3 == 0 ? 32 : 1 + len % 32;
        uint8_t one[32], streamed[32];
        ASSERT_EQ(blake2s(one, outlen, key.data(), key_len, p, len), 0);
        blake2s_state s;
        ASSERT_EQ(blake2s_init(&s, outlen, key.data(), key_len), 0);
        blake2s_update(&s, p, len);
        blake2s_final(&s, streamed);
        EXPECT_EQ(kor_test::to_hex(one, outlen), kor_test::to_hex(streamed, outlen));
      }
    }
  });
}
