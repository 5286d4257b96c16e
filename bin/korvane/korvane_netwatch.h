// korvane_netwatch.h: notices changes of this device's network, and resume
// from sleep, without polling.
//
// The system tells: on Linux a netlink socket subscribed to link and IPv4
// address changes (posix/korvane_netwatch.cc), on Windows IP Helper's
// address and interface change notifications (win32/korvane_netwatch.cc).
// Changes on korvane's own adapter (the `adapter_name` setting) are not
// reported, nor addresses that never go into the fetch's address list
// (127.0.0.1, 169.254.0.0/16, 198.18.0.0/15), nor an address that is
// announced again unchanged (a lease renewed). What the module reports is
// raw: the task thread coalesces bursts and spaces its reactions.
//
// Threads: KNW_open, KNW_wait, KNW_close and KNW_slept_ms belong to the task
// thread. KNW_resumed may be called from any thread; on Windows the system
// calls the notification callbacks on threads of its own, which touch only
// an atomic and an event. Everything is logged on the handle "netwatch",
// each kind of trouble once per process.
#pragma once

#include <cstdint>

struct vtc_handle;

extern struct vtc_handle *knw_vl;  // "netwatch"

// What KNW_wait saw, as bits.
enum : unsigned {
  KNW_ADDR = 1u,     // an IPv4 address came or went
  KNW_LINK = 2u,     // an interface went up or down
  KNW_RESUMED = 4u,  // KNW_resumed was called: the machine woke from sleep
  KNW_LOST = 8u,     // notifications were lost (an overflow): anything may have changed
};

// KNW_open starts watching: 0, or -1 when the system will not tell (no
// netlink, the notification functions missing or failing, as under wine),
// after one line on the log; KNW_wait then only sleeps, and the periodic
// tests and fetches are all that notice a change. Opening again after
// success does nothing.
int KNW_open(void);

// KNW_wait waits `ms` milliseconds, taking in the notifications that arrive
// meanwhile, and returns the bits of what they told (0: nothing). It never
// returns early, so that a flood of notifications cannot make the caller
// spin. A watch that fails while open (a socket error other than an
// overflow) is closed and opened again at the next wait.
unsigned KNW_wait(int ms);

// KNW_close stops watching.
void KNW_close(void);

// KNW_slept_ms returns how long the machine has been asleep (suspended)
// since it booted, in ms, from two of the system's clocks, one of which
// stops while it sleeps: a jump between two readings is a resume. -1 when
// the system offers no such pair.
int64_t KNW_slept_ms(void);

// KNW_resumed tells that the machine has just resumed from sleep (a power
// event of the service or the console): the wait that runs now, or the
// next one, reports KNW_RESUMED. Safe from any thread, also before KNW_open
// and without a watch.
void KNW_resumed(void);
