// wireguard.h: the WireGuard protocol engine and the records it works on.
//
// Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s with mac1/mac2 and cookies, the
// transport keypairs with their rotation, the 32-value replay window and
// transport sealing. Nothing here sends or receives: the functions fill and
// check message buffers and update the protocol fields of the device and the
// peer records; the packet paths move the buffers.
//
// Everything runs on the tunnel main loop thread, without locks. Times are
// the 32-bit millisecond times of the platform clock (0: never happened),
// tested with wireguard_elapsed.
//
// Build and accept functions report failure by their result. Accept
// functions change no peer state unless they succeed. Every temporary key,
// chaining value and shared secret is wiped before a function returns.
#pragma once

#include <cstddef>
#include <cstdint>

#include "odr_sock.h"
#include "wireguard_cookie.h"    // the flood defence kept in the device
#include "wireguard_platform.h"  // WIREGUARD_KEY_LEN, WIREGUARD_TAI64N_LEN, the clock

// Sizes of keys and message fields, in bytes.
inline constexpr size_t WIREGUARD_HASH_LEN = 32;
inline constexpr size_t WIREGUARD_MAC_LEN = 16;
inline constexpr size_t WIREGUARD_COOKIE_LEN = 16;
inline constexpr size_t WIREGUARD_AUTHTAG_LEN = 16;
inline constexpr size_t WIREGUARD_COOKIE_NONCE_LEN = 24;

// Message types (byte 0) and their exact or least lengths.
inline constexpr uint8_t WIREGUARD_MSG_INVALID = 0;
inline constexpr uint8_t WIREGUARD_MSG_INITIATION = 1;
inline constexpr uint8_t WIREGUARD_MSG_RESPONSE = 2;
inline constexpr uint8_t WIREGUARD_MSG_COOKIE_REPLY = 3;
inline constexpr uint8_t WIREGUARD_MSG_TRANSPORT = 4;
inline constexpr size_t WIREGUARD_INITIATION_LEN = 148;
inline constexpr size_t WIREGUARD_RESPONSE_LEN = 92;
inline constexpr size_t WIREGUARD_COOKIE_REPLY_LEN = 64;
inline constexpr size_t WIREGUARD_TRANSPORT_HDR_LEN = 16;  // type, reserved, receiver, counter
inline constexpr size_t WIREGUARD_TRANSPORT_MIN_LEN = 32;  // header + tag: a keepalive

// Field offsets. Integers on the wire are little-endian.
// Initiation: sender 4, ephemeral 8, static 40 (48), timestamp 88 (28), mac1 116, mac2 132.
inline constexpr size_t WG_INIT_SENDER_OFF = 4;
inline constexpr size_t WG_INIT_EPHEMERAL_OFF = 8;
inline constexpr size_t WG_INIT_STATIC_OFF = 40;
inline constexpr size_t WG_INIT_TIMESTAMP_OFF = 88;
inline constexpr size_t WG_INIT_MAC1_OFF = 116;
inline constexpr size_t WG_INIT_MAC2_OFF = 132;
// Response: sender 4, receiver 8, ephemeral 12, empty 44 (16), mac1 60, mac2 76.
inline constexpr size_t WG_RESP_SENDER_OFF = 4;
inline constexpr size_t WG_RESP_RECEIVER_OFF = 8;
inline constexpr size_t WG_RESP_EPHEMERAL_OFF = 12;
inline constexpr size_t WG_RESP_EMPTY_OFF = 44;
inline constexpr size_t WG_RESP_MAC1_OFF = 60;
inline constexpr size_t WG_RESP_MAC2_OFF = 76;
// Cookie reply: receiver 4, nonce 8 (24), sealed cookie 32 (32).
inline constexpr size_t WG_COOKIE_RECEIVER_OFF = 4;
inline constexpr size_t WG_COOKIE_NONCE_OFF = 8;
inline constexpr size_t WG_COOKIE_SEALED_OFF = 32;
// Transport: receiver 4, counter 8 (8), sealed payload 16.
inline constexpr size_t WG_DATA_RECEIVER_OFF = 4;
inline constexpr size_t WG_DATA_COUNTER_OFF = 8;
inline constexpr size_t WG_DATA_PAYLOAD_OFF = 16;

// Timing and counting limits of the protocol.
inline constexpr uint64_t REKEY_AFTER_MESSAGES = 1ull << 60;
inline constexpr uint64_t REJECT_AFTER_MESSAGES = 0xFFFFFFFFFFFFDFFFull;  // 2^64 - 2^13 - 1
inline constexpr uint32_t REKEY_AFTER_TIME = 120;                         // s
inline constexpr uint32_t REJECT_AFTER_TIME = 180;                        // s
inline constexpr uint32_t REKEY_TIMEOUT = 5;                              // s
inline constexpr uint32_t REKEY_ATTEMPT_TIME = 90;                        // s
inline constexpr uint32_t WIREGUARD_ZERO_EVERYTHING_TIME = 3 * REJECT_AFTER_TIME;  // s
inline constexpr uint16_t WIREGUARD_KEEPALIVE_DEFAULT = 10;               // s
inline constexpr uint32_t WIREGUARD_COOKIE_LIFETIME = 120;                // s
inline constexpr uint32_t WIREGUARD_INITIATION_SPACING_MS = 500;          // ms
inline constexpr uint32_t WIREGUARD_REPLAY_WINDOW = 32;                   // counter values

// Limits of the device's records.
inline constexpr int WIREGUARD_MAX_ENDPOINTS = 16;
inline constexpr int WIREGUARD_MAX_ALLOWED_IPS = 2;

// One set of transport keys for both directions. All zero when cleared.
struct wireguard_keypair {
  bool valid;
  bool initiator;                            // this side sent the initiation
  uint32_t created;                          // ms
  uint8_t sending_key[WIREGUARD_KEY_LEN];
  bool sending_valid;
  uint64_t sending_counter;                  // nonce of the next message sent
  uint8_t receiving_key[WIREGUARD_KEY_LEN];
  bool receiving_valid;
  uint32_t last_tx;                          // ms
  uint32_t last_rx;                          // ms; 0 until the first authenticated message
  uint32_t replay_bitmap;
  uint64_t replay_counter;                   // highest accepted counter + 1; 0 before the first
  uint32_t local_index;                      // peers reach this keypair with it
  uint32_t remote_index;                     // written into the receiver field when sending
};

// The handshake in progress with one peer.
struct wireguard_handshake {
  bool valid;
  bool initiator;
  uint32_t local_index;
  uint32_t remote_index;
  uint8_t ephemeral_private[WIREGUARD_KEY_LEN];
  uint8_t remote_ephemeral[WIREGUARD_KEY_LEN];
  uint8_t hash[WIREGUARD_HASH_LEN];
  uint8_t chaining_key[WIREGUARD_HASH_LEN];
};

// Where datagrams to a peer go.
struct wireguard_endpoint {
  bool proxy;     // a relay proxy: every datagram to it carries the proxy header
  uint32_t addr;  // IPv4, network order
  uint16_t port;  // host order
};

// wireguard_endpoint_equal tells whether two endpoints are the same path:
// the same address and port, and both relays or both direct. A relay and a
// direct endpoint on one address and port are two paths (only the first
// takes the proxy header).
inline bool wireguard_endpoint_equal(const struct wireguard_endpoint &a,
                                     const struct wireguard_endpoint &b) {
  return a.proxy == b.proxy && a.addr == b.addr && a.port == b.port;
}

struct wireguard_allowed_ip {
  bool valid;
  uint32_t ip;    // network order
  uint32_t mask;  // network order
};

// One other device of the band: its configuration as set up by the device
// table, and the protocol state with it.
struct wireguard_peer {
  bool valid;   // the slot holds a peer
  bool active;  // gets initiations from the timer while it has no current keypair
  uint32_t private_ip;  // network order; destination of proxy headers sent to it
  struct wireguard_endpoint endpoints[WIREGUARD_MAX_ENDPOINTS];  // configuration order
  uint8_t n_endpoints;
  struct wireguard_endpoint endpoint;  // current: follows authenticated sources
  uint16_t keepalive_interval;         // s; 0: none
  struct wireguard_allowed_ip allowed_source_ips[WIREGUARD_MAX_ALLOWED_IPS];

  uint8_t public_key[WIREGUARD_KEY_LEN];
  uint8_t preshared_key[WIREGUARD_KEY_LEN];  // zero when none
  uint8_t public_key_dh[WIREGUARD_KEY_LEN];  // static-static secret, once public_key_dh_valid
  struct wireguard_keypair curr_keypair;
  struct wireguard_keypair prev_keypair;
  struct wireguard_keypair next_keypair;
  uint8_t greatest_timestamp[WIREGUARD_TAI64N_LEN];  // compared as a big-endian byte string
  struct wireguard_handshake handshake;
  uint32_t cookie_millis;  // ms the last cookie arrived; 0 when none
  uint8_t cookie[WIREGUARD_COOKIE_LEN];
  bool handshake_mac1_valid;
  uint8_t handshake_mac1[WIREGUARD_MAC_LEN];  // mac1 of the last initiation or response sent
  uint8_t label_cookie_key[WIREGUARD_KEY_LEN];  // opens cookie replies from the peer
  uint8_t label_mac1_key[WIREGUARD_KEY_LEN];    // mac1 of messages sent to the peer
  uint32_t last_initiation_rx;  // ms
  uint32_t last_initiation_tx;  // ms; 0 when none
  uint32_t last_tx;             // ms
  uint32_t last_rx;             // ms
  bool send_handshake;          // handshake wanted: raised by the paths, acted on by the timer
  // ms of the first inner packet sent since the last accepted reception; 0
  // when none waits for an answer. The timer asks for a new handshake over
  // every path when no answer came within keepalive + REKEY_TIMEOUT.
  uint32_t unanswered_since;
  // public_key_dh holds the static-static secret: it is computed on first
  // use, so that building a table of thousands of peers costs no
  // Diffie-Hellman for peers that never talk.
  bool public_key_dh_valid;

  // Retry spacing and path checks of the peer timer.
  uint16_t retry_jitter_ms;  // 0..333, drawn for each initiation: added to its retry spacing
  // ms of the first initiation since the peer was last heard from; 0 when
  // none is outstanding. After REKEY_ATTEMPT_TIME of them the timer backs off.
  uint32_t initiations_unanswered_since;
  uint32_t backoff_ms;       // spacing of initiations while backed off; 0 when not
  bool wanted_by_traffic;    // an inner packet found no keys: initiate now, not in turn
  uint32_t endpoint_since;   // ms the current endpoint was taken; 0: at activation
  uint32_t direct_probe_tx;  // ms of the last handshake offered on the direct paths only
  // Something arrived from the peer since the timer last sought it because
  // nothing did (a dead direction towards the peer shows as silence there).
  bool rx_since_seek;
  // Traffic with this peer: authenticated datagrams received (relay header
  // excluded) and datagrams sent to it (relay header included).
  uint64_t rx_bytes;
  uint64_t tx_bytes;
  // Set by the status view once it has seen this record: a record without
  // it was created afresh, and its byte counts start again from 0.
  bool status_seen;
};

struct callout;
struct callout_block;
struct wireguard_peer_index;

// The one WireGuard device of the process (set up by wireguard_iface_init).
// The engine uses its keys, its cookie state and its peer table; the rest
// is the data plane's (iface/korvane_iface.h), which builds and frees it.
struct wireguard_iface {
  odr_socket_t udp_fd;            // the listen socket; every datagram goes through it
  struct callout *timer;          // the peer timer; null on a device built by hand
  struct callout_block *wheel;    // the main loop's wheel that the timer is armed on
  uint32_t ip;                    // network order
  uint8_t public_key[WIREGUARD_KEY_LEN];
  uint8_t private_key[WIREGUARD_KEY_LEN];  // clamped
  uint8_t label_mac1_key[WIREGUARD_KEY_LEN];  // checks mac1 of received handshakes
  struct wireguard_peer *peers;   // null while the table is empty
  int peers_count;                // slots in peers
  bool valid;                     // the static keys are usable
  uint8_t band_uuid[16];          // vuuid_t of the band, for relay headers
  // Hash indexes beside the table (korvane_peer_index.h); null: lookups
  // scan. Made by wireguard_iface_init, freed by wireguard_iface_free.
  struct wireguard_peer_index *index;

  // The peer timer's round-robin place: the slot that waited longest for
  // its turn to initiate.
  int timer_cursor;
  // Peers without keys that the last timer run still sought at the full
  // rate (not backed off); 0 before the first run.
  int timer_seeking;
  // Set while a peer-set update holds the device (iface/korvane_peers.cc):
  // wireguard_iface_free calls it to end that update first.
  void (*update_end)(struct wireguard_iface *device);
  // Rate limits, load and cookies for handshakes received.
  struct wireguard_cookie_checker cookie;
};

// The peer table's lookups that the engine needs. The table and its index
// are the data plane's: these are supplied by its peer index
// (iface/korvane_peer_index.cc), with the rest of its contract there.
//
// wireguard_peer_index_key: the valid peer with that public key (32 bytes),
// or null; the lowest slot of two.
struct wireguard_peer *wireguard_peer_index_key(struct wireguard_iface *device,
                                                const uint8_t *public_key);
// wireguard_peer_index_in_use tells whether any peer's keypair or handshake
// holds `local_index`, valid or not.
bool wireguard_peer_index_in_use(struct wireguard_iface *device, uint32_t local_index);
// wireguard_peer_index_local records that `peer`'s handshake took
// `local_index`.
void wireguard_peer_index_local(struct wireguard_iface *device, const struct wireguard_peer *peer,
                                uint32_t local_index);

// Little-endian field access for message buffers.
inline uint32_t wireguard_get_u32le(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t wireguard_get_u64le(const uint8_t *p) {
  return uint64_t(wireguard_get_u32le(p)) | uint64_t(wireguard_get_u32le(p + 4)) << 32;
}
inline void wireguard_put_u32le(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
inline void wireguard_put_u64le(uint8_t *p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = uint8_t(v >> (8 * i));
}

// wireguard_protocol_init computes the initial chaining key and hash. Once,
// before the first device exists.
void wireguard_protocol_init(void);

// wireguard_device_keys_init stores the clamped private key and derives the
// public and mac1 keys; the device's valid flag (false for a key without a
// public key, which is then wiped).
bool wireguard_device_keys_init(struct wireguard_iface *device, const uint8_t *private_key);
// wireguard_peer_keys_init zeroes the whole peer record and sets up its keys
// (preshared key null: none). False when the device is not valid or the
// public key is a point of small order (the static-static secret would be
// all zero); the record is then left not valid. The secret itself is
// computed when a handshake first needs it.
bool wireguard_peer_keys_init(struct wireguard_iface *device, struct wireguard_peer *peer,
                              const uint8_t *public_key, const uint8_t *preshared_key);

// wireguard_index_new draws a random local index that is neither 0 nor
// 0xFFFFFFFF nor held by any keypair or handshake of the device's peers.
uint32_t wireguard_index_new(struct wireguard_iface *device);
// The candidates of wireguard_index_new come from `draw` instead of the
// random generator while one is set (null restores it). For tests, set
// before the code under test runs.
void wireguard_index_set_source(uint32_t (*draw)(void));

// wireguard_message_classify returns the message type 1..4 when the length
// and reserved bytes fit it, else WIREGUARD_MSG_INVALID.
uint8_t wireguard_message_classify(const void *data, size_t len);

// wireguard_mac1_check tells whether `mac1` is the MAC of the first `len`
// bytes of `data` under the device's mac1 key (constant-time compare).
bool wireguard_mac1_check(struct wireguard_iface *device, const uint8_t *data, size_t len,
                          const uint8_t *mac1);

// wireguard_initiation_build fills a 148-byte initiation to `peer` and makes
// the peer's handshake valid as the initiator's. The handshake record is
// cleared first, so a failed build leaves no handshake a response could
// complete.
bool wireguard_initiation_build(struct wireguard_iface *device, struct wireguard_peer *peer,
                                uint8_t *out);
// wireguard_initiation_accept checks a 148-byte initiation (mac1 already
// checked) and returns the peer it came from, whose handshake then waits for
// wireguard_response_build; null when it is refused.
struct wireguard_peer *wireguard_initiation_accept(struct wireguard_iface *device,
                                                   const uint8_t *msg);
// wireguard_response_build fills a 92-byte response to the initiation held
// in the peer's handshake. A failed build drops that handshake.
bool wireguard_response_build(struct wireguard_iface *device, struct wireguard_peer *peer,
                              uint8_t *out);
// wireguard_response_accept completes the handshake this side initiated with
// a 92-byte response (mac1 already checked).
bool wireguard_response_accept(struct wireguard_iface *device, struct wireguard_peer *peer,
                               const uint8_t *msg);
// wireguard_cookie_reply_accept stores the cookie of a 64-byte cookie reply
// to the last initiation or response sent to `peer`.
bool wireguard_cookie_reply_accept(struct wireguard_iface *device, struct wireguard_peer *peer,
                                   const uint8_t *msg);

// wireguard_keypair_start turns the finished handshake into a keypair and
// files it: an initiator's becomes current, a responder's waits in next
// until data arrives through it. Without a valid handshake in the role
// `initiator` names it changes nothing.
void wireguard_keypair_start(struct wireguard_peer *peer, bool initiator);
// wireguard_keypair_confirm promotes `keypair` to current when it is the
// peer's next keypair (the former current becomes previous). It returns
// where the keypair lives afterwards: a caller that goes on using it (the
// replay window of the message that confirmed it) must use the result, as
// the next slot is cleared by the move.
struct wireguard_keypair *wireguard_keypair_confirm(struct wireguard_peer *peer,
                                                    struct wireguard_keypair *keypair);
// wireguard_keypair_clear wipes the keypair to all zero.
void wireguard_keypair_clear(struct wireguard_keypair *keypair);
// wireguard_keypair_for_index: the valid current, next or previous keypair
// (in that order) with that local index, or null.
struct wireguard_keypair *wireguard_keypair_for_index(struct wireguard_peer *peer,
                                                      uint32_t local_index);

// wireguard_replay_accept records `counter` and tells whether it was new.
bool wireguard_replay_accept(struct wireguard_keypair *keypair, uint64_t counter);

// wireguard_transport_seal seals `len` bytes at `buf` in place; the 16-byte
// tag goes behind them (the buffer holds len + 16). The sending counter is
// the nonce and advances by one; callers check it against
// REJECT_AFTER_MESSAGES first.
void wireguard_transport_seal(uint8_t *buf, size_t len, struct wireguard_keypair *keypair);
// wireguard_transport_open opens `in_len` sealed bytes into `out` (in_len -
// 16 bytes). False, with `out` untouched, when the tag does not verify,
// in_len is below 16 or the keypair may not receive. Replay is checked
// separately, after the tag.
bool wireguard_transport_open(uint8_t *out, const uint8_t *in, size_t in_len, uint64_t counter,
                              struct wireguard_keypair *keypair);
