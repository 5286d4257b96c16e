// The configuration fetch of the configuration manager.
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "crypto_mem.h"
#include "kor_json.h"
#include "korvane.h"
#include "korvane_bandfile.h"
#include "korvane_confmgr.h"
#include "korvane_connmgr.h"
#include "korvane_enroll.h"
#include "korvane_status.h"
#include "odr.h"
#include "vhttps.h"
#include "vset.h"
#include "vtc_log.h"

namespace {

// Storage that is wiped before it is given back: the request headers carry
// the access token, and a string that grows lets go of its old storage.
template <class T>
struct cnf_wiping_alloc {
  using value_type = T;
  cnf_wiping_alloc() = default;
  template <class U>
  cnf_wiping_alloc(const cnf_wiping_alloc<U> &) {}
  T *allocate(size_t n) { return static_cast<T *>(::operator new(n * sizeof(T))); }
  void deallocate(T *p, size_t n) {
    crypto_mem_wipe(p, n * sizeof(T));
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const cnf_wiping_alloc<U> &) const {
    return true;
  }
};
// Short texts live inside the string object: the destructor wipes those too.
struct cnf_secret_string : std::basic_string<char, std::char_traits<char>, cnf_wiping_alloc<char>> {
  ~cnf_secret_string() { crypto_mem_wipe(data(), capacity()); }
};

// Header values come from the band file and from the service; a CR or LF in
// one would start a header line of its own.
bool cnf_header_safe(const char *s) {
  for (; *s != '\0'; s++)
    if (static_cast<unsigned char>(*s) < 0x20 || *s == 0x7f) return false;
  return true;
}

void cnf_build_headers(const char *jwt, cnf_secret_string &h) {
  h.reserve(CNF_HDRS_LEN);
  h += "Authorization: ";
  h += jwt;
  h += "\r\nContent-Type: application/json\r\n";
  h += kor_band_host_header();

  struct cnf *c = nullptr;
  if (CNF_get(&c) == 0) {
    const char *etag = cnf_get_etag(c->conf);
    if (etag != nullptr && cnf_header_safe(etag)) {
      h += "If-None-Match: ";
      h += etag;
      h += "\r\n";
    }
    CNF_rel(&c);
  }
}

}  // namespace

int CNF_fetch(const char *fetch_type) {
  const char *uuidstr = KVE_get_band_uuidstr();
  vtc_log(cnf_vl, VTC_INFO, "Fetching the config for the band ID %s", uuidstr);
  const char *jwt = json_string_value(json_object_get(kve_jroot, "jwt"));
  if (jwt == nullptr || !cnf_header_safe(jwt)) {
    vtc_log(cnf_vl, VTC_ERROR, "BANDEC_XXXXX: The band record holds no usable \"jwt\".");
    return CNF_FETCH_FAILED;
  }
  // The lengths follow the text: a long token or many local addresses make
  // a longer request, never a cut one.
  cnf_secret_string hdrs;
  cnf_build_headers(jwt, hdrs);

  kor::json_ref addrs{cnf_getifaddrs()};
  if (!addrs) {
    vtc_log(cnf_vl, VTC_ERROR, "BANDEC_XXXXX: Failed to read the local addresses.");
    return CNF_FETCH_FAILED;
  }
  char mapped[64];
  cnf_stun_mapped_addr(mapped, sizeof mapped);
  kor::json_ref root{json_object()};
  json_t *iface = json_object();
  KOR_NONNULL(root);
  KOR_NONNULL(iface);
  KOR_ZERO(json_object_set_new(root.get(), "interface", iface));
  KOR_ZERO(json_object_set_new(iface, "listen_port", json_integer(KCM_listen_port())));
  KOR_ZERO(json_object_set_new(iface, "addresses", addrs.release()));
  KOR_ZERO(json_object_set_new(root.get(), "stun_nattype", json_integer(cnf_stun_nattype())));
  KOR_ZERO(json_object_set_new(root.get(), "stun_mapped_addr", json_string(mapped)));
  KOR_ZERO(json_object_set_new(root.get(), "fetch_type", json_string(fetch_type)));
  char *body = json_dumps(root.get(), JSON_INDENT(2));
  KOR_NONNULL(body);
  root.reset();

  const std::string server = VSET_api_server();
  vhttps_req req{};
  req.vl = cnf_vl;
  req.flags = VHTTPS_F_ETAG | VHTTPS_F_STATUS;
  req.server = server.c_str();
  req.server_name = VSET().api_host.c_str();
  req.url = "/api/band/conf";
  req.hdrs = hdrs.c_str();
  req.body = body;
  req.bodylen = int32_t(strlen(body));
  // The answer grows with the band: about 220 bytes per peer.
  kor::vhttps_body resp;
  const int r = VHTTPS_post_grow(&req, CNF_RESP_MAX_LEN, &resp);
  free(body);
  if (r == -1) {
    vtc_log(cnf_vl, VTC_ERROR, "BANDEC_XXXXX: VHTTPS_post() failed.");
    return CNF_FETCH_FAILED;
  }
  if (req.status == 304) {
    vtc_log(cnf_vl, VTC_INFO, "No config changed for the band ID %s", uuidstr);
    return CNF_FETCH_UNCHANGED;
  }
  kor::json_ref answer{kor_band_parse_answer(cnf_vl, resp.data())};
  if (!answer) return CNF_FETCH_BAD_ANSWER;
  const json_t *status = json_object_get(answer.get(), "status");
  if (!json_is_integer(status)) {
    vtc_log(cnf_vl, VTC_WARN, "BANDEC_XXXXX: The config response has no integer \"status\".");
    return CNF_FETCH_BAD_ANSWER;
  }
  if (json_integer_value(status) != 200) {
    const char *msg = json_string_value(json_object_get(answer.get(), "msg"));
    vtc_log(cnf_vl, VTC_WARN, "BANDEC_XXXXX: Error status %d: %s", int(json_integer_value(status)),
            msg != nullptr ? msg : "(none given)");
    KST_fetch_why((std::string("refused: ") + (msg != nullptr ? msg : "(none given)")).c_str());
    return CNF_FETCH_REFUSED;
  }
  json_t *conf = json_object_get(answer.get(), "conf");
  if (!json_is_object(conf)) {
    vtc_log(cnf_vl, VTC_WARN, "BANDEC_XXXXX: The config response has no \"conf\" object.");
    return CNF_FETCH_BAD_ANSWER;
  }
  if (req.etag[0] != '\0') {
    json_t *tag = json_string(req.etag);
    if (tag == nullptr || json_object_set_new(conf, "etag", tag) != 0)
      vtc_log(cnf_vl, VTC_WARN, "BANDEC_XXXXX: Ignoring an ETag that is not text.");
  }
  // A configuration that would not install must not replace one that does:
  // the cache is all a later start has when the service is down.
  char why[128];
  if (!cnf_validate(conf, why, sizeof why)) {
    vtc_log(cnf_vl, VTC_WARN, "BANDEC_XXXXX: The service sent an unusable config: %s", why);
    return CNF_FETCH_BAD_ANSWER;
  }
  const std::string path = kor_band_path(KOR_CONF_FILE_PREFIX, uuidstr);
  if (kor_band_write_json(cnf_vl, path.c_str(), conf) != 0) return CNF_FETCH_FAILED;
  vtc_log(cnf_vl, VTC_INFO, "Completed to fetch the config for the band ID %s", uuidstr);
  return CNF_FETCH_NEW;
}
