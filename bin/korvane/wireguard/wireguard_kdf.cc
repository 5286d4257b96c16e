/*
 * Builds the handshake's hashing and key derivation in layers over BLAKE2s: wireguard_kdf chains
 * calls of wireguard_hmac, which makes two hash passes and shortens long keys with wireguard_hash.
 */
#include "wireguard_kdf.h"

#include <cstring>

#include "blake2s.h"
#include "vtc_log.h"

namespace kor {

// The parts are joined without a separator, so "ab" and "c" hash the same as "a" and "bc".
void wireguard_hash(uint8_t out[32], const uint8_t *a, size_t a_len, const uint8_t *b,
                    size_t b_len) {
  blake2s_state s;
  KOR_ZERO(blake2s_init(&s, 32, nullptr, 0));
  blake2s_update(&s, a, a_len);
  blake2s_update(&s, b, b_len);
  blake2s_final(&s, out);
}

void wireguard_mac(uint8_t out[16], const uint8_t *key, size_t key_len, const uint8_t *in,
                   size_t in_len) {
  KOR_ZERO(blake2s(out, 16, key, key_len, in, in_len));
}

void wireguard_hmac(uint8_t out[32], const uint8_t *key, size_t key_len, const uint8_t *a,
                    size_t a_len, const uint8_t *b, size_t b_len) {
  wireguard_secret<BLAKE2S_BLOCK_LEN> pad;
  wireguard_secret<BLAKE2S_BLOCK_LEN> k;
  wireguard_secret<32> inner;
  // k starts zeroed, which pads a short key to 64 bytes; a 65-byte key becomes its 32-byte hash
  // and 32 zeros.
  if (key_len > BLAKE2S_BLOCK_LEN)
    wireguard_hash(k.data(), key, key_len);
  else
    memcpy(k.data(), key, key_len);

  blake2s_state s;
  for (size_t i = 0; i < BLAKE2S_BLOCK_LEN; i++) pad.b[i] = k.b[i] ^ 0x36;
  KOR_ZERO(blake2s_init(&s, 32, nullptr, 0));
  blake2s_update(&s, pad.data(), BLAKE2S_BLOCK_LEN);
  blake2s_update(&s, a, a_len);
  blake2s_update(&s, b, b_len);
  blake2s_final(&s, inner.data());

  for (size_t i = 0; i < BLAKE2S_BLOCK_LEN; i++) pad.b[i] = k.b[i] ^ 0x5c;
  KOR_ZERO(blake2s_init(&s, 32, nullptr, 0));
  blake2s_update(&s, pad.data(), BLAKE2S_BLOCK_LEN);
  blake2s_update(&s, inner.data(), 32);
  // out is first written here, after the inputs were read, so it may alias them.
  blake2s_final(&s, out);
}

void wireguard_kdf(uint8_t *t1, uint8_t *t2, uint8_t *t3, const uint8_t ck[32], const uint8_t *in,
                   size_t in_len) {
  wireguard_secret<32> tau0, tau1, tau2;
  const uint8_t one = 0x01, two = 0x02, three = 0x03;
  wireguard_hmac(tau0.data(), ck, 32, in, in_len);
  wireguard_hmac(tau1.data(), tau0.data(), 32, &one, 1);
  // tau2 is also needed when only t3 is wanted, as it feeds the third step.
  if (t2 != nullptr || t3 != nullptr) wireguard_hmac(tau2.data(), tau0.data(), 32, tau1.data(), 32, &two, 1);
  if (t3 != nullptr) wireguard_hmac(t3, tau0.data(), 32, tau2.data(), 32, &three, 1);
  // Written last: t1 and t2 may be the chaining key read above.
  if (t2 != nullptr) memcpy(t2, tau2.data(), 32);
  // Unconditional, so t1 must not be null.
  memcpy(t1, tau1.data(), 32);
}

}  // namespace kor
