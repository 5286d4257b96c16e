// win32/korvane_udp_batch.cc: the tunnel's UDP socket on Windows: its
// sends, its receives and its buffer sizes, with the system's UDP offloads
// where it has them.
//
// Sends: the datagrams of one pass to one destination are held where the
// caller keeps them (korvane_tunnel_iface_send_kept) and leave in one
// WSASendMsg whose control data gives the segment size (UDP_SEND_MSG_SIZE):
// the system walks its path to the peer once per run and cuts the run back
// into the same datagrams. The probe at the start
// (korvane_tunnel_iface_tune_udp) tells whether the socket takes such
// sends; where it does not (older systems, wine), each datagram leaves with
// its own send at once. A destination whose segmented send the system
// refuses gets one send per datagram for a while, then a segmented send is
// tried again; the others keep theirs.
//
// Receives: where the socket takes coalesced receives, one WSARecvMsg may
// bring a run of datagrams of one source, laid end to end, with their size
// in the control data (UDP_COALESCED_INFO); the run is split into the
// caller's records, one datagram each. The receive is laid out for the size
// of the last run: the records are offered that many bytes each, so that a
// run of that size lands one datagram per record where it is worked on, and
// what does not fit the records goes to an area of our own, handed out by
// the next calls. A run of another size, or a datagram longer than that
// size, is moved into place. The area takes the largest run the socket is
// allowed, so the system never cuts one; should it, the cut datagram is
// handed over marked truncated, which the data plane drops. Without
// coalescing, Winsock has no call that takes several datagrams at once, so
// a receive is a loop of recvfrom over the waiting datagrams: the same
// results as the Linux recvmmsg, one system call per datagram.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "korvane.h"
#include "korvane_seg_send.h"
#include "korvane_tunnel_iface.h"
#include "korvane_winsock.h"
#include "odr.h"
#include "odr_win32.h"
#include "vtc_log.h"

namespace {

constexpr int WINTUN_UDP_BUF_BYTES = 4 << 20;

// The most bytes one coalesced receive may bring: a UDP datagram's
// largest payload.
constexpr DWORD WINTUN_UDP_COALESCE_MAX = 65535 - 8;
constexpr size_t WINTUN_UDP_AREA = 65536;  // more than WINTUN_UDP_COALESCE_MAX
constexpr int WINTUN_UDP_RECORDS_MAX = 64;  // records offered to one receive
// The receive is laid out only for runs of datagrams at least this long: a
// run of small ones (acknowledgments) is cheap to move, and laying out for
// them would move every large one.
constexpr size_t WINTUN_UDP_LAYOUT_MIN = 576;

// The tunnel's socket as its probe found it. Main loop thread only.
struct wintun_udp_socket {
  SOCKET s = INVALID_SOCKET;
  bool segments = false;   // takes UDP_SEND_MSG_SIZE
  bool coalesces = false;  // UDP_RECV_MAX_COALESCED_SIZE is set
  LPFN_WSARECVMSG recv_msg = nullptr;
  size_t layout = 0;  // bytes offered per record: the last run's size; 0: a record's cap
};
wintun_udp_socket wintun_udp_tuned;

// What a coalesced receive brought beyond the records it was given, handed
// out by the next calls: the datagrams in [off, end) of `base` (the area or
// the scratch), each `seg` bytes but the last.
struct wintun_rx_left {
  const uint8_t *base = nullptr;
  size_t off = 0, end = 0;
  size_t seg = 0;
  bool cut = false;  // the receive cut the last one
  struct sockaddr_in from;
  bool from_ipv4 = false;
};
wintun_rx_left wintun_left;
alignas(16) uint8_t wintun_area[WINTUN_UDP_AREA];     // the receive's last piece
alignas(16) uint8_t wintun_scratch[WINTUN_UDP_AREA];  // a run moved into place

// The socket of the last receive, and whether it filled every record
// (then more may be queued).
SOCKET wintun_udp_last = INVALID_SOCKET;
bool wintun_udp_full;

// Datagrams of one pass to one destination, held to leave in one segmented
// send.
struct wintun_udp_batch {
  kor_seg_run run;
  WSABUF bufs[kor_seg_run::MAX];  // each datagram where the caller keeps it
};
wintun_udp_batch wintun_held;

kor_seg_refusals wintun_seg_refused;
uint64_t (*wintun_clock_fn)(void) = nullptr;  // tests only

uint64_t wintun_now_ms(void) {
  return wintun_clock_fn != nullptr ? wintun_clock_fn() : GetTickCount64();
}

// wintun_seg_refuse enters `to` after the system refused its segmented send
// with `err`, and says so once.
kor_seg_refusal *wintun_seg_refuse(const struct sockaddr_in &to, int err) {
  char a[INET_ADDRSTRLEN];
  vtc_log(band_vl, VTC_WARN,
          "BANDEC_XXXXX: Segmented UDP sends to %s:%u refused (%s); sending one by one there "
          "for a while.",
          inet_ntop(AF_INET, &to.sin_addr, a, sizeof a), ntohs(to.sin_port),
          odr_win32_error_text(static_cast<unsigned long>(err)).c_str());
  return wintun_seg_refused.enter(to);
}

// Held datagrams that the socket did not take (each was counted as sent
// when it was held). Main loop only.
uint64_t wintun_send_lost;

void wintun_send_each(const wintun_udp_batch *b) {
  const kor_seg_run &run = b->run;
  for (int i = 0; i < run.count; i++)
    if (wintun_wsa.sendto(static_cast<SOCKET>(run.sock), b->bufs[i].buf,
                          static_cast<int>(b->bufs[i].len), 0,
                          reinterpret_cast<const struct sockaddr *>(&run.to),
                          sizeof run.to) == SOCKET_ERROR)
      wintun_send_lost++;
}

// wintun_udp_flush sends what is held. A datagram the socket does not take
// is lost, as a failed send of its own would be.
void wintun_udp_flush(wintun_udp_batch *b) {
  kor_seg_run &run = b->run;
  if (run.count == 0) return;
  kor_seg_refusal *refused = run.count > 1 ? wintun_seg_refused.find(run.to) : nullptr;
  if (run.count == 1 || (refused != nullptr && wintun_now_ms() < refused->retry_ms)) {
    wintun_send_each(b);
  } else {
    union {
      char buf[WSA_CMSG_SPACE(sizeof(DWORD))];
      WSACMSGHDR align;
    } ctl;
    memset(&ctl, 0, sizeof ctl);
    WSACMSGHDR *c = &ctl.align;
    c->cmsg_level = IPPROTO_UDP;
    c->cmsg_type = UDP_SEND_MSG_SIZE;
    c->cmsg_len = WSA_CMSG_LEN(sizeof(DWORD));
    const DWORD seg = static_cast<DWORD>(run.seg);
    memcpy(WSA_CMSG_DATA(c), &seg, sizeof seg);
    WSAMSG m;
    memset(&m, 0, sizeof m);
    m.name = reinterpret_cast<struct sockaddr *>(&run.to);
    m.namelen = sizeof run.to;
    m.lpBuffers = b->bufs;
    m.dwBufferCount = static_cast<DWORD>(run.count);
    m.Control.buf = ctl.buf;
    m.Control.len = sizeof ctl.buf;
    DWORD sent = 0;
    if (wintun_wsa.send_msg(static_cast<SOCKET>(run.sock), &m, 0, &sent, nullptr, nullptr) == 0) {
      if (refused != nullptr) refused->used = false;  // it works again
    } else if (const int e = WSAGetLastError(); e != WSAEWOULDBLOCK && e != WSAENOBUFS) {
      // Any failure but a full buffer is the system's refusal of this
      // destination's run.
      if (refused == nullptr) refused = wintun_seg_refuse(run.to, e);
      refused->retry_ms = wintun_now_ms() + KOR_SEG_RETRY_MS;
      wintun_send_each(b);
    } else {
      wintun_send_lost += uint64_t(run.count);  // a full buffer loses the run, as single sends
    }
  }
  run.clear();
}

}  // namespace

namespace kor::wintun_test {

void set_clock(uint64_t (*now_ms)(void)) {
  wintun_clock_fn = now_ms;
}

}  // namespace kor::wintun_test

bool wintun_udp_waiting(SOCKET s) {
  return s == wintun_udp_last && (wintun_udp_full || wintun_left.off < wintun_left.end);
}

void wintun_udp_forget(void) {
  wintun_left = wintun_rx_left{};
  wintun_held.run.clear();
  wintun_udp_last = INVALID_SOCKET;
  wintun_udp_full = false;
  wintun_udp_tuned = wintun_udp_socket{};
  wintun_seg_refused.clear();
}

namespace {

// wintun_recv_each receives up to `n` datagrams, one recvfrom each.
long wintun_recv_each(odr_socket_t udp, struct korvane_udp_rx *rx, int n) {
  long got = 0;
  // Reports are skipped, but no more of them than datagrams asked for.
  for (int tries = 0; got < n && tries < 2 * n; tries++) {
    struct korvane_udp_rx &r = rx[got];
    const int size = r.cap > 0x7fffffff ? 0x7fffffff : static_cast<int>(r.cap);
    int flen = sizeof r.from;
    const int len = wintun_wsa.recvfrom(static_cast<SOCKET>(udp), static_cast<char *>(r.buf),
                                        size, 0, reinterpret_cast<struct sockaddr *>(&r.from),
                                        &flen);
    if (len == SOCKET_ERROR) {
      const int e = ODR_sockerrno();
      if (e == WSAEMSGSIZE) {  // the buffer holds the first cap bytes; the rest is lost
        r.len = r.cap;
        r.truncated = true;
        r.from_ipv4 = flen == sizeof r.from && r.from.sin_family == AF_INET;
        got++;
        continue;
      }
      // An ICMP report of an earlier send is no datagram: skip it.
      if (odr_udp_reset(udp, e)) continue;
      if (e == WSAEWOULDBLOCK) return got;
      // The error reaches the caller with the first datagram of a call.
      return got > 0 ? got : -1;
    }
    r.len = static_cast<size_t>(len);
    r.truncated = false;
    r.from_ipv4 = flen == sizeof r.from && r.from.sin_family == AF_INET;
    got++;
  }
  return got;
}

// wintun_left_take hands the next datagram left by a coalesced receive to
// `r` (a copy: the area is needed again by the next receive).
void wintun_left_take(struct korvane_udp_rx *r) {
  wintun_rx_left &l = wintun_left;
  const size_t n = l.end - l.off < l.seg ? l.end - l.off : l.seg;
  const size_t copy = n < r->cap ? n : r->cap;
  memcpy(r->buf, l.base + l.off, copy);
  r->len = copy;
  r->truncated = copy < n || (l.off + n == l.end && l.cut);
  r->from = l.from;
  r->from_ipv4 = l.from_ipv4;
  l.off += n;
}

// The pieces of one receive in order: the records, then the area.
struct wintun_piece {
  uint8_t *p;
  size_t len;
};

// wintun_gather copies bytes [from, from + n) of the pieces to `dst`.
void wintun_gather(const wintun_piece *pc, int count, size_t from, size_t n, uint8_t *dst) {
  for (int i = 0; i < count && n > 0; i++) {
    if (from >= pc[i].len) {
      from -= pc[i].len;
      continue;
    }
    const size_t take = pc[i].len - from < n ? pc[i].len - from : n;
    memcpy(dst, pc[i].p + from, take);
    dst += take;
    n -= take;
    from = 0;
  }
}

// The size of the datagrams of a coalesced receive, from its control data;
// 0 when it brought one datagram.
DWORD wintun_coalesced_size(WSAMSG *m) {
  for (WSACMSGHDR *c = WSA_CMSG_FIRSTHDR(m); c != nullptr; c = WSA_CMSG_NXTHDR(m, c)) {
    if (c->cmsg_level != IPPROTO_UDP || c->cmsg_type != UDP_COALESCED_INFO ||
        c->cmsg_len < WSA_CMSG_LEN(sizeof(DWORD)))
      continue;
    DWORD seg;
    memcpy(&seg, WSA_CMSG_DATA(c), sizeof seg);
    return seg;
  }
  return 0;
}

// wintun_coalescing_off turns coalescing off for the socket after the
// system refused the receive (`err`): from now on one datagram per call.
void wintun_coalescing_off(SOCKET s, int err) {
  const DWORD none = 0;
  (void)wintun_wsa.setsockopt(s, IPPROTO_UDP, UDP_RECV_MAX_COALESCED_SIZE,
                              reinterpret_cast<const char *>(&none), sizeof none);
  wintun_udp_tuned.coalesces = false;
  vtc_log(band_vl, VTC_WARN,
          "BANDEC_XXXXX: Coalesced UDP receives failed (%s); receiving one datagram per call "
          "from now on.",
          odr_win32_error_text(static_cast<unsigned long>(err)).c_str());
}

// wintun_place hands out the `len` bytes that one receive laid over the
// pieces (`nrec` records of rx[0..nrec), then the area): `seg` bytes each
// when coalesced (0: one datagram), `cut` when the receive was truncated.
// It returns the records filled; what does not fit them is left for the
// next calls.
long wintun_place(struct korvane_udp_rx *rx, int nrec, const wintun_piece *pc, size_t len,
                  size_t seg, bool cut, const struct sockaddr_in &from, bool from_ipv4) {
  size_t cap_min = rx[0].cap;
  for (int i = 0; i < nrec; i++) {
    if (rx[i].cap < cap_min) cap_min = rx[i].cap;
    rx[i].from = from;
    rx[i].from_ipv4 = from_ipv4;
  }
  if (seg == 0 || seg >= len) {
    // One datagram: in its record, its tail (beyond the bytes the record
    // was offered) moved after it.
    struct korvane_udp_rx &r = rx[0];
    const size_t keep = len < r.cap ? len : r.cap;
    if (keep > pc[0].len)
      wintun_gather(pc, nrec + 1, pc[0].len, keep - pc[0].len,
                    static_cast<uint8_t *>(r.buf) + pc[0].len);
    r.len = keep;
    r.truncated = keep < len || cut;
    return 1;
  }
  bool laid_out = true;
  for (int i = 0; i < nrec; i++) laid_out = laid_out && pc[i].len == seg;
  if (seg >= WINTUN_UDP_LAYOUT_MIN && seg <= cap_min)
    wintun_udp_tuned.layout = seg;  // the next receive is laid out for it
  wintun_rx_left &l = wintun_left;
  l.seg = seg;
  l.from = from;
  l.from_ipv4 = from_ipv4;
  if (laid_out) {
    // Each in its record already; the rest in the area.
    long got = 0;
    for (size_t at = 0; got < nrec && at < len; at += seg, got++) {
      rx[got].len = len - at < seg ? len - at : seg;
      rx[got].truncated = cut && at + rx[got].len == len;
    }
    const size_t in_records = size_t(nrec) * seg;
    if (len > in_records) {
      l.base = pc[nrec].p;
      l.off = 0;
      l.end = len - in_records;
      l.cut = cut;
    }
    return got;
  }
  // Laid out for another size: moved whole into the scratch (the records'
  // bytes are overwritten next), then handed out from there.
  const size_t keep = len < sizeof wintun_scratch ? len : sizeof wintun_scratch;
  wintun_gather(pc, nrec + 1, 0, keep, wintun_scratch);
  l.base = wintun_scratch;
  l.off = 0;
  l.end = keep;
  l.cut = cut || keep < len;
  long got = 0;
  while (got < nrec && l.off < l.end) wintun_left_take(&rx[got++]);
  return got;
}

// wintun_recv_coalesced is the receive of a socket that takes coalesced
// receives: what the last one left first, then WSARecvMsg into the
// remaining records and the area, until the records are full or nothing
// more waits (so a short count means, as for recvmmsg, that the socket is
// drained).
long wintun_recv_coalesced(odr_socket_t udp, struct korvane_udp_rx *rx, int n) {
  const SOCKET s = static_cast<SOCKET>(udp);
  long got = 0;
  // Each round fills a record or ends the call; reports are skipped, but no
  // more of them than datagrams asked for.
  for (int rounds = 0, resets = 0; got < n && rounds < n + 2 * n; rounds++) {
    if (wintun_left.off < wintun_left.end) {
      wintun_left_take(&rx[got++]);
      continue;
    }
    const int nrec =
        n - int(got) < WINTUN_UDP_RECORDS_MAX ? n - int(got) : WINTUN_UDP_RECORDS_MAX;
    struct korvane_udp_rx *rec = rx + got;
    WSABUF bufs[WINTUN_UDP_RECORDS_MAX + 1];
    wintun_piece pc[WINTUN_UDP_RECORDS_MAX + 1];
    size_t offered = 0;
    for (int i = 0; i < nrec; i++) {
      const size_t want = wintun_udp_tuned.layout != 0 ? wintun_udp_tuned.layout : rec[i].cap;
      pc[i] = {static_cast<uint8_t *>(rec[i].buf), want < rec[i].cap ? want : rec[i].cap};
      offered += pc[i].len;
    }
    pc[nrec] = {wintun_area, sizeof wintun_area};
    offered += sizeof wintun_area;
    for (int i = 0; i <= nrec; i++) {
      bufs[i].buf = reinterpret_cast<char *>(pc[i].p);
      bufs[i].len = static_cast<ULONG>(pc[i].len);
    }
    union {
      char buf[2 * WSA_CMSG_SPACE(sizeof(DWORD))];
      WSACMSGHDR align;
    } ctl;
    struct sockaddr_in from;
    memset(&from, 0, sizeof from);
    WSAMSG m;
    memset(&m, 0, sizeof m);
    m.name = reinterpret_cast<struct sockaddr *>(&from);
    m.namelen = sizeof from;
    m.lpBuffers = bufs;
    m.dwBufferCount = static_cast<DWORD>(nrec + 1);
    m.Control.buf = ctl.buf;
    m.Control.len = sizeof ctl.buf;
    DWORD len = 0;
    bool cut = false;
    if (wintun_udp_tuned.recv_msg(s, &m, &len, nullptr, nullptr) != 0) {
      const int e = ODR_sockerrno();
      if (e == WSAEMSGSIZE) {
        cut = true;
        if (len == 0) len = static_cast<DWORD>(offered);  // all it was offered
      } else if (odr_udp_reset(udp, e) && ++resets <= 2 * n) {
        continue;
      } else if (e == WSAEWOULDBLOCK) {
        return got;
      } else if (e == WSAEOPNOTSUPP || e == WSAEINVAL || e == WSAENOPROTOOPT) {
        wintun_coalescing_off(s, e);
        const long more = wintun_recv_each(udp, rec, nrec);
        return more > 0 ? got + more : got > 0 ? got : more;
      } else {
        return got > 0 ? got : -1;  // the error reaches the caller with the first datagram
      }
    }
    if ((m.dwFlags & MSG_TRUNC) != 0) cut = true;
    const bool ipv4 = m.namelen == sizeof from && from.sin_family == AF_INET;
    got += wintun_place(rec, nrec, pc, len, wintun_coalesced_size(&m), cut, from, ipv4);
  }
  return got;
}

}  // namespace

long korvane_tunnel_iface_recv(odr_socket_t udp, struct korvane_udp_rx *rx, int n) {
  const SOCKET s = static_cast<SOCKET>(udp);
  wintun_udp_last = s;
  const long got = wintun_udp_tuned.coalesces && s == wintun_udp_tuned.s
                       ? wintun_recv_coalesced(udp, rx, n)
                       : wintun_recv_each(udp, rx, n);
  wintun_udp_full = got == n;
  return got;
}

long korvane_tunnel_iface_send(odr_socket_t udp, const void *msg, size_t len,
                               const struct sockaddr_in *to) {
  wintun_udp_flush(&wintun_held);  // keep the order
  if (len > 0xFFFF) {
    WSASetLastError(WSAEMSGSIZE);
    return -1;
  }
  const int n = wintun_wsa.sendto(static_cast<SOCKET>(udp), static_cast<const char *>(msg),
                                  static_cast<int>(len), 0,
                                  reinterpret_cast<const struct sockaddr *>(to), sizeof *to);
  return n == SOCKET_ERROR ? -1 : n;
}

long korvane_tunnel_iface_send_kept(odr_socket_t udp, const void *msg, size_t len,
                                    const struct sockaddr_in *to) {
  const SOCKET s = static_cast<SOCKET>(udp);
  if (!wintun_udp_tuned.segments || s != wintun_udp_tuned.s || len == 0 ||
      len > kor_seg_run::MAX_BYTES)
    return korvane_tunnel_iface_send(udp, msg, len, to);
  wintun_udp_batch *b = &wintun_held;
  if (!b->run.takes(udp, len, *to)) wintun_udp_flush(b);
  const int i = b->run.add(udp, len, *to);
  b->bufs[i].buf = const_cast<char *>(static_cast<const char *>(msg));
  b->bufs[i].len = static_cast<ULONG>(len);
  return static_cast<long>(len);
}

void korvane_tunnel_iface_flush(void) {
  wintun_udp_flush(&wintun_held);
}

// Held datagrams point into the pass's buffers until the flush; the
// buffers are free once it is through.
void korvane_tunnel_iface_flush_release(void *const *bufs, int n, void (*release)(void *buf)) {
  korvane_tunnel_iface_flush();
  for (int i = 0; i < n; i++) release(bufs[i]);
}

// The main loop makes its sends itself here, whatever is asked.
int korvane_tunnel_iface_set_threads(int) { return 1; }

uint64_t korvane_tunnel_iface_send_lost(void) { return wintun_send_lost; }

void korvane_tunnel_iface_tune_udp(odr_socket_t udp) {
  const SOCKET s = static_cast<SOCKET>(udp);
  korvane_tunnel_iface_flush();
  wintun_udp_forget();  // a new socket: nothing of the last one counts
  wintun_udp_unwatch();
  const int bytes = WINTUN_UDP_BUF_BYTES;
  (void)wintun_wsa.setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char *>(&bytes),
                              sizeof bytes);
  (void)wintun_wsa.setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char *>(&bytes),
                              sizeof bytes);
  // Segmentation is there when the option can be read; a system without it
  // says so here, not at the first send.
  wintun_udp_tuned.s = s;
  DWORD seg = 0;
  int seg_len = sizeof seg;
  std::string send_state = "on";
  if (wintun_wsa.getsockopt(s, IPPROTO_UDP, UDP_SEND_MSG_SIZE, reinterpret_cast<char *>(&seg),
                            &seg_len) == 0)
    wintun_udp_tuned.segments = true;
  else
    send_state = "off (getsockopt(UDP_SEND_MSG_SIZE): " +
                 odr_win32_error_text(static_cast<unsigned long>(WSAGetLastError())) + ")";
  // Coalescing needs WSARecvMsg to read the datagrams' size, so it is asked
  // for only once that is found.
  std::string recv_state = "on";
  GUID id = WSAID_WSARECVMSG;
  LPFN_WSARECVMSG fn = nullptr;
  DWORD ret = 0;
  const DWORD most = WINTUN_UDP_COALESCE_MAX;
  if (wintun_wsa.ioctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &fn, sizeof fn,
                       &ret, nullptr, nullptr) != 0 ||
      fn == nullptr)
    recv_state = "off (WSAIoctl(WSARecvMsg): " +
                 odr_win32_error_text(static_cast<unsigned long>(WSAGetLastError())) + ")";
  else if (wintun_wsa.setsockopt(s, IPPROTO_UDP, UDP_RECV_MAX_COALESCED_SIZE,
                                 reinterpret_cast<const char *>(&most), sizeof most) != 0)
    recv_state = "off (setsockopt(UDP_RECV_MAX_COALESCED_SIZE): " +
                 odr_win32_error_text(static_cast<unsigned long>(WSAGetLastError())) + ")";
  else {
    wintun_udp_tuned.coalesces = true;
    wintun_udp_tuned.recv_msg = fn;
  }
  vtc_log(band_vl, VTC_INFO, "UDP offloads: send segmentation %s, receive coalescing %s.",
          send_state.c_str(), recv_state.c_str());
}

// A coalescing socket is offered a run of records, so that one coalesced
// receive lands in them rather than in the area; any other one datagram a
// record.
int korvane_tunnel_iface_recv_run(odr_socket_t udp) {
  return wintun_udp_tuned.coalesces && static_cast<SOCKET>(udp) == wintun_udp_tuned.s
             ? WINTUN_UDP_RECORDS_MAX
             : 1;
}
