// The task thread: its periods, the trigger and its debounce, what a fetch
// result does to band_conf_changed, the reactions to network changes and
// resume, and the real thread's start and stop.
// Time runs on the callout wheel's tick seam; the work behind the callouts
// is replaced by counters (the real fetch runs against the control service
// in tests/tasks).
#include "korvane_tasks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "korvane.h"
#include "korvane_callout.h"
#include "korvane_confmgr.h"
#include "korvane_enroll.h"
#include "korvane_netwatch.h"
#include "korvane_stun_client.h"
#include "kor_test.h"
#include "odr.h"
#include "vtc_log.h"

namespace {

using namespace std::chrono_literals;
namespace kt = kor::kvt_test;

// What the replaced work saw; atomics, since the thread tests share them.
std::atomic<int> n_fetch, n_read, n_nuke, n_stun, n_sync;
std::atomic<int> fetch_result, read_result;
std::atomic<uint64_t> last_fetch_tick;
std::atomic<int> fetch_block_ms;    // the fetch takes this long (real time)
std::atomic<bool> fetch_done;
std::atomic<bool> fetch_reads_back;  // the fetch ends with the real read, as the real one does
std::atomic<int> fetch_read_result;
std::atomic<int> fetch_stall_ticks; // the fetch moves the tick source this far
std::atomic<int> spread_value;      // what the spread draw returns; -1: cycle
int spread_next;
std::vector<uint64_t> fetch_ticks;  // single-threaded tests only
std::vector<uint64_t> stun_ticks;   // likewise
kor_test::manual_ticks *g_ticks;
std::atomic<int> stun_result;       // what the NAT test returns
std::atomic<int> net_at_stun;       // band_net_changed as the NAT test began
std::atomic<int> n_watch_open;
std::atomic<unsigned> net_bits;     // what the next wait reports
std::atomic<int64_t> slept_now;     // what the resume clock reads
std::atomic<bool> wait_sleeps;      // the wait takes 1 ms of real time (thread tests)

int fake_fetch(const char *type) {
  EXPECT_STREQ(type, CNF_FETCH_EVENT);
  n_fetch++;
  last_fetch_tick = callout_ticks();
  fetch_ticks.push_back(last_fetch_tick);
  if (fetch_block_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fetch_block_ms));
  if (fetch_stall_ticks > 0 && g_ticks != nullptr) g_ticks->advance(uint64_t(fetch_stall_ticks.load()));
  if (fetch_reads_back) fetch_read_result = CNF_check_and_read();
  fetch_done = true;
  return fetch_result;
}
int fake_read() {
  n_read++;
  return read_result;
}
void fake_nuke() { n_nuke++; }
int fake_stun() {
  n_stun++;
  net_at_stun = band_net_changed.load();
  if (g_ticks != nullptr) stun_ticks.push_back(callout_ticks());
  return stun_result;
}
void fake_sync() { n_sync++; }
int fake_spread() {
  if (spread_value >= 0) return spread_value;
  spread_next = (spread_next + 73) % (KVT_TRIGGER_SPREAD_TICKS + 1);  // visits every value
  return spread_next;
}
int fake_watch_open() {
  n_watch_open++;
  return 0;
}
unsigned fake_wait(int) {
  if (wait_sleeps) std::this_thread::sleep_for(1ms);
  return net_bits.exchange(0);
}
int64_t fake_slept() { return slept_now; }

const kt::work kFakeWork = {fake_fetch,  fake_read,       fake_nuke, fake_stun, fake_sync,
                            fake_spread, fake_watch_open, fake_wait, fake_slept};

class TaskThread : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::once_flag once;
    std::call_once(once, [] {
      vtc_loginit();
      band_vl = vtc_logopen("band", nullptr);
    });
    for (auto *n : {&n_fetch, &n_read, &n_nuke, &n_stun, &n_sync}) *n = 0;
    fetch_result = CNF_FETCH_NEW;
    read_result = CNF_READ_OK;
    fetch_block_ms = 0;
    fetch_stall_ticks = 0;
    fetch_done = false;
    fetch_reads_back = false;
    spread_value = 0;
    spread_next = 0;
    fetch_ticks.clear();
    stun_ticks.clear();
    g_ticks = &ticks_;
    band_conf_changed = 0;
    band_net_changed = 0;
    band_net_slept_ms = 0;
    stun_result = STUNC_TEST_SAME;
    net_at_stun = -1;
    n_watch_open = 0;
    net_bits = 0;
    slept_now = 0;
    wait_sleeps = false;
    kt::set_work(&kFakeWork);
    kt::setup();
  }
  void TearDown() override {
    KVT_fini();
    EXPECT_TRUE(kvt_wait_stopped(5000));
    kt::set_work(nullptr);
    g_ticks = nullptr;
  }
  // Moves the clock by `n` ticks and runs one round.
  void step(uint64_t n) {
    ticks_.advance(n);
    kt::round();
  }
  // Runs rounds 50 ticks (one 500 ms round) apart until `total` has passed.
  void run_for(uint64_t total) {
    for (uint64_t t = 0; t < total; t += 50) step(50);
  }

  kor_test::manual_ticks ticks_;
};

TEST_F(TaskThread, PeriodsWithoutEvents) {
  const uint64_t t0 = ticks_.now();
  run_for(5950);
  EXPECT_EQ(n_nuke, 0);
  step(50);
  EXPECT_EQ(n_nuke, 1);
  run_for(60000 - 6000 - 50);
  EXPECT_EQ(n_fetch, 0);
  EXPECT_EQ(n_stun, 0);
  step(50);
  EXPECT_EQ(n_fetch, 1);
  EXPECT_EQ(n_stun, 1);
  EXPECT_EQ(n_nuke, 10);
  EXPECT_EQ(last_fetch_tick, t0 + 60000);
  run_for(60000);
  EXPECT_EQ(n_fetch, 2);
  EXPECT_EQ(n_stun, 2);
  EXPECT_EQ(n_nuke, 20);
  EXPECT_EQ(n_read, 2);
  EXPECT_EQ(n_sync, 120000 / 50);  // every round services the client
}

TEST_F(TaskThread, TriggerFetchesThreeSecondsLaterThenTenMinutes) {
  step(50);
  const uint64_t arrived = ticks_.now();  // the pass whose service call got the event
  KVT_trigger_conf_fetcher();
  step(50);  // the next pass sees the trigger
  ticks_.advance(300 - 50 - 1);
  kt::round();
  EXPECT_EQ(n_fetch, 0) << "fetched before 3 s";
  step(1);
  EXPECT_EQ(n_fetch, 1);
  EXPECT_EQ(last_fetch_tick, arrived + 300);
  // The triggered fetch replaced the periodic one: the next is 10 minutes
  // after it, not at 10 minutes from the start.
  step(60000 - 1);
  EXPECT_EQ(n_fetch, 1);
  step(1);
  EXPECT_EQ(n_fetch, 2);
}

TEST_F(TaskThread, BurstOfTriggersGivesOneFetchAfterTheLast) {
  uint64_t last = 0;
  for (int i = 0; i < 5; i++) {
    step(100);  // one second apart
    last = ticks_.now();
    KVT_trigger_conf_fetcher();
    step(0);
  }
  EXPECT_EQ(n_fetch, 0);
  run_for(600);
  EXPECT_EQ(n_fetch, 1);
  EXPECT_EQ(last_fetch_tick, last + 300);
}

// A lone event fetches 3 s plus the drawn spread after the round that got it.
TEST_F(TaskThread, TriggerSpreadsTheFetch) {
  for (int spread : {0, 1, 137, KVT_TRIGGER_SPREAD_TICKS}) {
    SCOPED_TRACE(spread);
    spread_value = spread;
    kt::setup();
    fetch_ticks.clear();
    step(50);
    const uint64_t arrived = ticks_.now();
    KVT_trigger_conf_fetcher();
    for (int i = 0; i < 600 && fetch_ticks.empty(); i++) step(1);
    ASSERT_EQ(fetch_ticks.size(), 1u);
    EXPECT_EQ(fetch_ticks[0], arrived + 300 + uint64_t(spread));
  }
}

// Events that keep coming, at several rates, for 30 simulated minutes: each
// burst is fetched within 10 s of its first trigger, two fetches are never
// closer than 5 s, at least 4 and at most 12 come a minute, and the
// periodic fetch cannot be pushed away.
TEST_F(TaskThread, StreamOfTriggersNeitherFreezesNorFloods) {
  for (uint64_t period : {50u, 150u, 250u, 400u, 900u, 1300u}) {
    SCOPED_TRACE("one event every " + std::to_string(period * 10) + " ms");
    spread_value = -1;
    kt::setup();
    fetch_ticks.clear();
    const uint64_t t0 = ticks_.now();
    uint64_t oldest_unserved = 0;  // the first trigger no fetch has followed yet
    uint64_t worst_wait = 0;
    for (uint64_t t = 0; t < 180000; t += 50) {
      const size_t before = fetch_ticks.size();
      if (t % period == 0) {
        KVT_trigger_conf_fetcher();
        if (oldest_unserved == 0) oldest_unserved = ticks_.now();
      }
      step(50);
      if (fetch_ticks.size() > before && oldest_unserved != 0) {
        worst_wait = std::max(worst_wait, fetch_ticks.back() - oldest_unserved);
        oldest_unserved = 0;
      }
    }
    ASSERT_FALSE(fetch_ticks.empty());
    EXPECT_LE(fetch_ticks[0] - t0, uint64_t(KVT_TRIGGER_CAP_TICKS));
    EXPECT_LE(worst_wait, uint64_t(KVT_TRIGGER_CAP_TICKS) + 50);  // one round of lag at most
    for (size_t i = 1; i < fetch_ticks.size(); i++)
      EXPECT_GE(fetch_ticks[i] - fetch_ticks[i - 1], uint64_t(KVT_EVENT_SPACING_TICKS)) << i;
    // Per minute (6000 ticks): at least 4 and at most 12.
    for (uint64_t m = 0; m + 6000 <= 180000; m += 6000) {
      const auto n = std::count_if(fetch_ticks.begin(), fetch_ticks.end(), [&](uint64_t t) {
        return t >= t0 + m && t < t0 + m + 6000;
      });
      EXPECT_GE(n, 4) << "minute " << m / 6000;
      EXPECT_LE(n, 12) << "minute " << m / 6000;
    }
  }
}

// A burst that starts just before the periodic fetch is due postpones it by
// no more than the cap.
TEST_F(TaskThread, BurstDelaysThePeriodicFetchAtMostTheCap) {
  spread_value = KVT_TRIGGER_SPREAD_TICKS;
  const uint64_t t0 = ticks_.now();
  run_for(60000 - 100);
  ASSERT_TRUE(fetch_ticks.empty());
  for (int i = 0; i < 40 && fetch_ticks.empty(); i++) {
    KVT_trigger_conf_fetcher();
    step(50);
  }
  ASSERT_EQ(fetch_ticks.size(), 1u);
  EXPECT_LE(fetch_ticks[0], t0 + 60000 + KVT_TRIGGER_CAP_TICKS);
}

// A lone event right after a fetch made for any reason, or 1 s after one
// that served an event, is fetched 3 s plus the spread after it: only two
// fetches that served announcements keep a spacing, and it is 5 s.
TEST_F(TaskThread, LoneEventAfterAnyFetchIsFetchedOnTime) {
  struct Case {
    const char *before;  // what fetched just before
    int spread;
    uint64_t want_after_event;  // ticks from the round that got the event
  };
  const Case kCases[] = {
      {"nothing (start-up)", 0, 300},
      {"the periodic fetch", 0, 300},
      {"the catch-up after a subscription", 0, 300},
      {"the catch-up after a subscription", KVT_TRIGGER_SPREAD_TICKS, 500},
      {"a network change", 137, 437},
      {"the NAT test's change", 0, 300},
      {"an event", 0, 400},   // 1 s after it: 5 s after the fetch before
      {"an event", 200, 500},  // the spread already keeps it apart
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::string(c.before) + ", spread " + std::to_string(c.spread));
    spread_value = 0;
    kt::setup();
    KVT_watch_network();
    fetch_ticks.clear();
    step(50);
    const std::string before = c.before;
    if (before == "the periodic fetch") {
      step(KVT_FETCH_TICKS);
    } else if (before == "the catch-up after a subscription") {
      KVT_catch_up_conf();
      for (int i = 0; i < 20 && fetch_ticks.empty(); i++) step(50);
    } else if (before == "a network change") {
      net_bits = KNW_ADDR;
      for (int i = 0; i < 20 && fetch_ticks.empty(); i++) step(50);
    } else if (before == "the NAT test's change") {
      stun_result = STUNC_TEST_CHANGED;
      step(KVT_STUN_TICKS);
      stun_result = STUNC_TEST_SAME;
    } else if (before == "an event") {
      KVT_trigger_conf_fetcher();
      for (int i = 0; i < 20 && fetch_ticks.empty(); i++) step(50);
    }
    // (The periodic NAT test comes with the periodic fetch: two then.)
    ASSERT_EQ(fetch_ticks.empty(), before == "nothing (start-up)");
    step(100);  // the event comes 1 s after that fetch
    spread_value = c.spread;
    const uint64_t arrived = ticks_.now();
    KVT_trigger_conf_fetcher();
    const size_t had = fetch_ticks.size();
    for (int i = 0; i < 1200 && fetch_ticks.size() == had; i++) step(1);
    ASSERT_EQ(fetch_ticks.size(), had + 1);
    EXPECT_EQ(fetch_ticks.back() - arrived, c.want_after_event);
  }
}

// A burst of notifications (a move: links and addresses, then routes) gets
// one reaction 1 s after its last notification: the data plane is told
// first, then the NAT test runs, then the fetch.
TEST_F(TaskThread, NetworkChangeBurstGetsOneReaction) {
  KVT_watch_network();
  step(50);
  EXPECT_EQ(n_watch_open, 1);
  const uint64_t t0 = ticks_.now();
  for (unsigned bits : {unsigned(KNW_LINK), unsigned(KNW_ADDR), unsigned(KNW_ADDR)}) {
    net_bits = bits;
    step(50);
  }
  const uint64_t last = t0 + 3 * 50;  // when the wait that saw the last one began
  EXPECT_EQ(n_stun, 0);
  EXPECT_EQ(band_net_changed, 0);
  while (ticks_.now() < last + KVT_NET_SETTLE_TICKS - 1) step(1);
  EXPECT_EQ(n_stun, 0) << "reacted before the burst settled";
  step(1);
  EXPECT_EQ(n_stun, 1);
  EXPECT_EQ(n_fetch, 1);
  EXPECT_EQ(net_at_stun, BAND_NET_CHANGED) << "the data plane was told after the NAT test";
  EXPECT_EQ(band_net_changed.exchange(0), BAND_NET_CHANGED);
  EXPECT_EQ(band_net_slept_ms, 0u);
  EXPECT_EQ(band_conf_changed, 1);
  run_for(6000);
  EXPECT_EQ(n_stun, 1);
  EXPECT_EQ(n_fetch, 1);
  // The reaction's NAT test and fetch count as the periodic ones.
  run_for(60000 - 6000 - 100);
  EXPECT_EQ(n_fetch, 1);
  EXPECT_EQ(n_stun, 1);
  run_for(200);
  EXPECT_EQ(n_fetch, 2);
  EXPECT_EQ(n_stun, 2);
}

// An interface that flaps for a minute (a change in every wait): reactions
// at least 5 s apart, each with one NAT test and one fetch, and the first
// at most 3 s after the first change.
TEST_F(TaskThread, FlappingInterfaceIsSpaced) {
  KVT_watch_network();
  step(50);
  const uint64_t t0 = ticks_.now();
  for (int i = 0; i < 120; i++) {
    net_bits = (i % 2) ? unsigned(KNW_LINK) : unsigned(KNW_ADDR);
    step(50);
  }
  run_for(1000);
  ASSERT_FALSE(stun_ticks.empty());
  EXPECT_LE(stun_ticks[0] - t0, uint64_t(KVT_NET_BURST_MAX_TICKS) + 50);
  for (size_t i = 1; i < stun_ticks.size(); i++)
    EXPECT_GE(stun_ticks[i] - stun_ticks[i - 1], uint64_t(KVT_NET_SPACING_TICKS)) << i;
  EXPECT_LE(stun_ticks.size(), size_t(6000 / KVT_NET_SPACING_TICKS) + 2);
  EXPECT_EQ(n_fetch, int(stun_ticks.size())) << "a fetch storm";
}

// Nothing reacts before the start-up has asked for the watch: only the
// start-up fetches then.
TEST_F(TaskThread, NoReactionBeforeTheWatchIsAskedFor) {
  net_bits = KNW_ADDR;
  slept_now = 0;
  step(50);
  slept_now = 60000;
  run_for(1000);
  EXPECT_EQ(n_watch_open, 0);
  EXPECT_EQ(n_stun, 0);
  EXPECT_EQ(n_fetch, 0);
  EXPECT_EQ(band_net_changed, 0);
}

// Resume, through the clock seam: a jump of the time asleep between two
// rounds reacts as a change does, with the time slept for the data plane.
// A power event's resume has no measure of its own unless the clocks jump
// too; drift below the threshold is nothing.
TEST_F(TaskThread, ResumeFromTheClocksOrAPowerEvent) {
  struct Case {
    const char *what;
    int64_t jump_ms;  // of the time asleep, between two rounds
    bool told;        // KNW_resumed (a power event) as well
    int want_net;
    uint32_t want_slept;
  };
  const Case kCases[] = {
      {"a drift", KVT_RESUME_MIN_MS - 1, false, 0, 0},
      {"two seconds", KVT_RESUME_MIN_MS, false, BAND_NET_CHANGED | BAND_NET_RESUMED, 2000},
      {"a night", 8 * 3600 * 1000, false, BAND_NET_CHANGED | BAND_NET_RESUMED, 8 * 3600 * 1000},
      {"a power event alone", 0, true, BAND_NET_CHANGED | BAND_NET_RESUMED,
       BAND_NET_SLEPT_UNKNOWN},
      {"a power event and the clocks", 600000, true, BAND_NET_CHANGED | BAND_NET_RESUMED,
       600000},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    kt::setup();
    KVT_watch_network();
    band_net_changed = 0;
    band_net_slept_ms = 0;
    n_stun = n_fetch = 0;
    slept_now = 5000;
    step(50);
    step(50);
    slept_now = 5000 + c.jump_ms;
    if (c.told) net_bits = KNW_RESUMED;
    step(50);
    run_for(200);
    EXPECT_EQ(band_net_changed.exchange(0), c.want_net);
    EXPECT_EQ(band_net_slept_ms.exchange(0), c.want_slept);
    EXPECT_EQ(n_stun, c.want_net != 0 ? 1 : 0);
    EXPECT_EQ(n_fetch, c.want_net != 0 ? 1 : 0);
  }
}

// Any NAT test that finds a new type or mapped address fetches at once, the
// periodic one too; one that finds the same result leaves the cache alone.
TEST_F(TaskThread, NatChangeFetchesAtOnce) {
  for (int result : {STUNC_TEST_SAME, STUNC_TEST_CHANGED}) {
    SCOPED_TRACE(result);
    kt::setup();
    // An event moves the periodic fetch away from the periodic NAT test.
    step(50);
    KVT_trigger_conf_fetcher();
    run_for(600);
    fetch_ticks.clear();
    stun_ticks.clear();
    stun_result = result;
    for (int i = 0; i < 1300 && stun_ticks.empty(); i++) step(50);
    ASSERT_EQ(stun_ticks.size(), 1u);
    ASSERT_EQ(fetch_ticks.size(), result == STUNC_TEST_CHANGED ? 1u : 0u);
    if (result == STUNC_TEST_CHANGED) {
      EXPECT_EQ(fetch_ticks[0], stun_ticks[0]);
    }
  }
}

TEST_F(TaskThread, SlowFetchDoesNotPushThePeriod) {
  fetch_stall_ticks = 6000;  // the first fetch blocks for 60 s
  step(60000);
  ASSERT_EQ(n_fetch, 1);
  fetch_stall_ticks = 0;
  // The nuke callouts due during the stall run at the next poll, each once.
  const int nukes = n_nuke;
  step(50);
  EXPECT_EQ(n_nuke, nukes + 1);  // 66000 came due during the stall
  ticks_.advance(60000 - 6000 - 50 - 1);
  kt::round();
  EXPECT_EQ(n_fetch, 1);
  step(1);
  EXPECT_EQ(n_fetch, 2) << "the period counts from the poll that ran the fetch";
}

TEST_F(TaskThread, FetchResults) {
  struct Case {
    int fetch, read;
    bool read_called;
    int changed;
    const char *log;  // a line the fetcher writes, or null
  };
  const Case kCases[] = {
      {CNF_FETCH_NEW, CNF_READ_OK, true, 1, nullptr},
      {CNF_FETCH_UNCHANGED, CNF_READ_OK, true, 1, nullptr},  // 304: read back all the same
      {CNF_FETCH_NEW, CNF_READ_NO_PEERS, true, 1, nullptr},  // the last peer went away
      {CNF_FETCH_NEW, CNF_READ_NAT_CHANGED, true, 0, nullptr},
      {CNF_FETCH_NEW, CNF_READ_ADDR_CHANGED, true, 0, nullptr},
      {CNF_FETCH_NEW, CNF_READ_NO_FILE, true, 0,
       "tasks [INFO] BANDEC_XXXXX: Failed to read the config from the disk."},
      {CNF_FETCH_NEW, CNF_READ_BAD_JSON, true, 0,
       "tasks [INFO] BANDEC_XXXXX: Failed to read the config from the disk."},
      {CNF_FETCH_FAILED, CNF_READ_OK, false, 0,
       "tasks [WARN] Failed to fetch the configuration. (r -1)"},
      {CNF_FETCH_REFUSED, CNF_READ_OK, false, 0,
       "tasks [WARN] Failed to fetch the configuration. (r -3)"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::to_string(c.fetch) + "/" + std::to_string(c.read));
    fetch_result = c.fetch;
    read_result = c.read;
    n_read = 0;
    band_conf_changed = 0;
    const int before = n_fetch;
    fflush(stdout);
    testing::internal::CaptureStdout();
    KVT_trigger_conf_fetcher();
    step(0);
    run_for(KVT_TRIGGER_CAP_TICKS + 50);  // at most the cap, whatever came before
    fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(n_fetch, before + 1);
    EXPECT_EQ(n_read, c.read_called ? 1 : 0);
    EXPECT_EQ(band_conf_changed, c.changed);
    EXPECT_NE(out.find("tasks [INFO] Trigger the conf fetcher."), std::string::npos) << out;
    if (c.log != nullptr) {
      EXPECT_NE(out.find(c.log), std::string::npos) << out;
    }
  }
}

// The real thread: started, driven from another thread through the trigger
// and the shared flag, and stopped. Runs under ThreadSanitizer in CI.
TEST_F(TaskThread, RealThreadFetchesOnTriggerAndStops) {
  wait_sleeps = true;
  ASSERT_EQ(KVT_init(), 0);
  KVT_trigger_conf_fetcher();
  // Keep the clock moving until the triggered fetch has run.
  EXPECT_TRUE(kor_test::wait_until(10s, [&] {
    ticks_.advance(20);
    return n_fetch.load() == 1;
  }));
  EXPECT_TRUE(kor_test::wait_until(5s, [] { return band_conf_changed.exchange(0) == 1; }));
  EXPECT_GT(n_sync, 0);
  const auto t0 = std::chrono::steady_clock::now();
  KVT_fini();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms) << "KVT_fini waits for nothing";
  EXPECT_TRUE(kvt_wait_stopped(2000));
  const int syncs = n_sync;
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(n_sync, syncs) << "a stopped thread still runs rounds";
}

// The modules a tunnel's end frees, and the task thread inside a fetch
// that takes `block_ms` of real time.
class TunnelEnd : public TaskThread {
 protected:
  void start_fetch(int block_ms) {
    band_enroll_dir = dir_.data();
    KVE_init();
    CNF_init();
    fetch_block_ms = block_ms;
    wait_sleeps = true;
    ASSERT_EQ(KVT_init(), 0);
    KVT_trigger_conf_fetcher();
    ASSERT_TRUE(kor_test::wait_until(10s, [&] {
      ticks_.advance(20);
      return n_fetch.load() == 1;
    }));
  }
  void TearDown() override {
    TaskThread::TearDown();
    kor::start_test::set_tasks_stop_ms(-1);
    kor::vtc_test::unseal();  // an end that gave up on the thread seals the log
    band_enroll_dir = nullptr;
  }
  std::string dir_ = "/nonexistent";
};

// An orderly end frees the band record and the configurations only after
// the task thread has finished the fetch it was running.
TEST_F(TunnelEnd, WaitsForARunningFetch) {
  ASSERT_NO_FATAL_FAILURE(start_fetch(400));
  korvane_tunnel_fini();
  EXPECT_TRUE(fetch_done) << "the end went on while a fetch was running";
  EXPECT_TRUE(kvt_wait_stopped(0));
}

// A fetch that outlasts the end's wait (a slow server, up to the HTTPS
// deadline) keeps what it uses: the end leaves the configuration manager
// and the band record to the process instead of freeing them under it.
TEST_F(TunnelEnd, LeavesWhatAStuckFetchUses) {
  fetch_reads_back = true;
  fetch_read_result = 0;
  kor::start_test::set_tasks_stop_ms(50);
  ASSERT_NO_FATAL_FAILURE(start_fetch(600));
  korvane_tunnel_fini();
  EXPECT_FALSE(fetch_done) << "the end waited longer than it was told";
  ASSERT_TRUE(kvt_wait_stopped(5000));
  EXPECT_TRUE(fetch_done);
  EXPECT_EQ(fetch_read_result, CNF_READ_NO_FILE) << "the read after the end did not run whole";
  CNF_fini();
  KVE_fini();
}

}  // namespace
