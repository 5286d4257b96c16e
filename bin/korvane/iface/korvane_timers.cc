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

// wg_timer_direct_offer_due tells whether a session on a relay offers its
// direct paths a handshake now (the schedule is in korvane_iface_int.h).
bool wg_timer_direct_offer_due(const struct wireguard_peer *peer) {
  const uint32_t on_relay = wg_iface_age_ms(peer->endpoint_since);  // 0: since activation
  const uint32_t since_offer = wg_iface_age_ms(peer->direct_probe_tx);
  if (since_offer > on_relay) return on_relay >= WIREGUARD_IFACE_DIRECT_FIRST_MS;  // none since
  if (on_relay < WIREGUARD_IFACE_DIRECT_FAST_MS)
    return since_offer >= WIREGUARD_IFACE_DIRECT_RETRY_MS +
                              uint32_t(peer->retry_jitter_ms) * WIREGUARD_IFACE_DIRECT_SPREAD_MS /
                                  WIREGUARD_IFACE_JITTER_MAX_MS;
  return since_offer >= WIREGUARD_IFACE_DIRECT_PROBE_MS + peer->retry_jitter_ms;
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
  const uint32_t k = wg_iface_silence_keepalive(peer);
  if (k != 0 && peer->unanswered_since != 0 &&
      wireguard_elapsed(peer->unanswered_since, k + REKEY_TIMEOUT)) {
    peer->unanswered_since = 0;
    peer->rx_since_seek = false;
    peer->send_handshake = true;
  }
  // Silent since the later of the last message and the keys: both long ago.
  if (k != 0 && curr->valid && peer->rx_since_seek &&
      (peer->last_rx == 0 || wireguard_elapsed(peer->last_rx, k + REKEY_TIMEOUT)) &&
      wireguard_elapsed(curr->created, k + REKEY_TIMEOUT)) {
    peer->rx_since_seek = false;
    peer->unanswered_since = 0;
    peer->send_handshake = true;
  }

  // A session through a relay tries its direct paths now and then; a
  // direct path that carries the initiation to the peer and the response
  // back takes the session over, one that does not changes nothing.
  const bool probe = curr->valid && peer->endpoint.proxy && wg_timer_has_direct(peer) &&
                     wg_timer_direct_offer_due(peer);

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

namespace {

// wg_timer_slept_through tells whether keys made at `created` have passed
// REJECT_AFTER_TIME, counting `slept_ms` of sleep the clock did not see.
// wg_timer_initiate_soon asks for a handshake over every path at the next
// run. The old paths may be gone, so it need not wait out the spacing of
// initiations; but a peer refuses an initiation that follows another
// within WIREGUARD_INITIATION_SPACING_MS, so a very recent one keeps it.
void wg_timer_initiate_soon(struct wireguard_peer *peer) {
  peer->send_handshake = true;
  if (wg_iface_age_ms(peer->last_initiation_tx) >= 2 * WIREGUARD_INITIATION_SPACING_MS)
    peer->last_initiation_tx = 0;
}

bool wg_timer_slept_through(const struct wireguard_keypair *kp, uint32_t slept_ms) {
  if (!kp->valid) return false;
  if (slept_ms == WIREGUARD_IFACE_SLEPT_UNKNOWN) return true;
  const uint64_t age = uint64_t(wg_iface_age_ms(kp->created)) + slept_ms;
  return age >= uint64_t(REJECT_AFTER_TIME) * 1000;
}

}  // namespace

void wireguard_iface_network_changed(struct wireguard_iface *device, bool resumed,
                                     uint32_t slept_ms) {
  KOR_NONNULL(device);
  int offered = 0, renewed = 0;
  for (int i = 0; i < device->peers_count; i++) {
    struct wireguard_peer *peer = &device->peers[i];
    if (!peer->valid) continue;
    // Where nothing answered before, something may now.
    wg_iface_peer_heard(peer);
    if (resumed) {
      bool dropped = false;
      for (struct wireguard_keypair *kp :
           {&peer->next_keypair, &peer->curr_keypair, &peer->prev_keypair}) {
        if (wg_timer_slept_through(kp, slept_ms)) {
          wireguard_keypair_clear(kp);
          dropped = true;
        }
      }
      if (dropped) {
        renewed++;
        wg_timer_initiate_soon(peer);
      }
    }
    if (!peer->curr_keypair.valid && !peer->prev_keypair.valid) continue;
    wg_timer_initiate_soon(peer);
    peer->unanswered_since = 0;
    offered++;
  }
  vtc_log(band_vl, VTC_DEBUG,
          "The network changed%s: %d sessions offered a handshake over every path, %d renewed.",
          resumed ? " (resumed)" : "", offered, renewed);
}
