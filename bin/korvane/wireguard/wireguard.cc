/*
 * Runs both sides of the WireGuard handshake and keeps the transport keys it yields. The building
 * and accepting functions walk the same chain of hashes and key derivations, so two peers that saw
 * the same messages end with equal chaining keys. Progress lives in the peer's handshake record:
 * an initiation fills it, a response completes it, and wireguard_keypair_start turns it into a
 * keypair and wipes it. Keypairs then move through the next, current and previous slots as they
 * are confirmed or replaced. Device keys must be set up before peer keys, and both before
 * messages. The accepting functions read fixed offsets, so a message's length must be checked
 * first, as wireguard_message_classify does.
 */
#include "wireguard.h"

#include <atomic>
#include <cstring>

#include "chacha20poly1305.h"
#include "crypto_mem.h"
#include "vtc_log.h"
#include "wireguard_kdf.h"
#include "wireguard_platform.h"
#include "x25519.h"

using kor::wireguard_hash;
using kor::wireguard_kdf;
using kor::wireguard_mac;
using kor::wireguard_secret;

namespace {

constexpr char WG_CONSTRUCTION[] = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";  // 37 bytes
constexpr char WG_IDENTIFIER[] = "WireGuard v1 zx2c4 Jason@zx2c4.com";      // 34 bytes
// Both labels are hashed as exactly 8 bytes, without the terminating null; wg_label_key relies on
// that length.
constexpr char WG_LABEL_MAC1[] = "mac1----";
constexpr char WG_LABEL_COOKIE[] = "cookie--";
static_assert(sizeof(WG_CONSTRUCTION) - 1 == 37 && sizeof(WG_IDENTIFIER) - 1 == 34);

// Written once by wireguard_protocol_init on the main loop thread before any
// device exists; read-only afterwards.
uint8_t wg_chaining_key_init[WIREGUARD_HASH_LEN];  // Ci
// Derived from Ci, so it has to be computed second.
uint8_t wg_hash_init[WIREGUARD_HASH_LEN];          // Hi
bool wg_protocol_ready;

// Set only by tests, before the code under test runs.
std::atomic<uint32_t (*)(void)> wg_index_source{nullptr};

const uint8_t wg_zero_key[WIREGUARD_KEY_LEN] = {};

// Now as a stored time. 0 means "never happened", so an event stamped at the
// one millisecond where the count is 0 is stamped 1 instead.
uint32_t wg_now(void) {
  const uint32_t now = uint32_t(wireguard_sys_now());
  return now != 0 ? now : 1;
}

// Milliseconds since `t`, modulo 2^32.
uint32_t wg_millis_since(uint32_t t) { return uint32_t(wireguard_sys_now()) - t; }

// Hashes label and public key together. The differing labels give one public key two unrelated
// keys, one for mac1 and one for cookies.
void wg_label_key(uint8_t out[32], const char *label, const uint8_t *public_key) {
  wireguard_hash(out, reinterpret_cast<const uint8_t *>(label), 8, public_key, WIREGUARD_KEY_LEN);
}

// DH with the all-zero result refused, as the handshake requires.
bool wg_dh(uint8_t out[32], const uint8_t *private_key, const uint8_t *public_key) {
  if (x25519(out, private_key, public_key, 1) != 0) return false;
  return !crypto_mem_equal(out, wg_zero_key, WIREGUARD_KEY_LEN);
}

// mac1 under the peer's label key; mac2 under a cookie younger than its
// lifetime, else zero. `mac1_off` is the count of bytes mac1 covers; mac2
// follows it and covers everything before itself.
void wg_add_macs(struct wireguard_peer *peer, uint8_t *msg, size_t mac1_off) {
  // The message must be complete up to `mac1_off` by now, since a byte changed later would break
  // both MACs. mac1 goes in first because mac2 covers it: in an initiation mac1 sits at 116 and
  // takes 16 bytes, so mac2 covers bytes 0 to 131.
  wireguard_mac(msg + mac1_off, peer->label_mac1_key, WIREGUARD_KEY_LEN, msg, mac1_off);
  const size_t mac2_off = mac1_off + WIREGUARD_MAC_LEN;
  // wg_now does not return 0, so a nonzero stamp means that a cookie has been stored.
  if (peer->cookie_millis != 0 && !wireguard_elapsed(peer->cookie_millis, WIREGUARD_COOKIE_LIFETIME))
    wireguard_mac(msg + mac2_off, peer->cookie, WIREGUARD_COOKIE_LEN, msg, mac2_off);
  else
    memset(msg + mac2_off, 0, WIREGUARD_MAC_LEN);
}

void wg_handshake_clear(struct wireguard_handshake *hs) { crypto_mem_wipe(hs, sizeof(*hs)); }

// Moves a keypair between slots; the source slot ends cleared.
void wg_keypair_move(struct wireguard_keypair *dst, struct wireguard_keypair *src) {
  // Without this test a move onto itself would wipe the keys before they were copied.
  if (dst == src) return;
  wireguard_keypair_clear(dst);
  memcpy(dst, src, sizeof(*dst));
  // Two live copies would each count from the same sending_counter and so use a nonce twice under
  // one key.
  wireguard_keypair_clear(src);
}

struct wireguard_peer *wg_peer_by_key(struct wireguard_iface *device, const uint8_t *public_key) {
  return wireguard_peer_index_key(device, public_key);
}

bool wg_index_in_use(struct wireguard_iface *device, uint32_t index) {
  return wireguard_peer_index_in_use(device, index);
}

// The u-coordinates (top bit ignored) of the points of small order and their
// other encodings below 2^255: 0, 1, two points of order 8, p - 1, p, p + 1.
// Any clamped scalar takes each of them to zero, so a peer with such a key
// is refused when it is added; the Diffie-Hellman at first use refuses an
// all-zero secret all the same.
const uint8_t wg_small_order[7][WIREGUARD_KEY_LEN] = {
    {0},
    {1},
    {0xe0, 0xeb, 0x7a, 0x7c, 0x3b, 0x41, 0xb8, 0xae, 0x16, 0x56, 0xe3,
     0xfa, 0xf1, 0x9f, 0xc4, 0x6a, 0xda, 0x09, 0x8d, 0xeb, 0x9c, 0x32,
     0xb1, 0xfd, 0x86, 0x62, 0x05, 0x16, 0x5f, 0x49, 0xb8, 0x00},
    {0x5f, 0x9c, 0x95, 0xbc, 0xa3, 0x50, 0x8c, 0x24, 0xb1, 0xd0, 0xb1,
     0x55, 0x9c, 0x83, 0xef, 0x5b, 0x04, 0x44, 0x5c, 0xc4, 0x58, 0x1c,
     0x8e, 0x86, 0xd8, 0x22, 0x4e, 0xdd, 0xd0, 0x9f, 0x11, 0x57},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
};

// Public keys are public: a plain comparison will do.
bool wg_small_order_point(const uint8_t *u) {
  for (const auto &bad : wg_small_order) {
    // The first 31 bytes must match as they are; the last is compared without its top bit, which
    // X25519 ignores. A key of 1 with the last byte 0x80 therefore still matches the entry for 1.
    if (memcmp(bad, u, WIREGUARD_KEY_LEN - 1) == 0 &&
        bad[WIREGUARD_KEY_LEN - 1] == (u[WIREGUARD_KEY_LEN - 1] & 0x7f))
      return true;
  }
  return false;
}

// The static-static secret, computed once on first use.
bool wg_peer_static_dh(struct wireguard_iface *device, struct wireguard_peer *peer) {
  if (peer->public_key_dh_valid) return true;
  // The result goes straight into the peer's field, so after a failure that field may hold a
  // useless value. public_key_dh_valid is what says whether it may be read.
  if (!wg_dh(peer->public_key_dh, device->private_key, peer->public_key)) return false;
  peer->public_key_dh_valid = true;
  return true;
}

}  // namespace

void wireguard_protocol_init(void) {
  // Repeated calls do nothing, which lets wireguard_device_keys_init call this for each device.
  if (wg_protocol_ready) return;
  wireguard_hash(wg_chaining_key_init, reinterpret_cast<const uint8_t *>(WG_CONSTRUCTION),
                 sizeof(WG_CONSTRUCTION) - 1);
  wireguard_hash(wg_hash_init, wg_chaining_key_init, WIREGUARD_HASH_LEN,
                 reinterpret_cast<const uint8_t *>(WG_IDENTIFIER), sizeof(WG_IDENTIFIER) - 1);
  wg_protocol_ready = true;
}

// Returns false, with the private key wiped and `valid` false, when no public key can be derived;
// the build and accept functions for handshake messages then refuse the device.
bool wireguard_device_keys_init(struct wireguard_iface *device, const uint8_t *private_key) {
  KOR_NONNULL(device);
  KOR_NONNULL(private_key);
  wireguard_protocol_init();
  memcpy(device->private_key, private_key, WIREGUARD_KEY_LEN);
  // X25519 clamping: the scalar becomes a multiple of 8, bit 255 is cleared and bit 254 set. A
  // last byte of 0xFF becomes 0x7F, and 0x00 becomes 0x40.
  device->private_key[0] &= 0xF8;
  device->private_key[31] &= 0x7F;
  device->private_key[31] |= 0x40;
  device->valid = wireguard_key_public(device->public_key, private_key);
  // The mac1 label key depends on the public key, so it can be made only once that exists. It is
  // the key peers use for mac1 on messages sent to this device.
  if (device->valid)
    wg_label_key(device->label_mac1_key, WG_LABEL_MAC1, device->public_key);
  else
    crypto_mem_wipe(device->private_key, WIREGUARD_KEY_LEN);
  return device->valid;
}

// Sets up a peer from nothing. On false the record is left wiped, so its `valid` flag is false
// too.
bool wireguard_peer_keys_init(struct wireguard_iface *device, struct wireguard_peer *peer,
                              const uint8_t *public_key, const uint8_t *preshared_key) {
  KOR_NONNULL(device);
  KOR_NONNULL(peer);
  KOR_NONNULL(public_key);
  // Everything goes, including keypairs, timestamps and the cached secret, so a peer in use loses
  // its sessions. Neither key argument may point into `peer`, as it would be wiped before being
  // copied.
  crypto_mem_wipe(peer, sizeof(*peer));
  if (!device->valid) return false;
  memcpy(peer->public_key, public_key, WIREGUARD_KEY_LEN);
  // Without a preshared key the field keeps the zeros from the wipe, and the handshake mixes them
  // in at the same step.
  if (preshared_key != nullptr) memcpy(peer->preshared_key, preshared_key, WIREGUARD_KEY_LEN);
  if (wg_small_order_point(public_key)) {
    crypto_mem_wipe(peer, sizeof(*peer));
    return false;
  }
  wg_handshake_clear(&peer->handshake);
  peer->cookie_millis = 0;
  memset(peer->cookie, 0, sizeof(peer->cookie));
  // Both label keys come from the peer's public key: the first opens cookie replies from that
  // peer, the second makes mac1 on messages to it.
  wg_label_key(peer->label_cookie_key, WG_LABEL_COOKIE, public_key);
  wg_label_key(peer->label_mac1_key, WG_LABEL_MAC1, public_key);
  peer->valid = true;
  return true;
}

// A null `draw` goes back to the system generator.
void wireguard_index_set_source(uint32_t (*draw)(void)) { wg_index_source.store(draw); }

// Draws until it finds an index that is free on this device. There is no limit on tries, so a
// replacement source must sooner or later yield a usable value. The index is not reserved here:
// callers register it with wireguard_peer_index_local before drawing another.
uint32_t wireguard_index_new(struct wireguard_iface *device) {
  KOR_NONNULL(device);
  for (;;) {
    uint32_t index;
    if (uint32_t (*draw)(void) = wg_index_source.load()) {
      index = draw();
    } else {
      uint8_t b[4];
      wireguard_sys_random(b, sizeof(b));
      index = wireguard_get_u32le(b);
    }
    // 0 is also what a cleared record holds and what remote_index is set to before the other side
    // has answered, so it cannot name a session.
    if (index == 0 || index == 0xFFFFFFFFu) continue;
    if (!wg_index_in_use(device, index)) return index;
  }
}

// Returns the message type, or WIREGUARD_MSG_INVALID when the length does not suit it. The
// handshake functions take no length, so this check is what keeps their fixed offsets inside the
// buffer.
uint8_t wireguard_message_classify(const void *data, size_t len) {
  if (data == nullptr || len < 4) return WIREGUARD_MSG_INVALID;
  const uint8_t *p = static_cast<const uint8_t *>(data);
  // The three bytes after the type are reserved and must be zero.
  if (p[1] != 0 || p[2] != 0 || p[3] != 0) return WIREGUARD_MSG_INVALID;
  switch (p[0]) {
    case WIREGUARD_MSG_INITIATION:
      return len == WIREGUARD_INITIATION_LEN ? p[0] : WIREGUARD_MSG_INVALID;
    case WIREGUARD_MSG_RESPONSE:
      return len == WIREGUARD_RESPONSE_LEN ? p[0] : WIREGUARD_MSG_INVALID;
    case WIREGUARD_MSG_COOKIE_REPLY:
      return len == WIREGUARD_COOKIE_REPLY_LEN ? p[0] : WIREGUARD_MSG_INVALID;
    case WIREGUARD_MSG_TRANSPORT:
      // Transport messages vary in length, so this is a lower bound: even an empty one carries a
      // 16-byte header and a 16-byte tag.
      return len >= WIREGUARD_TRANSPORT_MIN_LEN ? p[0] : WIREGUARD_MSG_INVALID;
    default:
      return WIREGUARD_MSG_INVALID;
  }
}

// `len` counts the bytes before mac1. The sender keyed its MAC with a label key made from this
// device's public key, so a match shows that it knows that key, not who it is.
bool wireguard_mac1_check(struct wireguard_iface *device, const uint8_t *data, size_t len,
                          const uint8_t *mac1) {
  KOR_NONNULL(device);
  uint8_t computed[WIREGUARD_MAC_LEN];
  wireguard_mac(computed, device->label_mac1_key, WIREGUARD_KEY_LEN, data, len);
  return crypto_mem_equal(computed, mac1, WIREGUARD_MAC_LEN);
}

// Writes WIREGUARD_INITIATION_LEN bytes to `out` and leaves the handshake waiting for a response.
// On false `out` may be partly filled and must not be sent.
bool wireguard_initiation_build(struct wireguard_iface *device, struct wireguard_peer *peer,
                                uint8_t *out) {
  KOR_NONNULL(device);
  KOR_NONNULL(peer);
  KOR_NONNULL(out);
  memset(out, 0, WIREGUARD_INITIATION_LEN);
  struct wireguard_handshake *hs = &peer->handshake;
  // The record is rebuilt from here on: whatever it held is no longer a
  // handshake a response could complete.
  wg_handshake_clear(hs);
  if (!device->valid || !peer->valid) return false;

  wireguard_secret<32> key, dh;
  memcpy(hs->chaining_key, wg_chaining_key_init, WIREGUARD_HASH_LEN);
  // Binds the transcript to the intended receiver: the other side starts from its own public key,
  // so an initiation meant for someone else fails to open there.
  wireguard_hash(hs->hash, wg_hash_init, WIREGUARD_HASH_LEN, peer->public_key, WIREGUARD_KEY_LEN);

  uint8_t *ephemeral = out + WG_INIT_EPHEMERAL_OFF;
  wireguard_key_generate(hs->ephemeral_private);
  // A failed build leaves no ephemeral key or chaining value behind.
  if (!wireguard_key_public(ephemeral, hs->ephemeral_private)) {
    wg_handshake_clear(hs);
    return false;
  }
  wireguard_kdf(hs->chaining_key, nullptr, nullptr, hs->chaining_key, ephemeral, WIREGUARD_KEY_LEN);
  wireguard_hash(hs->hash, hs->hash, WIREGUARD_HASH_LEN, ephemeral, WIREGUARD_KEY_LEN);

  if (!wg_dh(dh.data(), hs->ephemeral_private, peer->public_key)) {
    wg_handshake_clear(hs);
    return false;
  }
  // From here the derivation also gives a sealing key. Each such key seals one message, which is
  // why the nonce can be 0 each time.
  wireguard_kdf(hs->chaining_key, key.data(), nullptr, hs->chaining_key, dh.data(), 32);

  uint8_t *sealed_static = out + WG_INIT_STATIC_OFF;
  // The additional data is the hash so far, tying the sealed key to everything before it. The
  // ciphertext is hashed in afterwards; the receiver has to keep the same order.
  chacha20poly1305_seal(sealed_static, device->public_key, WIREGUARD_KEY_LEN, hs->hash,
                        WIREGUARD_HASH_LEN, 0, key.data());
  wireguard_hash(hs->hash, hs->hash, WIREGUARD_HASH_LEN, sealed_static,
                 WIREGUARD_KEY_LEN + WIREGUARD_AUTHTAG_LEN);

  if (!wg_peer_static_dh(device, peer)) {
    wg_handshake_clear(hs);
    return false;
  }
  // The static-static secret enters here, so the timestamp can be sealed only by a holder of one
  // of the two static private keys.
  wireguard_kdf(hs->chaining_key, key.data(), nullptr, hs->chaining_key, peer->public_key_dh, 32);
  uint8_t timestamp[WIREGUARD_TAI64N_LEN];
  wireguard_sys_tai64n(timestamp);
  uint8_t *sealed_ts = out + WG_INIT_TIMESTAMP_OFF;
  chacha20poly1305_seal(sealed_ts, timestamp, WIREGUARD_TAI64N_LEN, hs->hash, WIREGUARD_HASH_LEN, 0,
                        key.data());
  wireguard_hash(hs->hash, hs->hash, WIREGUARD_HASH_LEN, sealed_ts,
                 WIREGUARD_TAI64N_LEN + WIREGUARD_AUTHTAG_LEN);

  out[0] = WIREGUARD_MSG_INITIATION;
  // Drawn after the last step that can fail, so a failed build registers no index. The response
  // will carry this index back as its receiver.
  const uint32_t sender = wireguard_index_new(device);
  wireguard_put_u32le(out + WG_INIT_SENDER_OFF, sender);
  hs->local_index = sender;
  wireguard_peer_index_local(device, peer, sender);
  hs->remote_index = 0;
  hs->initiator = true;
  hs->valid = true;
  // Comes last because the MACs cover the type and sender fields just written.
  wg_add_macs(peer, out, WG_INIT_MAC1_OFF);
  return true;
}

// Repeats the initiator's steps on local copies and returns the peer, or null if any check fails.
// The peer is written to only after the last check, so a refused message cannot disturb a
// handshake or session in progress.
struct wireguard_peer *wireguard_initiation_accept(struct wireguard_iface *device,
                                                   const uint8_t *msg) {
  KOR_NONNULL(device);
  KOR_NONNULL(msg);
  if (!device->valid) return nullptr;
  wireguard_secret<32> ck, hash, key, dh;
  wireguard_secret<WIREGUARD_KEY_LEN> static_key;
  uint8_t timestamp[WIREGUARD_TAI64N_LEN];

  memcpy(ck.data(), wg_chaining_key_init, 32);
  wireguard_hash(hash.data(), wg_hash_init, 32, device->public_key, WIREGUARD_KEY_LEN);
  const uint8_t *e = msg + WG_INIT_EPHEMERAL_OFF;
  wireguard_kdf(ck.data(), nullptr, nullptr, ck.data(), e, WIREGUARD_KEY_LEN);
  wireguard_hash(hash.data(), hash.data(), 32, e, WIREGUARD_KEY_LEN);

  // The initiator got the same secret from its ephemeral private key and this device's public key.
  if (!wg_dh(dh.data(), device->private_key, e)) return nullptr;
  wireguard_kdf(ck.data(), key.data(), nullptr, ck.data(), dh.data(), 32);

  const uint8_t *sealed_static = msg + WG_INIT_STATIC_OFF;
  const size_t sealed_static_len = WIREGUARD_KEY_LEN + WIREGUARD_AUTHTAG_LEN;
  // Opening this reveals which static key the sender claims. It is no proof yet: anyone who knows
  // this device's public key can seal any public key here.
  if (!chacha20poly1305_open(static_key.data(), sealed_static, sealed_static_len, hash.data(), 32, 0,
                             key.data()))
    return nullptr;
  wireguard_hash(hash.data(), hash.data(), 32, sealed_static, sealed_static_len);

  struct wireguard_peer *peer = wg_peer_by_key(device, static_key.data());
  if (peer == nullptr) return nullptr;
  // The secret is kept only once the initiation is accepted: a refused one
  // leaves the record as it was.
  wireguard_secret<32> ss;
  if (peer->public_key_dh_valid)
    memcpy(ss.data(), peer->public_key_dh, 32);
  else if (!wg_dh(ss.data(), device->private_key, peer->public_key))
    return nullptr;

  wireguard_kdf(ck.data(), key.data(), nullptr, ck.data(), ss.data(), 32);
  const uint8_t *sealed_ts = msg + WG_INIT_TIMESTAMP_OFF;
  const size_t sealed_ts_len = WIREGUARD_TAI64N_LEN + WIREGUARD_AUTHTAG_LEN;
  // This is the proof of identity, as the key now depends on the static-static secret.
  if (!chacha20poly1305_open(timestamp, sealed_ts, sealed_ts_len, hash.data(), 32, 0, key.data()))
    return nullptr;
  wireguard_hash(hash.data(), hash.data(), 32, sealed_ts, sealed_ts_len);

  // A replayed initiation carries an old timestamp; a flood of fresh ones
  // from one peer is held to one per spacing.
  if (memcmp(timestamp, peer->greatest_timestamp, WIREGUARD_TAI64N_LEN) <= 0) return nullptr;
  // A zero stamp means no initiation was accepted yet. The age is a wrapping 32-bit difference: a
  // stamp of 0xFFFFFFF0 seen at 0x10 is 32 ms old.
  if (peer->last_initiation_rx != 0 &&
      wg_millis_since(peer->last_initiation_rx) < WIREGUARD_INITIATION_SPACING_MS)
    return nullptr;

  peer->last_initiation_rx = wg_now();
  // TAI64N is big-endian, so the byte comparison above orders timestamps by time. A new peer
  // starts at all zeros, which any real timestamp exceeds.
  memcpy(peer->greatest_timestamp, timestamp, WIREGUARD_TAI64N_LEN);
  if (!peer->public_key_dh_valid) {
    memcpy(peer->public_key_dh, ss.data(), 32);
    peer->public_key_dh_valid = true;
  }
  struct wireguard_handshake *hs = &peer->handshake;
  // An accepted initiation replaces whatever was pending, including one this side had sent.
  wg_handshake_clear(hs);
  memcpy(hs->remote_ephemeral, e, WIREGUARD_KEY_LEN);
  memcpy(hs->hash, hash.data(), 32);
  memcpy(hs->chaining_key, ck.data(), 32);
  // local_index stays 0 until wireguard_response_build draws one.
  hs->remote_index = wireguard_get_u32le(msg + WG_INIT_SENDER_OFF);
  hs->initiator = false;
  hs->valid = true;
  return peer;
}

// Answers the initiation that wireguard_initiation_accept left in the record, then leaves the
// record valid for wireguard_keypair_start with `initiator` false.
bool wireguard_response_build(struct wireguard_iface *device, struct wireguard_peer *peer,
                              uint8_t *out) {
  KOR_NONNULL(device);
  KOR_NONNULL(peer);
  KOR_NONNULL(out);
  struct wireguard_handshake *hs = &peer->handshake;
  // A refusal here leaves the record untouched, unlike the failures further down.
  if (!device->valid || !peer->valid || !hs->valid || hs->initiator) return false;
  memset(out, 0, WIREGUARD_RESPONSE_LEN);
  wireguard_secret<32> key, dh, tau;

  // The steps overwrite the handshake in place: once one fails, the record
  // can no longer answer the initiation, so it is dropped with its secrets
  // rather than left valid for wireguard_keypair_start to turn into keys.
  uint8_t *ephemeral = out + WG_RESP_EPHEMERAL_OFF;
  wireguard_key_generate(hs->ephemeral_private);
  if (!wireguard_key_public(ephemeral, hs->ephemeral_private)) {
    wg_handshake_clear(hs);
    return false;
  }
  wireguard_kdf(hs->chaining_key, nullptr, nullptr, hs->chaining_key, ephemeral, WIREGUARD_KEY_LEN);
  wireguard_hash(hs->hash, hs->hash, 32, ephemeral, WIREGUARD_KEY_LEN);

  // Two secrets are mixed in: ephemeral with ephemeral, then this ephemeral with the initiator's
  // static key. wireguard_response_accept must mix them in the same order. No sealing key is asked
  // for, since nothing is sealed until the preshared key is in.
  if (!wg_dh(dh.data(), hs->ephemeral_private, hs->remote_ephemeral)) {
    wg_handshake_clear(hs);
    return false;
  }
  wireguard_kdf(hs->chaining_key, nullptr, nullptr, hs->chaining_key, dh.data(), 32);
  if (!wg_dh(dh.data(), hs->ephemeral_private, peer->public_key)) {
    wg_handshake_clear(hs);
    return false;
  }
  wireguard_kdf(hs->chaining_key, nullptr, nullptr, hs->chaining_key, dh.data(), 32);

  // One derivation gives three values: the next chaining key, tau for the transcript hash, and the
  // key for the empty payload. With differing preshared keys the two sides part here and the tag
  // will not verify.
  wireguard_kdf(hs->chaining_key, tau.data(), key.data(), hs->chaining_key, peer->preshared_key,
                WIREGUARD_KEY_LEN);
  wireguard_hash(hs->hash, hs->hash, 32, tau.data(), 32);

  uint8_t *sealed_empty = out + WG_RESP_EMPTY_OFF;
  // Sealing nothing yields just the 16-byte tag, which shows that this side derived the same keys.
  chacha20poly1305_seal(sealed_empty, nullptr, 0, hs->hash, 32, 0, key.data());
  wireguard_hash(hs->hash, hs->hash, 32, sealed_empty, WIREGUARD_AUTHTAG_LEN);

  out[0] = WIREGUARD_MSG_RESPONSE;
  wireguard_put_u32le(out + WG_RESP_RECEIVER_OFF, hs->remote_index);
  const uint32_t sender = wireguard_index_new(device);
  wireguard_put_u32le(out + WG_RESP_SENDER_OFF, sender);
  hs->local_index = sender;
  wireguard_peer_index_local(device, peer, sender);
  wg_add_macs(peer, out, WG_RESP_MAC1_OFF);
  return true;
}

// Completes the handshake this side started. It works on copies until the tag verifies, so a bad
// response leaves the record waiting for the right one.
bool wireguard_response_accept(struct wireguard_iface *device, struct wireguard_peer *peer,
                               const uint8_t *msg) {
  KOR_NONNULL(device);
  KOR_NONNULL(peer);
  KOR_NONNULL(msg);
  const struct wireguard_handshake *hs = &peer->handshake;
  if (!device->valid || !peer->valid || !hs->valid || !hs->initiator) return false;
  // Only the initiation this handshake sent can be answered.
  if (wireguard_get_u32le(msg + WG_RESP_RECEIVER_OFF) != hs->local_index) return false;

  wireguard_secret<32> ck, hash, key, dh, tau;
  memcpy(ck.data(), hs->chaining_key, 32);
  memcpy(hash.data(), hs->hash, 32);

  const uint8_t *e = msg + WG_RESP_EPHEMERAL_OFF;
  wireguard_kdf(ck.data(), nullptr, nullptr, ck.data(), e, WIREGUARD_KEY_LEN);
  wireguard_hash(hash.data(), hash.data(), 32, e, WIREGUARD_KEY_LEN);
  // The same two secrets as in wireguard_response_build, each computed from the other half: our
  // ephemeral private key, then our static one, against the responder's ephemeral.
  if (!wg_dh(dh.data(), hs->ephemeral_private, e)) return false;
  wireguard_kdf(ck.data(), nullptr, nullptr, ck.data(), dh.data(), 32);
  if (!wg_dh(dh.data(), device->private_key, e)) return false;
  wireguard_kdf(ck.data(), nullptr, nullptr, ck.data(), dh.data(), 32);

  wireguard_kdf(ck.data(), tau.data(), key.data(), ck.data(), peer->preshared_key, WIREGUARD_KEY_LEN);
  wireguard_hash(hash.data(), hash.data(), 32, tau.data(), 32);

  const uint8_t *sealed_empty = msg + WG_RESP_EMPTY_OFF;
  // The plaintext is 0 bytes long; this just gives the call somewhere to point.
  uint8_t nothing[1];
  if (!chacha20poly1305_open(nothing, sealed_empty, WIREGUARD_AUTHTAG_LEN, hash.data(), 32, 0,
                             key.data()))
    return false;
  wireguard_hash(hash.data(), hash.data(), 32, sealed_empty, WIREGUARD_AUTHTAG_LEN);

  struct wireguard_handshake *w = &peer->handshake;
  // The record stays valid and marked as initiator, as wireguard_keypair_start requires.
  memcpy(w->remote_ephemeral, e, WIREGUARD_KEY_LEN);
  memcpy(w->hash, hash.data(), 32);
  memcpy(w->chaining_key, ck.data(), 32);
  w->remote_index = wireguard_get_u32le(msg + WG_RESP_SENDER_OFF);
  return true;
}

// Takes a cookie for use in mac2 of later messages; it sends nothing itself.
bool wireguard_cookie_reply_accept(struct wireguard_iface *device, struct wireguard_peer *peer,
                                   const uint8_t *msg) {
  KOR_NONNULL(device);
  KOR_NONNULL(peer);
  KOR_NONNULL(msg);
  // A reply makes sense only against a mac1 still held as awaiting one.
  if (!peer->valid || !peer->handshake_mac1_valid) return false;
  wireguard_secret<WIREGUARD_COOKIE_LEN> cookie;
  // That mac1 is the additional data, so a reply to some other message fails to open. After a
  // failure the flag stays set and the genuine reply can still be taken.
  if (!xchacha20poly1305_open(cookie.data(), msg + WG_COOKIE_SEALED_OFF,
                              WIREGUARD_COOKIE_LEN + WIREGUARD_AUTHTAG_LEN, peer->handshake_mac1,
                              WIREGUARD_MAC_LEN, msg + WG_COOKIE_NONCE_OFF, peer->label_cookie_key))
    return false;
  memcpy(peer->cookie, cookie.data(), WIREGUARD_COOKIE_LEN);
  peer->cookie_millis = wg_now();
  // One mac1 accepts one reply; a repeat is refused.
  peer->handshake_mac1_valid = false;
  return true;
}

// Does nothing when the record is not valid for the named role, and reports nothing either, so a
// caller that needs to know must look at the slots.
void wireguard_keypair_start(struct wireguard_peer *peer, bool initiator) {
  KOR_NONNULL(peer);
  struct wireguard_handshake *hs = &peer->handshake;
  // Keys only from a handshake held in the role the caller names: from an
  // empty record they would come from a known (all-zero) chaining key.
  if (!hs->valid || hs->initiator != initiator) return;
  struct wireguard_keypair kp;
  // Also starts the sending counter and the replay window at zero, which is right only because the
  // keys are new.
  memset(&kp, 0, sizeof(kp));
  kp.initiator = initiator;
  kp.local_index = hs->local_index;
  kp.remote_index = hs->remote_index;
  kp.created = wg_now();
  // Each direction gets its own key; the initiator sends with the first.
  if (initiator)
    wireguard_kdf(kp.sending_key, kp.receiving_key, nullptr, hs->chaining_key, nullptr, 0);
  else
    wireguard_kdf(kp.receiving_key, kp.sending_key, nullptr, hs->chaining_key, nullptr, 0);
  kp.sending_valid = true;
  kp.receiving_valid = true;
  kp.valid = true;
  // A handshake yields keys once: a second call finds the record invalid and returns, rather than
  // making the same keys again with counters back at zero.
  wg_handshake_clear(hs);

  if (initiator) {
    // The initiator can use its keys at once, since the response proved that the other side has
    // them. If an unconfirmed keypair is waiting, that one is kept as previous and the older
    // current one is overwritten below.
    if (peer->next_keypair.valid)
      wg_keypair_move(&peer->prev_keypair, &peer->next_keypair);
    else
      wg_keypair_move(&peer->prev_keypair, &peer->curr_keypair);
    wg_keypair_move(&peer->curr_keypair, &kp);
  } else {
    // The responder does not know yet whether its response arrived, so the new keys wait in `next`
    // while `curr` stays in place. wireguard_keypair_confirm promotes them.
    wg_keypair_move(&peer->next_keypair, &kp);
    wireguard_keypair_clear(&peer->prev_keypair);
  }
}

// Call this once a packet has been authenticated under `keypair`. Use the returned pointer from
// then on: after a promotion the `next` slot is wiped and the keys live in `curr`.
struct wireguard_keypair *wireguard_keypair_confirm(struct wireguard_peer *peer,
                                                    struct wireguard_keypair *keypair) {
  KOR_NONNULL(peer);
  if (keypair != &peer->next_keypair) return keypair;
  // The current keypair has to move out first, or the second move would overwrite it. Packets
  // already under way under the old keys can then still be matched.
  wg_keypair_move(&peer->prev_keypair, &peer->curr_keypair);
  wg_keypair_move(&peer->curr_keypair, &peer->next_keypair);
  return &peer->curr_keypair;
}

void wireguard_keypair_clear(struct wireguard_keypair *keypair) {
  KOR_NONNULL(keypair);
  crypto_mem_wipe(keypair, sizeof(*keypair));
}

// Finds the keypair a received packet names, or null. The pointer is into `peer` and holds only
// until the slots next move.
struct wireguard_keypair *wireguard_keypair_for_index(struct wireguard_peer *peer,
                                                      uint32_t local_index) {
  KOR_NONNULL(peer);
  // `valid` is tested as well because a cleared slot has local_index 0 and would otherwise match a
  // packet carrying 0.
  if (peer->curr_keypair.valid && peer->curr_keypair.local_index == local_index)
    return &peer->curr_keypair;
  if (peer->next_keypair.valid && peer->next_keypair.local_index == local_index)
    return &peer->next_keypair;
  if (peer->prev_keypair.valid && peer->prev_keypair.local_index == local_index)
    return &peer->prev_keypair;
  return nullptr;
}

// Records `counter` and returns true if it is new. It changes the window, so the packet must be
// authenticated first; otherwise a made-up high counter would shut out real packets.
bool wireguard_replay_accept(struct wireguard_keypair *keypair, uint64_t counter) {
  KOR_NONNULL(keypair);
  // Stored one higher so that 0 can mean "nothing received"; the first packet, counter 0, is then
  // 1 and counts as new.
  const uint64_t s = counter + 1;  // 0 only for counter 2^64 - 1
  if (s == 0) return false;
  // Differences stay 64-bit: cut to 32 bits, a counter 2^32 behind the
  // window would look like one inside it.
  if (s > keypair->replay_counter) {
    const uint64_t d = s - keypair->replay_counter;
    // Bit d stands for the counter d below the newest. After counter 5 the map is 1; counter 7
    // shifts it by 2 to binary 101; counter 6 then fills bit 1, giving 111, and a second 6 is
    // refused. A jump of a whole window or more leaves no old bit worth keeping, and skipping the
    // shift avoids one wider than the type.
    keypair->replay_bitmap = d < WIREGUARD_REPLAY_WINDOW ? (keypair->replay_bitmap << d) | 1u : 1u;
    keypair->replay_counter = s;
    return true;
  }
  const uint64_t d = keypair->replay_counter - s;
  // Too old to have a bit, so it cannot be told from a repeat and is refused.
  if (d >= WIREGUARD_REPLAY_WINDOW) return false;
  const uint32_t bit = 1u << d;
  if ((keypair->replay_bitmap & bit) != 0) return false;
  keypair->replay_bitmap |= bit;
  return true;
}

// Encrypts in place and appends the tag, so `buf` needs room for `len` + 16 bytes. The caller must
// first see that the keypair may still send.
void wireguard_transport_seal(uint8_t *buf, size_t len, struct wireguard_keypair *keypair) {
  KOR_NONNULL(buf);
  KOR_NONNULL(keypair);
  chacha20poly1305_seal(buf, buf, len, nullptr, 0, keypair->sending_counter, keypair->sending_key);
  // The counter is the nonce and must not repeat under one key. A caller putting it in the packet
  // header has to read it before this call.
  keypair->sending_counter++;
}

// Decrypts `in_len` - 16 bytes into `out`. It leaves the replay window alone; after a true result
// the caller passes `counter` to wireguard_replay_accept.
bool wireguard_transport_open(uint8_t *out, const uint8_t *in, size_t in_len, uint64_t counter,
                              struct wireguard_keypair *keypair) {
  KOR_NONNULL(in);
  KOR_NONNULL(keypair);
  // Anything shorter than a tag is refused here, before a plaintext length is worked out from it.
  if (!keypair->receiving_valid || in_len < WIREGUARD_AUTHTAG_LEN) return false;
  uint8_t nothing[1];
  // Just this case may come with a null `out`, as there is no plaintext to write.
  if (in_len == WIREGUARD_AUTHTAG_LEN && out == nullptr) out = nothing;  // a keepalive
  KOR_NONNULL(out);
  return chacha20poly1305_open(out, in, in_len, nullptr, 0, counter, keypair->receiving_key);
}
