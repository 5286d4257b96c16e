// poly1305.h: the Poly1305 one-time authenticator.
//
// A state authenticates one message under one 32-byte key (r, then s) and
// is wiped by poly1305_final. States belong to the caller; nothing is
// shared or allocated. Arithmetic on the key and accumulator is branch-free.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t POLY1305_KEY_LEN = 32;
inline constexpr size_t POLY1305_TAG_LEN = 16;

struct poly1305_state {
  // Portable form: r and h in five 26-bit limbs.
  uint32_t r[5];
  uint32_t h[5];
  uint32_t pad[4];      // s, four little-endian words
  // 64-bit form: r, r^2 and h in limbs of 44, 44 and 42 bits.
  uint64_t r44[3];
  uint64_t rr44[3];     // r^2 mod p, for two blocks per step
  uint64_t h44[3];
  // Vector form: r, r^2, r^3, r^4 in 26-bit limbs, made on first use.
  uint32_t rpow[4][5];
  int rpow_ready;
  // IFMA form: r, r^2, ..., r^16 in 44-bit limbs, made on first use
  // (rpow44_ready: how many).
  uint64_t rpow44[16][3];
  int rpow44_ready;
  uint8_t buf[16];      // partial block
  size_t buf_len;       // bytes in buf (0..15)
  int final;            // set while the padded last block is processed
  int impl;             // implementation level chosen at init
};

// poly1305_init starts a tag under the one-time `key`.
void poly1305_init(poly1305_state *st, const uint8_t key[32]);
// poly1305_update absorbs `len` bytes (`in` may be null when 0).
void poly1305_update(poly1305_state *st, const uint8_t *in, size_t len);
// poly1305_final writes the 16-byte tag and wipes `st`.
void poly1305_final(poly1305_state *st, uint8_t tag[16]);
