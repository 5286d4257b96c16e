// korvane_callout.h: one-shot timers counted in 10 ms ticks.
//
// A wheel belongs to the one thread that calls callout_clock and callout_run
// on it; nothing here locks. Periodic work re-arms itself from its callback.
// Callouts belong to their users; the wheel only links them, and a callout
// must be disarmed (or have run) before its storage goes away.
#pragma once

#include <cstdint>

inline constexpr uint32_t CALLOUT_F_ACTIVE = 0x2;   // armed, not stopped
inline constexpr uint32_t CALLOUT_F_PENDING = 0x4;  // linked into a bucket
inline constexpr int CALLOUT_WANT_BUCKETS = 16;

struct callout {
  struct callout *c_next;    // bucket list
  struct callout **c_prev;   // the link that points at this callout
  int32_t co_due;            // ticks
  void *co_arg;
  void (*co_func)(void *);
  uint32_t co_flags;
};

struct callout_bucket {
  struct callout *head;
  struct callout **tailp;    // the last link of the list, for appending
};

struct callout_block {
  int32_t cb_ticks;          // clock at the last callout_clock
  int32_t cb_done;           // last tick whose callouts have run
  int32_t cb_want;
  int32_t cb_size;           // power of two >= cb_want
  int32_t cb_mask;
  struct callout_bucket *callwheel;
  struct callout *cb_next;   // during callout_run: the next callout to look at
};

// The tick source of every wheel: ODR_ticks unless a test installs its own.
// Installed before any wheel is used; not for changing while wheels run.
using callout_tick_fn = uint64_t (*)(void);
void callout_set_tick_source(callout_tick_fn fn);  // null restores ODR_ticks
uint64_t callout_ticks(void);

// callout_block_init sets up an empty wheel whose clock is now. A failed
// allocation is fatal.
void callout_block_init(struct callout_block *cb);
// callout_block_free frees the buckets (the callouts are their users').
void callout_block_free(struct callout_block *cb);
// callout_init makes `c` idle: not linked, no flags.
void callout_init(struct callout *c);
// callout_arm schedules `c` to call `fn(arg)` `ticks` ticks (at least 1)
// after the wheel's last callout_clock. It returns 1 when `c` was pending and
// has been moved, 0 when it was not pending.
int callout_arm(struct callout_block *cb, struct callout *c, int ticks, void (*fn)(void *),
                void *arg);
// callout_disarm takes `c` off the wheel. It returns 1 when a pending callout
// was taken off, 0 when it was not pending; either way `c` is no longer
// active.
int callout_disarm(struct callout_block *cb, struct callout *c);
// callout_clock reads the tick source into cb_ticks.
void callout_clock(struct callout_block *cb);
// callout_run runs, in tick order and each once, every callout due up to
// cb_ticks; callouts due on one tick run in the order they were armed.
void callout_run(struct callout_block *cb);
