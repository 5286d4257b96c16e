// wireguard_cookie.h: what stands between a flood of handshake messages and
// the Diffie-Hellman work they would cost.
//
// Anyone who knows the device's public key can make handshake messages with
// a valid mac1, and each would cost an X25519 before anything tells who sent
// it. Initiations, and responses to a handshake of ours, pass this defence
// after mac1 and before any Diffie-Hellman:
// - while the device is not under load, every one goes on: there is no
//   allowance a spoofed source could use up in another's name;
// - under load (more messages worked on per second than the load limit), a
//   message must carry a mac2 made with the cookie of its source. One
//   without gets a cookie reply instead and nothing else, and its sender
//   tries again with the cookie: a round trip that a spoofed source cannot
//   make. Cookie replies are capped per second for the whole device;
// - a message with a valid mac2 has proved its source, and that source has a
//   token bucket of messages worked on.
// The load counts only messages that went on to the Diffie-Hellman and the
// cookie replies made, so that nothing dropped raises it.
//
// The state lives in the device (struct wireguard_iface, field `cookie`),
// on the tunnel main loop thread, without locks; a zeroed record is ready
// for use (the secret is drawn on first use).
#pragma once

#include <cstddef>
#include <cstdint>

#include "wireguard_platform.h"

struct wireguard_iface;

// A proven source may have this many messages worked on per second, and
// this many at once after a quiet spell.
inline constexpr uint32_t WIREGUARD_RATELIMIT_PER_S = 20;
inline constexpr uint32_t WIREGUARD_RATELIMIT_BURST = 5;
// Buckets are kept for this many sources (a power of two); a source beyond
// them takes the place of the longest quiet one.
inline constexpr size_t WIREGUARD_RATELIMIT_SLOTS = 4096;
// Messages worked on per second above which the device is under load.
inline constexpr uint32_t WIREGUARD_HANDSHAKE_LOAD_DEFAULT = 250;
// Cookie replies per second, at most, for the whole device. The first half
// of them go to any source; the rest only to sources that had fewer than
// their allowance of replies (the bucket above, counted apart), so that one
// source flooding from its own address cannot take the replies that others
// need for their first handshake.
inline constexpr uint32_t WIREGUARD_COOKIE_REPLIES_PER_S = 8000;
// The secret that cookies are made from is drawn anew this often.
inline constexpr uint32_t WIREGUARD_COOKIE_SECRET_TIME = 120;  // s

// Where a handshake message came from, as its cookie and its bucket see it.
struct wireguard_source {
  uint32_t addr;          // network order
  uint16_t port;          // host order
  bool relayed;           // from a relay of the configuration: addr and port are the relay's
  uint32_t relayed_from;  // then the sender's band address from the relay header
  bool relayed_peer;      // ... which is a configured peer's: it has a bucket of its own;
                          // otherwise one bucket serves the whole relay
};

struct wireguard_ratelimit_slot {
  uint64_t key;        // the source's address bits
  uint8_t kind;        // what the key is (wg_bucket_kind); kept apart from the address bits
  uint32_t last;       // ms of the last refill; 0: the slot is free
  uint32_t credit_ms;  // each message costs 1000 / WIREGUARD_RATELIMIT_PER_S
};

struct wireguard_cookie_checker {
  bool ready;                            // secret, salt and reply key drawn
  uint8_t secret[WIREGUARD_KEY_LEN];     // cookies are MACs of the source under it
  uint32_t secret_since;                 // ms
  uint8_t reply_key[WIREGUARD_KEY_LEN];  // seals our cookie replies: HASH("cookie--" || our key)
  uint64_t salt;                         // of the bucket hash
  uint8_t nonce_base[16];                // reply nonces: these random bytes, then a count
  uint64_t nonce_count;                  // replies sealed so far
  bool load_set;                         // load_limit was given (else the default)
  uint32_t load_limit;                   // messages per second; 0: always under load
  uint32_t window;                       // the second the counts belong to
  uint32_t count;                        // messages worked on and replies made in that second
  uint32_t prev_count;                   // in the second before
  uint32_t reply_window;                 // the second reply_count belongs to
  uint32_t reply_count;                  // cookie replies granted in it
  uint64_t n_admitted;                   // messages let on to the Diffie-Hellman
  uint64_t n_rate_limited;               // messages with a valid mac2 dropped by their bucket
  uint64_t n_cookie_replies;             // cookie replies made
  uint64_t n_cookie_capped;              // messages that needed a reply past the cap: dropped
  struct wireguard_ratelimit_slot slots[WIREGUARD_RATELIMIT_SLOTS];
};

enum class wireguard_admit {
  pass,    // go on with the Diffie-Hellman
  drop,    // over its source's rate, or no cookie reply left this second: drop it
  cookie,  // under load without a valid mac2: answer with a cookie reply
};

// wireguard_cookie_set_load sets the messages per second above which the
// device is under load; 0 makes it always so (cookies always demanded).
void wireguard_cookie_set_load(struct wireguard_iface *device, uint32_t per_second);

// wireguard_cookie_admit decides on a handshake message (an initiation, or a
// response to a handshake of ours) whose mac1, at `mac1_off` with mac2 right
// behind it, was checked, from `src`. A pass and a cookie count towards the
// load; a cookie also takes a reply from this second's cap, which the caller
// then makes with wireguard_cookie_reply_build.
wireguard_admit wireguard_cookie_admit(struct wireguard_iface *device, const uint8_t *msg,
                                       size_t mac1_off, const struct wireguard_source *src);

// wireguard_cookie_under_load tells whether handshake messages now need a mac2.
bool wireguard_cookie_under_load(struct wireguard_iface *device);

// wireguard_cookie_reply_build fills the 64-byte cookie reply to the
// handshake message `msg` (sender index at 4, mac1 at `mac1_off`) from
// `src`: its receiver is that sender index, the cookie of `src` is sealed
// under a fresh nonce with the message's mac1 as associated data.
void wireguard_cookie_reply_build(struct wireguard_iface *device, const uint8_t *msg,
                                  size_t mac1_off, const struct wireguard_source *src,
                                  uint8_t *out);

// wireguard_cookie_of writes the cookie that `src` gets now (for tests and
// the fuzz target, which play the other side).
void wireguard_cookie_of(struct wireguard_iface *device, const struct wireguard_source *src,
                         uint8_t out[16]);
