// win32/korvane_udp_batch.cc: the tunnel's batched UDP receive on Windows.
//
// Winsock has no call that takes several datagrams at once, so this is a
// loop of recvfrom over the waiting datagrams: the same results as the Linux
// recvmmsg, one system call per datagram.

#include <winsock2.h>

#include "korvane_tunnel_iface.h"
#include "odr.h"
#include "odr_win32.h"

long korvane_tunnel_iface_recv(odr_socket_t udp, struct korvane_udp_rx *rx, int n) {
  long got = 0;
  // Reports are skipped, but no more of them than datagrams asked for.
  for (int tries = 0; got < n && tries < 2 * n; tries++) {
    struct korvane_udp_rx &r = rx[got];
    const int size = r.cap > 0x7fffffff ? 0x7fffffff : static_cast<int>(r.cap);
    int flen = sizeof r.from;
    const int len = recvfrom(static_cast<SOCKET>(udp), static_cast<char *>(r.buf), size, 0,
                             reinterpret_cast<struct sockaddr *>(&r.from), &flen);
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

// Winsock hands over one datagram per receive here.
int korvane_tunnel_iface_recv_run(odr_socket_t) { return 1; }
