// chacha20poly1305.h: the ChaCha20-Poly1305 AEAD with a 64-bit counter
// nonce, and XChaCha20-Poly1305 with a 24-byte nonce.
//
// Sealed text is the ciphertext followed by the 16-byte tag. Input and
// output may be the same buffer (in place); they must not overlap otherwise.
// The associated data may be null when its length is 0. Open verifies the
// tag before it decrypts: on failure it writes nothing at all. Every
// temporary key and state is wiped before return; nothing is allocated.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t CHACHA20POLY1305_TAG_LEN = 16;
inline constexpr size_t XCHACHA20POLY1305_NONCE_LEN = 24;

// chacha20poly1305_seal writes `in_len` bytes of ciphertext and then the
// tag (in_len + 16 bytes in all) to `out`.
void chacha20poly1305_seal(uint8_t *out, const uint8_t *in, size_t in_len, const uint8_t *ad,
                           size_t ad_len, uint64_t nonce, const uint8_t key[32]);
// chacha20poly1305_open returns true when the tag at the end of the
// `in_len`-byte sealed input verifies; the in_len - 16 bytes of plaintext
// are then in `out`. It returns false, with `out` untouched, when the tag
// does not verify or `in_len` is below 16.
bool chacha20poly1305_open(uint8_t *out, const uint8_t *in, size_t in_len, const uint8_t *ad,
                           size_t ad_len, uint64_t nonce, const uint8_t key[32]);

// The same with a 24-byte nonce: the sub-key is HChaCha20 of the key and
// nonce bytes 0-15; nonce bytes 16-23 are the 64-bit counter nonce.
void xchacha20poly1305_seal(uint8_t *out, const uint8_t *in, size_t in_len, const uint8_t *ad,
                            size_t ad_len, const uint8_t nonce[24], const uint8_t key[32]);
bool xchacha20poly1305_open(uint8_t *out, const uint8_t *in, size_t in_len, const uint8_t *ad,
                            size_t ad_len, const uint8_t nonce[24], const uint8_t key[32]);
