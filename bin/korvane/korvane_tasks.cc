// korvane_tasks.cc: the task thread and its three callouts.
#include "korvane_tasks.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "korvane_callout.h"
#include "korvane_confmgr.h"
#include "korvane_mqtt.h"
#include "korvane_netwatch.h"
#include "korvane_status.h"
#include "korvane_stun_client.h"
#include "odr.h"
#include "vtc_log.h"

std::atomic<int> band_conf_changed{1};
std::atomic<int> band_net_changed{0};
std::atomic<uint32_t> band_net_slept_ms{0};
std::atomic<int> kvt_stop{0};
std::atomic<int> kvt_trigger{0};
struct vtc_handle *kvt_vl;

namespace {

// The wheel and its callouts: KVT_init's before the thread starts, the task
// thread's afterwards.
struct callout_block kvt_wheel;
bool kvt_wheel_ready;
struct callout kvt_nuke_co;
struct callout kvt_fetch_co;
struct callout kvt_stun_co;
struct callout kvt_net_co;
odr_pthread_t kvt_tp;

// Whether the thread is inside its loop; read by kvt_wait_stopped.
std::atomic<bool> kvt_running{false};
// Set by KVT_watch_network; the thread opens the watch at its next round.
std::atomic<bool> kvt_watch{false};

// The triggered fetch's limits, in wheel ticks (int32, wrapping: only
// differences are compared). Task thread only.
bool kvt_burst;              // a triggered fetch is pending
bool kvt_burst_events;       // and an announcement is among its triggers
int32_t kvt_burst_start;     // the wheel clock at the burst's first trigger
bool kvt_event_fetched;      // a fetch has served announcements since setup
int32_t kvt_last_event_fetch;  // the wheel clock when the last one ran

// The reaction to network changes, likewise the task thread's.
bool kvt_watching;           // the watch is open
unsigned kvt_net_seen;       // KNW_ bits of the last wait, not yet placed
unsigned kvt_net_bits;       // KNW_ bits the pending reaction will answer
bool kvt_net_pending;        // a reaction is armed
int32_t kvt_net_first;       // the wheel clock at its burst's first change
bool kvt_net_reacted;        // a reaction has run since setup
int32_t kvt_net_last;        // the wheel clock when it ran
int64_t kvt_slept_last;      // KNW_slept_ms at the round before, or -1
uint32_t kvt_net_slept;      // ms asleep that the pending reaction answers

void kvt_real_sync(void) { MQTT_sync(); }
int kvt_real_spread(void) {
  uint32_t r = 0;
  ODR_random(&r, sizeof r);
  return int(r % uint32_t(KVT_TRIGGER_SPREAD_TICKS + 1));
}

const kor::kvt_test::work kvt_real_work = {
    CNF_fetch,       CNF_check_and_read, CNF_nuke, stunc_test,  kvt_real_sync,
    kvt_real_spread, KNW_open,           KNW_wait, KNW_slept_ms};
// What the callouts and the loop call; the real work unless a test set its
// own before the thread started.
kor::kvt_test::work kvt_work = kvt_real_work;

// kvt_conf_fetcher fetches and reads back, for whatever reason: the
// periodic fetch, a trigger, a network change or a new NAT result. A
// pending triggered fetch is served by it.
void kvt_conf_fetcher(void *) {
  if (kvt_burst && kvt_burst_events) {
    kvt_event_fetched = true;
    kvt_last_event_fetch = kvt_wheel.cb_ticks;
  }
  kvt_burst = false;
  kvt_burst_events = false;
  const int r = kvt_work.fetch(CNF_FETCH_EVENT);
  KST_fetch_done(r);
  if (r < 0) {
    vtc_log(kvt_vl, VTC_WARN, "Failed to fetch the configuration. (r %d)", r);
  } else {
    // An unchanged answer (304) still reads the file back.
    switch (kvt_work.read()) {
      case CNF_READ_OK:
      // Installed without peers: the peer set must follow it, or the device
      // keeps the last peer the control service removed.
      case CNF_READ_NO_PEERS:
        band_conf_changed.store(1);
        break;
      case CNF_READ_NAT_CHANGED:
      case CNF_READ_ADDR_CHANGED:
        break;  // nothing installed; the next fetch brings a fitting one
      default:
        vtc_log(kvt_vl, VTC_INFO, "BANDEC_XXXXX: Failed to read the config from the disk.");
    }
  }
  callout_arm(&kvt_wheel, &kvt_fetch_co, KVT_FETCH_TICKS, kvt_conf_fetcher, nullptr);
}

void kvt_conf_nuke(void *) {
  kvt_work.nuke();
  callout_arm(&kvt_wheel, &kvt_nuke_co, KVT_NUKE_TICKS, kvt_conf_nuke, nullptr);
}

// A new NAT type or mapped address makes the cached configuration unfit
// and tells the service where this device is now: fetch at once.
void kvt_stun_client(void *) {
  callout_arm(&kvt_wheel, &kvt_stun_co, KVT_STUN_TICKS, kvt_stun_client, nullptr);
  if (kvt_work.stun() == STUNC_TEST_CHANGED) {
    vtc_log(kvt_vl, VTC_INFO, "The NAT test found a change; fetching the configuration.");
    kvt_conf_fetcher(nullptr);
  }
}

// kvt_net_react answers a burst of network changes, or a resume: the data
// plane is told first (its handshakes need neither the NAT test nor the
// service), then the NAT is tested again and the configuration fetched,
// reporting the new addresses and NAT result whatever the test found.
void kvt_net_react(void *) {
  const unsigned bits = kvt_net_bits;
  kvt_net_bits = 0;
  kvt_net_pending = false;
  kvt_net_reacted = true;
  kvt_net_last = kvt_wheel.cb_ticks;
  int flags = BAND_NET_CHANGED;
  if (bits & KNW_RESUMED) {
    // Told by a power event without a jump of the clocks: how long is not
    // known.
    const uint32_t slept = kvt_net_slept != 0 ? kvt_net_slept : BAND_NET_SLEPT_UNKNOWN;
    // Added to a sleep the main loop has not taken yet.
    uint32_t prev = band_net_slept_ms.load();
    uint32_t want;
    do {
      want = prev == BAND_NET_SLEPT_UNKNOWN || slept == BAND_NET_SLEPT_UNKNOWN
                 ? BAND_NET_SLEPT_UNKNOWN
                 : std::max(prev, slept);
    } while (!band_net_slept_ms.compare_exchange_weak(prev, want));
    flags |= BAND_NET_RESUMED;
    if (slept == BAND_NET_SLEPT_UNKNOWN)
      vtc_log(kvt_vl, VTC_INFO,
              "The machine resumed; testing the NAT and fetching the configuration.");
    else
      vtc_log(kvt_vl, VTC_INFO,
              "The machine resumed after %u s asleep; testing the NAT and fetching the "
              "configuration.",
              unsigned((uint64_t(slept) + 500) / 1000));
  } else {
    vtc_log(kvt_vl, VTC_INFO,
            "The network changed (%s%s%s); testing the NAT and fetching the configuration.",
            (bits & KNW_ADDR) ? "addresses" : "",
            (bits & KNW_ADDR) && (bits & (KNW_LINK | KNW_LOST)) ? ", " : "",
            (bits & KNW_LINK) ? "links" : (bits & KNW_LOST) ? "notifications lost" : "");
  }
  kvt_net_slept = 0;
  band_net_changed.fetch_or(flags);
  callout_arm(&kvt_wheel, &kvt_stun_co, KVT_STUN_TICKS, kvt_stun_client, nullptr);
  (void)kvt_work.stun();
  kvt_conf_fetcher(nullptr);
}

// kvt_place_net_reaction arms the reaction for the changes `bits` seen by
// the wait that has just ended; the wheel's clock is still that of the
// round before, when that wait began.
void kvt_place_net_reaction(unsigned bits) {
  const int32_t now = kvt_wheel.cb_ticks;
  if (!kvt_net_pending) {
    kvt_net_pending = true;
    kvt_net_first = now;
  }
  kvt_net_bits |= bits;
  int32_t wait = KVT_NET_SETTLE_TICKS;
  const int32_t left = KVT_NET_BURST_MAX_TICKS - int32_t(uint32_t(now) - uint32_t(kvt_net_first));
  if (wait > left) wait = left;
  if (kvt_net_reacted) {
    const int32_t since = int32_t(uint32_t(now) - uint32_t(kvt_net_last));
    if (since >= 0 && since < KVT_NET_SPACING_TICKS && wait < KVT_NET_SPACING_TICKS - since)
      wait = KVT_NET_SPACING_TICKS - since;
  }
  if (wait < 0) wait = 0;
  callout_arm(&kvt_wheel, &kvt_net_co, wait, kvt_net_react, nullptr);
}

// kvt_check_resume compares the time asleep with the round before: a jump
// is a resume that no power event may tell (Linux has none for us).
void kvt_check_resume(void) {
  const int64_t slept = kvt_work.slept_ms();
  if (slept < 0) return;
  if (kvt_slept_last >= 0 && slept - kvt_slept_last >= KVT_RESUME_MIN_MS) {
    const int64_t d = slept - kvt_slept_last;
    const uint32_t ms = d >= int64_t(BAND_NET_SLEPT_UNKNOWN) ? BAND_NET_SLEPT_UNKNOWN - 1
                                                            : uint32_t(d);
    if (ms > kvt_net_slept) kvt_net_slept = ms;
    kvt_net_seen |= KNW_RESUMED;
  }
  kvt_slept_last = slept;
}

void kvt_setup(void) {
  if (kvt_vl == nullptr) kvt_vl = vtc_logopen("tasks", nullptr);
  KOR_PLAIN_ASSERT((kvt_vl) != 0);
  if (kvt_wheel_ready) callout_block_free(&kvt_wheel);
  callout_block_init(&kvt_wheel);
  kvt_wheel_ready = true;
  callout_init(&kvt_nuke_co);
  callout_init(&kvt_fetch_co);
  callout_init(&kvt_stun_co);
  callout_init(&kvt_net_co);
  callout_arm(&kvt_wheel, &kvt_nuke_co, KVT_NUKE_TICKS, kvt_conf_nuke, nullptr);
  callout_arm(&kvt_wheel, &kvt_fetch_co, KVT_FETCH_TICKS, kvt_conf_fetcher, nullptr);
  callout_arm(&kvt_wheel, &kvt_stun_co, KVT_STUN_TICKS, kvt_stun_client, nullptr);
  kvt_burst = false;
  kvt_burst_events = false;
  kvt_event_fetched = false;
  kvt_watching = false;
  kvt_net_seen = kvt_net_bits = 0;
  kvt_net_pending = false;
  kvt_net_reacted = false;
  kvt_slept_last = -1;
  kvt_net_slept = 0;
  kvt_stop.store(0);
  kvt_trigger.store(0);
  kvt_watch.store(false);
}

// kvt_place_triggered_fetch moves the fetch callout for a trigger seen now.
// The wheel's clock is still that of the round before, whose service call
// brought the event.
void kvt_place_triggered_fetch(int kinds) {
  const int32_t now = kvt_wheel.cb_ticks;
  if (!kvt_burst) {
    kvt_burst = true;
    kvt_burst_start = now;
  }
  if (kinds & KVT_TRIGGER_EVENT) kvt_burst_events = true;
  int spread = kvt_work.spread_ticks();
  if (spread < 0 || spread > KVT_TRIGGER_SPREAD_TICKS) spread = KVT_TRIGGER_SPREAD_TICKS;
  int32_t wait = KVT_TRIGGERED_TICKS + spread;
  // Not closer than the spacing to the last fetch that served
  // announcements...
  if (kvt_burst_events && kvt_event_fetched) {
    const int32_t since = int32_t(uint32_t(now) - uint32_t(kvt_last_event_fetch));
    if (since >= 0 && since < KVT_EVENT_SPACING_TICKS && wait < KVT_EVENT_SPACING_TICKS - since)
      wait = KVT_EVENT_SPACING_TICKS - since;
  }
  // ...and never later than the cap after the burst's first trigger, which
  // itself came before any periodic fetch it replaces was due.
  const int32_t left =
      KVT_TRIGGER_CAP_TICKS - int32_t(uint32_t(now) - uint32_t(kvt_burst_start));
  if (wait > left) wait = left;
  callout_arm(&kvt_wheel, &kvt_fetch_co, wait, kvt_conf_fetcher, nullptr);
}

void kvt_round(void) {
  // Arming moves a pending fetch: the periodic one is replaced, and a
  // burst of triggers pushes the fetch out, up to the cap.
  const int kinds = kvt_trigger.exchange(0);
  if (kinds != 0) kvt_place_triggered_fetch(kinds);
  // Without a watch (the system will not tell) the waits only sleep, and
  // the clocks still tell a resume.
  if (!kvt_watching && kvt_watch.load()) {
    (void)kvt_work.watch_open();
    kvt_watching = true;
  }
  if (kvt_watching) {
    kvt_check_resume();
    if (kvt_net_seen != 0) kvt_place_net_reaction(std::exchange(kvt_net_seen, 0u));
  }
  callout_clock(&kvt_wheel);
  callout_run(&kvt_wheel);
  kvt_work.sync();
  const unsigned seen = kvt_work.wait(KVT_ROUND_MS);
  if (kvt_watching) kvt_net_seen |= seen;
}

}  // namespace

int KVT_init(void) {
  kvt_setup();
  kvt_running.store(true);
  if (ODR_pthread_create(&kvt_tp, nullptr, kvt_thread, nullptr) != 0)
    kor_plain_assert_fail("(ODR_pthread_create(&kvt_tp, ((void *)0), kvt_thread, ((void *)0))) == 0",
                          __FILE__, __LINE__, __func__);
  KOR_PLAIN_ASSERT((ODR_pthread_detach(kvt_tp)) == 0);
  return 0;
}

void *kvt_thread(void *) {
  while (kvt_stop.load() == 0) kvt_round();
  if (kvt_watching) KNW_close();
  kvt_running.store(false);
  return nullptr;
}

void KVT_watch_network(void) { kvt_watch.store(true); }

void KVT_trigger_conf_fetcher(void) {
  kvt_trigger.fetch_or(KVT_TRIGGER_EVENT);
  if (kvt_vl != nullptr) vtc_log(kvt_vl, VTC_INFO, "Trigger the conf fetcher.");
}

void KVT_catch_up_conf(void) {
  kvt_trigger.fetch_or(KVT_TRIGGER_CATCH_UP);
  if (kvt_vl != nullptr) vtc_log(kvt_vl, VTC_INFO, "Trigger the conf fetcher.");
}

void KVT_fini(void) { kvt_stop.store(1); }

bool kvt_wait_stopped(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (kvt_running.load()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    (void)ODR_msleep(10);
  }
  return true;
}

namespace kor::kvt_test {

void set_work(const work *w) {
  kvt_work = kvt_real_work;
  if (w == nullptr) return;
  if (w->fetch != nullptr) kvt_work.fetch = w->fetch;
  if (w->read != nullptr) kvt_work.read = w->read;
  if (w->nuke != nullptr) kvt_work.nuke = w->nuke;
  if (w->stun != nullptr) kvt_work.stun = w->stun;
  if (w->sync != nullptr) kvt_work.sync = w->sync;
  if (w->spread_ticks != nullptr) kvt_work.spread_ticks = w->spread_ticks;
  if (w->watch_open != nullptr) kvt_work.watch_open = w->watch_open;
  if (w->wait != nullptr) kvt_work.wait = w->wait;
  if (w->slept_ms != nullptr) kvt_work.slept_ms = w->slept_ms;
}

void setup(void) { kvt_setup(); }

void round(void) { kvt_round(); }

}  // namespace kor::kvt_test
