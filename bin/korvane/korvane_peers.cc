// The peer-set update, which rebuilds the peer table from the current band
// configuration while keeping the sessions of unchanged peers, and the
// periodic statistics line.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto_mem.h"
#include "korvane.h"
#include "korvane_confmgr.h"
#include "korvane_iface.h"
#include "korvane_int.h"
#include "korvane_pbuf.h"
#include "odr.h"
#include "vtc_log.h"
#include "wireguard.h"

namespace {

inline constexpr int WG_STAT_TICKS = 30000;  // 300 s
inline constexpr size_t WG_SIZE_TEXT_LEN = 20;

// The statistics callout and the wheel it runs on (main loop thread only).
struct callout wg_stat_callout;
struct callout_block *wg_stat_wheel;

void wg_peers_addr_text(uint32_t addr_be, char out[INET_ADDRSTRLEN]) {
  struct in_addr a;
  a.s_addr = addr_be;
  if (inet_ntop(AF_INET, &a, out, INET_ADDRSTRLEN) == nullptr)
    ODR_snprintf(out, INET_ADDRSTRLEN, "?");
}

bool wg_peers_key_decode(const char *text, uint8_t out[WIREGUARD_KEY_LEN]) {
  size_t len = WIREGUARD_KEY_LEN;
  return wireguard_base64_decode(text, out, &len) && len == WIREGUARD_KEY_LEN;
}

// A reused peer keeps its keys, sessions, times and roamed endpoint, and
// follows the configuration in what routes to it: band address, allowed
// network, keepalive interval.
void wg_peers_refresh(struct wireguard_peer *peer, const struct wireguard_iface_peer *p) {
  const uint16_t keepalive =
      p->keepalive == WIREGUARD_IFACE_KEEPALIVE_UNSET ? WIREGUARD_KEEPALIVE_DEFAULT : p->keepalive;
  // A changed configuration is worth asking a silent peer again.
  if (peer->private_ip != p->private_ip || peer->keepalive_interval != keepalive ||
      peer->allowed_source_ips[0].ip != p->allowed_ip ||
      peer->allowed_source_ips[0].mask != p->allowed_mask)
    wg_iface_peer_heard(peer);
  peer->private_ip = p->private_ip;
  memset(peer->allowed_source_ips, 0, sizeof(peer->allowed_source_ips));
  const bool r = wireguard_iface_allowed_ip_add(peer, p->allowed_ip, p->allowed_mask);
  KOR_ASSERT(r);
  peer->keepalive_interval = keepalive;
}

void wg_peers_skip(const struct wireguard_iface_peer *p, const char *why) {
  char ip_text[INET_ADDRSTRLEN];
  wg_peers_addr_text(p->private_ip, ip_text);
  vtc_log(band_vl, VTC_WARN, "BANDEC_XXXXX: Skipped a peer (private_ip %s key %s): %s", ip_text,
          p->public_key != nullptr ? p->public_key : "none", why);
}

}  // namespace

struct wireguard_peer *wireguard_iface_peer_reusable(struct wireguard_peer *old_peers,
                                                     int old_count,
                                                     const struct wireguard_iface_peer *p) {
  KOR_NONNULL(p);
  uint8_t key[WIREGUARD_KEY_LEN];
  if (!wg_peers_key_decode(p->public_key, key)) return nullptr;
  struct wireguard_peer *old = wireguard_iface_peer_by_key(old_peers, old_count, key);
  if (old == nullptr || old->n_endpoints != p->n_endpoints) return nullptr;
  for (int i = 0; i < p->n_endpoints && i < WIREGUARD_MAX_ENDPOINTS; i++) {
    const struct wireguard_endpoint &a = old->endpoints[i], &b = p->endpoints[i];
    if (a.proxy != b.proxy || a.addr != b.addr || a.port != b.port) return nullptr;
  }
  return old;
}

void wireguard_iface_peers_update(struct wireguard_iface *device) {
  KOR_NONNULL(device);
  vtc_log(band_vl, VTC_INFO, "Updating the wireguard peers information.");
  struct cnf *c = nullptr;
  if (CNF_get(&c) != 0) {
    vtc_log(band_vl, VTC_WARN, "BANDEC_XXXXX: No configuration to take the peers from.");
    return;
  }
  struct wireguard_peer *old_peers = device->peers;
  const int old_count = device->peers_count;
  const int n_peers = CNF_get_peer_size(c->conf);
  int created = 0, reused = 0;
  if (n_peers <= 0) {
    device->peers = nullptr;
    device->peers_count = 0;
  } else {
    KOR_ASSERT(n_peers > 0);
    device->peers = static_cast<struct wireguard_peer *>(
        calloc(size_t(n_peers), sizeof(struct wireguard_peer)));
    KOR_NONNULL(device->peers);
    device->peers_count = n_peers;
    for (int i = 0; i < n_peers; i++) {
      struct wireguard_iface_peer p;
      wireguard_iface_peer_init(&p);
      const int r = CNF_fill_iface_peer(c->conf, &p, i);
      KOR_ASSERT(r == 0);
      uint8_t key[WIREGUARD_KEY_LEN];
      // One record per key: two copies of one session would seal with the
      // same key and counters.
      if (wg_peers_key_decode(p.public_key, key) &&
          wireguard_iface_peer_by_key(device->peers, device->peers_count, key) != nullptr) {
        wg_peers_skip(&p, "its key is listed twice");
        continue;
      }
      struct wireguard_peer *old = wireguard_iface_peer_reusable(old_peers, old_count, &p);
      if (old != nullptr) {
        struct wireguard_peer *new_peer = wireguard_iface_peer_free_slot(device);
        KOR_NONNULL(new_peer);
        memcpy(new_peer, old, sizeof(*new_peer));
        wg_peers_refresh(new_peer, &p);
        reused++;
        continue;
      }
      int idx = WIREGUARD_IFACE_INVALID_INDEX;
      if (wireguard_iface_add_peer(device, &p, &idx) != 0) {
        wg_peers_skip(&p, "its key is not usable");
        continue;
      }
      if (wireguard_iface_peer_activate(device, idx) != 0) {
        // Left in the table inactive it would still take handshakes and
        // route traffic into nothing.
        crypto_mem_wipe(&device->peers[idx], sizeof(device->peers[idx]));
        wg_peers_skip(&p, "its first endpoint has no address or port");
        continue;
      }
      created++;
    }
  }
  CNF_rel(&c);
  if (old_peers != nullptr) {
    crypto_mem_wipe(old_peers, sizeof(struct wireguard_peer) * size_t(old_count));
    free(old_peers);
  }
  vtc_log(band_vl, VTC_INFO,
          "Completed to update the wireguard peers information. (%d peers %d create %d reuse)",
          n_peers, created, reused);
}

void wireguard_iface_stat_init(struct callout_block *wheel, int first_ticks) {
  KOR_NONNULL(wheel);
  callout_init(&wg_stat_callout);
  wg_stat_wheel = wheel;
  callout_arm(wheel, &wg_stat_callout, first_ticks, wireguard_iface_print_stat, nullptr);
}

void wireguard_iface_stat_fini(void) {
  if (wg_stat_wheel != nullptr) callout_disarm(wg_stat_wheel, &wg_stat_callout);
  wg_stat_wheel = nullptr;
}

void wireguard_iface_print_stat(void *) {
  char udp_rx[WG_SIZE_TEXT_LEN], udp_tx[WG_SIZE_TEXT_LEN], proxy_rx[WG_SIZE_TEXT_LEN],
      proxy_tx[WG_SIZE_TEXT_LEN], tun_rx[WG_SIZE_TEXT_LEN], tun_tx[WG_SIZE_TEXT_LEN];
  wireguard_iface_format_size(n_udp_rx_bytes, udp_rx, sizeof(udp_rx));
  wireguard_iface_format_size(n_udp_tx_bytes, udp_tx, sizeof(udp_tx));
  wireguard_iface_format_size(n_udp_proxy_rx_bytes, proxy_rx, sizeof(proxy_rx));
  wireguard_iface_format_size(n_udp_proxy_tx_bytes, proxy_tx, sizeof(proxy_tx));
  wireguard_iface_format_size(n_tun_rx_bytes, tun_rx, sizeof(tun_rx));
  wireguard_iface_format_size(n_tun_tx_bytes, tun_tx, sizeof(tun_tx));
  vtc_log(stats_vl, VTC_INFO,
          "n_udp_rx_pkts %ju (%s) n_udp_tx_pkts %ju (%s) n_udp_proxy_rx_pkts %ju (%s) "
          "n_udp_proxy_tx_pkts %ju (%s) n_tun_rx_pkts %ju (%s) n_tun_tx_pkts %ju (%s) "
          "n_pbuf_cache_count %ju no_peer_found %ju n_no_ipv4_hdr %ju",
          uintmax_t(n_udp_rx_pkts), udp_rx, uintmax_t(n_udp_tx_pkts), udp_tx,
          uintmax_t(n_udp_proxy_rx_pkts), proxy_rx, uintmax_t(n_udp_proxy_tx_pkts), proxy_tx,
          uintmax_t(n_tun_rx_pkts), tun_rx, uintmax_t(n_tun_tx_pkts), tun_tx,
          uintmax_t(n_pbuf_cache_count), uintmax_t(no_peer_found), uintmax_t(n_no_ipv4_hdr));
  if (wg_stat_wheel != nullptr)
    callout_arm(wg_stat_wheel, &wg_stat_callout, WG_STAT_TICKS, wireguard_iface_print_stat,
                nullptr);
}

char *wireguard_iface_format_size(uint64_t bytes, char *out, size_t cap) {
  KOR_NONNULL(out);
  if (cap == 0) return out;
  static const char *const units[] = {"EiB", "PiB", "TiB", "GiB", "MiB", "KiB", "B"};
  static const int shifts[] = {60, 50, 40, 30, 20, 10, 0};
  for (size_t i = 0; i < sizeof(shifts) / sizeof(shifts[0]); i++) {
    const uint64_t div = uint64_t(1) << shifts[i];
    if (div > bytes) continue;
    if (bytes % div == 0)
      ODR_snprintf(out, cap, "%ju %s", uintmax_t(bytes / div), units[i]);
    else
      ODR_snprintf(out, cap, "%.1f %s", double(float(bytes) / float(div)), units[i]);
    return out;
  }
  ODR_snprintf(out, cap, "0");
  return out;
}
