// blake2s.h: BLAKE2s, plain and keyed, digests of 1 to 32 bytes.
//
// Contexts belong to the caller (normally on its stack); nothing is shared
// or allocated. The last block is always kept back for blake2s_final, so an
// input that ends on a block boundary is finished with the last-block flag.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t BLAKE2S_BLOCK_LEN = 64;
inline constexpr size_t BLAKE2S_OUT_LEN = 32;   // the largest digest
inline constexpr size_t BLAKE2S_KEY_LEN = 32;   // the largest key

struct blake2s_state {
  uint8_t buf[BLAKE2S_BLOCK_LEN];  // pending input, the last block included
  uint32_t h[8];                   // chaining value
  uint32_t t[2];                   // bytes compressed so far: low, high word
  size_t c;                        // bytes in buf (0..64)
  size_t outlen;                   // digest length in bytes (1..32)
  int impl;                        // implementation level chosen at init
};

// blake2s_init starts a digest of `outlen` bytes, keyed when `key_len` > 0.
// It returns 0, or -1 when `outlen` is 0 or above 32 or `key_len` is above
// 32; `s` is then untouched. `key` may be null when `key_len` is 0.
int blake2s_init(blake2s_state *s, size_t outlen, const uint8_t *key, size_t key_len);
// blake2s_update absorbs `in_len` bytes (`in` may be null when 0).
void blake2s_update(blake2s_state *s, const uint8_t *in, size_t in_len);
// blake2s_final writes the `outlen`-byte digest to `out` and wipes `s`.
void blake2s_final(blake2s_state *s, uint8_t *out);
// blake2s hashes `in` in one call: 0, or -1 as blake2s_init (nothing written).
int blake2s(uint8_t *out, size_t outlen, const uint8_t *key, size_t key_len, const uint8_t *in,
            size_t in_len);
