// What other threads report to the status file: the configuration fetch and
// the event channel.
#include <atomic>
#include <string>

#include "korvane_confmgr.h"
#include "korvane_status.h"
#include "odr.h"
#include "odr_pthread.h"
#include "vtc_log.h"

namespace {

// Guards everything below; created by KST_init before any other thread.
odr_pthread_mutex_t kst_mtx;
// Each report function tests this flag without the mutex, so a call made before KST_init returns
// instead of locking a mutex that is not set up. It is stored after the init call: a thread that
// reads true also finds the mutex ready.
std::atomic<bool> kst_ready{false};

struct kst_reports {
  // Starts true, so the first kst_reports_json after the start or a reset counts as a change even
  // with nothing reported yet.
  bool changed = true;
  // The last fetch; at_s 0 before the first.
  int64_t fetch_at_s = 0;
  int fetch_result = 0;
  std::string fetch_why;     // the reason of the fetch under way, then of the last one
  // Tells a reason given for the fetch under way from text left by an earlier one. Without it,
  // KST_fetch_done would show the old text for a new failure.
  bool fetch_why_set = false;
  // The event channel.
  bool ev_connected = false;
  bool ev_subscribed = false;
  int64_t ev_since_s = 0;    // of the current state; 0: never connected nor failed
  std::string ev_error;      // the last failure, kept after a reconnect
  int64_t ev_error_at_s = 0;
};
kst_reports kst_rep;

class kst_lock {
 public:
  kst_lock() { KOR_ZERO(ODR_pthread_mutex_lock(&kst_mtx)); }
  ~kst_lock() { KOR_ZERO(ODR_pthread_mutex_unlock(&kst_mtx)); }
  kst_lock(const kst_lock &) = delete;
  kst_lock &operator=(const kst_lock &) = delete;
};

int64_t kst_now_s(void) { return int64_t(ODR_real()); }

// kst_print_table compares these exact words, so a changed or added name must be changed there
// too. Any other value, negative or not, reads as failed.
const char *kst_fetch_result_name(int r) {
  switch (r) {
    case CNF_FETCH_NEW:
      return "new";
    case CNF_FETCH_UNCHANGED:
      return "not_modified";
    default:
      return "failed";
  }
}

const char *kst_fetch_failure_text(int r) {
  switch (r) {
    case CNF_FETCH_BAD_ANSWER:
      return "unusable answer from the control service";
    case CNF_FETCH_REFUSED:
      return "refused by the control service";
    default:
      return "no answer from the control service";
  }
}

}  // namespace

void KST_init(void) {
  if (kst_ready.load()) return;
  KOR_ZERO(ODR_pthread_mutex_init(&kst_mtx, nullptr));
  kst_ready.store(true);
}

// Leaves `changed` alone, because KST_fetch_done raises it when the fetch ends. A null reason is
// stored as empty text but still counts as given, so the general failure text does not replace it.
void KST_fetch_why(const char *why) {
  if (!kst_ready.load()) return;
  kst_lock l;
  kst_rep.fetch_why = why != nullptr ? why : "";
  kst_rep.fetch_why_set = true;
}

void KST_fetch_done(int result) {
  if (!kst_ready.load()) return;
  kst_lock l;
  kst_rep.fetch_at_s = kst_now_s();
  kst_rep.fetch_result = result;
  // A success drops the reason even if one was given. A failure keeps the given reason, and
  // without one takes the general text for its code.
  if (result >= 0)
    kst_rep.fetch_why.clear();
  else if (!kst_rep.fetch_why_set)
    kst_rep.fetch_why = kst_fetch_failure_text(result);
  // A reason serves one fetch: if the next one fails without a reason, it gets the general text.
  kst_rep.fetch_why_set = false;
  kst_rep.changed = true;
}

void KST_events_up(void) {
  if (!kst_ready.load()) return;
  kst_lock l;
  kst_rep.ev_connected = true;
  // A subscription belongs to one connection, so each new connection starts without it.
  kst_rep.ev_subscribed = false;
  kst_rep.ev_since_s = kst_now_s();
  kst_rep.changed = true;
}

void KST_events_subscribed(void) {
  if (!kst_ready.load()) return;
  kst_lock l;
  kst_rep.ev_subscribed = true;
  kst_rep.ev_since_s = kst_now_s();
  kst_rep.changed = true;
}

// Two times are kept: after a drop at 100 s and a failed retry at 130 s, ev_since_s is still 100
// while ev_error_at_s is 130. A first failure without any connection before it also sets
// ev_since_s.
void KST_events_down(const char *error) {
  if (!kst_ready.load()) return;
  kst_lock l;
  // A channel that stays down keeps the time it went down.
  if (kst_rep.ev_connected || kst_rep.ev_since_s == 0) kst_rep.ev_since_s = kst_now_s();
  kst_rep.ev_connected = false;
  kst_rep.ev_subscribed = false;
  kst_rep.ev_error = error != nullptr ? error : "";
  kst_rep.ev_error_at_s = kst_now_s();
  kst_rep.changed = true;
}

json_t *kst_reports_json(bool *out_changed) {
  *out_changed = false;
  json_t *root = json_object();
  json_t *ev = json_object();
  json_t *fe = json_object();
  KOR_NONNULL(root);
  KOR_NONNULL(ev);
  KOR_NONNULL(fe);
  KOR_ZERO(json_object_set_new(root, "events", ev));
  KOR_ZERO(json_object_set_new(root, "fetch", fe));
  if (!kst_ready.load()) return root;
  kst_lock l;
  *out_changed = kst_rep.changed;
  kst_rep.changed = false;
  const kst_reports &r = kst_rep;
  KOR_ZERO(json_object_set_new(ev, "connected", json_boolean(r.ev_connected)));
  KOR_ZERO(json_object_set_new(ev, "subscribed", json_boolean(r.ev_subscribed)));
  KOR_ZERO(json_object_set_new(ev, "since", r.ev_since_s != 0 ? json_integer(r.ev_since_s)
                                                              : json_null()));
  KOR_ZERO(json_object_set_new(ev, "last_error", r.ev_error.empty()
                                                     ? json_null()
                                                     : json_string(kst_ascii(r.ev_error).c_str())));
  KOR_ZERO(json_object_set_new(ev, "last_error_at", r.ev_error_at_s != 0
                                                        ? json_integer(r.ev_error_at_s)
                                                        : json_null()));
  if (r.fetch_at_s == 0) {
    KOR_ZERO(json_object_set_new(fe, "at", json_null()));
    KOR_ZERO(json_object_set_new(fe, "result", json_string("none")));
    KOR_ZERO(json_object_set_new(fe, "error", json_null()));
  } else {
    KOR_ZERO(json_object_set_new(fe, "at", json_integer(r.fetch_at_s)));
    KOR_ZERO(json_object_set_new(fe, "result", json_string(kst_fetch_result_name(r.fetch_result))));
    KOR_ZERO(json_object_set_new(fe, "error", r.fetch_result < 0
                                                  ? json_string(kst_ascii(r.fetch_why).c_str())
                                                  : json_null()));
  }
  return root;
}

void kst_reports_reset(void) {
  if (!kst_ready.load()) return;
  kst_lock l;
  kst_rep = kst_reports{};
}
