// korvane_iface_int.h: what the data plane's own files (korvane_iface.cc,
// korvane_paths.cc, korvane_timers.cc, korvane_peers.cc) share and nobody
// else calls: the timer's rules, a few helpers (wg_iface_), and the steps
// of the inbound path, which keep their fixed wireguard_iface_ names. Main
// loop thread only, like the rest of the data plane.
#pragma once

#include <cstddef>
#include <cstdint>

#include "korvane_iface.h"
#include "odr_sock.h"
#include "wireguard.h"

// Keepalive intervals above this count as this much in the rekey margins
// (REJECT_AFTER_TIME - keepalive [- REKEY_TIMEOUT]): a longer interval would
// make the margin negative and ask for a handshake on every packet.
inline constexpr uint32_t WIREGUARD_IFACE_MARGIN_KEEPALIVE_MAX = 60;  // s

// Handshake retries wait REKEY_TIMEOUT and up to this much more, drawn
// anew for each initiation, so two devices that started in step drift
// apart instead of overwriting each other's handshakes forever.
inline constexpr uint32_t WIREGUARD_IFACE_JITTER_MAX_MS = 333;
// After REKEY_ATTEMPT_TIME of unanswered initiations a peer is asked at
// growing spacings, from the first to the last, until it is heard from,
// traffic for it arrives, or its configuration changes.
inline constexpr uint32_t WIREGUARD_IFACE_BACKOFF_FIRST_MS = 10000;
inline constexpr uint32_t WIREGUARD_IFACE_BACKOFF_MAX_MS = 120000;
// A session carried by a relay offers a handshake on its direct paths this
// often (plus the jitter), so that it returns to a direct path that works
// again within 30 s.
inline constexpr uint32_t WIREGUARD_IFACE_DIRECT_PROBE_MS = 24000;
// Initiations to peers without keys that no packet is waiting for (first
// contact, retries to silent peers) are spread over timer runs: at most
// this many datagrams of them per run (an initiation goes to each of the
// peer's endpoints), and of those at most
// WIREGUARD_IFACE_BACKOFF_DATAGRAMS_PER_RUN to peers that are backed off.
// The others wait for a later run, in turn.
inline constexpr int WIREGUARD_IFACE_SPREAD_DATAGRAMS_PER_RUN = 32;
inline constexpr int WIREGUARD_IFACE_BACKOFF_DATAGRAMS_PER_RUN = 8;

// wg_iface_key_decode decodes a key text that must be exactly 32 bytes.
inline bool wg_iface_key_decode(const char *text, uint8_t out[WIREGUARD_KEY_LEN]) {
  size_t len = WIREGUARD_KEY_LEN;
  return wireguard_base64_decode(text, out, &len) && len == WIREGUARD_KEY_LEN;
}

// wg_iface_addr_text writes a band address (network order) as a dotted
// quad, "?" when it cannot.
void wg_iface_addr_text(uint32_t addr_be, char out[INET_ADDRSTRLEN]);

// wg_iface_now is now as a stored time: never 0, which means "never".
inline uint32_t wg_iface_now(void) {
  const uint32_t now = uint32_t(wireguard_sys_now());
  return now != 0 ? now : 1;
}

// wg_iface_margin_keepalive is the peer's keepalive interval as the rekey
// margins use it.
inline uint32_t wg_iface_margin_keepalive(const struct wireguard_peer *peer) {
  return peer->keepalive_interval < WIREGUARD_IFACE_MARGIN_KEEPALIVE_MAX
             ? peer->keepalive_interval
             : WIREGUARD_IFACE_MARGIN_KEEPALIVE_MAX;
}

// wg_iface_ms_elapsed tells whether `ms` milliseconds have passed since the
// stored time `t` (modulo 2^32).
inline bool wg_iface_ms_elapsed(uint32_t t, uint32_t ms) {
  return wg_iface_now() - t >= ms;
}

// wg_iface_peer_heard records an authenticated message from the peer: its
// initiations are answered, and any back-off ends.
inline void wg_iface_peer_heard(struct wireguard_peer *peer) {
  peer->initiations_unanswered_since = 0;
  peer->backoff_ms = 0;
}

// wg_iface_send_direct sends the message as wg_iface_send does, to every
// configured endpoint that is not a relay; the count of endpoints sent to.
int wg_iface_send_direct(struct wireguard_iface *device, struct wireguard_peer *peer, uint8_t *msg,
                         size_t len);

// wg_iface_send sends the `len`-byte message at `msg` to the peer's current
// endpoint, or with `multipath` to every configured endpoint and to the
// current one when it is not among them. `msg` must have 32 writable bytes
// in front of it (relay headers are written there); the message itself is
// left as it is.
void wg_iface_send(struct wireguard_iface *device, struct wireguard_peer *peer, uint8_t *msg,
                   size_t len, bool multipath);

// The steps of the inbound paths.
void wireguard_iface_send_handshake_response(struct wireguard_iface *device,
                                             struct wireguard_peer *peer);
void wireguard_iface_response_input(struct wireguard_iface *device, struct wireguard_peer *peer,
                                    const uint8_t *msg, const struct wireguard_endpoint *src);
// wireguard_iface_process_data_message opens the transport message in `p`
// in place and delivers its inner packet from payload + 16; with `kept`, `p`
// lives until the next adapter flush and the adapter may hold the packet in
// it by reference.
void wireguard_iface_process_data_message(struct wireguard_iface *device,
                                          struct wireguard_peer *peer, struct pbuf *p,
                                          const struct wireguard_endpoint *src, bool kept);
