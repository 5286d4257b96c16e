// ChaCha20 and HChaCha20: the published vectors on every level, the
// counter rules of partial blocks, and OpenSSL's ChaCha20 as an oracle.
#include "chacha20.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>

#include "crypto_int.h"
#include "crypto_test_util.h"
#include "kor_test.h"

using namespace kor_crypto_test;

namespace {

// A state for the RFC form: a 32-bit counter and a 96-bit nonce.
chacha20_state rfc_state(const bytes &key, uint32_t counter, const bytes &nonce12) {
  chacha20_state st;
  chacha20_init(&st, key.data(), 0);
  st.s[12] = counter;
  for (int i = 0; i < 3; i++) st.s[13 + i] = kor::crypto::load32_le(nonce12.data() + 4 * i);
  return st;
}

bytes openssl_chacha20(const bytes &key, uint32_t counter, uint64_t nonce, const bytes &in) {
  uint8_t iv[16];
  kor::crypto::store32_le(iv, counter);
  kor::crypto::store32_le(iv + 4, 0);
  kor::crypto::store64_le(iv + 8, nonce);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key.data(), iv), 1);
  bytes out(in.size());
  int n = 0;
  if (!in.empty()) {
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), int(in.size())), 1);
  }
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

}  // namespace

TEST(Chacha20, Vectors) {
  for_each_case("chacha20.json", [](json_t *c) {
    const std::string kind = str(c, "kind");
    if (kind == "block") {
      const chacha20_state st =
          rfc_state(hex(c, "key"), uint32_t(num(c, "counter")), hex(c, "nonce"));
      uint8_t out[64];
      chacha20_block(&st, out);
      EXPECT_EQ(kor_test::to_hex(out, 64), str(c, "keystream"));
      EXPECT_EQ(st.s[12], uint32_t(num(c, "counter")));  // not moved
    } else if (kind == "encrypt") {
      const bytes key = hex(c, "key"), nonce = hex(c, "nonce"), pt = hex(c, "plaintext");
      const uint32_t counter = uint32_t(num(c, "counter"));
      // One call, in place, and in whole blocks one at a time.
      chacha20_state st = rfc_state(key, counter, nonce);
      bytes buf = pt;
      chacha20_xor(&st, buf.data(), buf.data(), buf.size());
      EXPECT_EQ(kor_test::to_hex(buf), str(c, "ciphertext"));
      EXPECT_EQ(st.s[12], counter + uint32_t((pt.size() + 63) / 64));
      st = rfc_state(key, counter, nonce);
      bytes out(pt.size());
      for (size_t off = 0; off < pt.size(); off += 64)
        chacha20_xor(&st, out.data() + off, pt.data() + off, std::min<size_t>(64, pt.size() - off));
      EXPECT_EQ(kor_test::to_hex(out), str(c, "ciphertext"));
    }
  });
}

TEST(Hchacha20, Vectors) {
  for_each_case("hchacha20.json", [](json_t *c) {
    uint8_t out[32];
    hchacha20(out, hex(c, "nonce").data(), hex(c, "key").data());
    EXPECT_EQ(kor_test::to_hex(out, 32), str(c, "subkey"));
  });
}

// The XChaCha20 stream: HChaCha20 sub-key, then ChaCha20 on nonce bytes 16-23.
TEST(Hchacha20, XChacha20Stream) {
  for_each_case("xchacha20.json", [](json_t *c) {
    const bytes nonce = hex(c, "nonce");
    uint8_t subkey[32];
    hchacha20(subkey, nonce.data(), hex(c, "key").data());
    chacha20_state st;
    chacha20_init(&st, subkey, kor::crypto::load64_le(nonce.data() + 16));
    st.s[12] = uint32_t(num(c, "counter"));
    bytes buf = hex(c, "plaintext");
    chacha20_xor(&st, buf.data(), buf.data(), buf.size());
    EXPECT_EQ(kor_test::to_hex(buf), str(c, "ciphertext"));
  });
}

// A call that ends inside a block throws the rest of that block away: the
// next call starts on the following block.
TEST(Chacha20, PartialBlockDiscardsRest) {
  const bytes key = rnd(32, 3);
  const bytes zeros(64 * 20, 0);
  for_each_impl([&] {
    chacha20_state st;
    chacha20_init(&st, key.data(), 0x0102030405060708ull);
    bytes whole(zeros.size());
    chacha20_xor(&st, whole.data(), zeros.data(), zeros.size());
    for (size_t first : {1u, 63u, 65u, 200u, 511u, 700u}) {
      SCOPED_TRACE("first " + std::to_string(first));
      chacha20_init(&st, key.data(), 0x0102030405060708ull);
      bytes a(first), b(300);
      chacha20_xor(&st, a.data(), zeros.data(), a.size());
      const size_t next_block = (first + 63) / 64;
      EXPECT_EQ(st.s[12], next_block);
      chacha20_xor(&st, b.data(), zeros.data(), b.size());
      EXPECT_EQ(0, std::memcmp(a.data(), whole.data(), first));
      EXPECT_EQ(0, std::memcmp(b.data(), whole.data() + 64 * next_block, b.size()));
    }
  });
}

// The block counter wraps within its word and never reaches the nonce.
TEST(Chacha20, CounterWrapsWithinWord) {
  const bytes key = rnd(32, 4), zeros(640, 0);
  for_each_impl([&] {
    chacha20_state st;
    chacha20_init(&st, key.data(), 77);
    st.s[12] = 0xfffffffe;
    bytes got(zeros.size());
    chacha20_xor(&st, got.data(), zeros.data(), zeros.size());
    EXPECT_EQ(st.s[12], 8u);
    EXPECT_EQ(st.s[13], 0u);
    EXPECT_EQ(st.s[14], 77u);
    bytes want(zeros.size());
    for (size_t b = 0; b < 10; b++) {
      chacha20_state one;
      chacha20_init(&one, key.data(), 77);
      one.s[12] = uint32_t(0xfffffffe + b);
      chacha20_block(&one, want.data() + 64 * b);
    }
    EXPECT_EQ(got, want);
  });
}

TEST(Chacha20, MatchesOpenssl) {
  for_each_impl([&] {
    for (size_t len : sweep_lengths()) {
      SCOPED_TRACE("len " + std::to_string(len));
      const bytes key = rnd(32, uint32_t(len)), in = rnd(len, uint32_t(len) + 99);
      const uint64_t nonce = 0x1122334455667788ull ^ len;
      const uint32_t counter = uint32_t(len * 2654435761u);
      chacha20_state st;
      chacha20_init(&st, key.data(), nonce);
      st.s[12] = counter;
      bytes out(len);
      chacha20_xor(&st, out.data(), in.data(), len);
      // OpenSSL carries the counter into word 13; stay clear of a wrap.
      if (uint64_t(counter) + (len + 63) / 64 <= 0xffffffffull) {
        EXPECT_EQ(out, openssl_chacha20(key, counter, nonce, in));
      }
      // In place gives the same.
      chacha20_init(&st, key.data(), nonce);
      st.s[12] = counter;
      bytes buf = in;
      chacha20_xor(&st, buf.data(), buf.data(), len);
      EXPECT_EQ(buf, out);
    }
  });
}
