// The tunnel's side of the status file: the callout on the main loop's wheel
// that watches the peers' paths and writes the file.
#include "korvane_status.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kor_json.h"
#include "korvane.h"
#include "korvane_bandfile.h"
#include "korvane_callout.h"
#include "korvane_confmgr.h"
#include "korvane_enroll.h"
#include "korvane_iface.h"
#include "korvane_stun_client.h"
#include "odr.h"
#include "vtc_log.h"
#include "wireguard.h"
#include "wireguard_platform.h"

void kst_reports_reset(void);

namespace {

inline constexpr size_t KST_KEY_SHOWN = 8;  // base64 characters of a public key shown

// The writer's own log: while writes keep failing (a full disk, a
// directory gone) its messages are dropped, so that a failure every 2 s
// cannot fill the disk further. The first failure and the recovery are
// logged on the band log.
bool kst_write_quiet;
int kst_write_log_hook(int, double, const char *, ...) { return kst_write_quiet ? 0 : -1; }
struct vtc_handle *kst_write_vl;

int kst_default_writer(const char *path, json_t *root) {
  if (kst_write_vl == nullptr) kst_write_vl = vtc_logopen("band", kst_write_log_hook);
  KOR_NONNULL(kst_write_vl);
  return kor_band_write_json(kst_write_vl, path, root);
}

// The tunnel's side; main loop thread only.
struct kst_tunnel {
  struct wireguard_iface *device = nullptr;
  struct callout_block *wheel = nullptr;
  struct callout co;
  bool armed = false;
  int64_t started_s = 0;
  uint64_t last_build_ticks = 0;
  uint64_t last_write_ticks = 0;
  bool built = false;       // a build has happened since the start
  bool written = false;     // the file exists (as far as this run knows)
  bool failing = false;     // the last write failed
  std::string last_stable;  // the content of the last write without ages and times
  std::string path;
};
kst_tunnel kst_tun;

// What was logged about each peer, by public key: a peer that the peer-set
// update creates afresh (its endpoints changed) is still the same peer to
// the reader, and neither its path nor its byte counts start again.
struct kst_seen {
  uint8_t key[WIREGUARD_KEY_LEN];
  bool up = false;                       // a session was last reported up
  struct wireguard_endpoint endpoint{};  // the path last reported while up
  uint32_t down_since = 0;               // ms: the session went away, not yet reported
  uint64_t base_rx = 0, base_tx = 0;     // bytes of the records before this one
  uint64_t last_rx = 0, last_tx = 0;     // the current record's counts at the last look
  bool looked = false;                   // seen in the current round
};
std::vector<kst_seen> kst_peers_seen;

kst_seen &kst_seen_for(const struct wireguard_peer *peer) {
  for (kst_seen &s : kst_peers_seen)
    if (memcmp(s.key, peer->public_key, WIREGUARD_KEY_LEN) == 0) return s;
  kst_peers_seen.emplace_back();
  kst_seen &s = kst_peers_seen.back();
  memcpy(s.key, peer->public_key, WIREGUARD_KEY_LEN);
  return s;
}
int (*kst_writer)(const char *path, json_t *root) = kst_default_writer;

bool kst_endpoint_equal(const struct wireguard_endpoint &a, const struct wireguard_endpoint &b) {
  return a.proxy == b.proxy && a.addr == b.addr && a.port == b.port;
}

void kst_ip_text(uint32_t addr_be, char *out, size_t cap) {
  uint8_t b[4];
  memcpy(b, &addr_be, 4);
  snprintf(out, cap, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

void kst_endpoint_text(const struct wireguard_endpoint &ep, char *out, size_t cap) {
  char ip[16];
  kst_ip_text(ep.addr, ip, sizeof ip);
  snprintf(out, cap, "%s:%u", ip, unsigned(ep.port));
}

// "directly via 203.0.113.12:51820" or "through the relay 203.0.113.5:82".
std::string kst_path_text(const struct wireguard_endpoint &ep) {
  char e[32];
  kst_endpoint_text(ep, e, sizeof e);
  return std::string(ep.proxy ? "through the relay " : "directly via ") + e;
}

// Text from outside (a broker's, a service's) as JSON text: printable ASCII
// only, so the dump cannot fail and the table cannot be garbled.
json_t *kst_json_text(const std::string &s) {
  std::string t = s;
  for (char &c : t)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
  json_t *j = json_string(t.c_str());
  KOR_NONNULL(j);
  return j;
}

void kst_set(json_t *o, const char *key, json_t *v) {
  KOR_NONNULL(v);
  KOR_ZERO(json_object_set_new(o, key, v));
}

// Age in whole seconds of a data-plane time, or null for "never".
json_t *kst_age_json(uint32_t t) {
  if (t == 0) return json_null();
  const uint32_t now = uint32_t(wireguard_sys_now());
  return json_integer(static_cast<json_int_t>(uint32_t(now - t) / 1000));
}

json_t *kst_counters_json(void) {
  struct counter {
    const char *name;
    uint64_t value;
  };
  const counter cs[] = {
      {"n_udp_rx_pkts", n_udp_rx_pkts},
      {"n_udp_rx_bytes", n_udp_rx_bytes},
      {"n_udp_tx_pkts", n_udp_tx_pkts},
      {"n_udp_tx_bytes", n_udp_tx_bytes},
      {"n_udp_proxy_rx_pkts", n_udp_proxy_rx_pkts},
      {"n_udp_proxy_rx_bytes", n_udp_proxy_rx_bytes},
      {"n_udp_proxy_tx_pkts", n_udp_proxy_tx_pkts},
      {"n_udp_proxy_tx_bytes", n_udp_proxy_tx_bytes},
      {"n_tun_rx_pkts", n_tun_rx_pkts},
      {"n_tun_rx_bytes", n_tun_rx_bytes},
      {"n_tun_tx_pkts", n_tun_tx_pkts},
      {"n_tun_tx_bytes", n_tun_tx_bytes},
      {"no_peer_found", no_peer_found},
      {"n_no_ipv4_hdr", n_no_ipv4_hdr},
  };
  json_t *o = json_object();
  KOR_NONNULL(o);
  for (const counter &c : cs) kst_set(o, c.name, json_integer(static_cast<json_int_t>(c.value)));
  return o;
}

// One peer. The ages change by themselves (the change test leaves them out).
json_t *kst_peer_json(const struct wireguard_peer *peer) {
  json_t *o = json_object();
  KOR_NONNULL(o);
  char text[64];
  kst_ip_text(peer->private_ip, text, sizeof text);
  kst_set(o, "address", json_string(text));
  char key[64] = {};
  size_t key_len = sizeof key;
  if (wireguard_base64_encode(peer->public_key, WIREGUARD_KEY_LEN, key, &key_len) &&
      key_len >= KST_KEY_SHOWN)
    key[KST_KEY_SHOWN] = '\0';
  else
    key[0] = '\0';
  kst_set(o, "public_key", json_string(key));
  const bool up = kst_session_up(peer);
  if (peer->endpoint.addr != 0) {
    kst_endpoint_text(peer->endpoint, text, sizeof text);
    kst_set(o, "endpoint", json_string(text));
  } else {
    kst_set(o, "endpoint", json_null());
  }
  kst_set(o, "relay", json_boolean(peer->endpoint.proxy));
  kst_set(o, "endpoints_configured", json_integer(peer->n_endpoints));
  kst_set(o, "session_up", json_boolean(up));
  const kst_seen &seen = kst_seen_for(peer);
  const uint64_t base_rx = peer->status_seen ? seen.base_rx : seen.base_rx + seen.last_rx;
  const uint64_t base_tx = peer->status_seen ? seen.base_tx : seen.base_tx + seen.last_tx;
  kst_set(o, "rx_bytes", json_integer(static_cast<json_int_t>(base_rx + peer->rx_bytes)));
  kst_set(o, "tx_bytes", json_integer(static_cast<json_int_t>(base_tx + peer->tx_bytes)));
  const struct wireguard_keypair &kp = peer->curr_keypair;
  kst_set(o, "handshake_age_s", kst_age_json(kp.valid ? kp.created : 0));
  kst_set(o, "rx_age_s", kst_age_json(peer->last_rx));
  return o;
}

void kst_tick(void *);

void kst_arm(void) {
  callout_arm(kst_tun.wheel, &kst_tun.co, KST_TICKS, kst_tick, nullptr);
}

// One look: log path changes; then, at most every 2 s, build the content and
// write it when it changed or the last write is 10 s old.
void kst_tick(void *) {
  struct wireguard_iface *dev = kst_tun.device;
  for (kst_seen &s : kst_peers_seen) s.looked = false;
  for (int i = 0; i < dev->peers_count; i++)
    if (dev->peers[i].valid) (void)kst_peer_check(&dev->peers[i]);
  // A peer that left the band is forgotten.
  std::erase_if(kst_peers_seen, [](const kst_seen &s) { return !s.looked; });
  const uint64_t now = callout_ticks();
  if (!kst_tun.built || now - kst_tun.last_build_ticks >= uint64_t(KST_WRITE_MIN_TICKS)) {
    kst_tun.built = true;
    kst_tun.last_build_ticks = now;
    kor::json_ref root{kst_build_json(dev, int64_t(ODR_real()))};
    // Ages and times move by themselves; only the rest tells a change.
    kor::json_ref stable{json_deep_copy(root.get())};
    KOR_NONNULL(stable);
    json_object_del(stable.get(), "written");
    json_t *peers = json_object_get(stable.get(), "peers");
    size_t i;
    json_t *p;
    json_array_foreach(peers, i, p) {
      json_object_del(p, "handshake_age_s");
      json_object_del(p, "rx_age_s");
    }
    char *text = json_dumps(stable.get(), JSON_COMPACT | JSON_SORT_KEYS);
    KOR_NONNULL(text);
    const bool changed = !kst_tun.written || kst_tun.last_stable != text;
    if (changed || now - kst_tun.last_write_ticks >= uint64_t(KST_WRITE_BEAT_TICKS)) {
      kst_write_quiet = kst_tun.failing;
      if (kst_writer(kst_tun.path.c_str(), root.get()) == 0) {
        kst_tun.written = true;
        kst_tun.last_stable = text;
        if (kst_tun.failing)
          vtc_log(band_vl, VTC_INFO, "The status file %s is written again.", kst_tun.path.c_str());
        kst_tun.failing = false;
      } else if (!kst_tun.failing) {
        // The writer said why; the next tries (every 2 s at the earliest)
        // stay quiet until one succeeds.
        kst_tun.failing = true;
        vtc_log(band_vl, VTC_WARN,
                "BANDEC_XXXXX: The status file cannot be written; trying again without further "
                "messages.");
      }
      kst_write_quiet = false;
      kst_tun.last_write_ticks = now;
    }
    free(text);
  }
  kst_arm();
}

}  // namespace

bool kst_session_up(const struct wireguard_peer *peer) {
  const struct wireguard_keypair &kp = peer->curr_keypair;
  // A responder's keys carry nothing before the initiator's first message;
  // keys that expired or were reset carry nothing at all.
  if (!kp.valid || (!kp.initiator && kp.last_rx == 0)) return false;
  if (wireguard_elapsed(kp.created, REJECT_AFTER_TIME)) return false;
  // Inner packets went out and nothing came back for longer than a peer
  // that is there takes to answer (its keepalive, or a new handshake).
  // Silence alone is no sign: a peer without keepalives of its own has
  // nothing to say while nothing is sent to it.
  const uint32_t wait_s = uint32_t(peer->keepalive_interval) + 2 * REKEY_TIMEOUT;
  return !(peer->unanswered_since != 0 && wireguard_elapsed(peer->unanswered_since, wait_s));
}

bool kst_peer_check(struct wireguard_peer *peer) {
  kst_seen &seen = kst_seen_for(peer);
  seen.looked = true;
  if (!peer->status_seen) {  // a record made afresh: its counts start at 0
    peer->status_seen = true;
    seen.base_rx += seen.last_rx;
    seen.base_tx += seen.last_tx;
  }
  seen.last_rx = peer->rx_bytes;
  seen.last_tx = peer->tx_bytes;
  char who[16];
  kst_ip_text(peer->private_ip, who, sizeof who);
  if (!kst_session_up(peer)) {
    if (!seen.up) return false;
    // A peer made afresh with new endpoints has no keys until its first
    // handshake; a session is reported lapsed only when none is back soon.
    if (seen.down_since == 0) {
      const uint32_t now = uint32_t(wireguard_sys_now());
      seen.down_since = now != 0 ? now : 1;  // 0 means "up"
    }
    if (!wireguard_elapsed(seen.down_since, KST_LAPSE_GRACE_S)) return false;
    seen.up = false;
    seen.down_since = 0;
    vtc_log(band_vl, VTC_INFO, "Peer %s is no longer reached: its session has lapsed.", who);
    return true;
  }
  seen.down_since = 0;
  if (!seen.up) {
    seen.up = true;
    seen.endpoint = peer->endpoint;
    vtc_log(band_vl, VTC_INFO, "Peer %s is reached %s.", who, kst_path_text(peer->endpoint).c_str());
    return true;
  }
  if (kst_endpoint_equal(peer->endpoint, seen.endpoint)) return false;
  const std::string was = kst_path_text(seen.endpoint);
  seen.endpoint = peer->endpoint;
  vtc_log(band_vl, VTC_INFO, "Peer %s is reached %s (was %s).", who,
          kst_path_text(peer->endpoint).c_str(), was.c_str());
  return true;
}

json_t *kst_build_json(struct wireguard_iface *device, int64_t now_s) {
  json_t *root = json_object();
  KOR_NONNULL(root);
  kst_set(root, "pid", json_integer(ODR_getpid()));
  kst_set(root, "started", json_integer(kst_tun.started_s));
  kst_set(root, "written", json_integer(now_s));

  json_t *band = json_object();
  KOR_NONNULL(band);
  kst_set(root, "band", band);
  const char *uuid = KVE_get_band_uuidstr();
  kst_set(band, "uuid", json_string(uuid != nullptr ? uuid : ""));
  const char *name = json_string_value(json_object_get(kve_jroot, "name"));
  kst_set(band, "name", kst_json_text(name != nullptr ? name : ""));
  struct cnf *c = nullptr;
  const char *etag = nullptr;
  if (CNF_get(&c) == 0) {
    kst_set(band, "address", json_string(CNF_get_interface_private_ip(c->conf)));
    kst_set(band, "mask", json_string(CNF_get_interface_private_mask(c->conf)));
    kst_set(band, "listen_port", json_integer(CNF_get_interface_listen_port(c->conf)));
    etag = cnf_get_etag(c->conf);
  } else {
    kst_set(band, "address", json_null());
    kst_set(band, "mask", json_null());
    kst_set(band, "listen_port", json_null());
  }

  json_t *nat = json_object();
  KOR_NONNULL(nat);
  kst_set(root, "nat", nat);
  const int nat_type = cnf_stun_nattype();
  kst_set(nat, "type", json_integer(nat_type));
  kst_set(nat, "name", json_string(stunc_nattype_name(nat_type)));
  char mapped[64];
  cnf_stun_mapped_addr(mapped, sizeof mapped);
  kst_set(nat, "mapped_address", json_string(mapped));

  bool changed;
  kor::json_ref reports{kst_reports_json(&changed)};
  kst_set(root, "events", json_incref(json_object_get(reports.get(), "events")));
  json_t *fetch = json_object_get(reports.get(), "fetch");
  kst_set(fetch, "etag", etag != nullptr ? kst_json_text(etag) : json_null());
  kst_set(root, "fetch", json_incref(fetch));
  if (c != nullptr) CNF_rel(&c);

  json_t *peers = json_array();
  KOR_NONNULL(peers);
  kst_set(root, "peers", peers);
  for (int i = 0; device != nullptr && i < device->peers_count; i++) {
    const struct wireguard_peer *peer = &device->peers[i];
    if (!peer->valid) continue;
    KOR_ZERO(json_array_append_new(peers, kst_peer_json(peer)));
  }
  kst_set(root, "counters", kst_counters_json());
  return root;
}

void KST_tunnel_start(struct wireguard_iface *device, struct callout_block *cb) {
  KOR_NONNULL(device);
  KOR_NONNULL(cb);
  kst_tun.device = device;
  kst_tun.wheel = cb;
  kst_tun.started_s = int64_t(ODR_real());
  kst_tun.built = kst_tun.written = false;
  kst_tun.last_stable.clear();
  kst_peers_seen.clear();
  const char *uuid = KVE_get_band_uuidstr();
  KOR_NONNULL(uuid);
  kst_tun.path = kst_path(uuid);
  callout_init(&kst_tun.co);
  kst_tun.armed = true;
  kst_arm();
}

void KST_tunnel_end(void) {
  if (!kst_tun.armed) return;
  callout_disarm(kst_tun.wheel, &kst_tun.co);
  kst_tun.armed = false;
  (void)kor_band_remove(band_vl, kst_tun.path.c_str());
  kst_tun.written = false;
  kst_tun.device = nullptr;
}

namespace kor::kst_test {

void set_writer(int (*fn)(const char *path, json_t *root)) {
  kst_writer = fn != nullptr ? fn : kst_default_writer;
}

void reset(void) {
  if (kst_tun.armed) callout_disarm(kst_tun.wheel, &kst_tun.co);
  kst_tun = kst_tunnel{};
  kst_peers_seen.clear();
  kst_reports_reset();
}

}  // namespace kor::kst_test
