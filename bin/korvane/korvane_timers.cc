// The peer timer: handshake initiations (first contact, rekeying, retries,
// a silent peer sought over every path), keepalives, and the retirement and
// reset of old keys. The packet paths only raise a peer's handshake-wanted
// flag; initiations leave from here.
#include <cstring>

#include "crypto_mem.h"
#include "korvane.h"
#include "korvane_iface.h"
#include "korvane_int.h"
#include "korvane_pbuf.h"
#include "vtc_log.h"
#include "wireguard.h"

namespace {

void wg_timer_peer(struct wireguard_iface *device, struct wireguard_peer *peer) {
  struct wireguard_keypair *curr = &peer->curr_keypair;
  // Keys this old mean no run took place for minutes: start over from the
  // configured first endpoint.
  if (curr->valid && wireguard_elapsed(curr->created, WIREGUARD_ZERO_EVERYTHING_TIME)) {
    wireguard_keypair_clear(&peer->next_keypair);
    wireguard_keypair_clear(&peer->curr_keypair);
    wireguard_keypair_clear(&peer->prev_keypair);
    peer->endpoint = peer->endpoints[0];
  }
  if (curr->valid && (wireguard_elapsed(curr->created, REJECT_AFTER_TIME) ||
                      curr->sending_counter >= REJECT_AFTER_MESSAGES))
    wireguard_keypair_clear(curr);
  if (peer->keepalive_interval != 0 && (curr->valid || peer->prev_keypair.valid) &&
      wireguard_elapsed(peer->last_tx, peer->keepalive_interval))
    wireguard_iface_keepalive(device, peer);

  // Inner packets went out and nothing came back for a keepalive interval
  // and a handshake time-out: the current path is likely gone. A handshake
  // over every configured path finds one that works (the response moves the
  // endpoint there). The wait starts again with the next packet sent, so a
  // peer that stays silent is not asked on every run. Peers answer within a
  // keepalive interval at the latest, as both ends keep the band's
  // interval.
  // Without keepalives silence is normal, and the rule stays off.
  const uint32_t k = peer->keepalive_interval;
  if (k != 0 && peer->unanswered_since != 0 &&
      wireguard_elapsed(peer->unanswered_since, k + REKEY_TIMEOUT)) {
    peer->unanswered_since = 0;
    peer->send_handshake = true;
  }

  const bool may =
      peer->last_initiation_tx == 0 || wireguard_elapsed(peer->last_initiation_tx, REKEY_TIMEOUT);
  if (!may) return;
  const bool due =
      peer->send_handshake ||
      (curr->valid && !curr->initiator &&
       wireguard_elapsed(curr->created, REJECT_AFTER_TIME - wg_iface_margin_keepalive(peer))) ||
      (!curr->valid && peer->active);
  if (due) wireguard_iface_start_handshake(device, peer);
}

}  // namespace

void wireguard_iface_timer(void *arg) {
  KOR_NONNULL(arg);
  auto *device = static_cast<struct wireguard_iface *>(arg);
  for (int i = 0; i < device->peers_count; i++) {
    struct wireguard_peer *peer = &device->peers[i];
    if (peer->valid) wg_timer_peer(device, peer);
  }
  if (device->wheel != nullptr)
    callout_arm(device->wheel, &device->timer, WIREGUARD_IFACE_TIMER_TICKS, wireguard_iface_timer,
                device);
}

struct pbuf *wireguard_iface_initiate_handshake(struct wireguard_iface *device,
                                                struct wireguard_peer *peer, uint8_t *msg) {
  KOR_NONNULL(device);
  KOR_NONNULL(peer);
  KOR_NONNULL(msg);
  if (!wireguard_initiation_build(device, peer, msg)) return nullptr;
  struct pbuf *p = pbuf_alloc(WIREGUARD_INITIATION_LEN);
  KOR_NONNULL(p);
  const int err = pbuf_take(p, msg, uint16_t(WIREGUARD_INITIATION_LEN));
  KOR_ASSERT(err == 0);
  return p;
}

int wireguard_iface_start_handshake(struct wireguard_iface *device, struct wireguard_peer *peer) {
  uint8_t msg[WIREGUARD_INITIATION_LEN];
  struct pbuf *p = wireguard_iface_initiate_handshake(device, peer, msg);
  if (p == nullptr) return -1;
  wireguard_iface_peer_output(device, p, peer, true);
  pbuf_free(p);
  peer->send_handshake = false;
  peer->last_initiation_tx = wg_iface_now();
  memcpy(peer->handshake_mac1, msg + WG_INIT_MAC1_OFF, WIREGUARD_MAC_LEN);
  peer->handshake_mac1_valid = true;
  return 0;
}
