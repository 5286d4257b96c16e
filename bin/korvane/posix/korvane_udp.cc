// posix/korvane_udp.cc: the tunnel's UDP socket on Linux: held and
// segmented sends, and receives of coalesced datagrams.
//
// Sends. Datagrams a pass keeps (korvane_tunnel_iface_send_kept) to one
// endpoint are held and leave in one segmented send (UDP_SEGMENT): the
// system's path to the peer (routing, filters, the device) is then walked
// once per batch instead of once per datagram, and they are cut back into
// the same datagrams before they leave the host, or, on this host, before a
// socket receives them. A destination that refuses segmented sends gets them
// one by one for a while. Plain sends leave at once, after what is held.
// With an output thread (korvane_out.cc) the sends are handed to it, in the
// same order.
//
// Receives. Where the socket takes coalesced datagrams (UDP_GRO), one
// receive brings a run of datagrams of one sender, all of one segment size
// but the last. They are received into a run of the caller's buffers, each
// offered with the segment size of the last run, so that each datagram lands
// whole in a buffer of its own and nothing is copied; a run of another size,
// or a datagram longer than that size, is taken apart by copying. Behind the
// run the receive always has room for the largest datagram the system
// delivers, so none is ever cut short; what does not fit the caller's
// records waits for the next call.
//
// Threads: the main loop's, but tun_send_run and the refusal table, which
// belong to whichever thread sends (the output thread while one runs, the
// main loop when it sends itself, which it does only while nothing is in
// flight: the output ring's indices order the two), and the atomic counts.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <new>
#include <thread>

#include "korvane.h"
#include "korvane_seg_send.h"
#include "korvane_tun.h"
#include "korvane_tun_int.h"
#include "korvane_tunnel_iface.h"
#include "odr.h"
#include "vtc_log.h"

namespace {

// Room for some 2,800 full-size datagrams each way. The forced options pass
// the system-wide caps (net.core.rmem_max/wmem_max), which are far smaller;
// they need CAP_NET_ADMIN, which the tunnel has.
constexpr int TUN_UDP_BUF_BYTES = 4 << 20;

// Datagrams of one pass to one endpoint, held to leave in one segmented
// send.
struct tun_udp_batch {
  kor_seg_run run;
  struct iovec iov[kor_seg_run::MAX];  // each datagram where the caller keeps it
};
tun_udp_batch tun_udp;  // main loop thread only; nothing held at first

kor_seg_refusals tun_gso_refused;  // the sending thread's (above)
std::atomic<uint64_t> tun_segmented_sends;             // for the tests
// Datagrams of held or handed-over sends the socket did not take. Counted
// by whichever thread sends; read by the counter table.
std::atomic<uint64_t> tun_udp_lost;
std::atomic<uint64_t (*)(void)> tun_clock_fn{nullptr};  // tests only

uint64_t tun_now_ms(void) {
  uint64_t (*fn)(void) = tun_clock_fn.load(std::memory_order_relaxed);
  if (fn != nullptr) return fn();
  struct odr_timespec ts;
  (void)ODR_clock_gettime(ODR_CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

void tun_send_each(int fd, const struct sockaddr_in &to, const struct iovec *iov, int count) {
  for (int i = 0; i < count; i++) {
    ssize_t n;
    do {
      n = sendto(fd, iov[i].iov_base, iov[i].iov_len, MSG_NOSIGNAL,
                 reinterpret_cast<const struct sockaddr *>(&to), sizeof to);
    } while (n < 0 && errno == EINTR);
    if (n < 0) tun_udp_lost.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace

void tun_send_run(int fd, const struct sockaddr_in &to, const struct iovec *iov, int count,
                  size_t seg) {
  kor_seg_refusal *refused = count > 1 ? tun_gso_refused.find(to) : nullptr;
  const uint64_t now = refused != nullptr ? tun_now_ms() : 0;
  if (count == 1 || (refused != nullptr && now < refused->retry_ms)) {
    tun_send_each(fd, to, iov, count);
    return;
  }
  union {
    char buf[CMSG_SPACE(sizeof(uint16_t))];
    struct cmsghdr align;
  } ctl;
  memset(&ctl, 0, sizeof ctl);
  struct msghdr m;
  memset(&m, 0, sizeof m);
  m.msg_name = const_cast<struct sockaddr_in *>(&to);
  m.msg_namelen = sizeof to;
  m.msg_iov = const_cast<struct iovec *>(iov);
  m.msg_iovlen = size_t(count);
  m.msg_control = ctl.buf;
  m.msg_controllen = sizeof ctl.buf;
  struct cmsghdr *c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  const uint16_t seg16 = uint16_t(seg);
  memcpy(CMSG_DATA(c), &seg16, sizeof seg16);
  ssize_t n;
  do {
    n = sendmsg(fd, &m, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  // A kernel or a route that cannot segment (no support, a path MTU below
  // the datagrams): send them one by one, to this destination, for a
  // while. A full buffer just loses the batch, as it would single sends.
  if (n >= 0) {
    tun_segmented_sends.fetch_add(1, std::memory_order_relaxed);
    if (refused != nullptr) refused->used = false;  // it works again
    return;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
    tun_udp_lost.fetch_add(uint64_t(count), std::memory_order_relaxed);
    return;
  }
  const int err = errno;
  if (refused == nullptr) {
    char ebuf[128], abuf[INET_ADDRSTRLEN];
    vtc_log(band_vl, VTC_WARN,
            "BANDEC_XXXXX: Segmented UDP sends to %s:%u refused (%d %s); sending one by one "
            "there for a while.",
            inet_ntop(AF_INET, &to.sin_addr, abuf, sizeof abuf), ntohs(to.sin_port), err,
            tun_strerror(err, ebuf, sizeof ebuf));
    refused = tun_gso_refused.enter(to);
  }
  refused->retry_ms = tun_now_ms() + KOR_SEG_RETRY_MS;
  tun_send_each(fd, to, iov, count);
}

namespace {

// tun_hand_held sends the held batch, or hands it to the output thread.
void tun_hand_held(tun_udp_batch *b) {
  const kor_seg_run &run = b->run;
  if (run.count == 0) return;
  if (tun_out_on())
    tun_out_send(int(run.sock), run.to, b->iov, run.count, run.seg, 0);
  else
    tun_send_run(int(run.sock), run.to, b->iov, run.count, run.seg);
  b->run.clear();
}

// ---------------------------------------------------------------------------
// Receives.

// Where the socket takes coalesced datagrams: the state of its receives.
// Room for more than the largest datagram the system delivers (65,507
// bytes), behind the caller's run of buffers.
constexpr size_t TUN_GRO_ROOM = 65536;
// Records the caller offers a coalescing socket for one receive: as many as
// a segmented send carries.
constexpr int TUN_GRO_RUN = 64;
struct tun_gro {
  int fd;
  size_t seg;  // the segment size of the last coalesced run: each record's offer; 0: none yet
  // Datagrams of the last receive not yet handed out: `left_len` bytes at
  // `left`, `left_seg` each but the last, from `from`.
  const uint8_t *left;
  size_t left_len;
  size_t left_seg;
  struct sockaddr_in from;
  bool from_ipv4;
  uint8_t spill[TUN_GRO_ROOM];  // what the caller's run does not hold
  uint8_t whole[TUN_GRO_ROOM];  // a receive made whole again, to be taken apart
};
tun_gro *tun_gro_rx;  // main loop thread only; null: no coalescing
bool tun_gro_wanted = true;
uint64_t tun_gro_copies;  // datagrams taken apart by copying, for the tests

// tun_gro_fill fills record `r` for a datagram of `len` bytes of the last
// receive (cut: over the record's cap, nothing of it usable).
void tun_gro_fill(const tun_gro *g, struct korvane_udp_rx &r, size_t len, bool cut) {
  r.from = g->from;
  r.from_ipv4 = g->from_ipv4;
  r.truncated = cut;
  r.len = cut ? r.cap : len;
}

// tun_gro_hand copies the datagrams left of the last receive into the
// caller's records, as many as there are: the count filled.
long tun_gro_hand(tun_gro *g, struct korvane_udp_rx *rx, int n) {
  int i = 0;
  for (; i < n && g->left_len > 0; i++) {
    struct korvane_udp_rx &r = rx[i];
    const size_t take = g->left_len < g->left_seg ? g->left_len : g->left_seg;
    tun_gro_fill(g, r, take, take > r.cap);
    if (!r.truncated) {
      memcpy(r.buf, g->left, take);
      tun_gro_copies++;
    }
    g->left += take;
    g->left_len -= take;
  }
  return i;
}

long tun_recv_each(odr_socket_t udp, struct korvane_udp_rx *rx, int n) {
  constexpr int TUN_RECV_MAX = 64;
  if (n > TUN_RECV_MAX) n = TUN_RECV_MAX;
  struct mmsghdr mm[TUN_RECV_MAX];
  struct iovec iov[TUN_RECV_MAX];
  for (int i = 0; i < n; i++) {
    iov[i].iov_base = rx[i].buf;
    iov[i].iov_len = rx[i].cap;
    memset(&mm[i], 0, sizeof mm[i]);
    mm[i].msg_hdr.msg_name = &rx[i].from;
    mm[i].msg_hdr.msg_namelen = sizeof rx[i].from;
    mm[i].msg_hdr.msg_iov = &iov[i];
    mm[i].msg_hdr.msg_iovlen = 1;
  }
  int got;
  do {
    got = recvmmsg(int(udp), mm, unsigned(n), MSG_DONTWAIT, nullptr);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  for (int i = 0; i < got; i++) {
    rx[i].len = mm[i].msg_len;
    rx[i].truncated = (mm[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
    rx[i].from_ipv4 = mm[i].msg_hdr.msg_namelen >= sizeof rx[i].from &&
                      rx[i].from.sin_family == AF_INET;
  }
  return got;
}

// tun_recv_coalesced takes one receive of a coalescing socket into `rx`.
long tun_recv_coalesced(tun_gro *g, struct korvane_udp_rx *rx, int n) {
  if (n > TUN_GRO_RUN) n = TUN_GRO_RUN;
  // Each record offered the last run's segment size: a run of that size
  // lands one datagram per record.
  const size_t seg = g->seg != 0 ? g->seg : rx[0].cap;
  struct iovec iov[TUN_GRO_RUN + 1];
  bool even = true;  // every record offered `seg`
  for (int i = 0; i < n; i++) {
    iov[i].iov_base = rx[i].buf;
    iov[i].iov_len = seg < rx[i].cap ? seg : rx[i].cap;
    if (iov[i].iov_len != seg) even = false;
  }
  iov[n].iov_base = g->spill;
  iov[n].iov_len = sizeof g->spill;
  union {
    char buf[CMSG_SPACE(sizeof(int))];
    struct cmsghdr align;
  } ctl;
  struct msghdr m;
  memset(&m, 0, sizeof m);
  m.msg_name = &g->from;
  m.msg_namelen = sizeof g->from;
  m.msg_iov = iov;
  m.msg_iovlen = size_t(n) + 1;
  m.msg_control = ctl.buf;
  m.msg_controllen = sizeof ctl.buf;
  ssize_t got;
  do {
    got = recvmsg(g->fd, &m, MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  g->from_ipv4 = m.msg_namelen >= sizeof g->from && g->from.sin_family == AF_INET;
  const size_t len = size_t(got);
  size_t each = len;  // a datagram on its own
  for (struct cmsghdr *c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO &&
        c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int v;
      memcpy(&v, CMSG_DATA(c), sizeof v);
      if (v > 0 && size_t(v) < len) each = size_t(v);
    }
  }
  if ((m.msg_flags & MSG_TRUNC) != 0) {
    // Not with room for the largest datagram; were it so, it is no use cut.
    tun_gro_fill(g, rx[0], len, true);
    return 1;
  }
  if (each == len && len <= iov[0].iov_len) {  // one datagram, in the first record
    tun_gro_fill(g, rx[0], len, false);
    return 1;
  }
  if (each == len && len <= rx[0].cap) {
    // One datagram longer than the offer: the rest of it, from the records
    // behind and the spill, joins it in the first record's room.
    uint8_t *out = static_cast<uint8_t *>(rx[0].buf) + iov[0].iov_len;
    size_t need = len - iov[0].iov_len;
    for (int i = 1; need > 0; i++) {
      const size_t take = need < iov[i].iov_len ? need : iov[i].iov_len;
      memcpy(out, iov[i].iov_base, take);
      out += take;
      need -= take;
    }
    tun_gro_fill(g, rx[0], len, false);
    tun_gro_copies++;
    return 1;
  }
  if (each == seg && even) {
    // The run landed one datagram per record; those past the records are in
    // the spill, from its start.
    const size_t count = (len + each - 1) / each;
    const int k = count < size_t(n) ? int(count) : n;
    for (int i = 0; i < k; i++) {
      const size_t at = size_t(i) * each;
      tun_gro_fill(g, rx[i], len - at < each ? len - at : each, false);
    }
    g->left = g->spill;
    g->left_len = count > size_t(k) ? len - size_t(k) * each : 0;
    g->left_seg = each;
    return k;
  }
  // Another size: made whole, then taken apart; the next receive offers
  // this size (when a record can take it).
  size_t at = 0;
  for (int i = 0; at < len; i++) {
    const size_t take = len - at < iov[i].iov_len ? len - at : iov[i].iov_len;
    memcpy(g->whole + at, iov[i].iov_base, take);
    at += take;
  }
  if (each < len && each <= rx[0].cap) g->seg = each;
  g->left = g->whole;
  g->left_len = len;
  g->left_seg = each;
  return tun_gro_hand(g, rx, n);
}

}  // namespace

namespace kor::tun_test {

uint64_t segmented_sends(void) {
  return tun_segmented_sends.load(std::memory_order_relaxed);
}
void set_clock(uint64_t (*now_ms)(void)) {
  tun_clock_fn.store(now_ms, std::memory_order_relaxed);
}
void set_coalescing(bool on) {
  tun_gro_wanted = on;
}
uint64_t coalesced_copies(void) {
  return tun_gro_copies;
}

}  // namespace kor::tun_test

void tun_udp_flush(void) {
  tun_hand_held(&tun_udp);
}

void tun_udp_close(void) {
  tun_hand_held(&tun_udp);
  // The socket closes after the adapter: what was left of a receive goes
  // with it.
  if (tun_gro_rx != nullptr) {
    tun_gro_rx->fd = -1;
    tun_gro_rx->left_len = 0;
  }
}

bool tun_udp_rx_pending(odr_socket_t udp) {
  return tun_gro_rx != nullptr && tun_gro_rx->fd == int(udp) && tun_gro_rx->left_len > 0;
}

long korvane_tunnel_iface_send(odr_socket_t udp, const void *msg, size_t len,
                               const struct sockaddr_in *to) {
  tun_hand_held(&tun_udp);  // keep the order
  if (tun_out_busy() && len > TUN_OUT_COPY_MAX) tun_out_drain();
  if (tun_out_busy()) {
    // Behind what is in flight: a copy goes now, with the job being made.
    const struct iovec one = {const_cast<void *>(msg), len};
    tun_out_send(int(udp), *to, &one, 1, len, 1);
    tun_out_hand_now();
    return long(len);
  }
  ssize_t n;
  do {
    n = sendto(int(udp), msg, len, MSG_NOSIGNAL, reinterpret_cast<const struct sockaddr *>(to),
               sizeof *to);
  } while (n < 0 && errno == EINTR);
  return long(n);
}

long korvane_tunnel_iface_send_kept(odr_socket_t udp, const void *msg, size_t len,
                                    const struct sockaddr_in *to) {
  tun_udp_batch *b = &tun_udp;
  if (!b->run.takes(udp, len, *to)) tun_hand_held(b);
  if (len == 0 || len > kor_seg_run::MAX_BYTES) return korvane_tunnel_iface_send(udp, msg, len, to);
  const int i = b->run.add(udp, len, *to);
  b->iov[i].iov_base = const_cast<void *>(msg);
  b->iov[i].iov_len = len;
  return long(len);
}

uint64_t korvane_tunnel_iface_send_lost(void) {
  return tun_udp_lost.load(std::memory_order_relaxed);
}

int korvane_tunnel_iface_recv_run(odr_socket_t udp) {
  return tun_gro_rx != nullptr && tun_gro_rx->fd == int(udp) ? TUN_GRO_RUN : 1;
}

long korvane_tunnel_iface_recv(odr_socket_t udp, struct korvane_udp_rx *rx, int n) {
  tun_gro *g = tun_gro_rx;
  if (g == nullptr || g->fd != int(udp)) return tun_recv_each(udp, rx, n);
  if (g->left_len > 0) return tun_gro_hand(g, rx, n);
  return tun_recv_coalesced(g, rx, n);
}

void korvane_tunnel_iface_tune_udp(odr_socket_t udp) {
  const int bytes = TUN_UDP_BUF_BYTES;
  if (setsockopt(int(udp), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
    (void)setsockopt(int(udp), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  if (setsockopt(int(udp), SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) != 0)
    (void)setsockopt(int(udp), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  // Coalesced receives, where the system has them; a refusal leaves one
  // datagram per receive record.
  if (!tun_gro_wanted) return;
  if (tun_gro_rx == nullptr) tun_gro_rx = new tun_gro;
  tun_gro *g = tun_gro_rx;
  const int one = 1;
  if (setsockopt(int(udp), SOL_UDP, UDP_GRO, &one, sizeof one) != 0) {
    char ebuf[128];
    vtc_log(band_vl, VTC_INFO,
            "The UDP socket takes no coalesced datagrams (%d %s); one datagram per receive.",
            errno, tun_strerror(errno, ebuf, sizeof ebuf));
    g->fd = -1;
    return;
  }
  g->fd = int(udp);
  g->seg = 0;
  g->left_len = 0;
}
