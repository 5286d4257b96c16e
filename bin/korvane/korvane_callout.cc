/*
 * Keeps callouts on a hashed wheel: one due at tick T hangs in bucket T & cb_mask, in a list that
 * grows at its tail. callout_clock samples the time into cb_ticks, and callout_run then steps
 * cb_done up to it one tick at a time. Arming counts from cb_ticks, so a stale clock shortens the
 * real delay. Arm and disarm also adjust cb_next, the cursor of a run in progress, so callbacks
 * may change the wheel.
 */
#include "korvane_callout.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "odr.h"
#include "vtc_log.h"

namespace {

std::atomic<callout_tick_fn> callout_source{nullptr};

// The bucket is found again from co_due, so co_due must not change while `c` is linked.
void callout_unlink(struct callout_block *cb, struct callout *c) {
  struct callout_bucket *b = &cb->callwheel[c->co_due & cb->cb_mask];
  if (c->c_next != nullptr)
    c->c_next->c_prev = c->c_prev;
  else
    b->tailp = c->c_prev;
  *c->c_prev = c->c_next;
  c->c_next = nullptr;
  c->c_prev = nullptr;
}

}  // namespace

void callout_set_tick_source(callout_tick_fn fn) { callout_source.store(fn); }

uint64_t callout_ticks(void) {
  callout_tick_fn fn = callout_source.load();
  return fn != nullptr ? fn() : ODR_ticks();
}

void callout_block_init(struct callout_block *cb) {
  memset(cb, 0, sizeof *cb);
  cb->cb_want = CALLOUT_WANT_BUCKETS;
  // The mask picks buckets correctly only for a power of two: 16 wanted gives size 16 and mask 15.
  for (cb->cb_size = 1; cb->cb_size < cb->cb_want; cb->cb_size <<= 1) {
  }
  cb->cb_mask = cb->cb_size - 1;
  cb->callwheel =
      static_cast<struct callout_bucket *>(calloc(static_cast<size_t>(cb->cb_size),
                                                  sizeof *cb->callwheel));
  KOR_PLAIN_ASSERT((cb->callwheel) != 0);
  for (int i = 0; i < cb->cb_size; i++) {
    cb->callwheel[i].head = nullptr;
    cb->callwheel[i].tailp = &cb->callwheel[i].head;
  }
  // Equal values mean there is nothing to catch up on at the first run.
  cb->cb_ticks = cb->cb_done = static_cast<int32_t>(callout_ticks());
}

void callout_block_free(struct callout_block *cb) {
  free(cb->callwheel);
  cb->callwheel = nullptr;
}

void callout_init(struct callout *c) { memset(c, 0, sizeof *c); }

int callout_arm(struct callout_block *cb, struct callout *c, int ticks, void (*fn)(void *),
                void *arg) {
  int moved = 0;
  if (c->co_flags & CALLOUT_F_PENDING) {
    if (cb->cb_next == c) cb->cb_next = c->c_next;
    callout_unlink(cb, c);
    moved = 1;
  }
  // Once cb_done has reached cb_ticks, a callout due on that same tick would wait for a full
  // 32-bit wrap.
  if (ticks <= 0) ticks = 1;
  // Tick values wrap at 32 bits; only equality is ever tested.
  c->co_due = static_cast<int32_t>(static_cast<uint32_t>(cb->cb_ticks) + static_cast<uint32_t>(ticks));
  c->co_func = fn;
  c->co_arg = arg;
  c->co_flags |= CALLOUT_F_ACTIVE | CALLOUT_F_PENDING;
  struct callout_bucket *b = &cb->callwheel[c->co_due & cb->cb_mask];
  c->c_next = nullptr;
  c->c_prev = b->tailp;
  *b->tailp = c;
  b->tailp = &c->c_next;
  return moved;
}

int callout_disarm(struct callout_block *cb, struct callout *c) {
  if (!(c->co_flags & CALLOUT_F_PENDING)) {
    c->co_flags &= ~CALLOUT_F_ACTIVE;
    return 0;
  }
  c->co_flags &= ~(CALLOUT_F_ACTIVE | CALLOUT_F_PENDING);
  if (cb->cb_next == c) cb->cb_next = c->c_next;
  callout_unlink(cb, c);
  return 1;
}

void callout_clock(struct callout_block *cb) {
  cb->cb_ticks = static_cast<int32_t>(callout_ticks());
}

void callout_run(struct callout_block *cb) {
  while (cb->cb_done != cb->cb_ticks) {
    cb->cb_done = static_cast<int32_t>(static_cast<uint32_t>(cb->cb_done) + 1);
    struct callout_bucket *b = &cb->callwheel[cb->cb_done & cb->cb_mask];
    struct callout *c = b->head;
    while (c != nullptr) {
      // Ticks 5 and 21 share bucket 5; at tick 5 the callout due at 21 is passed over.
      if (c->co_due != cb->cb_done) {
        c = c->c_next;
        continue;
      }
      // The callback may arm or disarm anything on this wheel, cb_next
      // included; the unlink and re-arm paths keep cb_next current.
      cb->cb_next = c->c_next;
      callout_unlink(cb, c);
      // Cleared before the call so the callback can re-arm `c`, which is not touched afterwards.
      c->co_flags &= ~CALLOUT_F_PENDING;
      c->co_func(c->co_arg);
      c = cb->cb_next;
    }
  }
  cb->cb_next = nullptr;
}
