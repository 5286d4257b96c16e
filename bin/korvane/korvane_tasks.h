// korvane_tasks.h: the task thread, the tunnel's slow background work.
//
// One thread, started by KVT_init during the tunnel start-up, does what the
// main loop must never wait for: it re-fetches the band configuration every
// 10 minutes and 3 to 5 s after an announced change, drops configuration
// snapshots nobody holds any more every 60 s, repeats the NAT-type test
// every 10 minutes, services the MQTT client, and reacts to changes of this
// device's network (korvane_netwatch.h) and to resume from sleep with a NAT
// test and a fetch at once. The periodic jobs are self-re-arming callouts on
// the thread's own wheel, kvt_wheel; a round of the thread checks the fetch
// trigger, polls the wheel, services the client, and waits 500 ms for
// network changes.
//
// Threads: kvt_wheel is touched by KVT_init (before the thread exists) and
// then by the task thread only. Requests from other threads arrive through
// atomics: kvt_trigger (KVT_trigger_conf_fetcher and KVT_catch_up_conf, from
// any thread), kvt_watch (KVT_watch_network) and kvt_stop (KVT_fini).
// band_conf_changed and band_net_changed go the other way. Everything is
// logged on the handle "tasks".
#pragma once

#include <atomic>
#include <cstdint>

struct vtc_handle;

// Set by the task thread when a fetch has installed a configuration (read
// back with peers, or without any); tested and cleared by the tunnel main
// loop, which then applies it to the peer set.
extern std::atomic<int> band_conf_changed;  // starts 1

// Set by the task thread when this device's network changed or the machine
// resumed, before the NAT test and the fetch that follow; tested and cleared
// by the tunnel main loop (exchange), whose data plane then looks for its
// peers anew. Bits:
inline constexpr int BAND_NET_CHANGED = 1;  // addresses or links changed, or a resume
inline constexpr int BAND_NET_RESUMED = 2;  // the machine woke from sleep
extern std::atomic<int> band_net_changed;   // starts 0
// With BAND_NET_RESUMED: the longest sleep since the main loop last took
// the bits, in ms, or BAND_NET_SLEPT_UNKNOWN when a resume was told without
// a measured sleep (then every session counts as having slept through its
// lifetime). Written before band_net_changed, taken (exchange with 0) after.
inline constexpr uint32_t BAND_NET_SLEPT_UNKNOWN = UINT32_MAX;
extern std::atomic<uint32_t> band_net_slept_ms;

// Set by KVT_fini; the thread ends at the next round that sees it.
extern std::atomic<int> kvt_stop;
// Set by KVT_trigger_conf_fetcher (KVT_TRIGGER_EVENT) and KVT_catch_up_conf
// (KVT_TRIGGER_CATCH_UP); the next round turns it into a fetch.
inline constexpr int KVT_TRIGGER_EVENT = 1;
inline constexpr int KVT_TRIGGER_CATCH_UP = 2;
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
// fetches that served announcements are at least KVT_EVENT_SPACING_TICKS
// apart: a stream of announcements can neither freeze the configuration nor
// hammer the control service. Fetches made for other reasons (start-up, the
// periodic one, a network change) do not count for the spacing.
inline constexpr int KVT_TRIGGER_CAP_TICKS = 1000;    // 10 s
inline constexpr int KVT_EVENT_SPACING_TICKS = 500;   // 5 s
inline constexpr int KVT_STUN_TICKS = 60000;       // 10 min
inline constexpr int KVT_ROUND_MS = 500;
// A network change is reacted to this long after the last notification of
// its burst (a move brings several: links, addresses, routes), at most
// KVT_NET_BURST_MAX_TICKS after the first, and never sooner than
// KVT_NET_SPACING_TICKS after the reaction before: an interface that flaps
// gets one NAT test and fetch per 5 s at most.
inline constexpr int KVT_NET_SETTLE_TICKS = 100;      // 1 s
inline constexpr int KVT_NET_BURST_MAX_TICKS = 300;   // 3 s
inline constexpr int KVT_NET_SPACING_TICKS = 500;     // 5 s
// A jump of the time asleep (KNW_slept_ms) by this much between two rounds
// is a resume.
inline constexpr int64_t KVT_RESUME_MIN_MS = 2000;

// KVT_init opens the log, arms the three callouts (nuke in 60 s, fetch and
// NAT test in 10 min) and starts the detached task thread. Failures are
// fatal. Returns 0.
int KVT_init(void);

// KVT_watch_network asks the task thread to start watching this device's
// network (KNW_open) at its next round. The start-up calls it once its
// first fetch is done: until then nothing may fetch beside it. Safe from
// any thread.
void KVT_watch_network(void);

// kvt_thread is the task thread's body: rounds until kvt_stop is seen.
void *kvt_thread(void *arg);

// KVT_trigger_conf_fetcher asks for a fetch for an announcement ("Trigger
// the conf fetcher."). The next round places it 3 s plus a random 0-2 s
// after the round before (the one whose service call brought the event),
// and later triggers of the same burst push it out the same way, but never
// past 10 s after the burst's first trigger, and never closer than 5 s to
// the last fetch that served announcements. So a lone event fetches 3-5 s
// later, also right after the start-up or any other fetch; a burst once
// within 10 s; an endless stream at least 4 and at most 12 times a minute;
// and the periodic fetch, which a trigger replaces, is never postponed by
// more than 10 s. Safe from any thread.
void KVT_trigger_conf_fetcher(void);

// KVT_catch_up_conf asks for a fetch as an announcement does, for what may
// have been announced while nobody listened (a subscription just accepted):
// the same placing, but the fetch does not start the spacing. Logged as
// KVT_trigger_conf_fetcher is. Safe from any thread.
void KVT_catch_up_conf(void);

// KVT_fini asks the task thread to stop and returns at once.
void KVT_fini(void);

// kvt_wait_stopped waits up to `timeout_ms` for the task thread to have left
// its loop: true when it has (or never ran). An orderly end calls it before
// it frees what the thread's callouts use.
bool kvt_wait_stopped(int timeout_ms);

namespace kor::kvt_test {

// The work behind the callouts and the loop, replaceable by tests. Each
// member left null means the real one (CNF_fetch, CNF_check_and_read,
// CNF_nuke, stunc_test, MQTT_sync, a draw from ODR_random for the spread,
// which returns 0..KVT_TRIGGER_SPREAD_TICKS, KNW_open, KNW_wait and
// KNW_slept_ms: the clock seam of resume).
struct work {
  int (*fetch)(const char *fetch_type);
  int (*read)(void);
  void (*nuke)(void);
  int (*stun)(void);
  void (*sync)(void);
  int (*spread_ticks)(void);
  int (*watch_open)(void);
  unsigned (*wait)(int ms);
  int64_t (*slept_ms)(void);
};
// set_work installs `w` (copied); null restores the real work. Not while
// the thread runs.
void set_work(const work *w);

// setup does KVT_init's work without starting the thread: the wheel, the
// callouts armed from the tick source's now, kvt_stop and kvt_trigger clear.
void setup(void);
// round runs one round of the loop on the calling thread, the wait
// included (the test's wait decides how long it takes).
void round(void);

}  // namespace kor::kvt_test
