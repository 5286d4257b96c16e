// chacha20.h: the ChaCha20 stream cipher with a 64-bit nonce, and HChaCha20.
//
// The state is the standard sixteen words: the constant, the key, a 32-bit
// block counter in word 12, word 13 zero and the 64-bit nonce in words 14-15
// (low word first). Tests and the AEAD may set words 12-15 directly. States
// belong to the caller; nothing is shared or allocated.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t CHACHA20_KEY_LEN = 32;
inline constexpr size_t CHACHA20_BLOCK_LEN = 64;
inline constexpr size_t HCHACHA20_NONCE_LEN = 16;

struct chacha20_state {
  uint32_t s[16];
};

// chacha20_init loads `key` and `nonce`, with the block counter at 0.
void chacha20_init(chacha20_state *st, const uint8_t key[32], uint64_t nonce);
// chacha20_xor writes `in` XOR the key stream to `out` (`out` may equal
// `in`) and moves the counter by one per block begun: the unused rest of a
// final partial block is discarded, so the next call starts a fresh block.
// The counter wraps within word 12 and never carries into word 13.
void chacha20_xor(chacha20_state *st, uint8_t *out, const uint8_t *in, size_t len);
// chacha20_block writes the key-stream block at the current counter to
// `out`; the counter is not changed.
void chacha20_block(const chacha20_state *st, uint8_t out[64]);
// hchacha20 derives a 32-byte sub-key from `key` and a 16-byte `nonce`.
void hchacha20(uint8_t out[32], const uint8_t nonce[16], const uint8_t key[32]);
