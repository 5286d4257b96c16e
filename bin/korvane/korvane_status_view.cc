// korvane -s: the status file of the selected band, read back as a table or
// as its JSON object.
#include <jansson.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "kor_json.h"
#include "korvane.h"
#include "korvane_bandfile.h"
#include "korvane_status.h"
#include "odr.h"

namespace {

// The band selection of the tunnel (the only band file, or the one whose
// UUID holds the -b text in any letter case; the last in directory order
// when several do), without the tunnel's log lines: standard output carries
// the view alone.
struct kst_select_ctx {
  int count = 0;
  // Used when no -b text is given, and then only if `count` is 1.
  std::string only;     // the UUID of the last band file seen
  std::string matched;  // the last one that holds the -b text
};

int kst_select_cb(struct vtc_handle *, const char *name, void *arg) {
  auto *ctx = static_cast<kst_select_ctx *>(arg);
  const size_t n = strlen(name);
  const size_t pre = strlen(KOR_BAND_FILE_PREFIX), suf = strlen(KOR_BAND_FILE_SUFFIX);
  // The length test comes first: it demands at least one character between prefix and suffix, and
  // keeps both the suffix pointer and the length of the UUID text from going below zero.
  if (n <= pre + suf || strncmp(name, KOR_BAND_FILE_PREFIX, pre) != 0 ||
      strcmp(name + n - suf, KOR_BAND_FILE_SUFFIX) != 0)
    return 0;
  const std::string uuid(name + pre, n - pre - suf);
  ctx->count++;
  ctx->only = uuid;
  if (band_uuid_opt != nullptr && ODR_strcasestr(uuid.c_str(), band_uuid_opt) != nullptr)
    ctx->matched = uuid;
  return 0;
}

// kst_select puts the selected band's UUID text in *out: 0, or
// KST_VIEW_ERROR after a message on standard error.
int kst_select(std::string *out) {
  out->clear();
  kst_select_ctx ctx;
  if (ODR_traversal_dir(band_vl, band_enroll_dir, kst_select_cb, &ctx) != 0) {
    fprintf(stderr, "[ERROR] Cannot read the enrollment directory %s\n", band_enroll_dir);
    return KST_VIEW_ERROR;
  }
  // An empty directory is reported as such before the -b text is looked at, so that message is the
  // same with or without -b.
  if (ctx.count == 0) {
    fprintf(stderr, "[ERROR] No enrollments found.\n");
    return KST_VIEW_ERROR;
  }
  // With -b, several band files are no error; their number matters only when nothing tells them
  // apart.
  if (band_uuid_opt != nullptr) {
    if (ctx.matched.empty()) {
      fprintf(stderr, "[ERROR] The enrollment for the band ID %s was not found.\n",
              band_uuid_opt);
      return KST_VIEW_ERROR;
    }
    *out = ctx.matched;
    return 0;
  }
  if (ctx.count > 1) {
    fprintf(stderr, "[ERROR] Multiple enrollments found. Use -b to select.\n");
    return KST_VIEW_ERROR;
  }
  *out = ctx.only;
  return 0;
}

// A file name is outside input: only UUID text goes on.
bool kst_uuid_text(const std::string &s) {
  // The loop below finds no bad character in an empty text and would accept it.
  if (s.empty()) return false;
  // Checks the characters, not the length or grouping. A slash or a dot cannot pass, so the path
  // made from the text stays in the enrollment directory.
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-'))
      return false;
  return true;
}

// Members of the file, read as a reader of outside input must: a missing
// member or one of another type gives the fallback.
// Numbers are kept within 2^48, so that no sum or difference below
// overflows whatever the file says.
inline constexpr int64_t KST_NUM_MAX = int64_t(1) << 48;
int64_t kst_int(const json_t *o, const char *key, int64_t fallback) {
  const json_t *v = json_object_get(o, key);
  if (!json_is_integer(v)) return fallback;
  const int64_t n = int64_t(json_integer_value(v));
  return n < -KST_NUM_MAX ? -KST_NUM_MAX : n > KST_NUM_MAX ? KST_NUM_MAX : n;
}
// Seconds from time `t` to `now`; 0 for a time to come.
int64_t kst_since(int64_t now, int64_t t) { return t < now ? now - t : 0; }
// Nothing but printable text reaches the terminal: each control character,
// C0, DEL or C1 (C2 80..C2 9F in UTF-8), becomes one '?'.
std::string kst_str(const json_t *o, const char *key, const char *fallback) {
  const char *s = json_string_value(json_object_get(o, key));
  const std::string in = s != nullptr ? s : fallback;
  std::string t;
  for (size_t i = 0; i < in.size(); i++) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    const unsigned char d = i + 1 < in.size() ? static_cast<unsigned char>(in[i + 1]) : 0;
    if (c == 0xc2 && d >= 0x80 && d <= 0x9f) {
      t += '?';
      i++;
    } else {
      t += c < 0x20 || c == 0x7f ? '?' : char(c);
    }
  }
  return t;
}
bool kst_bool(const json_t *o, const char *key) {
  return json_is_true(json_object_get(o, key));
}

std::string kst_age(int64_t age_s) {
  char b[32];
  return kst_age_text(age_s, b, sizeof b);
}

// An age member as of the file's write, moved to now; -1 for never.
int64_t kst_age_now(const json_t *o, const char *key, int64_t since_write) {
  // An age of 40 s in a file written 3 s ago gives 43. A null age falls back to -1 and is later
  // shown as "never".
  const int64_t age = kst_int(o, key, -1);
  return age < 0 ? -1 : age + since_write;
}

// The prefix length of a dotted mask, or -1.
int kst_prefix_len(const std::string &mask) {
  unsigned b[4];
  char tail;
  if (sscanf(mask.c_str(), "%u.%u.%u.%u%c", &b[0], &b[1], &b[2], &b[3], &tail) != 4) return -1;
  uint32_t m = 0;
  for (unsigned x : b) {
    // A larger number would spill into the bits of the one before it.
    if (x > 255) return -1;
    m = m << 8 | x;
  }
  int n = 0;
  while (n < 32 && (m & (0x80000000u >> n)) != 0) n++;
  return (n == 32 || (m << n) == 0) ? n : -1;
}

// A byte count in the statistics line's size text ("1.5 KiB"). The view
// stays apart from the data plane, which has its own copy of the rule.
std::string kst_size(const json_t *o, const char *key) {
  const int64_t v = kst_int(o, key, 0);
  const uint64_t bytes = uint64_t(v < 0 ? 0 : v);
  static const char *const units[] = {"EiB", "PiB", "TiB", "GiB", "MiB", "KiB", "B"};
  static const int shifts[] = {60, 50, 40, 30, 20, 10, 0};
  char b[32];
  // Takes the largest unit not above the count: 2048 divides evenly and gives "2 KiB", 1536 leaves
  // a rest and gives "1.5 KiB".
  for (size_t i = 0; i < std::size(shifts); i++) {
    const uint64_t div = uint64_t(1) << shifts[i];
    if (div > bytes) continue;
    if (bytes % div == 0)
      snprintf(b, sizeof b, "%" PRIu64 " %s", bytes / div, units[i]);
    else
      snprintf(b, sizeof b, "%.1f %s", double(float(bytes) / float(div)), units[i]);
    return b;
  }
  // Reached for zero alone, since even the divisor 1 is larger; a negative count was turned into
  // zero above.
  return "0";
}

void kst_print_table(const json_t *root, int64_t now_s) {
  const int64_t written = kst_int(root, "written", now_s);
  const int64_t since_write = kst_since(now_s, written);
  const json_t *band = json_object_get(root, "band");
  const json_t *nat = json_object_get(root, "nat");
  const json_t *ev = json_object_get(root, "events");
  const json_t *fe = json_object_get(root, "fetch");

  std::string addr = kst_str(band, "address", "-");
  // A missing or malformed mask gives -1, and the address is then shown without a prefix length.
  const int plen = kst_prefix_len(kst_str(band, "mask", ""));
  if (plen >= 0) addr += "/" + std::to_string(plen);
  const int64_t port = kst_int(band, "listen_port", -1);
  if (port > 0) addr += ", UDP port " + std::to_string(port);

  std::string events;
  // The writer stores null for a time that never was; it reads as 0 here, and the "since" part is
  // left out.
  const int64_t ev_since = kst_int(ev, "since", 0);
  const std::string since = ev_since > 0 ? ", since " + kst_age(kst_since(now_s, ev_since)) : "";
  // Tested before "connected": with both members true, the other branch would hide the
  // subscription.
  if (kst_bool(ev, "subscribed"))
    events = "subscribed" + since;
  else if (kst_bool(ev, "connected"))
    events = "connected, not subscribed yet" + since;
  else
    events = "down" + since;
  // The last error is shown whatever the state, so a channel that is up again still tells why it
  // failed before.
  const std::string ev_err = kst_str(ev, "last_error", "");
  if (!ev_err.empty()) {
    const int64_t at = kst_int(ev, "last_error_at", 0);
    events += " (last error" + (at > 0 ? " " + kst_age(kst_since(now_s, at)) : std::string()) + ": " +
              ev_err + ")";
  }

  std::string fetch;
  // The words come from kst_fetch_result_name; "none", a missing member or an unknown word all end
  // as "none yet".
  const std::string result = kst_str(fe, "result", "none");
  const int64_t fetch_at = kst_int(fe, "at", 0);
  const std::string when = fetch_at > 0 ? ", " + kst_age(kst_since(now_s, fetch_at)) : "";
  if (result == "new")
    fetch = "new configuration" + when;
  else if (result == "not_modified")
    fetch = "not modified" + when;
  else if (result == "failed")
    fetch = "failed" + when + ": " + kst_str(fe, "error", "unknown");
  else
    fetch = "none yet";
  const std::string etag = kst_str(fe, "etag", "");
  if (!etag.empty()) fetch += ", ETag " + etag;

  const int64_t started = kst_int(root, "started", now_s);
  std::string up = kst_age(kst_since(now_s, started));
  // kst_since is never negative, so the text ends in " ago" and four characters can go; "never"
  // would be cut to "n".
  up = up.substr(0, up.size() - 4);  // "4 min ago" -> "4 min"
  printf("Band        %s (%s)\n", kst_str(band, "name", "-").c_str(),
         kst_str(band, "uuid", "-").c_str());
  printf("Address     %s\n", addr.c_str());
  printf("NAT         %s, public address %s\n", kst_str(nat, "name", "-").c_str(),
         kst_str(nat, "mapped_address", "-").c_str());
  printf("Events      %s\n", events.c_str());
  printf("Last fetch  %s\n", fetch.c_str());
  printf("Tunnel      pid %" PRId64 ", up %s, status written %s\n", kst_int(root, "pid", 0),
         up.c_str(), kst_age(int64_t(since_write)).c_str());

  // The titles are row 0: they take part in the column widths, and a count of one row means there
  // are no peers.
  std::vector<std::vector<std::string>> rows = {
      {"PEER", "KEY", "PATH", "HANDSHAKE", "RECEIVED", "IN", "OUT"}};
  const json_t *peers = json_object_get(root, "peers");
  size_t i;
  const json_t *p;
  json_array_foreach(peers, i, p) {
    // The endpoint is shown only while the session is up, since an address kept from a lapsed
    // session would look like a working path.
    std::string path = "no session";
    if (kst_bool(p, "session_up"))
      path = std::string(kst_bool(p, "relay") ? "relay " : "direct ") +
             kst_str(p, "endpoint", "-");
    rows.push_back({kst_str(p, "address", "-"), kst_str(p, "public_key", "-"), path,
                    kst_age(kst_age_now(p, "handshake_age_s", since_write)),
                    kst_age(kst_age_now(p, "rx_age_s", since_write)), kst_size(p, "rx_bytes"),
                    kst_size(p, "tx_bytes")});
  }
  std::vector<size_t> width(rows[0].size(), 0);
  for (const auto &r : rows)
    for (size_t c = 0; c < r.size(); c++) width[c] = std::max(width[c], r[c].size());
  printf("\n");
  if (rows.size() == 1) {
    printf("No peers.\n");
    return;
  }
  for (const auto &r : rows) {
    std::string line;
    for (size_t c = 0; c < r.size(); c++) {
      line += r[c];
      // The last column gets no padding, so lines have no trailing spaces. The width is the
      // column's maximum, so the subtraction cannot wrap: a 7-byte cell in a 9-byte column is
      // followed by 4 spaces.
      if (c + 1 < r.size()) line += std::string(width[c] - r[c].size() + 2, ' ');
    }
    printf("%s\n", line.c_str());
  }
}

// In ASCII: the dump escapes C0 controls by itself, and this keeps C1 ones
// (and any other letter beyond ASCII) as \u escapes too.
void kst_print_json(json_t *root) {
  char *text = json_dumps(root, JSON_INDENT(2) | JSON_ENSURE_ASCII);
  KOR_NONNULL(text);
  printf("%s\n", text);
  free(text);
}

}  // namespace

// Joins the parts unchecked, so text from outside must pass kst_uuid_text first. `uuidstr` may be
// empty but not null.
std::string kst_path(const char *uuidstr) {
  return std::string(band_enroll_dir != nullptr ? band_enroll_dir : ".") + "/" + KST_FILE_PREFIX +
         uuidstr + KOR_BAND_FILE_SUFFIX;
}

// Divisions round down, and each unit starts at two: 119 s stays in seconds, 200 s is "3 min ago".
// `out` is returned so that the call can stand inside an expression.
char *kst_age_text(int64_t age_s, char *out, size_t cap) {
  if (age_s < 0)
    snprintf(out, cap, "never");
  else if (age_s < 120)
    snprintf(out, cap, "%" PRId64 " s ago", age_s);
  else if (age_s < 7200)
    snprintf(out, cap, "%" PRId64 " min ago", age_s / 60);
  else if (age_s < 2 * 86400)
    snprintf(out, cap, "%" PRId64 " h ago", age_s / 3600);
  else
    snprintf(out, cap, "%" PRId64 " d ago", age_s / 86400);
  return out;
}

int KST_view(bool json) {
  std::string uuid;
  if (kst_select(&uuid) != 0) return KST_VIEW_ERROR;
  if (!kst_uuid_text(uuid)) {
    fprintf(stderr, "[ERROR] The selected enrollment %s is not a band uuid.\n", uuid.c_str());
    return KST_VIEW_ERROR;
  }
  const std::string path = kst_path(uuid.c_str());
  // Read through the platform's reader, which never holds off the
  // tunnel's next replacement of the file.
  std::string text;
  int err = 0;
  const int rd = kor_band_read_text(path.c_str(), &text, &err);
  json_error_t jerr;
  kor::json_ref root{rd == 0 ? json_loadb(text.data(), text.size(), 0, &jerr) : nullptr};
  if (!root) {
    if (rd == KOR_BAND_READ_NO_FILE) {
      if (json) {
        kor::json_ref o{json_pack("{s:b,s:s,s:{s:s}}", "running", 0, "state", "not_running",
                                  "band", "uuid", uuid.c_str())};
        KOR_NONNULL(o);
        kst_print_json(o.get());
      } else {
        printf("No tunnel is running for band %s.\n", uuid.c_str());
      }
      return KST_VIEW_NOT_RUNNING;
    }
    fprintf(stderr, "[ERROR] Cannot read the status file %s: %s\n", path.c_str(),
            rd == 0 ? jerr.text : kor_band_read_error(err));
    return KST_VIEW_ERROR;
  }
  return kst_view_root(root.get(), uuid, path, json, int64_t(ODR_real()));
}

// The time is a parameter, so the result for a given object depends only on it and on whether the
// process lives. With `json` set, `root` itself gains two members.
int kst_view_root(json_t *root, const std::string &uuid, const std::string &path, bool json,
                  int64_t now_s) {
  // Only these members are required; the rest have fallbacks when printed.
  if (!json_is_object(root) || !json_is_integer(json_object_get(root, "pid")) ||
      !json_is_integer(json_object_get(root, "written")) ||
      !json_is_object(json_object_get(root, "band")) ||
      !json_is_array(json_object_get(root, "peers"))) {
    fprintf(stderr, "[ERROR] Bad status file %s: not a status object\n", path.c_str());
    return KST_VIEW_ERROR;
  }
  const int64_t pid = kst_int(root, "pid", 0);
  const int64_t written = kst_int(root, "written", 0);
  // With both times within 2^48, their difference stays within 2^49, and adding an age to it
  // cannot overflow.
  now_s = now_s < -KST_NUM_MAX ? -KST_NUM_MAX : now_s > KST_NUM_MAX ? KST_NUM_MAX : now_s;
  // "gone" is decided before "stale". A live process is not enough, because its number may have
  // passed to another program; the file must also be recent. An age of exactly KST_STALE_S still
  // counts as running.
  const char *state = "running";
  // The range is tested before the cast: 2^32 + 1 would otherwise commonly turn into process 1. A
  // number clamped by kst_int is still above INT32_MAX and fails here.
  if (pid <= 0 || pid > INT32_MAX || !ODR_process_alive(int(pid)))
    state = "gone";
  else if (kst_since(now_s, written) > KST_STALE_S)
    state = "stale";
  const bool running = strcmp(state, "running") == 0;
  if (json) {
    KOR_ZERO(json_object_set_new(root, "running", json_boolean(running)));
    KOR_ZERO(json_object_set_new(root, "state", json_string(state)));
    kst_print_json(root);
  } else if (strcmp(state, "gone") == 0) {
    printf("No tunnel is running for band %s: its process %" PRId64
           " is gone (it left %s behind, written %s).\n",
           uuid.c_str(), pid, path.c_str(), kst_age(kst_since(now_s, written)).c_str());
  } else if (!running) {
    printf("No tunnel is running for band %s: its status file was last written %s.\n",
           uuid.c_str(), kst_age(kst_since(now_s, written)).c_str());
  } else {
    kst_print_table(root, now_s);
  }
  // Both output forms give the same status; "gone" and "stale" differ only in the text.
  return running ? KST_VIEW_RUNNING : KST_VIEW_NOT_RUNNING;
}
