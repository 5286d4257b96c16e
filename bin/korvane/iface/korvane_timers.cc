// The peer timer: handshake initiations (first contact, rekeying, retries,
// a silent peer sought over every path), keepalives, and the retirement and
// reset of old keys. The packet paths only raise a peer's handshake-wanted
// flag; initiations leave from here.
#include <cstring>

#include "crypto_mem.h"
#include "korvane.h"
#include "korvane_iface.h"
#include "korvane_iface_int.h"
#include "korvane_pbuf.h"
#include "vtc_log.h"
#include "wireguard.h"

namespace {

// What one timer run may still spend on initiations that no packet waits
// for, and the first peer that had to wait for a later run.
struct wg_timer_run {
  int spread_left = WIREGUARD_IFACE_SPREAD_DATAGRAMS_PER_RUN;
  int backoff_left = WIREGUARD_IFACE_BACKOFF_DATAGRAMS_PER_RUN;
  int first_waiting = -1;
};

bool wg_timer_has_direct(const struct wireguard_peer *peer) {
  for (int i = 0; i < peer->n_endpoints && i < WIREGUARD_MAX_ENDPOINTS; i++)
    if (!peer->endpoints[i].proxy) return true;
  return false;
}

// The later of two stored times (0: never).
uint32_t wg_timer_latest(uint32_t a, uint32_t b) {
  if (a == 0) return b;
  if (b == 0) return a;
  return int32_t(a - b) >= 0 ? a : b;
}

// wg_timer_initiate sends an initiation over every path, or with
// `direct_only` over the direct ones, and keeps the retry and back-off
// books: 0, or -1 when none could be built.
int wg_timer_initiate(struct wireguard_iface *device, struct wireguard_peer *peer,
                      bool direct_only) {
  uint8_t msg[WIREGUARD_INITIATION_LEN];
  struct pbuf *p = wireguard_iface_initiate_handshake(device, peer, msg);
  if (p == nullptr) return -1;
  const uint32_t now = wg_iface_now();
  if (direct_only) {
    wg_iface_send_direct(device, peer, p->payload, size_t(p->len));
    peer->direct_probe_tx = now;
  } else {
    wireguard_iface_peer_output(device, p, peer, true);
    peer->send_handshake = false;
  }
  pbuf_free(p);
  peer->wanted_by_traffic = false;
  peer->last_initiation_tx = now;
  memcpy(peer->handshake_mac1, msg + WG_INIT_MAC1_OFF, WIREGUARD_MAC_LEN);
  peer->handshake_mac1_valid = true;
  uint8_t r[2];
  wireguard_sys_random(r, sizeof(r));
  peer->retry_jitter_ms =
      uint16_t((uint32_t(r[0]) << 8 | r[1]) % (WIREGUARD_IFACE_JITTER_MAX_MS + 1));
  if (peer->initiations_unanswered_since == 0) {
    peer->initiations_unanswered_since = now;
  } else if (wireguard_elapsed(peer->initiations_unanswered_since, REKEY_ATTEMPT_TIME)) {
    const uint32_t next =
        peer->backoff_ms == 0 ? WIREGUARD_IFACE_BACKOFF_FIRST_MS : 2 * peer->backoff_ms;
    peer->backoff_ms =
        next < WIREGUARD_IFACE_BACKOFF_MAX_MS ? next : WIREGUARD_IFACE_BACKOFF_MAX_MS;
  }
  return 0;
}

// One peer's turn; false when an initiation it was due had to wait for a
// later run.
bool wg_timer_peer(struct wireguard_iface *device, struct wireguard_peer *peer, wg_timer_run *run) {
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

  // A dead path shows at the end that stops receiving, whichever direction
  // died. Peers send at least every keepalive interval, as both ends keep
  // the band's interval; without one silence is normal and both rules stay
  // off. A handshake over every path then finds one that works (the
  // response moves the endpoint there, the first message through the new
  // keys moves the other end's).
  // - Inner packets went out and nothing came back for keepalive +
  //   REKEY_TIMEOUT. The wait starts again with the next packet sent.
  // - Nothing at all came for keepalive + REKEY_TIMEOUT from a peer that
  //   was heard at least once per interval before: our direction towards
  //   it may be the dead one while it still reaches us. Once per silence:
  //   regular messages arm it again. (A peer that keeps no interval, and
  //   is silent when idle, costs one handshake after each burst at most.)
  // One seek serves both rules.
  const uint32_t k = peer->keepalive_interval;
  if (k != 0 && peer->unanswered_since != 0 &&
      wireguard_elapsed(peer->unanswered_since, k + REKEY_TIMEOUT)) {
    peer->unanswered_since = 0;
    peer->rx_since_seek = false;
    peer->send_handshake = true;
  }
  if (k != 0 && curr->valid && peer->rx_since_seek &&
      wireguard_elapsed(wg_timer_latest(peer->last_rx, curr->created), k + REKEY_TIMEOUT)) {
    peer->rx_since_seek = false;
    peer->unanswered_since = 0;
    peer->send_handshake = true;
  }

  // A session through a relay tries its direct paths now and then; a
  // direct path that carries the initiation to the peer and the response
  // back takes the session over, one that does not changes nothing.
  bool probe = false;
  if (curr->valid && peer->endpoint.proxy && wg_timer_has_direct(peer)) {
    const uint32_t since = wg_timer_latest(peer->endpoint_since, peer->direct_probe_tx);
    probe = since == 0 ||
            wg_iface_ms_elapsed(since, WIREGUARD_IFACE_DIRECT_PROBE_MS + peer->retry_jitter_ms);
  }

  const bool backed_off = peer->backoff_ms != 0 && !peer->wanted_by_traffic;
  uint32_t spacing = REKEY_TIMEOUT * 1000 + peer->retry_jitter_ms;
  if (backed_off && peer->backoff_ms > spacing) spacing = peer->backoff_ms;
  if (peer->last_initiation_tx != 0 && !wg_iface_ms_elapsed(peer->last_initiation_tx, spacing))
    return true;
  const bool due =
      peer->send_handshake ||
      (curr->valid && !curr->initiator &&
       wireguard_elapsed(curr->created, REJECT_AFTER_TIME - wg_iface_margin_keepalive(peer))) ||
      (!curr->valid && peer->active);
  if (!due && !probe) return true;
  // First contact and retries to peers that nothing waits for take turns.
  if (!curr->valid && !peer->send_handshake && !peer->wanted_by_traffic) {
    if (run->spread_left <= 0 || (backed_off && run->backoff_left <= 0)) return false;
    const int datagrams = peer->n_endpoints > 0 ? peer->n_endpoints : 1;
    run->spread_left -= datagrams;
    if (backed_off) run->backoff_left -= datagrams;
  }
  wg_timer_initiate(device, peer, !due);
  return true;
}

}  // namespace

void wireguard_iface_timer(void *arg) {
  KOR_NONNULL(arg);
  auto *device = static_cast<struct wireguard_iface *>(arg);
  const int n = device->peers_count;
  const int start = device->timer_cursor > 0 && device->timer_cursor < n ? device->timer_cursor : 0;
  wg_timer_run run;
  int seeking = 0, backed_off = 0;
  for (int j = 0; j < n; j++) {
    const int i = start + j < n ? start + j : start + j - n;
    struct wireguard_peer *peer = &device->peers[i];
    if (!peer->valid) continue;
    if (!wg_timer_peer(device, peer, &run) && run.first_waiting < 0) run.first_waiting = i;
    if (peer->active && !peer->curr_keypair.valid) (peer->backoff_ms == 0 ? seeking : backed_off)++;
  }
  // The moment the last silent peer is backed off: from here on the idle
  // cost is that of the back-off alone. (Peers that were reached instead
  // say so themselves.)
  if (seeking == 0 && backed_off > 0 && device->timer_seeking > 0)
    vtc_log(band_vl, VTC_DEBUG, "The peer timer has backed off from every silent peer.");
  device->timer_seeking = seeking;
  // The next run starts with the peer that waited, so every peer gets its
  // turn however many there are.
  device->timer_cursor = run.first_waiting >= 0 ? run.first_waiting : start;
  if (device->wheel != nullptr && device->timer != nullptr)
    callout_arm(device->wheel, device->timer, WIREGUARD_IFACE_TIMER_TICKS, wireguard_iface_timer,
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
  return wg_timer_initiate(device, peer, false);
}
