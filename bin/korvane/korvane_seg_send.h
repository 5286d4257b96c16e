// korvane_seg_send.h: segmented UDP sends as both adapters make them.
//
// The run: datagrams of one pass to one destination, held to leave in one
// segmented send, all of one size but the last. Which datagram may join a
// run is the same rule on every system; the pieces that place each datagram
// (iovecs, WSABUFs) are the adapter's, one per datagram at the index the
// run gives it.
//
// The refusals: the destinations whose segmented sends the system refused
// (a route whose MTU is below the datagrams, a kernel or device that cannot
// segment). Their runs leave one datagram per send until `retry_ms`, when a
// segmented send is tried again; the other destinations keep their
// batching. A full table makes room by dropping the entry due soonest,
// which then just tries again.
//
// One run and one table per adapter: the run is the main loop's, the table
// the thread's that makes the sends.
#pragma once

#include <cstddef>
#include <cstdint>

#include "odr_sock.h"

struct kor_seg_run {
  static constexpr size_t MAX_BYTES = 65000;  // under the 65507 of one UDP send
  static constexpr int MAX = 64;              // segments per send the systems take
  size_t len;   // bytes held
  size_t seg;   // size of every datagram but the last
  int count;    // datagrams held; 0: nothing held
  bool closed;  // a shorter one was the last that may join
  odr_socket_t sock;
  struct sockaddr_in to;

  // takes tells whether a datagram of `n` bytes to `dst` on `s` may join
  // what is held; when nothing is, any datagram of at most MAX_BYTES may.
  bool takes(odr_socket_t s, size_t n, const struct sockaddr_in &dst) const {
    if (count == 0) return n <= MAX_BYTES;
    return !closed && n <= seg && len + n <= MAX_BYTES && count < MAX && sock == s &&
           to.sin_addr.s_addr == dst.sin_addr.s_addr && to.sin_port == dst.sin_port;
  }
  // add holds a datagram that takes() let in and returns the index of its
  // piece.
  int add(odr_socket_t s, size_t n, const struct sockaddr_in &dst) {
    if (count == 0) {
      sock = s;
      to = dst;
      seg = n;
    }
    len += n;
    if (n < seg) closed = true;
    return count++;
  }
  // clear forgets what is held, once it has left.
  void clear() {
    count = 0;
    len = 0;
    closed = false;
  }
};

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
