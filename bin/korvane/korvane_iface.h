// korvane_iface.h: the WireGuard device and its peer table.
//
// The device (struct wireguard_iface, wireguard/wireguard.h) holds this
// device's static keys and band address, the UDP socket that carries every
// WireGuard datagram, the peer timer and the table of peer records. This
// module creates and frees it, turns peer configuration records into peer
// records and offers the lookups of the packet paths, the timer and the
// peer-set update. All lookups scan the slots in index order and return the
// first match.
//
// The caller hands in the UDP socket and the callout wheel, so a device can
// be built on any socket and driven by any wheel. Everything runs on the
// tunnel main loop thread; nothing is locked.
#pragma once

#include <cstdint>

#include "korvane_callout.h"
#include "odr_sock.h"
#include "wireguard.h"

inline constexpr int WIREGUARD_IFACE_INVALID_INDEX = -1;
inline constexpr uint16_t WIREGUARD_IFACE_KEEPALIVE_UNSET = 0xFFFF;
inline constexpr uint16_t WIREGUARD_IFACE_DEFAULT_PORT = 51820;

// What the device is made from.
struct init_data {
  const char *private_key;     // base64 text of the device's private key
  odr_socket_t udp_fd;         // the listen socket; the device owns it afterwards
  const char *private_ip;      // this device's band address, dotted quad
  struct callout_block *wheel; // the main loop's wheel; the peer timer runs on it
  // The peer timer, armed every 400 ms on `wheel` with the device as its
  // argument; null leaves the device without a timer.
  void (*timer_fn)(void *device);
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
// udp_fd (when not negative) and frees the device. The table (`peers`) is
// always a calloc'ed block of `peers_count` records; whoever replaces it
// frees the old one.
void wireguard_iface_free(struct wireguard_iface *device);

// wireguard_iface_peer_init sets the defaults of a configuration record.
void wireguard_iface_peer_init(struct wireguard_iface_peer *peer);
// wireguard_iface_add_peer puts the configured peer into the first free slot
// (inactive) and returns 0 with its index in *peer_index. A peer whose key is
// already in the table returns 0 with that slot, unchanged. -1 with
// WIREGUARD_IFACE_INVALID_INDEX for a key text that is not 32 bytes of
// base64, a key with an all-zero shared secret, or more than 16 endpoints.
// A full table is fatal: the table is sized to the configuration.
int wireguard_iface_add_peer(struct wireguard_iface *device, const struct wireguard_iface_peer *p,
                             int *peer_index);
// wireguard_iface_peer_activate marks the peer in slot `peer_index` active
// with endpoint 0 as its current endpoint: 0, or -1 when the slot holds no
// peer or endpoint 0 has address 0 or port 0.
int wireguard_iface_peer_activate(struct wireguard_iface *device, int peer_index);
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
