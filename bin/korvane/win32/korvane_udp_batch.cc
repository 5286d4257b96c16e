// win32/korvane_udp_batch.cc: the tunnel's UDP socket on Windows: its
// receives, its sends and its buffer sizes.
//
// Winsock has no call that takes several datagrams at once, so a receive
// is a loop of recvfrom over the waiting datagrams: the same results as the
// Linux recvmmsg, one system call per datagram. Each datagram leaves with
// its own send.

#include <winsock2.h>

#include "korvane_tunnel_iface.h"
#include "korvane_winsock.h"
#include "odr.h"
#include "odr_win32.h"

namespace {

constexpr int WINTUN_UDP_BUF_BYTES = 4 << 20;

// The socket of the last receive, and whether it filled every record
// (then more may be queued). Main loop thread only.
SOCKET wintun_udp_last = INVALID_SOCKET;
bool wintun_udp_full;

}  // namespace

bool wintun_udp_waiting(SOCKET s) {
  return s == wintun_udp_last && wintun_udp_full;
}

void wintun_udp_forget(void) {
  wintun_udp_last = INVALID_SOCKET;
  wintun_udp_full = false;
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
  return korvane_tunnel_iface_send(udp, msg, len, to);
}

void korvane_tunnel_iface_flush(void) {}

void korvane_tunnel_iface_tune_udp(odr_socket_t udp) {
  const int bytes = WINTUN_UDP_BUF_BYTES;
  (void)setsockopt(static_cast<SOCKET>(udp), SOL_SOCKET, SO_RCVBUF,
                   reinterpret_cast<const char *>(&bytes), sizeof bytes);
  (void)setsockopt(static_cast<SOCKET>(udp), SOL_SOCKET, SO_SNDBUF,
                   reinterpret_cast<const char *>(&bytes), sizeof bytes);
}
