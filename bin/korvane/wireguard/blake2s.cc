// blake2s.cc: BLAKE2s, with the portable compression function here and the
// vector one in blake2s_simd.cc.
#include "blake2s.h"

#include <cstring>

#include "crypto_int.h"
#include "crypto_mem.h"

using kor::crypto::BLAKE2S_IV;
using kor::crypto::BLAKE2S_SIGMA;
using kor::crypto::load32_le;
using kor::crypto::rotl32;
using kor::crypto::store32_le;

namespace {

#define B2S_G(a, b, c, d, x, y)  \
  do {                           \
    a = a + b + (x);             \
    d = rotl32(d ^ a, 16);       \
    c = c + d;                   \
    b = rotl32(b ^ c, 20);       \
    a = a + b + (y);             \
    d = rotl32(d ^ a, 24);       \
    c = c + d;                   \
    b = rotl32(b ^ c, 25);       \
  } while (0)

// Compresses `nblocks` whole blocks, adding `inc` to the counter before
// each; `f0` is the last-block word (0 or all ones).
void blake2s_compress_portable(uint32_t h[8], uint32_t t[2], const uint8_t *block,
                               size_t nblocks, uint32_t inc, uint32_t f0) {
  for (; nblocks > 0; nblocks--, block += BLAKE2S_BLOCK_LEN) {
    t[0] += inc;
    t[1] += (t[0] < inc);
    uint32_t m[16];
    for (int i = 0; i < 16; i++) m[i] = load32_le(block + 4 * i);
    uint32_t v0 = h[0], v1 = h[1], v2 = h[2], v3 = h[3], v4 = h[4], v5 = h[5], v6 = h[6],
             v7 = h[7];
    uint32_t v8 = BLAKE2S_IV[0], v9 = BLAKE2S_IV[1], v10 = BLAKE2S_IV[2], v11 = BLAKE2S_IV[3];
    uint32_t v12 = BLAKE2S_IV[4] ^ t[0], v13 = BLAKE2S_IV[5] ^ t[1];
    uint32_t v14 = BLAKE2S_IV[6] ^ f0, v15 = BLAKE2S_IV[7];
    for (int r = 0; r < 10; r++) {
      const uint8_t *s = BLAKE2S_SIGMA[r];
      B2S_G(v0, v4, v8, v12, m[s[0]], m[s[1]]);
      B2S_G(v1, v5, v9, v13, m[s[2]], m[s[3]]);
      B2S_G(v2, v6, v10, v14, m[s[4]], m[s[5]]);
      B2S_G(v3, v7, v11, v15, m[s[6]], m[s[7]]);
      B2S_G(v0, v5, v10, v15, m[s[8]], m[s[9]]);
      B2S_G(v1, v6, v11, v12, m[s[10]], m[s[11]]);
      B2S_G(v2, v7, v8, v13, m[s[12]], m[s[13]]);
      B2S_G(v3, v4, v9, v14, m[s[14]], m[s[15]]);
    }
    h[0] ^= v0 ^ v8;
    h[1] ^= v1 ^ v9;
    h[2] ^= v2 ^ v10;
    h[3] ^= v3 ^ v11;
    h[4] ^= v4 ^ v12;
    h[5] ^= v5 ^ v13;
    h[6] ^= v6 ^ v14;
    h[7] ^= v7 ^ v15;
    crypto_mem_wipe(m, sizeof m);
  }
}

// One predictable branch per call: the level is fixed for the life of a
// context or a one-shot hash.
inline void blake2s_compress(int impl, uint32_t h[8], uint32_t t[2], const uint8_t *block,
                             size_t nblocks, uint32_t inc, uint32_t f0) {
  if constexpr (kor::crypto::HAVE_X86_SIMD) {
    if (impl >= CRYPTO_IMPL_SIMD) {
      kor::crypto::blake2s_compress_simd(h, t, block, nblocks, inc, f0);
      return;
    }
  }
  blake2s_compress_portable(h, t, block, nblocks, inc, f0);
}

inline bool blake2s_lengths_ok(size_t outlen, size_t key_len) {
  return outlen != 0 && outlen <= BLAKE2S_OUT_LEN && key_len <= BLAKE2S_KEY_LEN;
}

inline void blake2s_start(uint32_t h[8], size_t outlen, size_t key_len) {
  for (int i = 0; i < 8; i++) h[i] = BLAKE2S_IV[i];
  h[0] ^= 0x01010000u ^ uint32_t(key_len << 8) ^ uint32_t(outlen);
}

inline void blake2s_output(uint8_t *out, size_t outlen, const uint32_t h[8]) {
  if (outlen == BLAKE2S_OUT_LEN) {
    for (int i = 0; i < 8; i++) store32_le(out + 4 * i, h[i]);
    return;
  }
  uint8_t full[BLAKE2S_OUT_LEN];
  for (int i = 0; i < 8; i++) store32_le(full + 4 * i, h[i]);
  std::memcpy(out, full, outlen);
  crypto_mem_wipe(full, sizeof full);
}

}  // namespace

int blake2s_init(blake2s_state *s, size_t outlen, const uint8_t *key, size_t key_len) {
  if (!blake2s_lengths_ok(outlen, key_len)) return -1;
  blake2s_start(s->h, outlen, key_len);
  s->t[0] = s->t[1] = 0;
  s->c = 0;
  s->outlen = outlen;
  s->impl = crypto_impl_get();
  // Without a key the buffer needs no zeros: blake2s_final pads what is
  // left of the last block.
  if (key_len > 0) {
    std::memset(s->buf, 0, sizeof s->buf);
    std::memcpy(s->buf, key, key_len);
    s->c = BLAKE2S_BLOCK_LEN;  // the key is a whole zero-padded block
  }
  return 0;
}

void blake2s_update(blake2s_state *s, const uint8_t *in, size_t in_len) {
  if (in_len == 0) return;
  const size_t room = BLAKE2S_BLOCK_LEN - s->c;
  if (in_len > room) {
    // Fill and compress the pending block, then every whole block of the
    // input but the one that could be the last.
    std::memcpy(s->buf + s->c, in, room);
    blake2s_compress(s->impl, s->h, s->t, s->buf, 1, BLAKE2S_BLOCK_LEN, 0);
    s->c = 0;
    in += room;
    in_len -= room;
    if (in_len > BLAKE2S_BLOCK_LEN) {
      const size_t nblocks = (in_len - 1) / BLAKE2S_BLOCK_LEN;
      blake2s_compress(s->impl, s->h, s->t, in, nblocks, BLAKE2S_BLOCK_LEN, 0);
      in += nblocks * BLAKE2S_BLOCK_LEN;
      in_len -= nblocks * BLAKE2S_BLOCK_LEN;
    }
  }
  std::memcpy(s->buf + s->c, in, in_len);
  s->c += in_len;
}

void blake2s_final(blake2s_state *s, uint8_t *out) {
  std::memset(s->buf + s->c, 0, BLAKE2S_BLOCK_LEN - s->c);
  blake2s_compress(s->impl, s->h, s->t, s->buf, 1, uint32_t(s->c), 0xffffffffu);
  blake2s_output(out, s->outlen, s->h);
  crypto_mem_wipe(s, sizeof *s);
}

// The one-shot form takes whole blocks straight from the input and copies
// only the key and the last block, which is what matters for the short
// handshake hashes and MACs.
int blake2s(uint8_t *out, size_t outlen, const uint8_t *key, size_t key_len, const uint8_t *in,
            size_t in_len) {
  if (!blake2s_lengths_ok(outlen, key_len)) return -1;
  const int impl = crypto_impl_get();
  uint32_t h[8], t[2] = {0, 0};
  uint8_t last[BLAKE2S_BLOCK_LEN];
  blake2s_start(h, outlen, key_len);
  if (key_len > 0) {
    std::memset(last, 0, sizeof last);
    std::memcpy(last, key, key_len);
    // With no input the key block is the last block.
    blake2s_compress(impl, h, t, last, 1, BLAKE2S_BLOCK_LEN, in_len == 0 ? 0xffffffffu : 0);
  }
  if (in_len > 0 || key_len == 0) {
    if (in_len > BLAKE2S_BLOCK_LEN) {
      const size_t nblocks = (in_len - 1) / BLAKE2S_BLOCK_LEN;
      blake2s_compress(impl, h, t, in, nblocks, BLAKE2S_BLOCK_LEN, 0);
      in += nblocks * BLAKE2S_BLOCK_LEN;
      in_len -= nblocks * BLAKE2S_BLOCK_LEN;
    }
    if (in_len == BLAKE2S_BLOCK_LEN) {
      blake2s_compress(impl, h, t, in, 1, BLAKE2S_BLOCK_LEN, 0xffffffffu);
    } else {
      if (in_len > 0) std::memcpy(last, in, in_len);
      std::memset(last + in_len, 0, BLAKE2S_BLOCK_LEN - in_len);
      blake2s_compress(impl, h, t, last, 1, uint32_t(in_len), 0xffffffffu);
    }
  }
  blake2s_output(out, outlen, h);
  crypto_mem_wipe(h, sizeof h);
  crypto_mem_wipe(last, sizeof last);
  return 0;
}
