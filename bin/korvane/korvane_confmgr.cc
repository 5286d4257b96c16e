#include "korvane_confmgr.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kor_json.h"
#include "korvane.h"
#include "korvane_bandfile.h"
#include "korvane_enroll.h"
#include "korvane_ifaddrs_list.h"
#include "korvane_iface.h"
#include "korvane_stun_client.h"
#include "odr.h"
#include "odr_sock.h"
#include "vtc_log.h"
#include "wireguard.h"

// A peer record has room for this many endpoints, and no more.
static_assert(CNF_MAX_PEER_ENDPOINTS <= WIREGUARD_MAX_ENDPOINTS);

struct vtc_handle *cnf_vl;
odr_pthread_mutex_t cnf_mtx;

namespace {

// The snapshot list and the current snapshot, under cnf_mtx. Appended by the
// thread that reads the cache (start-up, then the task thread), held and
// released by any thread; a replaced snapshot is unlinked by whichever of
// them finds it neither current nor held, and freed outside the lock.
struct cnf *cnf_head;
struct cnf *cnf_tail;
struct cnf *cnf_current;

// Set by tests before any thread starts; read by whoever fetches or reads.
int (*cnf_nattype_fn)(void) = STUNC_nattype;
const char *(*cnf_mapped_fn)(void) = STUNC_mapped_addr;

bool cnf_ipv4_parse(const char *text, uint32_t *out_be) {
  struct in_addr a;
  if (text == nullptr || inet_pton(AF_INET, text, &a) != 1) return false;
  if (out_be != nullptr) *out_be = a.s_addr;
  return true;
}

uint32_t cnf_ipv4_be(const char *text) {
  uint32_t v = 0;
  const int r = cnf_ipv4_parse(text, &v) ? 1 : 0;
  KOR_ASSERT(r == 1);
  return v;
}

const char *cnf_nonempty(const json_t *o, const char *m) {
  const char *s = json_string_value(json_object_get(o, m));
  return (s != nullptr && s[0] != '\0') ? s : nullptr;
}

bool cnf_dotted(const json_t *o, const char *m) {
  return cnf_ipv4_parse(cnf_nonempty(o, m), nullptr);
}

const json_t *cnf_interface(const json_t *conf) {
  const json_t *iface = json_object_get(conf, "interface");
  KOR_ASSERT(json_is_object(iface));
  return iface;
}

// An accessor's member: checked at installation, so its absence here is a
// fault of the program, not of the file.
const char *cnf_text(const json_t *o, const char *m) {
  const char *s = cnf_nonempty(o, m);
  KOR_NONNULL(s);
  return s;
}

json_int_t cnf_int(const json_t *o, const char *m) {
  const json_t *v = json_object_get(o, m);
  KOR_ASSERT(json_is_integer(v));
  return json_integer_value(v);
}

// An installed snapshot keeps each peer as one text instead of the object
// the service sent, a tenth of its size in a band of thousands:
//   "<ip> <mask> <device addresses> <P|D><address>:<port> ... <key>"
// with at most CNF_MAX_PEER_ENDPOINTS endpoints (P: a relay), the port cut
// to 16 bits, and the key text last, so that it ends where the text ends.
// Built only from a configuration cnf_validate accepted.
std::string cnf_compact_peer(const json_t *p) {
  std::string out;
  out.reserve(128);
  out += cnf_text(p, "private_ip");
  out += ' ';
  out += cnf_text(p, "private_mask");
  const json_t *das = json_object_get(p, "device_addresses");
  KOR_ASSERT(json_is_array(das) && json_array_size(das) > 0);
  const size_t n = json_array_size(das);
  out += ' ';
  out += std::to_string(n);
  for (size_t j = 0; j < n && j < size_t(CNF_MAX_PEER_ENDPOINTS); j++) {
    const json_t *d = json_array_get(das, j);
    KOR_ASSERT(json_is_object(d));
    out += strcmp(cnf_text(d, "type"), "proxy") == 0 ? " P" : " D";
    out += cnf_text(d, "address");
    out += ':';
    out += std::to_string(uint16_t(cnf_int(d, "port")));  // the low 16 bits
  }
  out += ' ';
  out += cnf_text(p, "wireguard_pubkey");
  return out;
}

void cnf_compact_peers(json_t *conf) {
  const json_t *peers = json_object_get(conf, "peers");
  KOR_ASSERT(json_is_array(peers));
  kor::json_ref compact{json_array()};
  KOR_NONNULL(compact);
  for (size_t i = 0; i < json_array_size(peers); i++) {
    const std::string text = cnf_compact_peer(json_array_get(peers, i));
    json_t *t = json_stringn(text.data(), text.size());
    KOR_NONNULL(t);  // the parts were valid UTF-8 already
    KOR_ZERO(json_array_append_new(compact.get(), t));
  }
  KOR_ZERO(json_object_set_new(conf, "peers", compact.release()));
}

// The next space-separated field of a compact peer text, copied into `out`;
// the position after it.
const char *cnf_field(const char *s, char *out, size_t cap) {
  size_t i = 0;
  while (*s != '\0' && *s != ' ') {
    KOR_ASSERT(i + 1 < cap);
    out[i++] = *s++;
  }
  out[i] = '\0';
  KOR_ASSERT(*s == ' ');
  return s + 1;
}

void cnf_free(struct cnf *c) {
  json_decref(c->conf);
  delete c;
}

// Takes every snapshot that is neither current nor held out of the list
// (under cnf_mtx) and returns them chained, for cnf_free_list.
struct cnf *cnf_unlink_unused(void) {
  struct cnf *unused = nullptr;
  struct cnf **pp = &cnf_head;
  cnf_tail = nullptr;
  while (*pp != nullptr) {
    struct cnf *c = *pp;
    if (c != cnf_current && c->busy == 0) {
      *pp = c->next;
      c->next = unused;
      unused = c;
      continue;
    }
    cnf_tail = c;
    pp = &c->next;
  }
  return unused;
}

// Frees snapshots chained by cnf_unlink_unused, outside cnf_mtx: a band of
// thousands takes a while to free.
void cnf_free_list(struct cnf *c) {
  while (c != nullptr) {
    struct cnf *next = c->next;
    cnf_free(c);
    c = next;
  }
}

}  // namespace

bool cnf_validate(const json_t *conf, char *why, size_t why_len) {
  auto fail = [&](const char *what) {
    ODR_snprintf(why, why_len, "%s", what);
    return false;
  };
  if (!json_is_object(conf)) return fail("the root is not an object");
  const json_t *iface = json_object_get(conf, "interface");
  if (!json_is_object(iface)) return fail("\"interface\" is not an object");
  if (!cnf_dotted(iface, "private_ip")) return fail("\"interface\".\"private_ip\"");
  if (!cnf_dotted(iface, "private_mask")) return fail("\"interface\".\"private_mask\"");
  const json_t *mtu = json_object_get(iface, "mtu");
  // The adapter cannot take an MTU outside this range.
  if (!json_is_integer(mtu) || json_integer_value(mtu) < 1 || json_integer_value(mtu) > 65535)
    return fail("\"interface\".\"mtu\"");
  const json_t *port = json_object_get(iface, "listen_port");
  if (!json_is_integer(port) || json_integer_value(port) < 1 || json_integer_value(port) > 65535)
    return fail("\"interface\".\"listen_port\"");
  if (!json_is_integer(json_object_get(iface, "nat_type")))
    return fail("\"interface\".\"nat_type\"");
  if (!cnf_dotted(iface, "remote_addr")) return fail("\"interface\".\"remote_addr\"");
  const json_t *etag = json_object_get(conf, "etag");
  if (etag != nullptr && !json_is_string(etag)) return fail("\"etag\"");

  const json_t *peers = json_object_get(conf, "peers");
  if (!json_is_array(peers)) return fail("\"peers\" is not an array");
  for (size_t i = 0; i < json_array_size(peers); i++) {
    const json_t *p = json_array_get(peers, i);
    if (!json_is_object(p)) return fail("a peer is not an object");
    if (cnf_nonempty(p, "wireguard_pubkey") == nullptr)
      return fail("a peer's \"wireguard_pubkey\"");
    if (!cnf_dotted(p, "private_ip")) return fail("a peer's \"private_ip\"");
    if (!cnf_dotted(p, "private_mask")) return fail("a peer's \"private_mask\"");
    const json_t *das = json_object_get(p, "device_addresses");
    if (!json_is_array(das) || json_array_size(das) == 0)
      return fail("a peer's \"device_addresses\"");
    for (size_t j = 0; j < json_array_size(das); j++) {
      const json_t *d = json_array_get(das, j);
      if (!json_is_object(d) || !cnf_dotted(d, "address") ||
          !json_is_integer(json_object_get(d, "port")) || cnf_nonempty(d, "type") == nullptr)
        return fail("a peer's device address");
    }
  }
  return true;
}

int CNF_init(void) {
  cnf_vl = vtc_logopen("conf", nullptr);
  KOR_NONNULL(cnf_vl);
  KOR_ZERO(ODR_pthread_mutex_init(&cnf_mtx, nullptr));
  return 0;
}

void CNF_fini(void) {
  KOR_ZERO(ODR_pthread_mutex_lock(&cnf_mtx));
  while (cnf_head != nullptr) {
    struct cnf *c = cnf_head;
    cnf_head = c->next;
    cnf_free(c);
  }
  cnf_tail = cnf_current = nullptr;
  KOR_ZERO(ODR_pthread_mutex_unlock(&cnf_mtx));
  KOR_ZERO(ODR_pthread_mutex_destroy(&cnf_mtx));
  vtc_logclose(cnf_vl);
  cnf_vl = nullptr;
}

void CNF_nuke(void) {
  KOR_ZERO(ODR_pthread_mutex_lock(&cnf_mtx));
  struct cnf *unused = cnf_unlink_unused();
  KOR_ZERO(ODR_pthread_mutex_unlock(&cnf_mtx));
  cnf_free_list(unused);
}

int CNF_check_and_read(void) {
  vtc_log(cnf_vl, VTC_INFO, "Checking the config.");
  const std::string conf_path = kor_band_path(KOR_CONF_FILE_PREFIX, KVE_get_band_uuidstr());
  const char *path = conf_path.c_str();
  FILE *fp = kor_band_fopen_read(path);
  if (fp == nullptr) {
    int e = errno;
    vtc_log(cnf_vl, VTC_INFO, "Accesing to %s file failed: %s", path, ODR_strerror(e));
    return CNF_READ_NO_FILE;
  }
  json_error_t jerr;
  kor::json_ref root{json_loadf(fp, 0, &jerr)};
  fclose(fp);
  if (!root) {
    vtc_log(cnf_vl, VTC_ERROR, "json_load_file(%s) failed: %d %s", path, jerr.line, jerr.text);
    return CNF_READ_BAD_JSON;
  }
  char why[128];
  if (!cnf_validate(root.get(), why, sizeof why)) {
    vtc_log(cnf_vl, VTC_ERROR, "BANDEC_XXXXX: %s is not a usable configuration: %s", path, why);
    return CNF_READ_BAD_JSON;
  }

  const json_t *iface = json_object_get(root.get(), "interface");
  // A cache written behind another NAT lists endpoints that no longer reach
  // us; refuse it, and the next fetch reports the new situation.
  if (json_integer_value(json_object_get(iface, "nat_type")) != cnf_stun_nattype()) {
    vtc_log(cnf_vl, VTC_INFO, "NAT type changed. Need to refresh the config.");
    return CNF_READ_NAT_CHANGED;
  }
  char mapped[64];
  cnf_stun_mapped_addr(mapped, sizeof mapped);
  if (strcmp(mapped, json_string_value(json_object_get(iface, "remote_addr"))) != 0) {
    vtc_log(cnf_vl, VTC_INFO, "Mapped address changed. Need to refresh the config.");
    return CNF_READ_ADDR_CHANGED;
  }

  cnf_compact_peers(root.get());
  const bool no_peers = json_array_size(json_object_get(root.get(), "peers")) == 0;
  auto *c = new cnf{root.release(), 0, nullptr};
  KOR_ZERO(ODR_pthread_mutex_lock(&cnf_mtx));
  if (cnf_tail != nullptr)
    cnf_tail->next = c;
  else
    cnf_head = c;
  cnf_tail = c;
  cnf_current = c;
  // The snapshot it replaces goes now unless somebody holds it (then at
  // the last release): a band of thousands is megabytes each.
  struct cnf *unused = cnf_unlink_unused();
  KOR_ZERO(ODR_pthread_mutex_unlock(&cnf_mtx));
  cnf_free_list(unused);
  // The parse of a large file and the snapshot it replaces leave megabytes
  // free: give them back.
  ODR_heap_trim();

  if (no_peers) {
    vtc_log(cnf_vl, VTC_INFO, "No peer found. Let's try refresh the config.");
    return CNF_READ_NO_PEERS;
  }
  vtc_log(cnf_vl, VTC_INFO, "Completed to read the config.");
  return CNF_READ_OK;
}

int CNF_get(struct cnf **out) {
  KOR_NONNULL(out);
  *out = nullptr;
  KOR_ZERO(ODR_pthread_mutex_lock(&cnf_mtx));
  struct cnf *c = cnf_current;
  if (c == nullptr) {
    KOR_ZERO(ODR_pthread_mutex_unlock(&cnf_mtx));
    return -1;
  }
  c->busy++;
  KOR_ASSERT(c->busy > 0);
  KOR_ZERO(ODR_pthread_mutex_unlock(&cnf_mtx));
  *out = c;
  return 0;
}

void CNF_rel(struct cnf **cp) {
  KOR_NONNULL(cp);
  struct cnf *c = *cp;
  KOR_NONNULL(c);
  *cp = nullptr;  // before the lock: a released handle cannot be used again
  KOR_ZERO(ODR_pthread_mutex_lock(&cnf_mtx));
  KOR_ASSERT(c->busy > 0);
  c->busy--;
  // The last holder of a replaced snapshot lets it go.
  struct cnf *unused = c->busy == 0 && c != cnf_current ? cnf_unlink_unused() : nullptr;
  KOR_ZERO(ODR_pthread_mutex_unlock(&cnf_mtx));
  cnf_free_list(unused);
}

int CNF_get_interface_mtu(const json_t *conf) {
  return int(cnf_int(cnf_interface(conf), "mtu"));
}

int CNF_get_interface_listen_port(const json_t *conf) {
  const json_int_t port = cnf_int(cnf_interface(conf), "listen_port");
  KOR_ASSERT(port >= 1 && port <= 65535);
  return int(port);
}

const char *CNF_get_interface_private_ip(const json_t *conf) {
  const char *s = cnf_text(cnf_interface(conf), "private_ip");
  cnf_ipv4_verify(s);
  return s;
}

const char *CNF_get_interface_private_mask(const json_t *conf) {
  const char *s = cnf_text(cnf_interface(conf), "private_mask");
  cnf_ipv4_verify(s);
  return s;
}

int cnf_get_interface_nat_type_by_obj(const json_t *conf) {
  return int(cnf_int(cnf_interface(conf), "nat_type"));
}

const char *cnf_get_interface_remote_addr_by_obj(const json_t *conf) {
  const char *s = cnf_text(cnf_interface(conf), "remote_addr");
  cnf_ipv4_verify(s);
  return s;
}

const char *cnf_get_etag(const json_t *conf) {
  const char *s = json_string_value(json_object_get(conf, "etag"));
  return (s != nullptr && s[0] != '\0') ? s : nullptr;
}

int CNF_get_peer_size(const json_t *conf) {
  const json_t *peers = json_object_get(conf, "peers");
  KOR_ASSERT(json_is_array(peers));
  return int(json_array_size(peers));
}

int CNF_fill_iface_peer(const json_t *conf, struct wireguard_iface_peer *peer, int idx) {
  KOR_NONNULL(peer);
  const json_t *peers = json_object_get(conf, "peers");
  KOR_ASSERT(json_is_array(peers));
  if (idx < 0 || size_t(idx) >= json_array_size(peers)) return -1;
  const char *s = json_string_value(json_array_get(peers, size_t(idx)));
  KOR_NONNULL(s);  // a compact peer text (cnf_compact_peer)
  char ip[INET_ADDRSTRLEN], mask[INET_ADDRSTRLEN], count[24];
  s = cnf_field(s, ip, sizeof ip);
  s = cnf_field(s, mask, sizeof mask);
  s = cnf_field(s, count, sizeof count);
  const unsigned long n = strtoul(count, nullptr, 10);
  if (n > size_t(CNF_MAX_PEER_ENDPOINTS))
    vtc_log(cnf_vl, VTC_WARN,
            "BANDEC_XXXXX: Peer %s has %lu device addresses; only the first %d are used.", ip, n,
            CNF_MAX_PEER_ENDPOINTS);
  for (unsigned long j = 0; j < n && j < size_t(CNF_MAX_PEER_ENDPOINTS); j++) {
    char ep[INET_ADDRSTRLEN + 8];
    s = cnf_field(s, ep, sizeof ep);
    char *colon = strchr(ep, ':');
    KOR_NONNULL(colon);
    *colon = '\0';
    if (peer->n_endpoints >= CNF_MAX_PEER_ENDPOINTS) continue;
    struct wireguard_endpoint &e = peer->endpoints[peer->n_endpoints];
    e.proxy = ep[0] == 'P';
    e.addr = cnf_ipv4_be(ep + 1);
    e.port = uint16_t(strtoul(colon + 1, nullptr, 10));
    peer->n_endpoints++;
  }
  peer->public_key = s;  // the rest of the text, up to its end
  peer->allowed_ip = cnf_ipv4_be(ip);
  peer->allowed_mask = cnf_ipv4_be(mask);
  peer->private_ip = peer->allowed_ip;
  return 0;
}

void cnf_ipv4_verify(const char *text) {
  const int r = cnf_ipv4_parse(text, nullptr) ? 1 : 0;
  KOR_ASSERT(r == 1);
}

int cnf_stun_nattype(void) {
  return cnf_nattype_fn();
}

bool cnf_ifaddr_wanted(uint32_t addr_be) {
  // Loopback itself, the benchmarking range (where virtual adapters tend to
  // live) and link-local addresses never reach a peer.
  static constexpr struct {
    uint32_t net, mask;
  } kSkip[] = {
      {0x7f000001, 0xffffffff},  // 127.0.0.1/32
      {0xc6120000, 0xfffe0000},  // 198.18.0.0/15
      {0xa9fe0000, 0xffff0000},  // 169.254.0.0/16
  };
  for (const auto &n : kSkip)
    if ((addr_be & htonl(n.mask)) == htonl(n.net)) return false;
  return true;
}

json_t *cnf_getifaddrs(void) {
  std::vector<uint32_t> addrs;
  if (cnf_local_ipv4_addrs(&addrs) != 0) return nullptr;
  kor::json_ref arr{json_array()};
  KOR_NONNULL(arr);
  for (const uint32_t a : addrs) {
    if (!cnf_ifaddr_wanted(a)) continue;
    struct in_addr in;
    in.s_addr = a;
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &in, text, sizeof text) == nullptr) continue;
    KOR_ZERO(json_array_append_new(arr.get(), json_string(text)));
  }
  // Always last, even when it is one of the local addresses: the service
  // tells the mapped address by its place.
  char mapped[64];
  cnf_stun_mapped_addr(mapped, sizeof mapped);
  KOR_ZERO(json_array_append_new(arr.get(), json_string(mapped)));
  return arr.release();
}

void cnf_stun_mapped_addr(char *buf, size_t len) {
  const char *s = cnf_mapped_fn();
  ODR_snprintf(buf, len, "%s", s != nullptr ? s : "0.0.0.0");
}

namespace kor::cnf_test {
void set_stun_source(int (*nattype)(void), const char *(*mapped_addr)(void)) {
  cnf_nattype_fn = nattype != nullptr ? nattype : STUNC_nattype;
  cnf_mapped_fn = mapped_addr != nullptr ? mapped_addr : STUNC_mapped_addr;
}
}  // namespace kor::cnf_test
