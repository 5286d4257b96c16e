// chacha20poly1305.cc: the two AEADs, built on chacha20.h and poly1305.h.
#include "chacha20poly1305.h"

#include "chacha20.h"
#include "crypto_int.h"
#include "crypto_mem.h"
#include "poly1305.h"

namespace {

const uint8_t AEAD_ZEROS[16] = {0};

// The key stream of one message: block 0 keys the authenticator, the data
// starts at block 1. With the vector paths one pass makes blocks 0-7 (AVX2)
// or up to 0-31 (AVX-512), and the data blocks of that pass wait in `ks` until
// the data is processed (after the tag has been checked, when opening).
struct aead_stream {
  chacha20_state cs;
  uint8_t ks[32 * CHACHA20_BLOCK_LEN];
  size_t ks_len;   // bytes of data key stream left at ks + 64
  size_t ks_made;  // bytes of ks written, wiped at the end

  aead_stream() = default;
  aead_stream(const aead_stream &) = delete;
  aead_stream &operator=(const aead_stream &) = delete;
  ~aead_stream() {
    crypto_mem_wipe(&cs, sizeof cs);
    crypto_mem_wipe(ks, ks_made);
  }
};

const uint8_t AEAD_ZERO_BLOCKS[8 * CHACHA20_BLOCK_LEN] = {0};

// Messages longer than one block take the wide first pass.
constexpr size_t AEAD_WIDE_MIN_LEN = CHACHA20_BLOCK_LEN + 1;

// Makes the one-time key and, on the vector paths, the data key stream of
// the first pass. With AVX-512 that pass covers up to 31 data blocks, and
// just as many as the message needs.
void aead_begin(aead_stream *st, poly1305_state *ps, uint64_t nonce, const uint8_t key[32],
                size_t data_len) {
  chacha20_init(&st->cs, key, nonce);
  st->ks_len = 0;
  st->ks_made = CHACHA20_BLOCK_LEN;
  if constexpr (kor::crypto::HAVE_X86_SIMD) {
    const int impl = data_len >= AEAD_WIDE_MIN_LEN ? crypto_impl_get() : CRYPTO_IMPL_PORTABLE;
    if (impl >= CRYPTO_IMPL_AVX512) {
      const size_t n = data_len < 31 * CHACHA20_BLOCK_LEN ? data_len : 31 * CHACHA20_BLOCK_LEN;
      kor::crypto::chacha20_xor_avx512(st->cs.s, st->ks + CHACHA20_BLOCK_LEN, nullptr, n, st->ks);
      st->ks_len = n;
      st->ks_made = CHACHA20_BLOCK_LEN + n;
      poly1305_init(ps, st->ks);
      return;
    }
    if (impl >= CRYPTO_IMPL_SIMD) {
      kor::crypto::chacha20_xor_avx2(st->cs.s, st->ks, AEAD_ZERO_BLOCKS, 8 * CHACHA20_BLOCK_LEN);
      st->ks_len = 7 * CHACHA20_BLOCK_LEN;  // the counter is at 8 now
      st->ks_made = 8 * CHACHA20_BLOCK_LEN;
      poly1305_init(ps, st->ks);
      return;
    }
  }
  chacha20_block(&st->cs, st->ks);
  st->cs.s[12] = 1;
  poly1305_init(ps, st->ks);
}

// Sealing at the AVX-512 level: the first pass XORs its data blocks
// straight into `out` and leaves the one-time key in st->ks.
bool aead_seal_wide(aead_stream *st, poly1305_state *ps, uint8_t *out, const uint8_t *in,
                    size_t len, uint64_t nonce, const uint8_t key[32]) {
  if constexpr (kor::crypto::HAVE_X86_SIMD) {
    if (len >= AEAD_WIDE_MIN_LEN && crypto_impl_get() >= CRYPTO_IMPL_AVX512) {
      chacha20_init(&st->cs, key, nonce);
      st->ks_len = 0;
      st->ks_made = CHACHA20_BLOCK_LEN;
      kor::crypto::chacha20_xor_avx512(st->cs.s, out, in, len, st->ks);
      poly1305_init(ps, st->ks);
      return true;
    }
  }
  return false;
}

void aead_xor(aead_stream *st, uint8_t *out, const uint8_t *in, size_t len) {
  const size_t n = len < st->ks_len ? len : st->ks_len;
  const uint8_t *k = st->ks + CHACHA20_BLOCK_LEN;
  for (size_t i = 0; i < n; i++) out[i] = in[i] ^ k[i];
  if (len > n) chacha20_xor(&st->cs, out + n, in + n, len - n);
}

// Authenticates ad | pad16 | ct | pad16 | len(ad) | len(ct) and writes the tag.
void aead_tag(poly1305_state *ps, const uint8_t *ad, size_t ad_len, const uint8_t *ct,
              size_t ct_len, uint8_t tag[16]) {
  poly1305_update(ps, ad, ad_len);
  poly1305_update(ps, AEAD_ZEROS, (16 - ad_len % 16) % 16);
  poly1305_update(ps, ct, ct_len);
  poly1305_update(ps, AEAD_ZEROS, (16 - ct_len % 16) % 16);
  uint8_t lens[16];
  kor::crypto::store64_le(lens, uint64_t(ad_len));
  kor::crypto::store64_le(lens + 8, uint64_t(ct_len));
  poly1305_update(ps, lens, sizeof lens);
  poly1305_final(ps, tag);
  crypto_mem_wipe(lens, sizeof lens);
}

}  // namespace

void chacha20poly1305_seal(uint8_t *out, const uint8_t *in, size_t in_len, const uint8_t *ad,
                           size_t ad_len, uint64_t nonce, const uint8_t key[32]) {
  aead_stream st;
  poly1305_state ps;
  if (!aead_seal_wide(&st, &ps, out, in, in_len, nonce, key)) {
    aead_begin(&st, &ps, nonce, key, in_len);
    aead_xor(&st, out, in, in_len);
  }
  aead_tag(&ps, ad, ad_len, out, in_len, out + in_len);
}

bool chacha20poly1305_open(uint8_t *out, const uint8_t *in, size_t in_len, const uint8_t *ad,
                           size_t ad_len, uint64_t nonce, const uint8_t key[32]) {
  if (in_len < CHACHA20POLY1305_TAG_LEN) return false;  // lengths are public
  const size_t ct_len = in_len - CHACHA20POLY1305_TAG_LEN;
  aead_stream st;
  poly1305_state ps;
  aead_begin(&st, &ps, nonce, key, ct_len);
  uint8_t tag[CHACHA20POLY1305_TAG_LEN];
  aead_tag(&ps, ad, ad_len, in, ct_len, tag);
  bool ok = crypto_mem_equal(tag, in + ct_len, sizeof tag);
  kor::crypto::ct_declassify(&ok, sizeof ok);
  crypto_mem_wipe(tag, sizeof tag);
  if (ok) aead_xor(&st, out, in, ct_len);  // the verdict is public
  return ok;
}

namespace {

// The sub-key and the 64-bit nonce of a 24-byte nonce.
uint64_t xaead_subkey(uint8_t subkey[32], const uint8_t nonce[24], const uint8_t key[32]) {
  hchacha20(subkey, nonce, key);
  return kor::crypto::load64_le(nonce + 16);
}

}  // namespace

void xchacha20poly1305_seal(uint8_t *out, const uint8_t *in, size_t in_len, const uint8_t *ad,
                            size_t ad_len, const uint8_t nonce[24], const uint8_t key[32]) {
  uint8_t subkey[32];
  const uint64_t n = xaead_subkey(subkey, nonce, key);
  chacha20poly1305_seal(out, in, in_len, ad, ad_len, n, subkey);
  crypto_mem_wipe(subkey, sizeof subkey);
}

bool xchacha20poly1305_open(uint8_t *out, const uint8_t *in, size_t in_len, const uint8_t *ad,
                            size_t ad_len, const uint8_t nonce[24], const uint8_t key[32]) {
  uint8_t subkey[32];
  const uint64_t n = xaead_subkey(subkey, nonce, key);
  const bool ok = chacha20poly1305_open(out, in, in_len, ad, ad_len, n, subkey);
  crypto_mem_wipe(subkey, sizeof subkey);
  return ok;
}
