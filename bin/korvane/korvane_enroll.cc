#include "korvane_enroll.h"

#include <malloc.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "crypto_mem.h"
#include "kor_json.h"
#include "korvane.h"
#include "korvane_bandfile.h"
#include "odr.h"
#include "vhttps.h"
#include "vset.h"
#include "vtc_log.h"
#include "wireguard_platform.h"

struct vtc_handle *kve_vl;
json_t *kve_jroot;

namespace {

// The selection, written once by KVE_check_and_read on the start-up thread
// and only read afterwards.
char kve_default_uuidstr[KVE_UUIDSTR_LEN];
vuuid_t kve_band_uuid;

// The token is a credential: the log shows that one was given, nothing more.
constexpr const char *KVE_TOKEN_MASK = "********";
constexpr int KVE_BAND_NAME_LEN = 64;
constexpr size_t KVE_KEY_B64_BUF = 65;
constexpr size_t KVE_MIN_FILE_NAME = 46;  // "band_" + 36 + ".json"

template <size_t N>
struct kve_secret_text {  // wiped however the scope ends
  char s[N] = {};
  ~kve_secret_text() { crypto_mem_wipe(s, N); }
};

// Wipes the text of a JSON string that some object owns, before that object
// is released: the band record's copy of the private key must not linger in
// freed memory.
struct kve_secret_json {
  json_t *s;
  ~kve_secret_json() {
    crypto_mem_wipe(const_cast<char *>(json_string_value(s)), json_string_length(s));
  }
};

// The members of a band record that are credentials.
constexpr const char *KVE_SECRET_MEMBERS[] = {"wireguard_privkey", "jwt"};

// Releases a band record after wiping its credentials' text.
void kve_band_release(json_t *root) {
  if (root == nullptr) return;
  for (const char *m : KVE_SECRET_MEMBERS) {
    json_t *v = json_object_get(root, m);
    if (json_is_string(v))
      crypto_mem_wipe(const_cast<char *>(json_string_value(v)), json_string_length(v));
  }
  json_decref(root);
}

struct kve_band_deleter {
  void operator()(json_t *j) const noexcept { kve_band_release(j); }
};
using kve_band_ref = std::unique_ptr<json_t, kve_band_deleter>;

// Every block the JSON library lets go of is wiped first: parsed band
// records and answers pass credentials through its buffers (the lexer's
// token text, strings, object tables) that are freed while the program
// runs. The blocks are the C library's own, so memory handed out by the
// library may still be released with free().
void kve_json_free(void *p) {
  if (p == nullptr) return;
#ifdef _WIN32
  crypto_mem_wipe(p, _msize(p));
#else
  crypto_mem_wipe(p, malloc_usable_size(p));
#endif
  free(p);
}

// A band file is a few hundred bytes; anything much larger is not one.
constexpr size_t KVE_BAND_FILE_MAX = 64 * 1024;

// Reads the file at `path` whole into `out` without a stream buffer of its
// own, so the only copy of its text is the caller's: true, or false (errno
// set) when it cannot be read or is larger than a band file can be.
bool kve_read_secret_file(const char *path, std::vector<char> *out) {
  FILE *f = kor_band_fopen_read(path);
  if (f == nullptr) return false;
  setvbuf(f, nullptr, _IONBF, 0);
  out->assign(KVE_BAND_FILE_MAX + 1, '\0');
  const size_t n = fread(out->data(), 1, out->size(), f);
  const bool ok = ferror(f) == 0 && n <= KVE_BAND_FILE_MAX;
  const int e = errno;
  fclose(f);
  if (!ok) {
    crypto_mem_wipe(out->data(), out->size());
    errno = n > KVE_BAND_FILE_MAX ? EFBIG : e;
    return false;
  }
  out->resize(n);
  return true;
}

// Warns when a file or directory holding credentials is open to other
// users. Files are written 0600 into a 0700 directory; a copy, an archive
// restore or a umask of the user's can loosen that.
void kve_check_private(const char *path, bool is_dir) {
#ifndef _WIN32
  struct stat st;
  if (stat(path, &st) != 0) return;
  if ((st.st_mode & 077) == 0) return;
  vtc_log(kve_vl, VTC_WARN,
          "BANDEC_XXXXX: %s is open to other users (mode %03o); it holds band secrets: chmod "
          "%s it.",
          path, unsigned(st.st_mode & 0777), is_dir ? "700" : "600");
#else
  (void)path;
  (void)is_dir;
#endif
}

// The JSON string content of `s` (without the quotes), or false when `s` is
// not valid UTF-8. Quotes, backslashes and control characters come out
// escaped, so any token or name yields a well-formed body.
bool kve_json_escape(const char *s, std::string *out) {
  kor::json_ref j{json_string(s)};
  if (!j) return false;
  char *text = json_dumps(j.get(), JSON_ENCODE_ANY);
  if (text == nullptr) return false;
  const size_t n = strlen(text);
  out->assign(text + 1, n - 2);  // drop the quotes
  crypto_mem_wipe(text, n);      // the token is a credential
  free(text);
  return true;
}

// kve_band_read loads "<enroll dir>/<file>" and checks the members every
// reader relies on. The caller owns the result.
json_t *kve_band_read(const char *file) {
  const std::string dir_path = std::string(band_enroll_dir) + "/" + file;
  const char *path = dir_path.c_str();
  json_error_t jerr;
  std::vector<char> text;
  kve_band_ref root;
  if (!kve_read_secret_file(path, &text)) {
    if (errno == ENOENT) {
      vtc_log(kve_vl, VTC_ERROR, "BANDEC_XXXXX: File not found: %s", path);
      return nullptr;
    }
    vtc_log(kve_vl, VTC_WARN,
            "BANDEC_XXXXX: error while reading JSON format: on line %d: unable to open %s: %s", -1,
            path, strerror(errno));
    return nullptr;
  }
  root.reset(json_loadb(text.data(), text.size(), 0, &jerr));
  crypto_mem_wipe(text.data(), text.size());
  if (!root) {
    // The file holds the private key and the access token: where it broke,
    // not what it says there.
    vtc_log(kve_vl, VTC_WARN, "BANDEC_XXXXX: error while reading JSON format: on line %d: %s",
            jerr.line, kor_band_json_error(jerr).c_str());
    return nullptr;
  }
  // A file that parses but lacks a member is as useless as one that does not.
  for (const char *m : {"uuid", "name", "jwt"}) {
    if (!json_is_string(json_object_get(root.get(), m))) {
      vtc_log(kve_vl, VTC_WARN, "BANDEC_XXXXX: %s has no string member \"%s\"", path, m);
      return nullptr;
    }
  }
  return root.release();
}

void kve_get_band_name_from_filepath(const char *file, char *buf, size_t size) {
  kve_band_ref root{kve_band_read(file)};
  if (!root) return;
  const char *name = json_string_value(json_object_get(root.get(), "name"));
  if (name == nullptr || name[0] == '\0') return;
  ODR_snprintf(buf, size, "%s", name);
}

int kve_file_delete(const char *path) {
  return kor_band_remove(kve_vl, path);
}

struct kve_select_ctx {
  int count = 0;
  bool matched = false;
  char uuidstr[KVE_UUIDSTR_LEN] = {};
};

int kve_select_cb(struct vtc_handle *vl, const char *name, void *arg) {
  auto *ctx = static_cast<kve_select_ctx *>(arg);
  const size_t n = strlen(name);
  const size_t pre = strlen(KOR_BAND_FILE_PREFIX), suf = strlen(KOR_BAND_FILE_SUFFIX);
  // The configuration caches beside the band files are looked at too.
  const size_t cpre = strlen(KOR_CONF_FILE_PREFIX);
  if (n > cpre + suf && strncmp(name, KOR_CONF_FILE_PREFIX, cpre) == 0 &&
      strcmp(name + n - suf, KOR_BAND_FILE_SUFFIX) == 0)
    kve_check_private((std::string(band_enroll_dir) + "/" + name).c_str(), false);
  if (n < KVE_MIN_FILE_NAME || strncmp(name, KOR_BAND_FILE_PREFIX, pre) != 0 ||
      strcmp(name + n - suf, KOR_BAND_FILE_SUFFIX) != 0)
    return 0;
  // A name longer than any UUID is cut to the buffer; it then fails the UUID
  // check if it is selected.
  ODR_snprintf(kve_default_uuidstr, sizeof kve_default_uuidstr, "%.*s", int(n - pre - suf),
               name + pre);

  char band_name[KVE_BAND_NAME_LEN] = {};
  kve_check_private((std::string(band_enroll_dir) + "/" + name).c_str(), false);
  kve_get_band_name_from_filepath(name, band_name, sizeof band_name);
  vtc_log(vl, VTC_INFO, "Found enrollment: %s/%s (band_name %s)", band_enroll_dir, name, band_name);
  ctx->count++;
  if (band_uuid_opt != nullptr && ODR_strcasestr(kve_default_uuidstr, band_uuid_opt) != nullptr) {
    ctx->matched = true;
    ODR_snprintf(ctx->uuidstr, sizeof ctx->uuidstr, "%s", kve_default_uuidstr);
    vtc_log(vl, VTC_INFO, "Found matched enrollment: %s (%s)", kve_default_uuidstr, band_uuid_opt);
  }
  return 0;
}

bool kve_uuid_ok(const char *text, vuuid_t *out) {
  if (strlen(text) != VUUID_TEXT_LEN) return false;
  int st = vuuid_s_invalid_string;
  VUUID_from_string(text, out, &st);
  return st == vuuid_s_ok;
}

}  // namespace

int KVE_init(void) {
  kve_vl = vtc_logopen("enroll", nullptr);
  KOR_NONNULL(kve_vl);
  // Before any band record or answer is parsed; the start-up thread runs
  // this before other threads exist.
  json_set_alloc_funcs(malloc, kve_json_free);
  return 0;
}

void KVE_fini(void) {
  if (kve_jroot != nullptr) {
    kve_band_release(kve_jroot);
    kve_jroot = nullptr;
  }
  if (kve_vl != nullptr) {
    vtc_logclose(kve_vl);
    kve_vl = nullptr;
  }
}

int KVE_enroll(const char *token, const char *name) {
  KOR_NONNULL(kve_vl);
  vtc_log(kve_vl, VTC_INFO, "Enrolling with token: %s (name %s)", KVE_TOKEN_MASK, name);

  uint8_t priv[WIREGUARD_KEY_LEN], pub[WIREGUARD_KEY_LEN];
  wireguard_key_generate(priv);
  const bool have_pub = wireguard_key_public(pub, priv);
  char pub_b64[KVE_KEY_B64_BUF] = {};
  kve_secret_text<KVE_KEY_B64_BUF> priv_b64;
  size_t pub_len = sizeof pub_b64, priv_len = sizeof priv_b64.s;
  const bool encoded = have_pub && wireguard_base64_encode(pub, sizeof pub, pub_b64, &pub_len) &&
                       wireguard_base64_encode(priv, sizeof priv, priv_b64.s, &priv_len);
  crypto_mem_wipe(priv, sizeof priv);
  if (!encoded) {
    vtc_log(kve_vl, VTC_ERROR, "BANDEC_XXXXX: wireguard_base64_encode() failed.");
    return 1;
  }

  std::string token_js, name_js;
  if (!kve_json_escape(token, &token_js) || !kve_json_escape(name, &name_js)) {
    vtc_log(kve_vl, VTC_ERROR, "BANDEC_XXXXX: The token and the device name must be UTF-8 text.");
    return 1;
  }
  char body[KVE_ENROLL_BODY_LEN];
  const int body_len = ODR_snprintf(
      body, sizeof body, "{  \"token\": \"%s\",  \"name\": \"%s\",  \"wireguard_pubkey\": \"%s\"}",
      token_js.c_str(), name_js.c_str(), pub_b64);
  crypto_mem_wipe(token_js.data(), token_js.size());
  if (body_len < 0 || body_len >= int(sizeof body)) {
    crypto_mem_wipe(body, sizeof body);
    vtc_log(kve_vl, VTC_ERROR,
            "BANDEC_XXXXX: The enrollment request would take %d bytes, more than %d: use a "
            "shorter device name.",
            body_len, int(sizeof body) - 1);
    return 1;
  }

  const std::string server = VSET_api_server();
  const std::string hdrs = "Content-Type: application/json\r\n" + kor_band_host_header();
  vhttps_req req{};
  req.vl = kve_vl;
  req.flags = 0;
  req.server = server.c_str();
  req.server_name = VSET().api_host.c_str();
  req.url = "/api/band/enroll";
  req.hdrs = hdrs.c_str();
  req.body = body;
  req.bodylen = body_len;
  // The answer carries the band's access token.
  kve_secret_text<KVE_ENROLL_RESP_LEN> resp_buf;
  char *resp = resp_buf.s;
  int resp_len = KVE_ENROLL_RESP_LEN - 1;  // room for the terminator
  const int r = VHTTPS_post(&req, resp, &resp_len);
  crypto_mem_wipe(body, sizeof body);
  if (r == -1) {
    vtc_log(kve_vl, VTC_ERROR, "BANDEC_XXXXX: VHTTPS_post() failed.");
    return 1;
  }
  resp[resp_len] = '\0';

  kor::json_ref root{kor_band_parse_answer(kve_vl, resp)};
  if (!root) return 1;
  json_t *status = json_object_get(root.get(), "status");
  if (!json_is_integer(status)) {
    vtc_log(kve_vl, VTC_WARN, "BANDEC_XXXXX: The enroll response has no integer \"status\".");
    return 1;
  }
  if (json_integer_value(status) != 200) {
    const char *msg = json_string_value(json_object_get(root.get(), "msg"));
    vtc_log(kve_vl, VTC_WARN, "BANDEC_XXXXX: Failed to enroll. (reason %s)",
            msg != nullptr ? msg : "(none given)");
    return 1;
  }
  json_t *band = json_object_get(root.get(), "band");
  const char *uuidstr = json_string_value(json_object_get(band, "uuid"));
  const char *band_name = json_string_value(json_object_get(band, "name"));
  vuuid_t u;
  if (!json_is_object(band) || uuidstr == nullptr || band_name == nullptr ||
      !json_is_string(json_object_get(band, "jwt"))) {
    vtc_log(kve_vl, VTC_WARN,
            "BANDEC_XXXXX: The enroll response lacks the band's \"uuid\", \"name\" or \"jwt\".");
    return 1;
  }
  // The UUID text names files: anything but a UUID could point elsewhere.
  if (!kve_uuid_ok(uuidstr, &u)) {
    vtc_log(kve_vl, VTC_WARN, "BANDEC_XXXXX: The enroll response names an invalid band uuid.");
    return 1;
  }
  json_t *key = json_string(priv_b64.s);
  KOR_NONNULL(key);
  const kve_secret_json wipe_key{key};  // runs before `root` lets the key go
  KOR_ZERO(json_object_set_new(band, "wireguard_privkey", key));

  const std::string band_path = kor_band_path(KOR_BAND_FILE_PREFIX, uuidstr);
  if (kor_band_write_json(kve_vl, band_path.c_str(), band) != 0) return 1;
  vtc_log(kve_vl, VTC_INFO, "Enrolled in the band: %s (uuid %s)", band_name, uuidstr);

  // The cached configuration belongs to the old key; it must not outlive it.
  const std::string conf_path = kor_band_path(KOR_CONF_FILE_PREFIX, uuidstr);
  if (kve_file_delete(conf_path.c_str()) != 0) return 1;
  return 0;
}

int KVE_check_and_read(void) {
  KOR_NONNULL(kve_vl);
  kve_select_ctx ctx;
  kve_default_uuidstr[0] = '\0';
  kve_check_private(band_enroll_dir, true);
  if (ODR_traversal_dir(kve_vl, band_enroll_dir, kve_select_cb, &ctx) != 0) {
    vtc_log(kve_vl, VTC_ERROR, "BANDEC_XXXXX: ODR_traversal_dir() failed");
    return -1;
  }
  if (ctx.count == 0) {
    vtc_log(kve_vl, VTC_ERROR, "BANDEC_XXXXX: No enrollments found.");
    return -1;
  }
  if (band_uuid_opt == nullptr && ctx.count > 1) {
    vtc_log(kve_vl, VTC_WARN, "BANDEC_XXXXX: Multiple enrollments found. Use -b to select.");
    return -1;
  }
  if (band_uuid_opt != nullptr) {
    if (!ctx.matched) {
      vtc_log(kve_vl, VTC_WARN, "BANDEC_XXXXX: The enrollment for the band ID %s was not found.",
              band_uuid_opt);
      return -1;
    }
    ODR_snprintf(kve_default_uuidstr, sizeof kve_default_uuidstr, "%s", ctx.uuidstr);
  }
  if (!kve_uuid_ok(kve_default_uuidstr, &kve_band_uuid)) {
    vtc_log(kve_vl, VTC_ERROR, "BANDEC_XXXXX: The selected enrollment %s is not a band uuid.",
            kve_default_uuidstr);
    return -1;
  }
  vtc_log(kve_vl, VTC_INFO, "Selected the enrollment for band uuid %s", kve_default_uuidstr);

  char file[KVE_UUIDSTR_LEN + 16];
  ODR_snprintf(file, sizeof file, "band_%s.json", kve_default_uuidstr);
  kve_band_ref root{kve_band_read(file)};
  if (!root) return -1;
  const char *key = json_string_value(json_object_get(root.get(), "wireguard_privkey"));
  if (key == nullptr || key[0] == '\0') {
    vtc_log(kve_vl, VTC_ERROR, "BANDEC_XXXXX: %s holds no \"wireguard_privkey\"; enroll again.",
            file);
    return -1;
  }
  kve_band_release(kve_jroot);
  kve_jroot = root.release();
  return 0;
}

const char *KVE_get_private_key(void) {
  KOR_NONNULL(kve_jroot);
  // Checked when the record was selected.
  const char *key = json_string_value(json_object_get(kve_jroot, "wireguard_privkey"));
  KOR_NONNULL(key);
  return key;
}

const char *KVE_get_band_uuidstr(void) {
  return kve_default_uuidstr;
}

const vuuid_t *KVE_get_band_uuid(void) {
  return &kve_band_uuid;
}
