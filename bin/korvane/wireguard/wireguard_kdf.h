// wireguard_kdf.h: the key schedule of the handshake on top of BLAKE2s.
//
// HASH, MAC, HMAC and KDF1..3 as the Noise construction of WireGuard uses
// them. Internal to the protocol engine and its tests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "crypto_mem.h"

namespace kor {

// N bytes that wipe themselves however the scope ends.
template <size_t N>
struct wireguard_secret {
  std::array<uint8_t, N> b{};
  wireguard_secret() = default;
  wireguard_secret(const wireguard_secret &) = delete;
  wireguard_secret &operator=(const wireguard_secret &) = delete;
  ~wireguard_secret() { crypto_mem_wipe(b.data(), N); }
  uint8_t *data() { return b.data(); }
  const uint8_t *data() const { return b.data(); }
};

// HASH(a || b): unkeyed BLAKE2s-256. `out` may alias `a` (not `b`).
void wireguard_hash(uint8_t out[32], const uint8_t *a, size_t a_len, const uint8_t *b = nullptr,
                    size_t b_len = 0);
// MAC(key, in): keyed BLAKE2s with a 16-byte digest; key_len 1..32.
void wireguard_mac(uint8_t out[16], const uint8_t *key, size_t key_len, const uint8_t *in,
                   size_t in_len);
// HMAC-BLAKE2s-256 of (a || b) with a 64-byte block; a key above 64 bytes is
// hashed first. `out` may alias any input.
void wireguard_hmac(uint8_t out[32], const uint8_t *key, size_t key_len, const uint8_t *a,
                    size_t a_len, const uint8_t *b = nullptr, size_t b_len = 0);
// KDF1..3 from chaining key `ck` and input `in`: t1 always, t2 and t3 when
// not null. Outputs may alias `ck`.
void wireguard_kdf(uint8_t *t1, uint8_t *t2, uint8_t *t3, const uint8_t ck[32], const uint8_t *in,
                   size_t in_len);

}  // namespace kor
