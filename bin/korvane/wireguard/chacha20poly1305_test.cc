// The AEADs: published vectors on every level, OpenSSL (ChaCha20-Poly1305)
// and libsodium (XChaCha20-Poly1305) as oracles over many lengths, in place,
// and every kind of tampering.
#include "chacha20poly1305.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>

#ifdef KOR_HAVE_SODIUM
#include <sodium.h>
#endif

#include "chacha20.h"
#include "crypto_int.h"
#include "crypto_test_util.h"
#include "kor_test.h"
#include "poly1305.h"

using namespace kor_crypto_test;

namespace {

// Turns test inputs into sealed text and compares it with vectors or a second implementation, then
// reuses the matched result as the starting point for opening, in-place and tampering checks. A
// 12-byte nonce fits the 64-bit API only when its first four bytes are zero: wg_form tests that,
// and only then may wg_nonce drop those bytes and read bytes 4-11 as little-endian; other nonces
// go through rfc_seal. Openings that must fail write to a buffer prefilled with 0xa5, so a stray
// write shows up.
uint64_t wg_nonce(const bytes &nonce12) { return kor::crypto::load64_le(nonce12.data() + 4); }
// The size test comes first, so a shorter nonce returns false before any byte is indexed.
bool wg_form(const bytes &nonce12) {
  return nonce12.size() == 12 && nonce12[0] == 0 && nonce12[1] == 0 && nonce12[2] == 0 &&
         nonce12[3] == 0;
}

// Seals with the RFC's full 96-bit nonce from the pieces, for the vectors
// whose nonce does not begin with four zero bytes.
bytes rfc_seal(const bytes &key, const bytes &nonce12, const bytes &ad, const bytes &pt) {
  chacha20_state cs;
  chacha20_init(&cs, key.data(), 0);
  // State words 13-15 take the whole 96-bit nonce, replacing what chacha20_init set up from its
  // 64-bit one; word 12 stays the block counter.
  for (int i = 0; i < 3; i++) cs.s[13 + i] = kor::crypto::load32_le(nonce12.data() + 4 * i);
  uint8_t block0[64];
  chacha20_block(&cs, block0);
  // Block 0 is spent on the authenticator key, so the data must start at block 1, as it does in
  // aead_begin.
  cs.s[12] = 1;
  bytes out(pt.size() + 16);
  chacha20_xor(&cs, out.data(), pt.data(), pt.size());
  poly1305_state ps;
  poly1305_init(&ps, block0);
  const uint8_t zeros[16] = {0};
  poly1305_update(&ps, ad.data(), ad.size());
  // The outer % 16 turns a pad of 16 into none: 20 bytes of data get 12 zeros, 32 bytes get 0.
  poly1305_update(&ps, zeros, (16 - ad.size() % 16) % 16);
  // The tag covers the ciphertext, so this runs after the XOR and stops at pt.size(), short of the
  // 16 bytes kept for the tag.
  poly1305_update(&ps, out.data(), pt.size());
  poly1305_update(&ps, zeros, (16 - pt.size() % 16) % 16);
  uint8_t lens[16];
  kor::crypto::store64_le(lens, ad.size());
  kor::crypto::store64_le(lens + 8, pt.size());
  poly1305_update(&ps, lens, 16);
  poly1305_final(&ps, out.data() + pt.size());
  return out;
}

bytes openssl_seal(const bytes &key, uint64_t nonce, const bytes &ad, const bytes &pt) {
  uint8_t iv[12] = {0};
  // Inverse of wg_nonce: four zero bytes, then the counter in little-endian order, which is the
  // 12-byte form OpenSSL expects.
  kor::crypto::store64_le(iv + 4, nonce);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), iv), 1);
  int n = 0;
  if (!ad.empty()) {
    // A null output pointer tells EVP that these bytes are associated data, so they must go in
    // before any plaintext.
    EXPECT_EQ(EVP_EncryptUpdate(ctx, nullptr, &n, ad.data(), int(ad.size())), 1);
  }
  bytes out(pt.size() + 16);
  if (!pt.empty()) {
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, pt.data(), int(pt.size())), 1);
  }
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + pt.size(), &n), 1);
  // OpenSSL hands out the tag only after the final call; it is placed right behind the ciphertext
  // to match our sealed layout.
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + pt.size()), 1);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

bytes seal(const bytes &key, uint64_t nonce, const bytes &ad, const bytes &pt) {
  bytes out(pt.size() + 16);
  chacha20poly1305_seal(out.data(), pt.data(), pt.size(), ad.data(), ad.size(), nonce,
                        key.data());
  return out;
}

// Opens `sealed`; on failure checks that the output was left as it was.
bool open_checked(const bytes &key, uint64_t nonce, const bytes &ad, const bytes &sealed,
                  bytes *pt) {
  // One guard byte more than the plaintext: 48 sealed bytes give a 33-byte buffer. Inputs too
  // short to hold a tag still get one byte, so there is something to check.
  bytes out(sealed.size() < 16 ? 1 : sealed.size() - 16 + 1, 0xa5);
  const bool ok = chacha20poly1305_open(out.data(), sealed.data(), sealed.size(), ad.data(),
                                        ad.size(), nonce, key.data());
  // *pt is assigned only on success, so after a failed open the caller's value is the old one.
  if (!ok) {
    for (uint8_t b : out) EXPECT_EQ(b, 0xa5);
  } else {
    EXPECT_EQ(out.back(), 0xa5);  // nothing written past the plaintext
    out.pop_back();
    *pt = out;
  }
  return ok;
}

}  // namespace

TEST(Chacha20poly1305, Vectors) {
  for_each_case("chacha20poly1305.json", [](json_t *c) {
    const std::string kind = str(c, "kind");
    const bytes key = hex(c, "key"), nonce = hex(c, "nonce"), ad = hex(c, "aad");
    // These cases check only the one-time key, the first 32 bytes of block 0, and return before
    // the ciphertext and tag are looked up.
    if (kind == "poly1305_key_gen") {
      chacha20_state cs;
      chacha20_init(&cs, key.data(), 0);
      for (int w = 0; w < 3; w++) cs.s[13 + w] = kor::crypto::load32_le(nonce.data() + 4 * w);
      uint8_t block0[64];
      chacha20_block(&cs, block0);
      EXPECT_EQ(kor_test::to_hex(block0, 32), str(c, "poly1305_key"));
      return;
    }
    const bytes ct = hex(c, "ciphertext"), tag = hex(c, "tag");
    bytes sealed = ct;
    sealed.insert(sealed.end(), tag.begin(), tag.end());
    if (kind == "aead_reject") {
      // wg_nonce would silently drop nonzero leading bytes, and the open would then fail for the
      // wrong reason.
      ASSERT_TRUE(wg_form(nonce));
      bytes pt;
      EXPECT_FALSE(open_checked(key, wg_nonce(nonce), ad, sealed, &pt));
      return;
    }
    const bytes pt = hex(c, "plaintext");
    // The 64-bit nonce API cannot express such a nonce, so the pieces are checked through rfc_seal
    // and nothing is opened.
    if (!wg_form(nonce)) {
      EXPECT_EQ(rfc_seal(key, nonce, ad, pt), sealed);
      return;
    }
    EXPECT_EQ(seal(key, wg_nonce(nonce), ad, pt), sealed);
    bytes got;
    EXPECT_TRUE(open_checked(key, wg_nonce(nonce), ad, sealed, &got));
    EXPECT_EQ(got, pt);
  });
}

TEST(Chacha20poly1305, ShortAndEmpty) {
  const bytes key = rnd(32, 21);
  for_each_impl([&] {
    const bytes sealed = seal(key, 9, {}, {});
    ASSERT_EQ(sealed.size(), 16u);
    bytes pt;
    EXPECT_TRUE(open_checked(key, 9, {}, sealed, &pt));
    EXPECT_TRUE(pt.empty());
    // One byte short of a tag: the length check refuses it before any key stream is made.
    EXPECT_FALSE(open_checked(key, 9, {}, bytes(sealed.begin(), sealed.begin() + 15), &pt));
    EXPECT_FALSE(open_checked(key, 9, {}, {}, &pt));
    // With in_len 0 the call returns before it touches the output, so a null pointer is fine here.
    EXPECT_FALSE(chacha20poly1305_open(nullptr, sealed.data(), 0, nullptr, 0, 9, key.data()));
  });
}

TEST(Chacha20poly1305, MatchesOpensslInPlaceAndTampered) {
  for_each_impl([&] {
    for (size_t len : sweep_lengths()) {
      SCOPED_TRACE("len " + std::to_string(len));
      const bytes key = rnd(32, uint32_t(len) + 1), pt = rnd(len, uint32_t(len) + 2);
      // Lengths cycle through 0-40, so the associated data is sometimes empty, sometimes whole
      // 16-byte blocks and sometimes needs padding.
      const bytes ad = rnd(len % 41, uint32_t(len) + 3);
      // The product wraps modulo 2^64, which is well defined for unsigned types, and gives nonces
      // that also use the high bytes.
      const uint64_t nonce = 0x0123456789abcdefull * (len + 1);
      const bytes sealed = seal(key, nonce, ad, pt);
      // Fatal on mismatch, because the steps below take `sealed` as the correct text.
      ASSERT_EQ(sealed, openssl_seal(key, nonce, ad, pt));
      bytes got;
      EXPECT_TRUE(open_checked(key, nonce, ad, sealed, &got));
      EXPECT_EQ(got, pt);
      // In place both ways.
      bytes buf(pt.size() + 16);
      // An empty vector may return a null data(), which memcpy must not be given even for zero
      // bytes.
      if (len > 0) std::memcpy(buf.data(), pt.data(), len);
      chacha20poly1305_seal(buf.data(), buf.data(), len, ad.data(), ad.size(), nonce, key.data());
      EXPECT_EQ(buf, sealed);
      // Works in place because the tag is computed over the ciphertext before the first plaintext
      // byte overwrites it.
      EXPECT_TRUE(chacha20poly1305_open(buf.data(), buf.data(), buf.size(), ad.data(), ad.size(),
                                        nonce, key.data()));
      EXPECT_EQ(bytes(buf.begin(), buf.begin() + long(len)), pt);
      // One flipped bit anywhere, a wrong nonce, a shorter text.
      if (len % 17 != 0 && len < 300) continue;  // every 17th length, and the big ones
      // The step keeps this to at most 40 positions: 33 sealed bytes give step 1 and test each
      // byte, 316 give step 8 and test 40.
      for (size_t pos = 0; pos < sealed.size(); pos += 1 + sealed.size() / 40) {
        bytes bad = sealed;
        bad[pos] ^= uint8_t(1 << (pos % 8));
        EXPECT_FALSE(open_checked(key, nonce, ad, bad, &got)) << "ciphertext/tag byte " << pos;
      }
      for (size_t pos = 0; pos < ad.size(); pos++) {
        bytes bad = ad;
        bad[pos] ^= 0x80;
        EXPECT_FALSE(open_checked(key, nonce, bad, sealed, &got)) << "ad byte " << pos;
      }
      EXPECT_FALSE(open_checked(key, nonce + 1, ad, sealed, &got));
      // Dropping the first byte shifts the ciphertext and changes the authenticated length; for
      // len 0 it leaves 15 bytes, which the length check rejects.
      EXPECT_FALSE(open_checked(key, nonce, ad, bytes(sealed.begin() + 1, sealed.end()), &got));
    }
  });
}

TEST(Xchacha20poly1305, Vectors) {
  for_each_case("xchacha20poly1305.json", [](json_t *c) {
    const bytes key = hex(c, "key"), nonce = hex(c, "nonce"), ad = hex(c, "aad");
    const bytes ct = hex(c, "ciphertext"), tag = hex(c, "tag");
    // The functions take the nonce as a bare pointer and read 24 bytes, so a shorter one must stop
    // the case here.
    ASSERT_EQ(nonce.size(), 24u);
    bytes sealed = ct;
    sealed.insert(sealed.end(), tag.begin(), tag.end());
    // Larger than the plaintext needs, so it is never empty and the reject cases have bytes to
    // check.
    bytes out(sealed.size() + 1, 0xa5);
    const bool ok = xchacha20poly1305_open(out.data(), sealed.data(), sealed.size(), ad.data(),
                                           ad.size(), nonce.data(), key.data());
    if (str(c, "kind") == "aead_reject") {
      EXPECT_FALSE(ok);
      for (uint8_t b : out) EXPECT_EQ(b, 0xa5);
      return;
    }
    const bytes pt = hex(c, "plaintext");
    EXPECT_TRUE(ok);
    EXPECT_EQ(bytes(out.begin(), out.begin() + long(pt.size())), pt);
    bytes s(pt.size() + 16);
    xchacha20poly1305_seal(s.data(), pt.data(), pt.size(), ad.data(), ad.size(), nonce.data(),
                           key.data());
    EXPECT_EQ(s, sealed);
  });
}

#ifdef KOR_HAVE_SODIUM
TEST(Xchacha20poly1305, MatchesLibsodium) {
  // sodium_init returns 1 when the library was already initialised, so only a negative value is a
  // failure.
  ASSERT_GE(sodium_init(), 0);
  for_each_impl([&] {
    for (size_t len : sweep_lengths()) {
      SCOPED_TRACE("len " + std::to_string(len));
      const bytes key = rnd(32, uint32_t(len) + 5), pt = rnd(len, uint32_t(len) + 6);
      const bytes ad = rnd(len % 29, uint32_t(len) + 7), nonce = rnd(24, uint32_t(len) + 8);
      bytes want(len + 16);
      unsigned long long n = 0;
      crypto_aead_xchacha20poly1305_ietf_encrypt(want.data(), &n, pt.data(), len, ad.data(),
                                                 ad.size(), nullptr, nonce.data(), key.data());
      bytes buf = pt;
      // Growing the copy by 16 leaves room for the tag behind the plaintext, as sealing in place
      // needs.
      buf.resize(len + 16);
      xchacha20poly1305_seal(buf.data(), buf.data(), len, ad.data(), ad.size(), nonce.data(),
                             key.data());
      ASSERT_EQ(buf, want);
      EXPECT_TRUE(xchacha20poly1305_open(buf.data(), buf.data(), buf.size(), ad.data(), ad.size(),
                                         nonce.data(), key.data()));
      EXPECT_EQ(bytes(buf.begin(), buf.begin() + long(len)), pt);
      bytes bad = want;
      // Hits the middle of the ciphertext, byte 50 for len 100; for len 0 it hits the first tag
      // byte. `want` is the source because `buf` holds plaintext again by now.
      bad[len / 2] ^= 4;
      bytes out(len + 1, 0xa5);
      EXPECT_FALSE(xchacha20poly1305_open(out.data(), bad.data(), bad.size(), ad.data(),
                                          ad.size(), nonce.data(), key.data()));
      for (uint8_t b : out) EXPECT_EQ(b, 0xa5);
    }
  });
}
#endif
