// korvane_tasks.h: the task thread, the tunnel's slow background work.
//
// One thread, started by KVT_init during the tunnel start-up, does what the
// main loop must never wait for: it re-fetches the band configuration every
// 10 minutes and 3 to 5 s after an announced change, drops configuration
// snapshots nobody holds any more every 60 s, repeats the NAT-type test
// every 10 minutes, and services the MQTT client. The three periodic jobs are
// self-re-arming callouts on the thread's own wheel, kvt_wheel; a round of
// the thread checks the fetch trigger, polls the wheel, services the client,
// and sleeps 500 ms.
//
// Threads: kvt_wheel is touched by KVT_init (before the thread exists) and
// then by the task thread only. Requests from other threads arrive through
// atomics: kvt_trigger (KVT_trigger_conf_fetcher, from any thread) and
// kvt_stop (KVT_fini). band_conf_changed goes the other way. Everything is
// logged on the handle "tasks".
#pragma once

#include <atomic>

struct vtc_handle;

// Set by the task thread when a fetch has installed a configuration (read
// back with peers, or without any); tested and cleared by the tunnel main
// loop, which then applies it to the peer set.
extern std::atomic<int> band_conf_changed;  // starts 1

// Set by KVT_fini; the thread ends at the next round that sees it.
extern std::atomic<int> kvt_stop;
// Set by KVT_trigger_conf_fetcher; the next round turns it into a fetch.
extern std::atomic<int> kvt_trigger;

extern struct vtc_handle *kvt_vl;  // "tasks"

// Periods, in ticks of 10 ms.
inline constexpr int KVT_NUKE_TICKS = 6000;        // 60 s
inline constexpr int KVT_FETCH_TICKS = 60000;      // 10 min
inline constexpr int KVT_TRIGGERED_TICKS = 300;    // 3 s after a trigger
// Plus 0 to this many, drawn per trigger, so that the devices of a band do
// not all fetch in the same second after one announcement.
inline constexpr int KVT_TRIGGER_SPREAD_TICKS = 200;  // 2 s
// A burst of triggers fetches at most this long after its first one, and two
// triggered fetches are at least this far apart: a stream of announcements
// can neither freeze the configuration nor hammer the control service.
inline constexpr int KVT_TRIGGER_CAP_TICKS = 1000;    // 10 s
inline constexpr int KVT_STUN_TICKS = 60000;       // 10 min
inline constexpr int KVT_ROUND_MS = 500;

// KVT_init opens the log, arms the three callouts (nuke in 60 s, fetch and
// NAT test in 10 min) and starts the detached task thread. Failures are
// fatal. Returns 0.
int KVT_init(void);

// kvt_thread is the task thread's body: rounds until kvt_stop is seen.
void *kvt_thread(void *arg);

// KVT_trigger_conf_fetcher asks for a fetch ("Trigger the conf fetcher.").
// The next round places it 3 s plus a random 0-2 s after the round before
// (the one whose service call brought the event), and later triggers of the
// same burst push it out the same way, but never past 10 s after the burst's
// first trigger, and never closer than 10 s to the fetch before it. So a lone
// event fetches 3-5 s later, a burst once within 10 s, an endless stream at
// most once per 10 s, and the periodic fetch, which a trigger replaces, is
// never postponed by more than 10 s. Safe from any thread.
void KVT_trigger_conf_fetcher(void);

// KVT_fini asks the task thread to stop and returns at once.
void KVT_fini(void);

// kvt_wait_stopped waits up to `timeout_ms` for the task thread to have left
// its loop: true when it has (or never ran). An orderly end calls it before
// it frees what the thread's callouts use.
bool kvt_wait_stopped(int timeout_ms);

namespace kor::kvt_test {

// The work behind the callouts and the loop, replaceable by tests. Each
// member left null means the real one (CNF_fetch, CNF_check_and_read,
// CNF_nuke, stunc_test, MQTT_sync, ODR_msleep, and a draw from ODR_random
// for the spread, which returns 0..KVT_TRIGGER_SPREAD_TICKS).
struct work {
  int (*fetch)(const char *fetch_type);
  int (*read)(void);
  void (*nuke)(void);
  int (*stun)(void);
  void (*sync)(void);
  void (*sleep_ms)(int ms);
  int (*spread_ticks)(void);
};
// set_work installs `w` (copied); null restores the real work. Not while
// the thread runs.
void set_work(const work *w);

// setup does KVT_init's work without starting the thread: the wheel, the
// callouts armed from the tick source's now, kvt_stop and kvt_trigger clear.
void setup(void);
// round runs one round of the loop on the calling thread, without the
// sleep.
void round(void);

}  // namespace kor::kvt_test
