// The peer-set update, which rebuilds the peer table from the current band
// configuration while keeping the sessions of unchanged peers, and the
// periodic statistics line.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "crypto_mem.h"
#include "korvane.h"
#include "korvane_confmgr.h"
#include "korvane_iface.h"
#include "korvane_iface_int.h"
#include "korvane_pbuf.h"
#include "korvane_peer_index.h"
#include "korvane_tunnel_iface.h"
#include "odr.h"
#include "vtc_log.h"
#include "wireguard.h"

namespace {

inline constexpr int WG_STAT_TICKS = 30000;  // 300 s
inline constexpr size_t WG_SIZE_TEXT_LEN = 20;

// The statistics callout and the wheel it runs on (main loop thread only).
struct callout wg_stat_callout;
struct callout_block *wg_stat_wheel;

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

// The old table by key, for the update: one entry per valid slot, the
// lowest slot of a key.
using wg_peers_by_key = std::unordered_map<std::string_view, struct wireguard_peer *>;

wg_peers_by_key wg_peers_key_map(struct wireguard_peer *peers, int count) {
  wg_peers_by_key map;
  map.reserve(size_t(count > 0 ? count : 0));
  for (int i = 0; i < count; i++) {
    if (!peers[i].valid) continue;
    map.emplace(
        std::string_view(reinterpret_cast<const char *>(peers[i].public_key), WIREGUARD_KEY_LEN),
        &peers[i]);
  }
  return map;
}

struct wireguard_peer *wg_peers_find(const wg_peers_by_key &map, const uint8_t *key) {
  const auto it =
      map.find(std::string_view(reinterpret_cast<const char *>(key), WIREGUARD_KEY_LEN));
  return it != map.end() ? it->second : nullptr;
}

// Same endpoints in the same order.
bool wg_peers_same_endpoints(const struct wireguard_peer *old,
                             const struct wireguard_iface_peer *p) {
  if (old->n_endpoints != p->n_endpoints) return false;
  for (int i = 0; i < p->n_endpoints && i < WIREGUARD_MAX_ENDPOINTS; i++) {
    const struct wireguard_endpoint &a = old->endpoints[i], &b = p->endpoints[i];
    if (!wireguard_endpoint_equal(a, b)) return false;
  }
  return true;
}

void wg_peers_skip(const struct wireguard_iface_peer *p, const char *why) {
  char ip_text[INET_ADDRSTRLEN];
  wg_iface_addr_text(p->private_ip, ip_text);
  vtc_log(band_vl, VTC_WARN, "BANDEC_XXXXX: Skipped a peer (private_ip %s key %s): %s", ip_text,
          p->public_key != nullptr ? p->public_key : "none", why);
}

}  // namespace

struct wireguard_peer *wireguard_iface_peer_reusable(struct wireguard_peer *old_peers,
                                                     int old_count,
                                                     const struct wireguard_iface_peer *p) {
  KOR_NONNULL(p);
  uint8_t key[WIREGUARD_KEY_LEN];
  if (!wg_iface_key_decode(p->public_key, key)) return nullptr;
  struct wireguard_peer *old = wireguard_iface_peer_by_key(old_peers, old_count, key);
  return old != nullptr && wg_peers_same_endpoints(old, p) ? old : nullptr;
}

namespace {

// Configuration entries one pass of the main loop looks at: about 5 ms of
// work when every peer is created, well under that when they are kept.
inline constexpr int WG_PEERS_STEP = 1000;

// A kept record: copied from the table in use when the new table goes live,
// so that it carries every change the packet paths made meanwhile.
struct wg_peers_keep {
  int slot;
  struct wireguard_peer *old;
  // The routing part of the configuration, applied then.
  uint32_t private_ip, allowed_ip, allowed_mask;  // network order
  uint16_t keepalive;                             // as configured
};

// A record made afresh for a key the table in use holds.
struct wg_peers_renew {
  int slot;
  const struct wireguard_peer *old;
};

// The passes of an update and the time they took.
struct wg_peers_timing {
  int passes = 0;
  double total_ms = 0, longest_ms = 0;  // ms
};

// The peer-set update in progress. It holds its snapshot until it is done.
// While the configuration matches the table in use entry by entry, the
// records are refreshed where they are (an unchanged band costs no copy);
// at the first difference a new table is built beside the one in use and
// put in its place at the end. Main loop thread only.
struct wg_peers_job {
  struct wireguard_iface *device = nullptr;
  struct cnf *c = nullptr;
  int n = 0;           // configuration entries
  int next_entry = 0;  // the next entry to look at
  bool in_place = false;
  // The table in use when the job (re)started: another one means the job
  // starts over, as its kept records and in-place refreshes refer to it.
  const struct wireguard_peer *old_table = nullptr;
  int old_count = 0;
  struct wireguard_peer *table = nullptr;  // the new table (not in place)
  int next_slot = 0;                       // the table fills in configuration order
  wg_peers_by_key old_by_key;
  std::unordered_map<std::string_view, int> new_by_key;  // into `table`
  std::vector<wg_peers_keep> keep;
  std::vector<wg_peers_renew> renew;
  int created = 0, reused = 0;
  wg_peers_timing timing;
};

// The update in progress, or null. Written and read by the main loop only.
wg_peers_job *wg_peers_current;

void wg_peers_job_free(wg_peers_job *job) {
  // A job's device is alive: one freed first ends its job (wg_peers_end).
  job->device->update_end = nullptr;
  if (job->table != nullptr) {
    crypto_mem_wipe(job->table, sizeof(struct wireguard_peer) * size_t(job->n));
    free(job->table);
  }
  if (job->c != nullptr) CNF_rel(&job->c);
  delete job;
}

// wg_peers_end drops the update under way for `device`: the device is
// being freed.
void wg_peers_end(struct wireguard_iface *device) {
  if (wg_peers_current != nullptr && wg_peers_current->device == device) {
    wg_peers_job_free(wg_peers_current);
    wg_peers_current = nullptr;
  }
  device->update_end = nullptr;
}

void wg_peers_start_rebuild(wg_peers_job *job) {
  struct wireguard_iface *device = job->device;
  job->in_place = false;
  job->next_entry = 0;
  job->next_slot = 0;
  job->created = job->reused = 0;
  job->keep.clear();
  job->renew.clear();
  job->new_by_key.clear();
  job->old_by_key = wg_peers_key_map(device->peers, device->peers_count);
  if (job->table != nullptr) {
    crypto_mem_wipe(job->table, sizeof(struct wireguard_peer) * size_t(job->n));
  } else {
    job->table = static_cast<struct wireguard_peer *>(
        calloc(size_t(job->n), sizeof(struct wireguard_peer)));
    KOR_NONNULL(job->table);
  }
  job->new_by_key.reserve(size_t(job->n));
}

// (Re)starts the job against the table in use now.
void wg_peers_start(wg_peers_job *job) {
  struct wireguard_iface *device = job->device;
  job->old_table = device->peers;
  job->old_count = device->peers_count;
  job->next_entry = 0;
  job->created = job->reused = 0;
  job->in_place = job->n == device->peers_count;
  if (!job->in_place) wg_peers_start_rebuild(job);
}

// Entry `p` against record `old` of the table in use: the same peer,
// refreshed where it is. False at the first difference.
bool wg_peers_in_place(wg_peers_job *job, int i, const struct wireguard_iface_peer *p,
                       const uint8_t *key, bool key_ok) {
  struct wireguard_iface *device = job->device;
  struct wireguard_peer *old = &device->peers[i];
  if (!key_ok || !old->valid || memcmp(old->public_key, key, WIREGUARD_KEY_LEN) != 0 ||
      !wg_peers_same_endpoints(old, p))
    return false;
  const struct wireguard_allowed_ip before = old->allowed_source_ips[0];
  const bool one_network = !old->allowed_source_ips[1].valid;
  const uint32_t ip_before = old->private_ip;
  wg_peers_refresh(old, p);
  const struct wireguard_allowed_ip &after = old->allowed_source_ips[0];
  if (!one_network || ip_before != old->private_ip || before.ip != after.ip ||
      before.mask != after.mask)
    wireguard_peer_index_slot(device, i);
  job->reused++;
  return true;
}

void wg_peers_rebuild_entry(wg_peers_job *job, struct wireguard_iface_peer *p, const uint8_t *key,
                            bool key_ok) {
  const std::string_view k(reinterpret_cast<const char *>(key), WIREGUARD_KEY_LEN);
  // One record per key: two copies of one session would seal with the same
  // key and counters.
  if (key_ok && job->new_by_key.count(k) != 0) {
    wg_peers_skip(p, "its key is listed twice");
    return;
  }
  const int slot = job->next_slot;
  struct wireguard_peer *rec = &job->table[slot];
  struct wireguard_peer *old = key_ok ? wg_peers_find(job->old_by_key, key) : nullptr;
  const bool kept = old != nullptr && wg_peers_same_endpoints(old, p);
  if (kept) {
    memcpy(rec->public_key, key, WIREGUARD_KEY_LEN);  // the copy comes at the end
    job->keep.push_back({slot, old, p->private_ip, p->allowed_ip, p->allowed_mask, p->keepalive});
  } else {
    // A peer made afresh for a known key keeps what refuses replays of its
    // old initiations: the greatest timestamp it has accepted.
    if (old != nullptr)
      memcpy(p->greatest_timestamp, old->greatest_timestamp, WIREGUARD_TAI64N_LEN);
    if (wireguard_iface_peer_make(job->device, rec, p, slot) != 0) {
      wg_peers_skip(p, "its key is not usable");
      return;
    }
    if (wireguard_iface_peer_activate_record(rec) != 0) {
      // Left in the table inactive it would still take handshakes and route
      // traffic into nothing.
      crypto_mem_wipe(rec, sizeof(*rec));
      wg_peers_skip(p, "its first endpoint has no address or port");
      return;
    }
    if (old != nullptr) job->renew.push_back({slot, old});
  }
  job->new_by_key.emplace(
      std::string_view(reinterpret_cast<const char *>(rec->public_key), WIREGUARD_KEY_LEN), slot);
  job->next_slot++;
  (kept ? job->reused : job->created)++;
}

// Puts the new table in place of the old one, or ends the refresh in place.
void wg_peers_finish(wg_peers_job *job) {
  struct wireguard_iface *device = job->device;
  if (!job->in_place) {
    for (const wg_peers_keep &k : job->keep) {
      memcpy(&job->table[k.slot], k.old, sizeof(struct wireguard_peer));
      struct wireguard_iface_peer conf;
      wireguard_iface_peer_init(&conf);
      conf.private_ip = k.private_ip;
      conf.allowed_ip = k.allowed_ip;
      conf.allowed_mask = k.allowed_mask;
      conf.keepalive = k.keepalive;
      wg_peers_refresh(&job->table[k.slot], &conf);
    }
    for (const wg_peers_renew &r : job->renew) {
      // Initiations the old record accepted meanwhile count too.
      struct wireguard_peer *rec = &job->table[r.slot];
      if (memcmp(r.old->greatest_timestamp, rec->greatest_timestamp, WIREGUARD_TAI64N_LEN) > 0)
        memcpy(rec->greatest_timestamp, r.old->greatest_timestamp, WIREGUARD_TAI64N_LEN);
      rec->last_initiation_rx = r.old->last_initiation_rx;
    }
    struct wireguard_peer *old_peers = device->peers;
    const int old_count = device->peers_count;
    device->peers = job->table;
    device->peers_count = job->n;
    job->table = nullptr;
    wireguard_peer_index_reset(device);
    if (old_peers != nullptr) {
      crypto_mem_wipe(old_peers, sizeof(struct wireguard_peer) * size_t(old_count));
      free(old_peers);
    }
  }
  vtc_log(band_vl, VTC_INFO,
          "Completed to update the wireguard peers information. (%d peers %d create %d reuse)",
          job->n, job->created, job->reused);
}

// One pass of the update: at most WG_PEERS_STEP entries, then the end when
// every entry was seen.
void wg_peers_step(wg_peers_job *job) {
  const auto t0 = std::chrono::steady_clock::now();
  if (job->device->peers != job->old_table || job->device->peers_count != job->old_count)
    wg_peers_start(job);
  for (int budget = WG_PEERS_STEP; budget > 0 && job->next_entry < job->n; budget--) {
    const int i = job->next_entry;
    struct wireguard_iface_peer p;
    wireguard_iface_peer_init(&p);
    const int r = CNF_fill_iface_peer(job->c->conf, &p, i);
    KOR_ASSERT(r == 0);
    uint8_t key[WIREGUARD_KEY_LEN] = {};
    const bool key_ok = wg_iface_key_decode(p.public_key, key);
    if (job->in_place) {
      if (!wg_peers_in_place(job, i, &p, key, key_ok)) wg_peers_start_rebuild(job);
      else job->next_entry++;
      continue;
    }
    wg_peers_rebuild_entry(job, &p, key, key_ok);
    job->next_entry++;
  }
  const bool done = job->next_entry >= job->n;
  // What the timing line needs, kept past the end of the job.
  wg_peers_timing timing = job->timing;
  const bool in_place = job->in_place;
  if (done) {
    const bool large = job->n > WG_PEERS_STEP;
    wg_peers_finish(job);
    wg_peers_current = nullptr;
    wg_peers_job_free(job);
    // The old table, the maps and lists of a large update and the snapshot
    // it read leave megabytes free across the heap: give them back.
    if (large) ODR_heap_trim();
  }
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  timing.passes++;
  timing.total_ms += ms;
  timing.longest_ms = std::max(timing.longest_ms, ms);
  if (!done) {
    job->timing = timing;
    return;
  }
  vtc_log(band_vl, VTC_DEBUG,
          "The peer-set update took %.1f ms in %d passes, the longest %.1f ms (%s).",
          timing.total_ms, timing.passes, timing.longest_ms, in_place ? "in place" : "new table");
}

}  // namespace

void wireguard_iface_peers_update(struct wireguard_iface *device) {
  KOR_NONNULL(device);
  vtc_log(band_vl, VTC_INFO, "Updating the wireguard peers information.");
  // A newer configuration replaces an update still under way.
  if (wg_peers_current != nullptr) {
    wg_peers_job_free(wg_peers_current);
    wg_peers_current = nullptr;
  }
  struct cnf *c = nullptr;
  if (CNF_get(&c) != 0) {
    vtc_log(band_vl, VTC_WARN, "BANDEC_XXXXX: No configuration to take the peers from.");
    return;
  }
  const int n_peers = CNF_get_peer_size(c->conf);
  if (n_peers <= 0) {
    CNF_rel(&c);
    if (device->peers != nullptr) {
      crypto_mem_wipe(device->peers, sizeof(struct wireguard_peer) * size_t(device->peers_count));
      free(device->peers);
    }
    device->peers = nullptr;
    device->peers_count = 0;
    wireguard_peer_index_reset(device);
    vtc_log(band_vl, VTC_INFO,
            "Completed to update the wireguard peers information. (%d peers %d create %d reuse)",
            n_peers, 0, 0);
    return;
  }
  auto *job = new wg_peers_job;
  job->device = device;
  job->c = c;
  job->n = n_peers;
  wg_peers_start(job);
  wg_peers_current = job;
  device->update_end = wg_peers_end;
  wg_peers_step(job);
}

void wireguard_iface_peers_update_step(struct wireguard_iface *device) {
  KOR_NONNULL(device);
  if (wg_peers_current == nullptr) return;
  // An update for a device that is gone has nothing to finish. (A table
  // replaced meanwhile makes the update start over: wg_peers_step.)
  if (wg_peers_current->device != device) {
    wg_peers_job_free(wg_peers_current);
    wg_peers_current = nullptr;
    return;
  }
  wg_peers_step(wg_peers_current);
}

bool wireguard_iface_peers_update_pending(const struct wireguard_iface *device) {
  return wg_peers_current != nullptr && wg_peers_current->device == device;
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
  // "name value" for each row the line shows, with "(size)" behind a count
  // that has its bytes beside it.
  std::string line;
  for (const struct wireguard_iface_counter &c : wireguard_iface_counters) {
    if (!c.in_line) continue;
    char piece[3 * WG_SIZE_TEXT_LEN + 8];
    if (c.size != nullptr) {
      char size[WG_SIZE_TEXT_LEN];
      wireguard_iface_format_size(*c.size, size, sizeof(size));
      ODR_snprintf(piece, sizeof(piece), "%ju (%s)", uintmax_t(wireguard_iface_counter_read(c)),
                   size);
    } else {
      ODR_snprintf(piece, sizeof(piece), "%ju", uintmax_t(wireguard_iface_counter_read(c)));
    }
    if (!line.empty()) line += ' ';
    line.append(c.name).append(" ").append(piece);
  }
  // What the adapter's bridge dropped follows the fixed text, and only once
  // there is something to say, so a reader of the line as it always was
  // still finds it whole.
  if (const uint64_t dropped = korvane_tunnel_iface_dropped(); dropped != 0)
    line.append(" n_tun_dropped ").append(std::to_string(dropped));
  vtc_log(stats_vl, VTC_INFO, "%s", line.c_str());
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
