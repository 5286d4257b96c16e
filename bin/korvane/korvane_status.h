// korvane_status.h: what the tunnel is doing, for people and scripts.
//
// A running tunnel keeps "<enroll dir>/status_<band uuid>.json": its process,
// the band, the NAT, the event channel, the last configuration fetch, every
// peer with its path and traffic, and the traffic counters. The file is
// written 0600 through a temporary file and a rename (the band-file writer;
// not flushed to disk, as a view rewritten every few seconds), at most every
// 2 s, only when something changed (and every 10 s regardless,
// so that a reader can tell a live tunnel from a dead one), and removed at
// the orderly end. Writes that keep failing are logged once, with the
// writer's reason, and once more when one succeeds again. `korvane -s` reads
// it back (KST_view).
//
// Threads and locks. The reports (KST_fetch_*, KST_events_*) come from the
// task thread, the MQTT side and the start-up; they only store a few values
// under kst_mtx, a mutex of this module, and never wait for anything else.
// Everything else runs on the tunnel main loop: KST_tunnel_start arms a
// callout on the loop's own wheel, so the peers are looked at and the file is
// written between two passes, never while a pass serves packets. Ages in the
// file are as of its "written" time.
//
// The same callout notices path changes and logs them once per change: a
// peer that becomes reachable ("Peer 100.80.0.2 is reached directly via
// 203.0.113.12:51820." / "... is reached through the relay 203.0.113.5:82."),
// one whose path moves (direct <-> relay, or another endpoint), and one whose
// session lapses (no session back within 5 s). Rekeying changes neither the
// path nor the session, so it logs nothing. What was reported last is kept
// by public key, so a peer that the peer-set update makes afresh (its
// endpoints changed) keeps its story and its byte counts; a peer that left
// is forgotten at the next look. The table is hashed: a look and a build
// cost the same per peer in a band of one or of 10,000.
#pragma once

#include <jansson.h>

#include <cstdint>
#include <string>
#include <string_view>

struct callout_block;
struct wireguard_iface;
struct wireguard_peer;

// The callout's period and the limits of the writes.
inline constexpr int KST_TICKS = 50;                // 500 ms between looks
inline constexpr int KST_WRITE_MIN_TICKS = 200;     // 2 s: at most one write per 2 s
inline constexpr int KST_WRITE_BEAT_TICKS = 1000;   // 10 s: written at least this often
// A file not written for this long belongs to a tunnel that no longer runs.
inline constexpr int64_t KST_STALE_S = 30;
// A session that went away is reported lapsed when none is back this soon.
inline constexpr uint32_t KST_LAPSE_GRACE_S = 5;
inline constexpr const char *KST_FILE_PREFIX = "status_";

// KST_view exit statuses (the usual command-line errors stay 1).
enum : int {
  KST_VIEW_RUNNING = 0,      // a tunnel runs and its file is fresh
  KST_VIEW_ERROR = 1,        // no enrollment to select, an unreadable or malformed file
  KST_VIEW_NOT_RUNNING = 3,  // no file, a stale one, or its process is gone
};

// ---------------------------------------------------------------------------
// Reports, from any thread (korvane_status_report.cc). Each takes kst_mtx
// for a moment. Before KST_init they are dropped.

// KST_init creates kst_mtx; once, at start-up, before any other thread.
void KST_init(void);

// KST_fetch_done records a configuration fetch that ended with `result`, a
// CNF_FETCH_ value, now. The reason of a failure is the one given by
// KST_fetch_why during this fetch, else the result's own name.
void KST_fetch_done(int result);
// KST_fetch_why gives the reason of the fetch under way ("refused: ...").
void KST_fetch_why(const char *why);
// KST_events_up records that the event channel's session stands (connected,
// not yet subscribed) since now.
void KST_events_up(void);
// KST_events_subscribed records that the band's topic is subscribed.
void KST_events_subscribed(void);
// KST_events_down records that the channel is down since now, because of
// `error` (a short text; copied).
void KST_events_down(const char *error);

// kst_reports_json returns a new object {"events": {...}, "fetch": {...}}
// with what has been reported so far (the fetch's ETag not included; texts
// by the kst_ascii rule), and tells in *out_changed whether anything was
// reported since the last call.
json_t *kst_reports_json(bool *out_changed);

// ---------------------------------------------------------------------------
// The file's text (korvane_status_text.cc), written by a writer of our own:
// two blanks of indentation per level, one member or element per line,
// "name": value, an empty object or array as {} or [], no line feed at the
// end. Every string in the file goes through kst_text_string, so all of them
// are printable ASCII, whatever sent them (a service's message, a broker's
// error, a band name). Any thread; no state.

// kst_ascii returns `s` with every byte outside printable ASCII (0x20-0x7e)
// replaced by '?': how text from outside goes into the file.
std::string kst_ascii(std::string_view s);
// kst_text_string appends `s` as a JSON string by the kst_ascii rule, with a
// quote and a backslash escaped.
void kst_text_string(std::string *out, std::string_view s);
// kst_text_int appends the decimal text of `v`.
void kst_text_int(std::string *out, long long v);
// kst_text_newline appends a line feed and the indentation of level `depth`.
void kst_text_newline(std::string *out, int depth);
// kst_text_value appends `v` as the value of a member or element at level
// `depth` (0: the root): objects in their members' order, integers in
// decimal, reals in the shortest text that reads back the same.
void kst_text_value(std::string *out, const json_t *v, int depth);
// kst_text_object is kst_text_value for the object `o`, except that a
// member for which `hook(key, out, depth, arg)` returns true has as its
// value what that call appended (at the member's level `depth`); null: none.
using kst_text_hook = bool (*)(const char *key, std::string *out, int depth, void *arg);
void kst_text_object(std::string *out, const json_t *o, int depth, kst_text_hook hook,
                     void *arg);
// kst_text_of is the whole text of `v` as a document.
std::string kst_text_of(const json_t *v);

// ---------------------------------------------------------------------------
// The tunnel's side, on the main loop thread (korvane_status.cc).

// KST_tunnel_start arms the status callout on the main loop's wheel `cb` for
// `device` (which outlives KST_tunnel_end) and notes the start time. The
// band must be selected (KVE_check_and_read).
void KST_tunnel_start(struct wireguard_iface *device, struct callout_block *cb);
// KST_tunnel_end disarms the callout and removes the file: the orderly end.
void KST_tunnel_end(void);

// kst_peer_check compares the peer's path and session with what was
// reported last for its public key, logs a change on the band log and
// records it. It returns true when it logged.
bool kst_peer_check(struct wireguard_peer *peer);
// kst_session_up tells whether the peer has a session that carries traffic
// now: a current keypair, younger than REJECT_AFTER_TIME, that has been
// answered, and no inner packet left unanswered for longer than the
// keepalive interval plus twice REKEY_TIMEOUT.
bool kst_session_up(const struct wireguard_peer *peer);
// kst_build_json returns a new object with the file's whole content as of
// now (`now_s`: wall-clock seconds). The callout does not build it: it keeps
// what each peer's piece said at the last build, tells a change by comparing
// those fields (the ages left out), and writes what kst_text_of gives for
// this object, the peers' pieces made as text from the fields.
json_t *kst_build_json(struct wireguard_iface *device, int64_t now_s);

// The path of the selected band's file.
std::string kst_path(const char *uuidstr);

// ---------------------------------------------------------------------------
// The view (korvane_status_view.cc).

// KST_view prints the status of the band chosen as the tunnel would choose
// it (-b, band_uuid_opt): a table, or with `json` the file's object (with
// "running" and "state" members added). Messages go to standard error. It
// returns one of the KST_VIEW_ values.
int KST_view(bool json);

// kst_view_root is KST_view for the file's object `root` (read from `path`,
// for band `uuid`) at wall-clock time `now_s`; `root` may gain members.
int kst_view_root(json_t *root, const std::string &uuid, const std::string &path, bool json,
                  int64_t now_s);

// kst_age_text writes an age in seconds as "38 s ago", "4 min ago", "3 h
// ago" or "2 d ago"; a negative age is "never". Returns `out`.
char *kst_age_text(int64_t age_s, char *out, size_t cap);

namespace kor::kst_test {
// set_writer replaces the file writer (null: the band-file writer, without a
// flush to disk); the writer gets the path and the file's text and returns 0
// or -1.
void set_writer(int (*fn)(const char *path, const std::string &text));
// reset forgets every report and the tunnel's side, as before the start.
void reset(void);
// look is the callout's look at every peer (after KST_tunnel_start).
void look(void);
// build is the callout's build after a look: it writes when something
// changed, when the last write is 10 s old, or with `force_write`. It
// returns 1 after a write, 0 when nothing was written, -1 after a failure.
int build(bool force_write);
}  // namespace kor::kst_test
