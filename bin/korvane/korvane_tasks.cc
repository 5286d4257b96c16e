// korvane_tasks.cc: the task thread and its three callouts.
#include "korvane_tasks.h"

#include <chrono>

#include "korvane_callout.h"
#include "korvane_confmgr.h"
#include "korvane_mqtt.h"
#include "korvane_status.h"
#include "korvane_stun_client.h"
#include "odr.h"
#include "vtc_log.h"

std::atomic<int> band_conf_changed{1};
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
odr_pthread_t kvt_tp;

// Whether the thread is inside its loop; read by kvt_wait_stopped.
std::atomic<bool> kvt_running{false};

// The triggered fetch's limits, in wheel ticks (int32, wrapping: only
// differences are compared). Task thread only.
bool kvt_burst;              // a triggered fetch is pending
int32_t kvt_burst_start;     // the wheel clock at the burst's first trigger
bool kvt_fetched;            // a fetch has run since setup
int32_t kvt_last_fetch;      // the wheel clock when it ran

void kvt_real_sync(void) { MQTT_sync(); }
void kvt_real_sleep(int ms) { (void)ODR_msleep(ms); }
int kvt_real_spread(void) {
  uint32_t r = 0;
  ODR_random(&r, sizeof r);
  return int(r % uint32_t(KVT_TRIGGER_SPREAD_TICKS + 1));
}

const kor::kvt_test::work kvt_real_work = {CNF_fetch,       CNF_check_and_read, CNF_nuke,
                                           stunc_test,      kvt_real_sync,      kvt_real_sleep,
                                           kvt_real_spread};
// What the callouts and the loop call; the real work unless a test set its
// own before the thread started.
kor::kvt_test::work kvt_work = kvt_real_work;

void kvt_conf_fetcher(void *) {
  kvt_burst = false;
  kvt_fetched = true;
  kvt_last_fetch = kvt_wheel.cb_ticks;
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

void kvt_stun_client(void *) {
  (void)kvt_work.stun();
  callout_arm(&kvt_wheel, &kvt_stun_co, KVT_STUN_TICKS, kvt_stun_client, nullptr);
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
  callout_arm(&kvt_wheel, &kvt_nuke_co, KVT_NUKE_TICKS, kvt_conf_nuke, nullptr);
  callout_arm(&kvt_wheel, &kvt_fetch_co, KVT_FETCH_TICKS, kvt_conf_fetcher, nullptr);
  callout_arm(&kvt_wheel, &kvt_stun_co, KVT_STUN_TICKS, kvt_stun_client, nullptr);
  kvt_burst = false;
  kvt_fetched = false;
  kvt_stop.store(0);
  kvt_trigger.store(0);
}

// kvt_place_triggered_fetch moves the fetch callout for a trigger seen now.
// The wheel's clock is still that of the round before, whose service call
// brought the event.
void kvt_place_triggered_fetch(void) {
  const int32_t now = kvt_wheel.cb_ticks;
  if (!kvt_burst) {
    kvt_burst = true;
    kvt_burst_start = now;
  }
  int spread = kvt_work.spread_ticks();
  if (spread < 0 || spread > KVT_TRIGGER_SPREAD_TICKS) spread = KVT_TRIGGER_SPREAD_TICKS;
  int32_t wait = KVT_TRIGGERED_TICKS + spread;
  // Not closer than the cap to the fetch before...
  if (kvt_fetched) {
    const int32_t since = int32_t(uint32_t(now) - uint32_t(kvt_last_fetch));
    if (since >= 0 && since < KVT_TRIGGER_CAP_TICKS && wait < KVT_TRIGGER_CAP_TICKS - since)
      wait = KVT_TRIGGER_CAP_TICKS - since;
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
  if (kvt_trigger.exchange(0) != 0) kvt_place_triggered_fetch();
  callout_clock(&kvt_wheel);
  callout_run(&kvt_wheel);
  kvt_work.sync();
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
  while (kvt_stop.load() == 0) {
    kvt_round();
    kvt_work.sleep_ms(KVT_ROUND_MS);
  }
  kvt_running.store(false);
  return nullptr;
}

void KVT_trigger_conf_fetcher(void) {
  kvt_trigger.store(1);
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
  if (w->sleep_ms != nullptr) kvt_work.sleep_ms = w->sleep_ms;
  if (w->spread_ticks != nullptr) kvt_work.spread_ticks = w->spread_ticks;
}

void setup(void) { kvt_setup(); }

void round(void) { kvt_round(); }

}  // namespace kor::kvt_test
