// chacha20.cc: the portable ChaCha20 block function and key stream, and
// HChaCha20. Long inputs go to the AVX-512 path in chacha20_avx512.cc or the
// AVX2 path in chacha20_avx2.cc when the level allows it.
#include "chacha20.h"

#include "crypto_int.h"
#include "crypto_mem.h"

using kor::crypto::load32_le;
using kor::crypto::rotl32;
using kor::crypto::store32_le;

namespace {

// Each argument is assigned and read several times, so pass four distinct lvalues without side
// effects.
#define CHACHA_QR(a, b, c, d) \
  do {                        \
    a += b;                   \
    d = rotl32(d ^ a, 16);    \
    c += d;                   \
    b = rotl32(b ^ c, 12);    \
    a += b;                   \
    d = rotl32(d ^ a, 8);     \
    c += d;                   \
    b = rotl32(b ^ c, 7);     \
  } while (0)

// Permutes `x` in place: each pass mixes the four columns, then the four diagonals, giving twenty
// rounds. The input is not added back here; chacha20_block does that itself and hchacha20 must
// not.
void chacha20_rounds(uint32_t x[16]) {
  for (int i = 0; i < 10; i++) {
    CHACHA_QR(x[0], x[4], x[8], x[12]);
    CHACHA_QR(x[1], x[5], x[9], x[13]);
    CHACHA_QR(x[2], x[6], x[10], x[14]);
    CHACHA_QR(x[3], x[7], x[11], x[15]);
    CHACHA_QR(x[0], x[5], x[10], x[15]);
    CHACHA_QR(x[1], x[6], x[11], x[12]);
    CHACHA_QR(x[2], x[7], x[8], x[13]);
    CHACHA_QR(x[3], x[4], x[9], x[14]);
  }
}

constexpr uint32_t CHACHA_SIGMA[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

// The AVX2 path pays off once a call covers a few blocks.
constexpr size_t CHACHA_AVX2_MIN_LEN = 2 * CHACHA20_BLOCK_LEN;

}  // namespace

void chacha20_init(chacha20_state *st, const uint8_t key[32], uint64_t nonce) {
  for (int i = 0; i < 4; i++) st->s[i] = CHACHA_SIGMA[i];
  for (int i = 0; i < 8; i++) st->s[4 + i] = load32_le(key + 4 * i);
  st->s[12] = 0;
  st->s[13] = 0;
  // The low half goes first: nonce 0x0102030405060708 gives word 14 = 0x05060708 and word 15 =
  // 0x01020304.
  st->s[14] = uint32_t(nonce);
  st->s[15] = uint32_t(nonce >> 32);
}

void chacha20_block(const chacha20_state *st, uint8_t out[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; i++) x[i] = st->s[i];
  chacha20_rounds(x);
  // Without adding the starting state, the rounds could be run backwards from the output to
  // recover the key.
  for (int i = 0; i < 16; i++) store32_le(out + 4 * i, x[i] + st->s[i]);
  crypto_mem_wipe(x, sizeof x);
}

void chacha20_xor(chacha20_state *st, uint8_t *out, const uint8_t *in, size_t len) {
  if constexpr (kor::crypto::HAVE_X86_SIMD) {
    // Calls under 128 bytes take the portable loop whatever the level.
    const int impl = len >= CHACHA_AVX2_MIN_LEN ? crypto_impl_get() : CRYPTO_IMPL_PORTABLE;
    if (impl >= CRYPTO_IMPL_AVX512) {
      // The null argument sets no key-stream block aside, so data starts at the current counter.
      kor::crypto::chacha20_xor_avx512(st->s, out, in, len, nullptr);
      return;
    }
    if (impl >= CRYPTO_IMPL_SIMD) {
      // Eight blocks per pass; the last pass takes what is left.
      while (len > 0) {
        // Only the last pass may be partial, since the callee advances the counter by whole
        // blocks. For 1000 bytes the passes are 512 and 488, moving it by 8 + 8 = 16.
        const size_t n = len < 8 * CHACHA20_BLOCK_LEN ? len : 8 * CHACHA20_BLOCK_LEN;
        kor::crypto::chacha20_xor_avx2(st->s, out, in, n);
        out += n;
        in += n;
        len -= n;
      }
      return;
    }
  }
  uint8_t ks[CHACHA20_BLOCK_LEN];
  while (len > 0) {
    chacha20_block(st, ks);
    // chacha20_block leaves the counter alone, so it moves here, even for a partial block: 65
    // bytes advance it by two.
    st->s[12]++;
    const size_t n = len < CHACHA20_BLOCK_LEN ? len : CHACHA20_BLOCK_LEN;
    for (size_t i = 0; i < n; i++) out[i] = in[i] ^ ks[i];
    out += n;
    in += n;
    len -= n;
  }
  crypto_mem_wipe(ks, sizeof ks);
}

void hchacha20(uint8_t out[32], const uint8_t nonce[16], const uint8_t key[32]) {
  uint32_t x[16];
  for (int i = 0; i < 4; i++) x[i] = CHACHA_SIGMA[i];
  for (int i = 0; i < 8; i++) x[4 + i] = load32_le(key + 4 * i);
  for (int i = 0; i < 4; i++) x[12 + i] = load32_le(nonce + 4 * i);
  chacha20_rounds(x);
  for (int i = 0; i < 4; i++) store32_le(out + 4 * i, x[i]);
  // Words 4-11, where the key was loaded, are left out of the sub-key.
  for (int i = 0; i < 4; i++) store32_le(out + 16 + 4 * i, x[12 + i]);
  crypto_mem_wipe(x, sizeof x);
}
