// The tunnel's side of the status file: the callout on the main loop's wheel
// that watches the peers' paths and writes the file.
#include "korvane_status.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kor_json.h"
#include "korvane.h"
#include "korvane_bandfile.h"
#include "korvane_machine.h"
#include "korvane_callout.h"
#include "korvane_confmgr.h"
#include "korvane_enroll.h"
#include "korvane_iface.h"
#include "korvane_stun_client.h"
#include "korvane_tunnel_iface.h"
#include "odr.h"
#include "vtc_log.h"
#include "wireguard.h"
#include "wireguard_platform.h"

void kst_reports_reset(void);

namespace {

inline constexpr size_t KST_KEY_SHOWN = 8;  // base64 characters of a public key shown
inline constexpr size_t KST_PIECE_SIZE = 320;  // about the bytes of one peer in the file

// The writer's own log: while writes keep failing (a full disk, a
// directory gone) its messages are dropped, so that a failure every 2 s
// cannot fill the disk further. The first failure and the recovery are
// logged on the band log.
bool kst_write_quiet;
int kst_write_log_hook(int, double, const char *, ...) { return kst_write_quiet ? 0 : -1; }
struct vtc_handle *kst_write_vl;

// The file is a view, rewritten every few seconds and replaced by a rename,
// so a reader never sees a part: it is not flushed to disk, which would
// stall the main loop for as long as the disk takes.
int kst_default_writer(const char *path, const std::string &text) {
  if (kst_write_vl == nullptr) kst_write_vl = vtc_logopen("band", kst_write_log_hook);
  KOR_NONNULL(kst_write_vl);
  return korvane_machine_write_status(kst_write_vl, path, text.data(), text.size());
}

using kst_key = std::array<uint8_t, WIREGUARD_KEY_LEN>;
struct kst_key_hash {
  size_t operator()(const kst_key &k) const {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char *>(k.data()), k.size()));
  }
};

// What a peer's piece of the file says. The ages move by themselves; the
// rest, when it moves, is a change of the file.
struct kst_fields {
  uint32_t private_ip = 0;
  struct wireguard_endpoint endpoint{};
  int n_endpoints = 0;
  bool up = false;
  uint64_t rx = 0, tx = 0;
  int64_t handshake_age = -1, rx_age = -1;  // seconds; -1: never (null)
};

bool kst_stable_equal(const kst_fields &a, const kst_fields &b) {
  return a.private_ip == b.private_ip && wireguard_endpoint_equal(a.endpoint, b.endpoint) &&
         a.n_endpoints == b.n_endpoints && a.up == b.up && a.rx == b.rx && a.tx == b.tx;
}

// What was logged about each peer, by public key: a peer that the peer-set
// update creates afresh (its endpoints changed) is still the same peer to
// the reader, and neither its path nor its byte counts start again. The
// entry also keeps what the peer's piece of the file said at the last
// build, to tell a change without a copy of the file, and to make the piece
// at a write.
struct kst_seen {
  uint8_t key[WIREGUARD_KEY_LEN] = {};   // the peer's public key, as in the table's key
  uint64_t id = 0;                       // unique for this run: tells the order of the file
  bool up = false;                       // a session was last reported up
  struct wireguard_endpoint endpoint{};  // the path last reported while up
  uint32_t down_since = 0;               // ms: the session went away, not yet reported
  uint64_t base_rx = 0, base_tx = 0;     // bytes of the records before this one
  uint64_t last_rx = 0, last_tx = 0;     // the current record's counts at the last look
  uint64_t round = 0;                    // the last look that found it
  bool have_piece = false;               // `piece_of` is from a build
  kst_fields piece_of;                   // what the piece said at the last build
  char key_text[KST_KEY_SHOWN + 1] = {};  // the shown part of the key ("" if none)
};
std::unordered_map<kst_key, kst_seen, kst_key_hash> kst_peers_seen;
uint64_t kst_next_id = 1;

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
  bool dirty = false;       // something changed since the last write
  uint64_t round = 0;       // looks made
  std::string last_head;    // the members but the peers, without the time, at the last build
  std::vector<uint64_t> last_order;   // the peers' ids at the last build
  // The valid peers and their entries, in table order, at the last look.
  // None of these entries can have been forgotten since: the next look
  // takes the entry from here when the record and its key are the same,
  // without a search.
  std::vector<std::pair<const struct wireguard_peer *, kst_seen *>> looked;
  std::string path;
};
kst_tunnel kst_tun;

void kst_key_text(const struct wireguard_peer *peer, char *key, size_t cap);

kst_seen &kst_seen_for(const struct wireguard_peer *peer) {
  kst_key k;
  memcpy(k.data(), peer->public_key, WIREGUARD_KEY_LEN);
  auto [it, fresh] = kst_peers_seen.try_emplace(k);
  if (fresh) {
    it->second.id = kst_next_id++;
    memcpy(it->second.key, peer->public_key, WIREGUARD_KEY_LEN);
    char key[64] = {};
    kst_key_text(peer, key, sizeof key);
    memcpy(it->second.key_text, key, KST_KEY_SHOWN);
  }
  return it->second;
}
int (*kst_writer)(const char *path, const std::string &text) = kst_default_writer;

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

// Text from outside (a broker's, a service's) as a JSON string by the
// file's rule (kst_ascii), so that the object says what the file will.
json_t *kst_json_text(const std::string &s) {
  json_t *j = json_string(kst_ascii(s).c_str());
  KOR_NONNULL(j);
  return j;
}

void kst_set(json_t *o, const char *key, json_t *v) {
  KOR_NONNULL(v);
  KOR_ZERO(json_object_set_new(o, key, v));
}

// Age in whole seconds of a data-plane time as of `now` (ms), -1 for "never".
int64_t kst_age(uint32_t t, uint32_t now) {
  if (t == 0) return -1;
  return int64_t(uint32_t(now - t) / 1000);
}

json_t *kst_age_json(int64_t age) { return age < 0 ? json_null() : json_integer(static_cast<json_int_t>(age)); }

json_t *kst_counters_json(void) {
  json_t *o = json_object();
  KOR_NONNULL(o);
  for (const struct wireguard_iface_counter &c : wireguard_iface_counters)
    kst_set(o, c.name, json_integer(static_cast<json_int_t>(wireguard_iface_counter_read(c))));
  // The adapter's own drops (its bridge on Windows; 0 elsewhere), counted
  // off the main loop and so not a row of the data plane's table.
  kst_set(o, "n_tun_dropped", json_integer(static_cast<json_int_t>(korvane_tunnel_iface_dropped())));
  return o;
}

// What the peer's piece says now (`now`: the data plane's ms).
kst_fields kst_fields_of(const struct wireguard_peer *peer, const kst_seen &seen, uint32_t now) {
  kst_fields f;
  f.private_ip = peer->private_ip;
  f.endpoint = peer->endpoint;
  f.n_endpoints = peer->n_endpoints;
  f.up = kst_session_up(peer);
  const uint64_t base_rx = peer->status_seen ? seen.base_rx : seen.base_rx + seen.last_rx;
  const uint64_t base_tx = peer->status_seen ? seen.base_tx : seen.base_tx + seen.last_tx;
  f.rx = base_rx + peer->rx_bytes;
  f.tx = base_tx + peer->tx_bytes;
  const struct wireguard_keypair &kp = peer->curr_keypair;
  f.handshake_age = kst_age(kp.valid ? kp.created : 0, now);
  f.rx_age = kst_age(peer->last_rx, now);
  return f;
}

// The shown part of the peer's public key ("" when it cannot be encoded).
void kst_key_text(const struct wireguard_peer *peer, char *key, size_t cap) {
  size_t key_len = cap;
  if (wireguard_base64_encode(peer->public_key, WIREGUARD_KEY_LEN, key, &key_len) &&
      key_len >= KST_KEY_SHOWN)
    key[KST_KEY_SHOWN] = '\0';
  else
    key[0] = '\0';
}

// One peer, as an object.
json_t *kst_peer_json(const struct wireguard_peer *peer, const kst_fields &f) {
  json_t *o = json_object();
  KOR_NONNULL(o);
  char text[64];
  kst_ip_text(f.private_ip, text, sizeof text);
  kst_set(o, "address", json_string(text));
  char key[64] = {};
  kst_key_text(peer, key, sizeof key);
  kst_set(o, "public_key", json_string(key));
  if (f.endpoint.addr != 0) {
    kst_endpoint_text(f.endpoint, text, sizeof text);
    kst_set(o, "endpoint", json_string(text));
  } else {
    kst_set(o, "endpoint", json_null());
  }
  kst_set(o, "relay", json_boolean(f.endpoint.proxy));
  kst_set(o, "endpoints_configured", json_integer(f.n_endpoints));
  kst_set(o, "session_up", json_boolean(f.up));
  kst_set(o, "rx_bytes", json_integer(static_cast<json_int_t>(f.rx)));
  kst_set(o, "tx_bytes", json_integer(static_cast<json_int_t>(f.tx)));
  kst_set(o, "handshake_age_s", kst_age_json(f.handshake_age));
  kst_set(o, "rx_age_s", kst_age_json(f.rx_age));
  return o;
}

// Appends one peer as text at level `depth`: what kst_text_value gives for
// kst_peer_json's object. Made at each write from the fields of the last
// build, without a format string, so that the pieces cost no memory
// between writes.
void kst_append_piece(std::string *out, const kst_seen &seen, int depth) {
  const kst_fields &f = seen.piece_of;
  bool first = true;
  auto member = [&](const char *name) {
    if (!first) out->push_back(',');
    first = false;
    kst_text_newline(out, depth + 1);
    kst_text_string(out, name);
    out->append(": ");
  };
  auto age = [&](int64_t a) {
    if (a < 0)
      out->append("null");
    else
      kst_text_int(out, a);
  };
  char text[32];
  out->push_back('{');
  member("address");
  kst_ip_text(f.private_ip, text, sizeof text);
  kst_text_string(out, text);
  member("public_key");
  kst_text_string(out, seen.key_text);
  member("endpoint");
  if (f.endpoint.addr != 0) {
    kst_endpoint_text(f.endpoint, text, sizeof text);
    kst_text_string(out, text);
  } else {
    out->append("null");
  }
  member("relay");
  out->append(f.endpoint.proxy ? "true" : "false");
  member("endpoints_configured");
  kst_text_int(out, f.n_endpoints);
  member("session_up");
  out->append(f.up ? "true" : "false");
  member("rx_bytes");
  kst_text_int(out, static_cast<long long>(static_cast<json_int_t>(f.rx)));
  member("tx_bytes");
  kst_text_int(out, static_cast<long long>(static_cast<json_int_t>(f.tx)));
  member("handshake_age_s");
  age(f.handshake_age);
  member("rx_age_s");
  age(f.rx_age);
  kst_text_newline(out, depth);
  out->push_back('}');
}

// The root object with every member but the peers, whose array is empty.
json_t *kst_head_json(int64_t now_s);

// kst_text appends the file's text: the head's members, with the pieces of
// the peers looked at in the place of its empty "peers".
void kst_text(std::string *out, const json_t *head);

void kst_look(void);
int kst_build(bool force_write);
// kst_check is kst_peer_check with the peer's entry found.
bool kst_check(struct wireguard_peer *peer, kst_seen &seen);

void kst_tick(void *);

void kst_arm(void) {
  callout_arm(kst_tun.wheel, &kst_tun.co, KST_TICKS, kst_tick, nullptr);
}

// One look: log path changes; then, at most every 2 s, build the content and
// write it when it changed or the last write is 10 s old.
void kst_tick(void *) {
  kst_look();
  const uint64_t now = callout_ticks();
  if (!kst_tun.built || now - kst_tun.last_build_ticks >= uint64_t(KST_WRITE_MIN_TICKS))
    (void)kst_build(false);
  kst_arm();
}

// Looks at every peer: logs path changes, and forgets the peers that left
// the band.
void kst_look(void) {
  struct wireguard_iface *dev = kst_tun.device;
  const uint64_t round = ++kst_tun.round;
  size_t distinct = 0;
  auto &looked = kst_tun.looked;
  size_t k = 0;
  for (int i = 0; i < dev->peers_count; i++) {
    struct wireguard_peer *peer = &dev->peers[i];
    if (!peer->valid) continue;
    kst_seen *sp = nullptr;
    if (k < looked.size() && looked[k].first == peer &&
        memcmp(looked[k].second->key, peer->public_key, WIREGUARD_KEY_LEN) == 0)
      sp = looked[k].second;
    else
      sp = &kst_seen_for(peer);
    if (k < looked.size())
      looked[k] = {peer, sp};
    else
      looked.emplace_back(peer, sp);
    k++;
    kst_seen &seen = *sp;
    if (seen.round != round) distinct++;
    seen.round = round;
    (void)kst_check(peer, seen);
  }
  looked.resize(k);
  // A peer that left the band is forgotten.
  if (kst_peers_seen.size() > distinct)
    std::erase_if(kst_peers_seen, [round](const auto &e) { return e.second.round != round; });
}

// Builds the content as of now and writes it when it changed since the last
// write, when the last write is 10 s old, or with `force_write`. Returns 1
// after a write, 0 when nothing was written, -1 after a failed write.
int kst_build(bool force_write) {
  const uint64_t now = callout_ticks();
  kst_tun.built = true;
  kst_tun.last_build_ticks = now;
  const int64_t now_s = int64_t(ODR_real());

  // The members but the peers: small, made and compared whole, without the
  // time of the write, which moves by itself.
  kor::json_ref head{kst_head_json(0)};
  std::string stable = kst_text_of(head.get());
  if (kst_tun.last_head != stable) {
    kst_tun.dirty = true;
    kst_tun.last_head = std::move(stable);
  }
  kst_set(head.get(), "written", json_integer(now_s));

  // The peers: only a move of more than the ages is a change.
  const uint32_t ms = uint32_t(wireguard_sys_now());
  bool order_same = kst_tun.looked.size() == kst_tun.last_order.size();
  kst_tun.last_order.resize(kst_tun.looked.size());
  for (size_t k = 0; k < kst_tun.looked.size(); k++) {
    const struct wireguard_peer *peer = kst_tun.looked[k].first;
    kst_seen &seen = *kst_tun.looked[k].second;
    const kst_fields f = kst_fields_of(peer, seen, ms);
    const bool stable_same = seen.have_piece && kst_stable_equal(f, seen.piece_of);
    if (!stable_same) kst_tun.dirty = true;
    seen.piece_of = f;
    seen.have_piece = true;
    if (kst_tun.last_order[k] != seen.id) order_same = false;
    kst_tun.last_order[k] = seen.id;
  }
  if (!order_same) kst_tun.dirty = true;

  int r = 0;
  if (force_write || kst_tun.dirty || !kst_tun.written ||
      now - kst_tun.last_write_ticks >= uint64_t(KST_WRITE_BEAT_TICKS)) {
    std::string text;
    text.reserve(kst_tun.last_head.size() + kst_tun.looked.size() * KST_PIECE_SIZE + 64);
    kst_text(&text, head.get());

    kst_write_quiet = kst_tun.failing;
    const int w = kst_writer(kst_tun.path.c_str(), text);
    if (w == KOR_BAND_WRITE_BUSY) {
      // A reader holds the file (on Windows): this write is skipped, with
      // no message and no wait, and made at the next write the limits
      // allow, since the file is still due.
      r = -1;
    } else if (w == 0) {
      r = 1;
      kst_tun.written = true;
      kst_tun.dirty = false;
      if (kst_tun.failing)
        vtc_log(band_vl, VTC_INFO, "The status file %s is written again.", kst_tun.path.c_str());
      kst_tun.failing = false;
    } else {
      r = -1;
      if (!kst_tun.failing) {
        // The writer said why; the next tries (every 2 s at the earliest)
        // stay quiet until one succeeds.
        kst_tun.failing = true;
        vtc_log(band_vl, VTC_WARN,
                "BANDEC_XXXXX: The status file cannot be written; trying again without further "
                "messages.");
      }
    }
    kst_write_quiet = false;
    if (w != KOR_BAND_WRITE_BUSY) kst_tun.last_write_ticks = now;
    // The text of a band of thousands is megabytes, carved from whatever the
    // heap has free: hand those pages back rather than keep them resident
    // until the next write.
    if (text.capacity() >= ODR_HEAP_DIRECT_MIN) {
      std::string().swap(text);
      ODR_heap_trim();
    }
  }
  return r;
}

// The peers' pieces, as the value of the head's "peers".
bool kst_peers_text(const char *key, std::string *out, int depth, void *) {
  if (strcmp(key, "peers") != 0) return false;
  if (kst_tun.looked.empty()) {
    out->append("[]");
    return true;
  }
  out->push_back('[');
  for (size_t j = 0; j < kst_tun.looked.size(); j++) {
    if (j > 0) out->push_back(',');
    kst_text_newline(out, depth + 1);
    kst_append_piece(out, *kst_tun.looked[j].second, depth + 1);
  }
  kst_text_newline(out, depth);
  out->push_back(']');
  return true;
}

void kst_text(std::string *out, const json_t *head) {
  kst_text_object(out, head, 0, kst_peers_text, nullptr);
}

json_t *kst_head_json(int64_t now_s) {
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
  kst_set(root, "counters", kst_counters_json());
  return root;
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

bool kst_peer_check(struct wireguard_peer *peer) { return kst_check(peer, kst_seen_for(peer)); }

namespace {

bool kst_check(struct wireguard_peer *peer, kst_seen &seen) {
  if (!peer->status_seen) {  // a record made afresh: its counts start at 0
    peer->status_seen = true;
    seen.base_rx += seen.last_rx;
    seen.base_tx += seen.last_tx;
  }
  seen.last_rx = peer->rx_bytes;
  seen.last_tx = peer->tx_bytes;
  auto who = [peer](char *out, size_t cap) {
    kst_ip_text(peer->private_ip, out, cap);
    return out;
  };
  char ip[16];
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
    vtc_log(band_vl, VTC_INFO, "Peer %s is no longer reached: its session has lapsed.",
            who(ip, sizeof ip));
    return true;
  }
  seen.down_since = 0;
  if (!seen.up) {
    seen.up = true;
    seen.endpoint = peer->endpoint;
    vtc_log(band_vl, VTC_INFO, "Peer %s is reached %s.", who(ip, sizeof ip),
            kst_path_text(peer->endpoint).c_str());
    return true;
  }
  if (wireguard_endpoint_equal(peer->endpoint, seen.endpoint)) return false;
  const std::string was = kst_path_text(seen.endpoint);
  seen.endpoint = peer->endpoint;
  vtc_log(band_vl, VTC_INFO, "Peer %s is reached %s (was %s).", who(ip, sizeof ip),
          kst_path_text(peer->endpoint).c_str(), was.c_str());
  return true;
}

}  // namespace

json_t *kst_build_json(struct wireguard_iface *device, int64_t now_s) {
  json_t *root = kst_head_json(now_s);
  json_t *peers = json_object_get(root, "peers");
  const uint32_t ms = uint32_t(wireguard_sys_now());
  for (int i = 0; device != nullptr && i < device->peers_count; i++) {
    const struct wireguard_peer *peer = &device->peers[i];
    if (!peer->valid) continue;
    const kst_fields f = kst_fields_of(peer, kst_seen_for(peer), ms);
    KOR_ZERO(json_array_append_new(peers, kst_peer_json(peer, f)));
  }
  return root;
}

void KST_tunnel_start(struct wireguard_iface *device, struct callout_block *cb) {
  KOR_NONNULL(device);
  KOR_NONNULL(cb);
  kst_tun.device = device;
  kst_tun.wheel = cb;
  kst_tun.started_s = int64_t(ODR_real());
  kst_tun.built = kst_tun.written = kst_tun.dirty = false;
  kst_tun.last_head.clear();
  kst_tun.last_order.clear();
  kst_tun.looked.clear();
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

void set_writer(int (*fn)(const char *path, const std::string &text)) {
  kst_writer = fn != nullptr ? fn : kst_default_writer;
}

void reset(void) {
  if (kst_tun.armed) callout_disarm(kst_tun.wheel, &kst_tun.co);
  kst_tun = kst_tunnel{};
  kst_peers_seen.clear();
  kst_reports_reset();
}

void look(void) { kst_look(); }

int build(bool force_write) { return kst_build(force_write); }

}  // namespace kor::kst_test
