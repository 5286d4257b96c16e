// korvane_iface.h: the data plane: the WireGuard device and its peer table,
// the packet paths, the peer timer, the peer-set update and the traffic
// statistics. The main loop (korvane_tunnel.cc), the status file and the
// tests see the data plane through this header alone.
//
// The device (struct wireguard_iface, wireguard/wireguard.h) holds this
// device's static keys and band address, the UDP socket that carries every
// WireGuard datagram, the peer timer and the table of peer records. This
// module creates and frees it, turns peer configuration records into peer
// records and offers the lookups of the packet paths, the timer and the
// peer-set update. Lookups answer as a scan of the slots in index order
// would (the first match), through hash indexes kept beside the table
// (korvane_peer_index.h), so their cost does not grow with the band.
//
// The caller hands in the UDP socket and the callout wheel, so a device can
// be built on any socket and driven by any wheel. Everything runs on the
// tunnel main loop thread; nothing is locked. The tunnel adapter
// (korvane_tunnel_iface.h) is the final program's: the packet paths write
// to it and wireguard_iface_free closes it.
//
// One section below per source file: device and peers (korvane_iface.cc),
// packet paths and the traffic counters (korvane_paths.cc), peer timer
// (korvane_timers.cc), peer-set update and statistics line
// (korvane_peers.cc). Packet buffers (korvane_pbuf.h) and the peer index
// (korvane_peer_index.h) have headers of their own.
//
// Names. `wireguard_iface_` and `WIREGUARD_IFACE_` name the data plane's
// operations and constants, and `n_` its counters: what is declared here is
// the public surface. korvane_iface_int.h holds what only the data plane's
// files share: helpers named `wg_iface_`, and the three steps of the inbound
// path, which keep their fixed `wireguard_iface_` names. File-local helpers
// sit in anonymous namespaces with the file's prefix (`wg_iface_` in the
// device and paths, `wg_timer_`, `wg_peers_`, `wg_pi_` in the index). Test
// seams are in `namespace kor::iface_test` and the program never calls them.
// `wireguard_` without `iface` is the protocol engine's (wireguard/).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "korvane_callout.h"
#include "korvane_pbuf.h"
#include "odr_sock.h"
#include "vuuid.h"
#include "wireguard.h"

struct korvane_udp_rx;
uint64_t korvane_tunnel_iface_send_lost(void);  // korvane_tunnel_iface.h

// What the data plane carries, in bytes. Every buffer of the packet paths
// is a pbuf of WIREGUARD_IFACE_PKT_LEN: the longest message, and the
// longest packet read from the adapter.
inline constexpr size_t WIREGUARD_IFACE_PKT_LEN = PBUF_MAX_SIZE;
// Relay proxies send from this UDP port; their datagrams carry the header.
// A datagram is relayed only when its source is a relay endpoint of the
// configuration (address and port), never for its port alone.
inline constexpr uint16_t WIREGUARD_IFACE_PROXY_PORT = 82;
inline constexpr size_t WIREGUARD_IFACE_PKTHDR_LEN = 32;
inline constexpr uint8_t WIREGUARD_IFACE_PKTHDR_VERSION = 1;
// The largest inner packet that fits a transport message of PKT_LEN.
inline constexpr size_t WIREGUARD_IFACE_MAX_INNER =
    WIREGUARD_IFACE_PKT_LEN - WIREGUARD_TRANSPORT_HDR_LEN - WIREGUARD_AUTHTAG_LEN;
static_assert(WIREGUARD_IFACE_MAX_INNER == 2016);
// An IPv4 header without options; a shorter packet has no addresses.
inline constexpr size_t WIREGUARD_IFACE_IPV4_HDR_LEN = 20;
// The longest datagram the data plane takes: a message of PKT_LEN behind the
// relay header. It is received into a buffer of PKT_LEN, into its tailroom
// (the header is stripped before the message is opened).
inline constexpr size_t WIREGUARD_IFACE_UDP_RX_LEN =
    WIREGUARD_IFACE_PKT_LEN + WIREGUARD_IFACE_PKTHDR_LEN;
static_assert(WIREGUARD_IFACE_UDP_RX_LEN <= WIREGUARD_IFACE_PKT_LEN + PBUF_TAILROOM);

// ---------------------------------------------------------------------------
// The device and its peer table (korvane_iface.cc).

inline constexpr int WIREGUARD_IFACE_INVALID_INDEX = -1;
inline constexpr uint16_t WIREGUARD_IFACE_KEEPALIVE_UNSET = 0xFFFF;
inline constexpr uint16_t WIREGUARD_IFACE_DEFAULT_PORT = 51820;
// The peer timer's period.
inline constexpr int WIREGUARD_IFACE_TIMER_TICKS = 40;  // 400 ms

// What the device is made from.
struct init_data {
  const char *private_key;     // base64 text of the device's private key
  odr_socket_t udp_fd;         // the listen socket; the device owns it afterwards
  const char *private_ip;      // this device's band address, dotted quad
  struct callout_block *wheel; // the main loop's wheel; the peer timer runs on it
  // The peer timer, armed every 400 ms on `wheel` with the device as its
  // argument; null leaves the device without a timer.
  void (*timer_fn)(void *device);
  // The band UUID written into relay headers and required of proxied
  // datagrams; the device keeps a copy. Null: all zero.
  const vuuid_t *band_uuid;
};

// One peer as the band configuration describes it: the input of
// wireguard_iface_add_peer. wireguard_iface_peer_init sets the defaults noted
// here; the configuration manager fills the rest. Pointers are borrowed and
// need to live only until wireguard_iface_add_peer returns.
struct wireguard_iface_peer {
  const char *public_key;        // base64 text; default null
  const uint8_t *preshared_key;  // 32 bytes or null (default; the configuration never sets it)
  uint8_t greatest_timestamp[WIREGUARD_TAI64N_LEN];  // default zero
  uint32_t private_ip;           // network order; default 0
  uint32_t allowed_ip;           // network order; default 0
  uint32_t allowed_mask;         // network order; default 0
  struct wireguard_endpoint endpoints[WIREGUARD_MAX_ENDPOINTS];  // default: direct, 0, port 51820
  uint8_t n_endpoints;           // 0..16; default 0
  uint16_t keepalive;            // s; default 0xFFFF: not given (10 s), 0: none
};

// wireguard_iface_init decodes the key and builds the device on the given
// socket, then arms its timer. A key text that is not 32 bytes of base64, a
// key without a public key or an address that is not a dotted quad is logged
// and gives null (the socket stays the caller's); allocation failure is
// fatal.
struct wireguard_iface *wireguard_iface_init(const struct init_data *init_data);
// wireguard_iface_free disarms the timer, wipes and frees the table, closes
// the tunnel adapter (korvane_tunnel_iface_close) and udp_fd (when not
// negative) and frees the device. The table (`peers`) is always a calloc'ed
// block of `peers_count` records; whoever replaces it frees the old one.
void wireguard_iface_free(struct wireguard_iface *device);

// wireguard_iface_peer_init sets the defaults of a configuration record.
// Here, so that the configuration manager fills records without linking the
// device.
inline void wireguard_iface_peer_init(struct wireguard_iface_peer *peer) {
  *peer = wireguard_iface_peer{};
  for (auto &ep : peer->endpoints) ep.port = WIREGUARD_IFACE_DEFAULT_PORT;
  peer->keepalive = WIREGUARD_IFACE_KEEPALIVE_UNSET;
}
// wireguard_iface_add_peer puts the configured peer into the first free slot
// (inactive) and returns 0 with its index in *peer_index. A peer whose key is
// already in the table returns 0 with that slot, unchanged. -1 with
// WIREGUARD_IFACE_INVALID_INDEX for a key text that is not 32 bytes of
// base64, a key with an all-zero shared secret, or more than 16 endpoints.
// A full table is fatal: the table is sized to the configuration.
int wireguard_iface_add_peer(struct wireguard_iface *device, const struct wireguard_iface_peer *p,
                             int *peer_index);
// wireguard_iface_peer_make fills the record `peer`, which need not lie in
// the device's table yet (the peer-set update builds its new table beside
// the one in use), from configuration `p`, inactive; `slot` is where it
// will live, for the log. 0, or -1 as wireguard_iface_add_peer. The index
// is not told: the caller files the record once it is in the table.
int wireguard_iface_peer_make(struct wireguard_iface *device, struct wireguard_peer *peer,
                              const struct wireguard_iface_peer *p, int slot);
// wireguard_iface_peer_activate marks the peer in slot `peer_index` active
// with endpoint 0 as its current endpoint: 0, or -1 when the slot holds no
// peer or endpoint 0 has address 0 or port 0.
int wireguard_iface_peer_activate(struct wireguard_iface *device, int peer_index);
// wireguard_iface_peer_activate_record does the same for a record anywhere.
int wireguard_iface_peer_activate_record(struct wireguard_peer *peer);
// wireguard_iface_allowed_ip_add makes the network ip/mask one of the peer's
// allowed networks; true when it is one afterwards (false: both entries hold
// other networks).
bool wireguard_iface_allowed_ip_add(struct wireguard_peer *peer, uint32_t ip, uint32_t mask);

// Lookups; null (or -1) when nothing matches.
struct wireguard_peer *wireguard_iface_peer_free_slot(struct wireguard_iface *device);
int wireguard_iface_peer_index(struct wireguard_iface *device, const struct wireguard_peer *peer);
// The valid peer in that slot; null also when the device is not valid.
struct wireguard_peer *wireguard_iface_peer_by_index(struct wireguard_iface *device, int peer_index);
struct wireguard_peer *wireguard_iface_peer_by_key(struct wireguard_peer *peers, int peers_count,
                                                   const uint8_t *public_key);
// The peer whose valid current, next or previous keypair has that local index.
struct wireguard_peer *wireguard_iface_peer_by_receiver(struct wireguard_iface *device,
                                                        uint32_t receiver);
// The peer whose valid handshake, started by this side, has that local index.
struct wireguard_peer *wireguard_iface_peer_by_handshake(struct wireguard_iface *device,
                                                         uint32_t receiver);
// The peer with a valid allowed network holding `addr` (network order).
struct wireguard_peer *wireguard_iface_peer_by_addr(struct wireguard_iface *device, uint32_t addr);

// ---------------------------------------------------------------------------
// Packet paths and the traffic counters (korvane_paths.cc).
//
// Every path works in place on the caller's buffer, which stays the
// caller's: it frees it after the call. Outbound, the 16-byte transport
// header goes into the headroom in front of the inner packet, the padding
// into the tailroom behind it, the tag behind that; a relay header goes 32
// bytes further into the headroom. Inbound, the payload is opened where it
// lies and the inner packet handed on from payload + 16. Handshake messages
// take a buffer of their own. Nothing is queued: a packet for a peer without
// a usable keypair is dropped, and the timer brings up new keys.

// The relay header in front of every datagram exchanged with a relay proxy.
// Receivers check f_version (the low four bits of byte 0) and band_uuid.
struct wireguard_iface_pkthdr {
  uint8_t flags;          // bits 0-3: version (1); bits 4-7: 0
  uint8_t reserved1[3];
  uint8_t band_uuid[16];  // vuuid_t of the sender, byte for byte
  uint32_t src_ip;        // sender's band address, network order
  uint32_t dst_ip;        // receiver's band address, network order
  uint32_t reserved2;
};
static_assert(sizeof(struct wireguard_iface_pkthdr) == WIREGUARD_IFACE_PKTHDR_LEN);

// Traffic counters: packets, and bytes as handed over. Each is written
// only on the main loop thread, where the path it names runs; what another
// thread counts (the adapter's output thread) it keeps itself, and the
// table below adds it in.
extern uint64_t n_udp_rx_pkts, n_udp_rx_bytes;
extern uint64_t n_udp_tx_pkts, n_udp_tx_bytes;
extern uint64_t n_udp_proxy_rx_pkts, n_udp_proxy_rx_bytes;
extern uint64_t n_udp_proxy_tx_pkts, n_udp_proxy_tx_bytes;
extern uint64_t n_tun_rx_pkts, n_tun_rx_bytes;
extern uint64_t n_tun_tx_pkts, n_tun_tx_bytes;
extern uint64_t no_peer_found, n_no_ipv4_hdr;
extern uint64_t n_udp_proxy_rx_dropped, n_udp_rx_too_long, n_udp_tx_failed, n_inner_too_long;

// One row of the counter table.
struct wireguard_iface_counter {
  const char *name;      // in the statistics line and the status file
  uint64_t *value;
  bool in_line;          // the statistics line shows it, in table order
  const uint64_t *size;  // shown beside it in the line as a size text; or null
  const char *what;
  // What other threads counted for this row, added to *value; or null.
  // Safe to call from the main loop thread at any time.
  uint64_t (*also)(void) = nullptr;
};
// wireguard_iface_counter_read returns the row's count.
inline uint64_t wireguard_iface_counter_read(const struct wireguard_iface_counter &c) {
  return *c.value + (c.also != nullptr ? c.also() : 0);
}
// Every counter of the data plane, in the order of the status file. The
// statistics line, the status file and the tests loop over this table; the
// line shows the rows marked in_line (its text is fixed: log readers parse
// it), the file shows them all.
inline constexpr struct wireguard_iface_counter WIREGUARD_IFACE_COUNTERS[] = {
    {"n_udp_rx_pkts", &n_udp_rx_pkts, true, &n_udp_rx_bytes, "datagrams received"},
    {"n_udp_rx_bytes", &n_udp_rx_bytes, false, nullptr, "their bytes, relay header included"},
    {"n_udp_tx_pkts", &n_udp_tx_pkts, true, &n_udp_tx_bytes, "datagrams sent"},
    {"n_udp_tx_bytes", &n_udp_tx_bytes, false, nullptr, "their bytes, relay header included"},
    {"n_udp_proxy_rx_pkts", &n_udp_proxy_rx_pkts, true, &n_udp_proxy_rx_bytes,
     "datagrams received through a relay, header good"},
    {"n_udp_proxy_rx_bytes", &n_udp_proxy_rx_bytes, false, nullptr,
     "their bytes after the relay header"},
    {"n_udp_proxy_tx_pkts", &n_udp_proxy_tx_pkts, true, &n_udp_proxy_tx_bytes,
     "datagrams sent through a relay"},
    {"n_udp_proxy_tx_bytes", &n_udp_proxy_tx_bytes, false, nullptr,
     "their bytes with the relay header"},
    {"n_tun_rx_pkts", &n_tun_rx_pkts, true, &n_tun_rx_bytes, "IPv4 packets from the adapter"},
    {"n_tun_rx_bytes", &n_tun_rx_bytes, false, nullptr, "their bytes"},
    {"n_tun_tx_pkts", &n_tun_tx_pkts, true, &n_tun_tx_bytes, "packets written to the adapter"},
    {"n_tun_tx_bytes", &n_tun_tx_bytes, false, nullptr, "their bytes"},
    {"n_pbuf_cache_count", &n_pbuf_cache_count, true, nullptr,
     "packet buffers held by the cache (a level, not a count)"},
    {"no_peer_found", &no_peer_found, true, nullptr,
     "outbound packets that no peer's network holds, dropped"},
    {"n_no_ipv4_hdr", &n_no_ipv4_hdr, true, nullptr,
     "packets from the adapter that are not IPv4, dropped"},
    {"n_udp_proxy_rx_dropped", &n_udp_proxy_rx_dropped, false, nullptr,
     "datagrams from a relay refused by the header check"},
    {"n_udp_rx_too_long", &n_udp_rx_too_long, false, nullptr,
     "datagrams longer than a message behind a relay header, dropped"},
    {"n_udp_tx_failed", &n_udp_tx_failed, false, nullptr,
     "datagrams the socket did not take, lost", korvane_tunnel_iface_send_lost},
    {"n_inner_too_long", &n_inner_too_long, false, nullptr,
     "packets from the adapter over the largest inner packet, dropped"},
};
inline constexpr std::span<const struct wireguard_iface_counter> wireguard_iface_counters{
    WIREGUARD_IFACE_COUNTERS};

// wireguard_iface_dispatch_udp_kept is what the main loop does with one
// datagram received into `p` (at payload; `rx` is the receive's record): a
// datagram from a relay endpoint of some peer's configuration (address and
// port, wireguard_peer_index_relay) must pass the relay header rule
// (wireguard_iface_proxy_input) and goes on with the proxy flag set; any
// other is direct, whatever its port. One longer than a message is
// dropped, and the rest goes to
// wireguard_iface_udp_input_kept. It counts the datagram (n_udp_rx_*) and
// each drop. 0 when the device took `p`, which must then stay alive and
// untouched until the next korvane_tunnel_iface_flush; -1 when it was
// dropped (an empty, cut or non-IPv4 receive, a refused relay header, a
// datagram too long), and `p` may be freed at once.
int wireguard_iface_dispatch_udp_kept(struct wireguard_iface *device, struct pbuf *p,
                                      const struct korvane_udp_rx *rx);
// wireguard_iface_dispatch_tun_kept is what the main loop does with one
// packet read from the adapter into `p` (payload, len): an IPv4 packet is
// counted (n_tun_rx_*) and goes to wireguard_iface_route_output_kept by its
// destination; anything else, or one too short for an IPv4 header, only
// counts in n_no_ipv4_hdr. The route's result, or -1 for a packet that is
// not IPv4. Either way `p` must stay alive and untouched until the next
// korvane_tunnel_iface_flush.
int wireguard_iface_dispatch_tun_kept(struct wireguard_iface *device, struct pbuf *p);

// wireguard_iface_route_output seals the inner IPv4 packet in `p` (payload,
// len) for the peer whose allowed network holds `dst_addr` (network order)
// and sends it: 0, or -1 when no peer matches (no_peer_found), the peer has
// no usable keypair, or the packet is over 2016 bytes.
int wireguard_iface_route_output(struct wireguard_iface *device, struct pbuf *p, uint32_t dst_addr);
// wireguard_iface_route_output_kept is wireguard_iface_route_output for a
// buffer that stays alive and untouched until the next
// korvane_tunnel_iface_flush: the sealed datagram may be held by reference
// in it and leave with the others of the pass (the main loop's buffers).
int wireguard_iface_route_output_kept(struct wireguard_iface *device, struct pbuf *p,
                                      uint32_t dst_addr);
// wireguard_iface_output_to_peer seals `p` (null: a keepalive) with the
// peer's sending keypair and sends it to the current endpoint: 0 when sent,
// -1 when the peer has no usable keypair (an expired or used-up one is
// cleared) or the packet is too long. A failed send still counts as sent.
int wireguard_iface_output_to_peer(struct wireguard_iface *device, struct pbuf *p,
                                   struct wireguard_peer *peer);
// wireguard_iface_keepalive sends an empty transport message.
int wireguard_iface_keepalive(struct wireguard_iface *device, struct wireguard_peer *peer);
// wireguard_iface_peer_output sends the finished message in `p` (payload,
// len) to the current endpoint; with `multipath`, to every configured
// endpoint and also to the current one when it is not among them. `p` keeps
// its payload and len. 0.
int wireguard_iface_peer_output(struct wireguard_iface *device, struct pbuf *p,
                                struct wireguard_peer *peer, bool multipath);
// wireguard_iface_peer_output_multipath sends `p` to every configured
// endpoint: 1 when the current endpoint was one of them, else 0.
int wireguard_iface_peer_output_multipath(struct wireguard_iface *device, struct pbuf *p,
                                          struct wireguard_peer *peer);
// wireguard_iface_prepend_proxy_pkthdr writes the relay header into the 32
// bytes in front of `buf` (which must be writable headroom) and returns the
// new start; *buflen grows by 32.
uint8_t *wireguard_iface_prepend_proxy_pkthdr(const struct wireguard_iface *device, uint8_t *buf,
                                              size_t *buflen, uint32_t src_ip, uint32_t dst_ip);
// wireguard_iface_proxy_input is the receive rule for datagrams from a
// relay: 0 when the header is good (version 1, this device's band) and
// stripped (payload moves 32 bytes on, len and tot_len shrink by 32;
// n_udp_proxy_rx_* counted), -1 when the datagram is dropped (32 bytes or
// fewer, another version, another band; n_udp_proxy_rx_dropped counted).
int wireguard_iface_proxy_input(struct wireguard_iface *device, struct pbuf *p);
// wireguard_iface_udp_input handles one received datagram (relay header
// already removed); `src` is its source (proxy flag set for a proxied one).
// Anything unauthenticated, unknown or malformed is dropped silently.
void wireguard_iface_udp_input(struct wireguard_iface *device, struct pbuf *p,
                               const struct wireguard_endpoint *src);
// wireguard_iface_udp_input_kept is wireguard_iface_udp_input for a buffer
// that stays alive and untouched until the next korvane_tunnel_iface_flush:
// the opened packet may be held by reference in it and joined with the
// next ones. Answers built in buffers of their own still leave at once.
void wireguard_iface_udp_input_kept(struct wireguard_iface *device, struct pbuf *p,
                                    const struct wireguard_endpoint *src);
// wireguard_iface_peer_set_endpoint makes `src` the peer's current endpoint.
void wireguard_iface_peer_set_endpoint(struct wireguard_peer *peer,
                                       const struct wireguard_endpoint *src);
// wireguard_iface_deliver writes the packet at p->payload (len bytes) to the
// adapter and counts it.
void wireguard_iface_deliver(struct wireguard_iface *device, struct pbuf *p);

// ---------------------------------------------------------------------------
// Peer timer (korvane_timers.cc): the periodic callout (init_data.timer_fn) that initiates
// handshakes, sends keepalives, retires and resets keys. It re-arms itself
// every 400 ms on the device's wheel.
void wireguard_iface_timer(void *device);
// wireguard_iface_initiate_handshake builds an initiation into `msg` (148
// bytes) and returns a new buffer holding a copy (the caller frees it), or
// null when the build failed.
struct pbuf *wireguard_iface_initiate_handshake(struct wireguard_iface *device,
                                                struct wireguard_peer *peer, uint8_t *msg);
// wireguard_iface_start_handshake sends an initiation over every path and
// records it (last initiation sent, its mac1 for cookie replies): 0, or -1
// when none could be built (nothing changes then).
int wireguard_iface_start_handshake(struct wireguard_iface *device, struct wireguard_peer *peer);

// The time asleep of a resume that no clock measured.
inline constexpr uint32_t WIREGUARD_IFACE_SLEPT_UNKNOWN = UINT32_MAX;
// wireguard_iface_network_changed answers a change of this device's network
// (its addresses or links), or with `resumed` a resume after `slept_ms` of
// sleep (WIREGUARD_IFACE_SLEPT_UNKNOWN: how long is not known). Every peer
// with a session is offered a handshake over all its paths at the next
// timer run, without waiting for a silence to show; its session carries on
// until a new one is up. Peers that were sought in vain are sought again at
// once (their back-off ends). After a resume, the keys that passed their
// lifetime counting the time asleep (all, when it is not known) are dropped
// (the peer dropped them long ago, as the clocks here stood still) and
// their sessions renegotiated at once.
void wireguard_iface_network_changed(struct wireguard_iface *device, bool resumed,
                                     uint32_t slept_ms);

// ---------------------------------------------------------------------------
// Peer-set update and statistics line (korvane_peers.cc; target kor_peers:
// it needs the configuration manager).

// wireguard_iface_peers_update rebuilds the peer table from the current
// configuration. A peer whose key and endpoint list are unchanged keeps its
// keys, sessions, times and roamed endpoint, and takes over its configured
// band address, allowed network and keepalive interval; any other peer is
// created afresh and activated (a peer re-created for a key it had keeps
// the greatest timestamp, so old initiations stay refused). A peer that
// cannot be added or activated is skipped with a warning naming it. Without
// a configuration the table is left as it is.
//
// A configuration of up to 1,000 peers is taken in this call. A larger one
// is taken 1,000 entries per call of wireguard_iface_peers_update_step (one
// per pass of the main loop, which waits for nothing while one is pending),
// so that a band of thousands never holds the loop for long; the table in
// use serves traffic until the new one replaces it whole. An unchanged band
// is refreshed in place, without a new table. A new call drops an update
// still pending.
void wireguard_iface_peers_update(struct wireguard_iface *device);
void wireguard_iface_peers_update_step(struct wireguard_iface *device);
bool wireguard_iface_peers_update_pending(const struct wireguard_iface *device);
// wireguard_iface_peer_reusable returns the old peer that may be kept for
// configuration `p` (same key, same endpoints in the same order), or null.
struct wireguard_peer *wireguard_iface_peer_reusable(struct wireguard_peer *old_peers,
                                                     int old_count,
                                                     const struct wireguard_iface_peer *p);
// wireguard_iface_stat_init arms the statistics callout on `wheel`, first
// after `first_ticks` ticks; wireguard_iface_print_stat re-arms it on the
// same wheel every 300 s. wireguard_iface_stat_fini disarms it.
void wireguard_iface_stat_init(struct callout_block *wheel, int first_ticks);
void wireguard_iface_stat_fini(void);
// wireguard_iface_print_stat logs the counters of the table marked in_line on
// the stats log and re-arms itself (when wireguard_iface_stat_init gave it a
// wheel).
void wireguard_iface_print_stat(void *unused);
// wireguard_iface_format_size writes `bytes` as "<n> <unit>" (binary units,
// one decimal when not a whole multiple; "0" for 0), cut to `cap`; `out`.
char *wireguard_iface_format_size(uint64_t bytes, char *out, size_t cap);
