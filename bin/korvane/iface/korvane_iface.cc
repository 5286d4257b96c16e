// The device's life cycle, its peer table and the lookups.
#include "korvane_iface.h"

#include <cstdlib>
#include <cstring>

#include "crypto_mem.h"
#include "korvane.h"
#include "korvane_iface_int.h"
#include "korvane_peer_index.h"
#include "korvane_tunnel_iface.h"
#include "odr.h"
#include "vtc_log.h"
#include "wireguard_platform.h"

void wg_iface_addr_text(uint32_t addr_be, char out[INET_ADDRSTRLEN]) {
  struct in_addr a;
  a.s_addr = addr_be;
  if (inet_ntop(AF_INET, &a, out, INET_ADDRSTRLEN) == nullptr) ODR_snprintf(out, INET_ADDRSTRLEN, "?");
}

namespace {

// Holds the decoded private key on the stack. The destructor wipes it, so each return of
// wireguard_iface_init, early or late, leaves no copy in the dead frame.
struct wg_iface_key {
  uint8_t b[WIREGUARD_KEY_LEN] = {};
  ~wg_iface_key() { crypto_mem_wipe(b, sizeof(b)); }
};

}  // namespace

// Returns null for a bad key or address, with nothing left allocated. On success the device owns
// the UDP socket and wireguard_iface_free closes it; on failure the socket is not closed here and
// stays with the caller.
struct wireguard_iface *wireguard_iface_init(const struct init_data *init_data) {
  KOR_NONNULL(init_data);
  // The key and the address come from the band file and the configuration:
  // a bad one is refused with a reason, and the caller gives up the tunnel.
  wg_iface_key key;
  if (!wg_iface_key_decode(init_data->private_key, key.b)) {
    vtc_log(band_vl, VTC_ERROR, "The private key of the band is not a valid key text.");
    return nullptr;
  }
  struct in_addr ip;
  if (init_data->private_ip == nullptr || inet_pton(AF_INET, init_data->private_ip, &ip) != 1) {
    vtc_log(band_vl, VTC_ERROR, "The private address of the band is not a dotted quad (%s).",
            init_data->private_ip != nullptr ? init_data->private_ip : "none");
    return nullptr;
  }
  auto *device = static_cast<struct wireguard_iface *>(calloc(1, sizeof(struct wireguard_iface)));
  KOR_NONNULL(device);
  device->ip = ip.s_addr;
  device->udp_fd = init_data->udp_fd;
  device->wheel = init_data->wheel;
  device->timer = static_cast<struct callout *>(calloc(1, sizeof(struct callout)));
  KOR_NONNULL(device->timer);
  callout_init(device->timer);
  device->peers = nullptr;
  device->peers_count = 0;
  // Copies the full size of the device's field, so the source must be at least that long, whatever
  // the length of its text.
  if (init_data->band_uuid != nullptr)
    memcpy(device->band_uuid, init_data->band_uuid, sizeof(device->band_uuid));
  device->index = wireguard_peer_index_new();
  // The timer is not on the wheel yet, so this failure path can free it without disarming. The
  // device is wiped before it is freed because key setup may already have written to it.
  if (!wireguard_device_keys_init(device, key.b)) {
    wireguard_peer_index_free(device->index);
    free(device->timer);
    vtc_log(band_vl, VTC_ERROR, "The private key of the band yields no public key.");
    crypto_mem_wipe(device, sizeof(*device));
    free(device);
    return nullptr;
  }
  vtc_log(band_vl, VTC_INFO, "Initialized the wireguard device.");
  // Armed as the last step, so the callback cannot meet a half-built device. Without a wheel or a
  // callback the device has no running timer, and its owner must run the timer work by hand.
  if (device->wheel != nullptr && init_data->timer_fn != nullptr)
    callout_arm(device->wheel, device->timer, WIREGUARD_IFACE_TIMER_TICKS, init_data->timer_fn,
                device);
  return device;
}

void wireguard_iface_free(struct wireguard_iface *device) {
  KOR_NONNULL(device);
  // The wheel must let go of the callout before its memory is freed, or a later tick would run on
  // freed memory.
  if (device->wheel != nullptr && device->timer != nullptr)
    callout_disarm(device->wheel, device->timer);
  free(device->timer);
  if (device->peers != nullptr) {
    // The records hold session keys, so the whole table is wiped first. The size comes from
    // peers_count, which is why the device itself is wiped last.
    crypto_mem_wipe(device->peers, sizeof(struct wireguard_peer) * size_t(device->peers_count));
    free(device->peers);
  }
  wireguard_peer_index_free(device->index);
  korvane_tunnel_iface_close();
  if (device->udp_fd >= 0) ODR_closesocket(device->udp_fd);
  crypto_mem_wipe(device, sizeof(*device));
  free(device);
}

// Returns 0 with the slot in *peer_index, or -1 with the invalid index there. A key already in the
// table also gives 0 and the existing slot, but the new endpoints, addresses and keepalive are not
// applied to that record.
int wireguard_iface_add_peer(struct wireguard_iface *device, const struct wireguard_iface_peer *p,
                             int *peer_index) {
  KOR_NONNULL(peer_index);
  *peer_index = WIREGUARD_IFACE_INVALID_INDEX;
  KOR_NONNULL(device);
  KOR_NONNULL(p);
  uint8_t public_key[WIREGUARD_KEY_LEN];
  if (!wg_iface_key_decode(p->public_key, public_key)) return -1;
  if (p->n_endpoints > WIREGUARD_MAX_ENDPOINTS) return -1;

  struct wireguard_peer *existing = wireguard_peer_index_key(device, public_key);
  if (existing != nullptr) {
    *peer_index = wireguard_iface_peer_index(device, existing);
    return 0;
  }
  struct wireguard_peer *peer = wireguard_iface_peer_free_slot(device);
  if (peer == nullptr) KOR_NOTREACHED();  // the table is sized to the configuration
  const int slot = wireguard_iface_peer_index(device, peer);
  if (wireguard_iface_peer_make(device, peer, p, slot) != 0) return -1;
  // Entered in the index only once the record is complete, so a refused peer is never indexed.
  wireguard_peer_index_slot(device, slot);
  *peer_index = slot;
  return 0;
}

// Fills a record without entering it in the index; the caller does that. The slot number serves
// only the log line. The peer is not activated here either.
int wireguard_iface_peer_make(struct wireguard_iface *device, struct wireguard_peer *peer,
                              const struct wireguard_iface_peer *p, int slot) {
  KOR_NONNULL(device);
  KOR_NONNULL(peer);
  KOR_NONNULL(p);
  // Key text and endpoint count are checked before the record is touched, so a refusal by either
  // leaves it as it was.
  uint8_t public_key[WIREGUARD_KEY_LEN];
  if (!wg_iface_key_decode(p->public_key, public_key)) return -1;
  if (p->n_endpoints > WIREGUARD_MAX_ENDPOINTS) return -1;
  if (!wireguard_peer_keys_init(device, peer, public_key, p->preshared_key)) return -1;

  peer->private_ip = p->private_ip;
  for (int i = 0; i < p->n_endpoints; i++) peer->endpoints[i] = p->endpoints[i];
  peer->n_endpoints = p->n_endpoints;
  peer->endpoint = peer->endpoints[0];
  peer->keepalive_interval =
      p->keepalive == WIREGUARD_IFACE_KEEPALIVE_UNSET ? WIREGUARD_KEEPALIVE_DEFAULT : p->keepalive;
  const bool r = wireguard_iface_allowed_ip_add(peer, p->allowed_ip, p->allowed_mask);
  // Adding fails only when every entry is taken by other address and mask pairs.
  KOR_ASSERT(r);
  // WireGuard refuses an initiation whose timestamp is not greater than the last one accepted.
  // Carrying the value over keeps old initiations refused after the record is made anew.
  memcpy(peer->greatest_timestamp, p->greatest_timestamp, WIREGUARD_TAI64N_LEN);

  char ip_text[INET_ADDRSTRLEN];
  wg_iface_addr_text(peer->private_ip, ip_text);
  vtc_log(band_vl, VTC_INFO, "Added a peer (private_ip %s idx %d n_endpoints %d)", ip_text, slot,
          peer->n_endpoints);
  return 0;
}

int wireguard_iface_peer_activate(struct wireguard_iface *device, int peer_index) {
  struct wireguard_peer *peer = wireguard_iface_peer_by_index(device, peer_index);
  if (peer == nullptr) return -1;
  return wireguard_iface_peer_activate_record(peer);
}

// Needs a valid record whose first endpoint has both address and port; the other endpoints are not
// considered. Sending starts again from the first endpoint, even if the peer had moved to another.
int wireguard_iface_peer_activate_record(struct wireguard_peer *peer) {
  KOR_NONNULL(peer);
  if (!peer->valid || peer->endpoints[0].addr == 0 || peer->endpoints[0].port == 0) return -1;
  peer->active = true;
  peer->endpoint = peer->endpoints[0];
  return 0;
}

bool wireguard_iface_allowed_ip_add(struct wireguard_peer *peer, uint32_t ip, uint32_t mask) {
  KOR_NONNULL(peer);
  for (const auto &a : peer->allowed_source_ips)
    if (a.valid && a.ip == ip && a.mask == mask) return true;
  for (auto &a : peer->allowed_source_ips) {
    if (!a.valid) {
      a.valid = true;
      a.ip = ip;
      a.mask = mask;
      return true;
    }
  }
  return false;
}

// Scans from the start, so filling an empty table one peer at a time looks at 1, 2, 3... records:
// about 500,000 looks for 1,000 peers.
struct wireguard_peer *wireguard_iface_peer_free_slot(struct wireguard_iface *device) {
  KOR_NONNULL(device);
  for (int i = 0; i < device->peers_count; i++)
    if (!device->peers[i].valid) return &device->peers[i];
  return nullptr;
}

int wireguard_iface_peer_index(struct wireguard_iface *device, const struct wireguard_peer *peer) {
  KOR_NONNULL(device);
  return wireguard_peer_index_slot_of(device, peer);
}

// Slots run from 0 to peers_count - 1. A slot in range whose record is not valid gives null too.
struct wireguard_peer *wireguard_iface_peer_by_index(struct wireguard_iface *device, int peer_index) {
  KOR_NONNULL(device);
  if (!device->valid || peer_index < 0 || peer_index >= device->peers_count) return nullptr;
  struct wireguard_peer *peer = &device->peers[peer_index];
  return peer->valid ? peer : nullptr;
}

// A linear scan over the array it is given, not the device's index, so it also serves a table that
// no device holds yet.
struct wireguard_peer *wireguard_iface_peer_by_key(struct wireguard_peer *peers, int peers_count,
                                                   const uint8_t *public_key) {
  KOR_NONNULL(public_key);
  for (int i = 0; i < peers_count; i++)
    if (peers[i].valid && memcmp(peers[i].public_key, public_key, WIREGUARD_KEY_LEN) == 0)
      return &peers[i];
  return nullptr;
}

struct wireguard_peer *wireguard_iface_peer_by_receiver(struct wireguard_iface *device,
                                                        uint32_t receiver) {
  return wireguard_peer_index_receiver(device, receiver);
}

struct wireguard_peer *wireguard_iface_peer_by_handshake(struct wireguard_iface *device,
                                                         uint32_t receiver) {
  return wireguard_peer_index_handshake(device, receiver);
}

// The address is in network byte order, like the addresses stored in the peers.
struct wireguard_peer *wireguard_iface_peer_by_addr(struct wireguard_iface *device, uint32_t addr) {
  return wireguard_peer_index_addr(device, addr);
}
