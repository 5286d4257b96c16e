// korvane_seg_refusal.h: the destinations whose segmented UDP sends the
// system refused (a route whose MTU is below the datagrams, a kernel or
// device that cannot segment). Their runs leave one datagram per send until
// `retry_ms`, when a segmented send is tried again; the other destinations
// keep their batching. A full table makes room by dropping the entry due
// soonest, which then just tries again.
//
// One table per adapter, used only by the thread that makes the sends.
#pragma once

#include <cstdint>

#include "odr_sock.h"

inline constexpr uint64_t KOR_SEG_RETRY_MS = 30000;

struct kor_seg_refusal {
  uint32_t addr;  // network order
  uint16_t port;  // network order
  bool used;
  uint64_t retry_ms;
};

struct kor_seg_refusals {
  static constexpr int MAX = 16;
  kor_seg_refusal e[MAX];

  // find returns the entry of `to`, or null when its runs are not refused.
  kor_seg_refusal *find(const struct sockaddr_in &to) {
    for (kor_seg_refusal &r : e)
      if (r.used && r.addr == to.sin_addr.s_addr && r.port == to.sin_port) return &r;
    return nullptr;
  }
  // enter gives `to` an entry (a free one, or the one due soonest), whose
  // retry_ms the caller sets.
  kor_seg_refusal *enter(const struct sockaddr_in &to) {
    kor_seg_refusal *slot = &e[0];
    for (kor_seg_refusal &r : e) {
      if (!r.used) {
        slot = &r;
        break;
      }
      if (r.retry_ms < slot->retry_ms) slot = &r;
    }
    slot->used = true;
    slot->addr = to.sin_addr.s_addr;
    slot->port = to.sin_port;
    return slot;
  }
  void clear() {
    for (kor_seg_refusal &r : e) r.used = false;
  }
};
