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
// Receives: Winsock has no call that takes several datagrams at once, so a
// receive is a loop of recvfrom over the waiting datagrams: the same results
// as the Linux recvmmsg, one system call per datagram.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <string>

#include "korvane.h"
#include "korvane_tunnel_iface.h"
#include "korvane_winsock.h"
#include "odr.h"
#include "odr_win32.h"
#include "vtc_log.h"

namespace {

constexpr int WINTUN_UDP_BUF_BYTES = 4 << 20;

// The tunnel's socket as its probe found it. Main loop thread only.
struct wintun_udp_socket {
  SOCKET s = INVALID_SOCKET;
  bool segments = false;  // takes UDP_SEND_MSG_SIZE
};
wintun_udp_socket wintun_udp_tuned;

// The socket of the last receive, and whether it filled every record
// (then more may be queued).
SOCKET wintun_udp_last = INVALID_SOCKET;
bool wintun_udp_full;

// Datagrams of one pass to one destination, held to leave in one segmented
// send.
constexpr size_t WINTUN_UDP_BATCH_BYTES = 65000;  // under the 65507 of one UDP send
constexpr int WINTUN_UDP_BATCH_MAX = 64;          // segments per send
struct wintun_udp_batch {
  WSABUF bufs[WINTUN_UDP_BATCH_MAX];  // each datagram where the caller keeps it
  size_t len;   // bytes held
  size_t seg;   // size of every datagram but the last
  int count;    // datagrams held
  bool closed;  // a shorter one was the last that may join
  SOCKET s;
  struct sockaddr_in to;
};
wintun_udp_batch wintun_held;

// Destinations that refused a segmented send (a route or a device that
// cannot segment): their runs leave one datagram per send until
// `retry_ms`. A full table makes room by dropping the entry due soonest,
// which then just tries again.
constexpr int WINTUN_SEG_REFUSED_MAX = 16;
constexpr uint64_t WINTUN_SEG_RETRY_MS = 30000;
struct wintun_seg_refusal {
  uint32_t addr;  // network order
  uint16_t port;  // network order
  bool used;
  uint64_t retry_ms;
};
wintun_seg_refusal wintun_seg_refused[WINTUN_SEG_REFUSED_MAX];
uint64_t (*wintun_clock_fn)(void) = nullptr;  // tests only

uint64_t wintun_now_ms(void) {
  return wintun_clock_fn != nullptr ? wintun_clock_fn() : GetTickCount64();
}

wintun_seg_refusal *wintun_seg_find(const struct sockaddr_in &to) {
  for (wintun_seg_refusal &r : wintun_seg_refused)
    if (r.used && r.addr == to.sin_addr.s_addr && r.port == to.sin_port) return &r;
  return nullptr;
}

// wintun_seg_refuse enters `to` after the system refused its segmented send
// with `err`, and says so once.
wintun_seg_refusal *wintun_seg_refuse(const struct sockaddr_in &to, int err) {
  char a[INET_ADDRSTRLEN];
  vtc_log(band_vl, VTC_WARN,
          "BANDEC_XXXXX: Segmented UDP sends to %s:%u refused (%s); sending one by one there "
          "for a while.",
          inet_ntop(AF_INET, &to.sin_addr, a, sizeof a), ntohs(to.sin_port),
          odr_win32_error_text(static_cast<unsigned long>(err)).c_str());
  wintun_seg_refusal *slot = &wintun_seg_refused[0];
  for (wintun_seg_refusal &r : wintun_seg_refused) {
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

void wintun_send_each(const wintun_udp_batch *b) {
  for (int i = 0; i < b->count; i++)
    (void)wintun_wsa.sendto(b->s, b->bufs[i].buf, static_cast<int>(b->bufs[i].len), 0,
                            reinterpret_cast<const struct sockaddr *>(&b->to), sizeof b->to);
}

// wintun_udp_flush sends what is held. A datagram the socket does not take
// is lost, as a failed send of its own would be.
void wintun_udp_flush(wintun_udp_batch *b) {
  if (b->count == 0) return;
  wintun_seg_refusal *refused = b->count > 1 ? wintun_seg_find(b->to) : nullptr;
  if (b->count == 1 || (refused != nullptr && wintun_now_ms() < refused->retry_ms)) {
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
    const DWORD seg = static_cast<DWORD>(b->seg);
    memcpy(WSA_CMSG_DATA(c), &seg, sizeof seg);
    WSAMSG m;
    memset(&m, 0, sizeof m);
    m.name = reinterpret_cast<struct sockaddr *>(&b->to);
    m.namelen = sizeof b->to;
    m.lpBuffers = b->bufs;
    m.dwBufferCount = static_cast<DWORD>(b->count);
    m.Control.buf = ctl.buf;
    m.Control.len = sizeof ctl.buf;
    DWORD sent = 0;
    if (wintun_wsa.send_msg(b->s, &m, 0, &sent, nullptr, nullptr) == 0) {
      if (refused != nullptr) refused->used = false;  // it works again
    } else if (const int e = WSAGetLastError(); e != WSAEWOULDBLOCK && e != WSAENOBUFS) {
      // A full buffer just loses the run, as it would single sends; any
      // other failure is the system's refusal of this destination's run.
      if (refused == nullptr) refused = wintun_seg_refuse(b->to, e);
      refused->retry_ms = wintun_now_ms() + WINTUN_SEG_RETRY_MS;
      wintun_send_each(b);
    }
  }
  b->count = 0;
  b->len = 0;
  b->closed = false;
}

}  // namespace

namespace kor::wintun_test {

void set_clock(uint64_t (*now_ms)(void)) {
  wintun_clock_fn = now_ms;
}

}  // namespace kor::wintun_test

bool wintun_udp_waiting(SOCKET s) {
  return s == wintun_udp_last && wintun_udp_full;
}

void wintun_udp_forget(void) {
  wintun_held.count = 0;
  wintun_held.len = 0;
  wintun_held.closed = false;
  wintun_udp_last = INVALID_SOCKET;
  wintun_udp_full = false;
  wintun_udp_tuned = wintun_udp_socket{};
  for (wintun_seg_refusal &r : wintun_seg_refused) r.used = false;
}

long korvane_tunnel_iface_recv(odr_socket_t udp, struct korvane_udp_rx *rx, int n) {
  long got = 0;
  wintun_udp_last = static_cast<SOCKET>(udp);
  wintun_udp_full = false;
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
      len > WINTUN_UDP_BATCH_BYTES)
    return korvane_tunnel_iface_send(udp, msg, len, to);
  wintun_udp_batch *b = &wintun_held;
  if (b->count > 0 &&
      (b->closed || len > b->seg || b->len + len > WINTUN_UDP_BATCH_BYTES ||
       b->count >= WINTUN_UDP_BATCH_MAX || b->s != s ||
       b->to.sin_addr.s_addr != to->sin_addr.s_addr || b->to.sin_port != to->sin_port))
    wintun_udp_flush(b);
  if (b->count == 0) {
    b->s = s;
    b->to = *to;
    b->seg = len;
  }
  b->bufs[b->count].buf = const_cast<char *>(static_cast<const char *>(msg));
  b->bufs[b->count].len = static_cast<ULONG>(len);
  b->len += len;
  b->count++;
  if (len < b->seg) b->closed = true;
  return static_cast<long>(len);
}

void korvane_tunnel_iface_flush(void) {
  wintun_udp_flush(&wintun_held);
}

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
  vtc_log(band_vl, VTC_INFO, "UDP offloads: send segmentation %s.", send_state.c_str());
}
