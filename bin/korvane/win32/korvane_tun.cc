// The tunnel adapter on Windows: the Wintun adapter brought up, and the
// bridge that turns its receive ring into a loopback socket for the main
// loop's select().
//
// The reader thread (wintun_thread) takes each packet from the session and
// sends it, in place in the ring, as one datagram from the bridge socket to
// the bridge socket's own address; the main loop receives them. Packets
// towards the adapter are written into the send ring on the caller's thread.
// korvane_tunnel_iface_close stops the reader and waits until it has left
// the session and the socket alone before it closes either. The bridge is
// non-blocking for the main loop's reads; a datagram that the reader cannot
// send is one lost packet.
//
// The bridge is a loopback port, and what arrives on it enters the band as
// this device's own traffic. So it is bound exclusively (no other socket of
// any process may bind the port too, which Windows otherwise allows the same
// user) and connected to itself (the system drops datagrams from any other
// sender before they are queued).
#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <cstring>

#include "korvane.h"
#include "korvane_tunnel_iface.h"
#include "korvane_wintun.h"
#include "odr.h"
#include "odr_win32.h"
#include "vtc_log.h"

odr_socket_t band_wintun_proxy_fd = ODR_BAD_SOCKET;
odr_pthread_t band_wintun_tp;

namespace {

constexpr int WINTUN_UDP_BUF_BYTES = 4 << 20;
struct sockaddr_in wintun_bridge_addr;  // the bridge socket's own address
std::atomic<bool> wintun_stop;
std::atomic<bool> wintun_gone;  // the reader saw the adapter go
bool wintun_read_failing;       // main loop thread only
HANDLE wintun_stop_event;  // wakes the reader out of its wait
HANDLE wintun_done_event;  // set by the reader as its last act

// Packets the bridge drops, by cause: counted for the statistics and
// logged once per cause and start, since the sender of what overflows is
// the system (or traffic it carries), which must not fill the log. The
// reader thread counts the first three, the main loop the last; anyone
// reads them.
enum wintun_drop_cause : int {
  WINTUN_DROP_TOO_LARGE,   // over a datagram's limit: the adapter's MTU is too large
  WINTUN_DROP_FULL,        // the bridge socket's buffer is full
  WINTUN_DROP_FAILED,      // the bridge's send failed otherwise
  WINTUN_DROP_RING_FULL,   // towards the adapter: no room in the send ring
  WINTUN_DROP_CAUSES,
};
std::atomic<uint64_t> wintun_drops[WINTUN_DROP_CAUSES];
std::atomic<bool> wintun_drop_logged[WINTUN_DROP_CAUSES];

void wintun_drop(wintun_drop_cause cause, size_t len, int err) {
  wintun_drops[cause].fetch_add(1, std::memory_order_relaxed);
  if (wintun_drop_logged[cause].exchange(true)) return;
  const unsigned long n = static_cast<unsigned long>(len);
  switch (cause) {
    case WINTUN_DROP_TOO_LARGE:
      vtc_log(band_vl, VTC_WARN,
              "BANDEC_XXXXX: Dropped a packet of %lu bytes from the adapter: it is larger than a "
              "datagram can carry (the adapter's MTU is too large); further drops of this kind "
              "are only counted",
              n);
      break;
    case WINTUN_DROP_FULL:
      vtc_log(band_vl, VTC_WARN,
              "BANDEC_XXXXX: Dropped a packet of %lu bytes from the adapter: the bridge is full; "
              "further drops of this kind are only counted",
              n);
      break;
    case WINTUN_DROP_FAILED:
      vtc_log(band_vl, VTC_WARN,
              "BANDEC_XXXXX: Dropped a packet of %lu bytes from the adapter: %d %s; further drops "
              "of this kind are only counted",
              n, err, ODR_strerror(err));
      break;
    default:
      vtc_log(band_vl, VTC_WARN,
              "BANDEC_XXXXX: Dropped a packet of %lu bytes towards the adapter: its send ring is "
              "full; further drops of this kind are only counted",
              n);
  }
}

}  // namespace

void *wintun_thread(void *) {
  KOR_NONNULL(band_wintun_session);
  KOR_ASSERT(band_wintun_proxy_fd > 0);

  // A failure that persists is logged once, when it starts, and retried
  // every 300 ms: a broken session cannot flood the log or spin.
  bool failing = false;
  while (!wintun_stop.load()) {
    HANDLE ev = wintun.get_read_wait_event(band_wintun_session);
    DWORD pktlen = 0;
    BYTE *pkt = wintun.receive_packet(band_wintun_session, &pktlen);
    if (pkt != nullptr) {
      failing = false;
      KOR_ASSERT(pktlen > 0);
      // What the system hands the adapter is its to choose: a packet over
      // the datagram limit or a full socket buffer drops that packet, not
      // the process.
      const long s = odr_send(band_wintun_proxy_fd, pkt, pktlen, 0);  // to itself
      if (s != static_cast<long>(pktlen)) {
        const int e = ODR_sockerrno();
        wintun_drop(e == WSAEMSGSIZE                              ? WINTUN_DROP_TOO_LARGE
                    : (e == WSAEWOULDBLOCK || e == WSAENOBUFS) ? WINTUN_DROP_FULL
                                                               : WINTUN_DROP_FAILED,
                    pktlen, e);
      }
      wintun.release_receive_packet(band_wintun_session, pkt);
      continue;
    }
    const DWORD err = GetLastError();
    if (err == ERROR_NO_MORE_ITEMS) {
      HANDLE evs[2] = {ev, wintun_stop_event};
      const DWORD w = WaitForMultipleObjects(2, evs, FALSE, 300);
      if (w == WAIT_OBJECT_0 || w == WAIT_OBJECT_0 + 1 || w == WAIT_TIMEOUT) {
        failing = false;
        continue;
      }
      if (!failing) {
        const DWORD e = GetLastError();
        vtc_log(band_vl, VTC_ERROR, "BANDEC_XXXXX: WaitForSingleObject() failed: %d %s",
                static_cast<int>(w), odr_win32_strerror(e));
        failing = true;
      }
      WaitForSingleObject(wintun_stop_event, 300);
      continue;
    }
    if (err == ERROR_HANDLE_EOF) {
      // The adapter is going away (removed by someone else): nothing more
      // will come. An idle main loop sleeps in its wait on the bridge, so
      // an empty datagram wakes it; from then on every wait reports the
      // bridge readable and the read that finds it empty says "gone".
      vtc_log(band_vl, VTC_ERROR, "BANDEC_XXXXX: The Wintun adapter is gone: %d %s",
              static_cast<int>(err), odr_win32_strerror(err));
      wintun_gone.store(true);
      (void)odr_send(band_wintun_proxy_fd, "", 0, 0);
      break;
    }
    if (!failing) {
      vtc_log(band_vl, VTC_ERROR, "BANDEC_XXXXX: WintunReceivePacket() failed: %d %s",
              static_cast<int>(err), odr_win32_strerror(err));
      failing = true;
    }
    WaitForSingleObject(wintun_stop_event, 300);
  }
  SetEvent(wintun_done_event);
  return nullptr;
}

namespace {

// wintun_bridge_open makes the bridge socket: on 127.0.0.1, an exclusive
// port of the system's choice, connected to itself, its buffers sized like
// the tunnel's UDP socket's, non-blocking for the main loop (which drains
// it until a read finds nothing). The socket, with its address in `*self`,
// or ODR_BAD_SOCKET after an error on band_vl.
odr_socket_t wintun_bridge_open(struct sockaddr_in *self) {
  memset(self, 0, sizeof *self);
  auto fail = [](const char *step) {
    const int e = ODR_sockerrno();
    vtc_log(band_vl, VTC_ERROR, "BANDEC_XXXXX: Cannot open the adapter bridge: %s failed: %d %s",
            step, e, ODR_strerror(e));
    return ODR_BAD_SOCKET;
  };
  kor::unique_socket s{odr_socket(AF_INET, SOCK_DGRAM, 0)};
  if (s.get() == ODR_BAD_SOCKET) return fail("socket()");
  const SOCKET fd = static_cast<SOCKET>(s.get());
  const int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&one),
                 sizeof one) != 0)
    return fail("setsockopt(SO_EXCLUSIVEADDRUSE)");
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0) return fail("bind()");
  int len = sizeof *self;
  if (getsockname(fd, reinterpret_cast<struct sockaddr *>(self), &len) != 0)
    return fail("getsockname()");
  if (connect(fd, reinterpret_cast<const struct sockaddr *>(self), sizeof *self) != 0)
    return fail("connect()");
  // A burst from the adapter waits here while the loop seals the last one;
  // a full buffer drops packets as a full UDP buffer would.
  korvane_tunnel_iface_tune_udp(s.get());
  if (odr_set_nonblock(s.get(), true) != 0) return fail("ioctlsocket(FIONBIO)");
  return s.release();
}

}  // namespace

odr_socket_t korvane_tunnel_iface_init(const char *private_ip, const char *private_mask,
                                       int mtu) {
  if (wintun_init() != 0) {
    vtc_log(band_vl, VTC_ERROR, "wintun_init() failed.");
    return -1;
  }
  if (wintun_alloc() != 0) {
    vtc_log(band_vl, VTC_ERROR, "wintun_alloc() failed.");
    return -1;
  }
  if (wintun_set_address(private_ip, private_mask, mtu) != 0) {
    vtc_log(band_vl, VTC_ERROR, "wintun_set_address() failed.");
    wintun_close();  // no adapter is left behind
    return -1;
  }
  const odr_socket_t fd = wintun_bridge_open(&wintun_bridge_addr);
  if (fd == ODR_BAD_SOCKET) {
    wintun_close();
    return -1;
  }
  band_wintun_proxy_fd = fd;

  wintun_stop.store(false);
  wintun_gone.store(false);
  wintun_read_failing = false;
  for (int i = 0; i < WINTUN_DROP_CAUSES; i++) {
    wintun_drops[i].store(0);
    wintun_drop_logged[i].store(false);
  }
  wintun_stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  KOR_NONNULL(wintun_stop_event);
  wintun_done_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  KOR_NONNULL(wintun_done_event);
  KOR_ZERO(ODR_pthread_create(&band_wintun_tp, nullptr, wintun_thread, nullptr));
  KOR_ZERO(ODR_pthread_detach(band_wintun_tp));
  return fd;
}

long korvane_tunnel_iface_read(odr_socket_t bridge, void *buf, size_t len) {
  // Only what our reader sent counts. The connected socket already drops
  // other senders; the check stays for what was queued before the connect.
  // An over-long datagram is dropped too.
  struct sockaddr_in from;
  int flen = sizeof from;
  const int size = len > 0x7fffffff ? 0x7fffffff : static_cast<int>(len);
  const int n = recvfrom(static_cast<SOCKET>(bridge), static_cast<char *>(buf), size, 0,
                         reinterpret_cast<struct sockaddr *>(&from), &flen);
  if (n == SOCKET_ERROR) {
    const int e = ODR_sockerrno();
    if (e == WSAEWOULDBLOCK) return wintun_gone.load() ? KORVANE_TUNNEL_READ_GONE : 0;
    if (e == WSAEMSGSIZE) return 0;
    if (odr_udp_reset(bridge, e)) return 0;  // an ICMP report, not a packet
    if (!wintun_read_failing) {
      vtc_log(band_vl, VTC_WARN, "BANDEC_XXXXX: recvfrom() on the adapter bridge failed: %d %s",
              e, ODR_strerror(e));
      wintun_read_failing = true;
    }
    return -1;
  }
  wintun_read_failing = false;
  if (n == 0 || flen != sizeof from ||
      from.sin_addr.s_addr != wintun_bridge_addr.sin_addr.s_addr ||
      from.sin_port != wintun_bridge_addr.sin_port)
    return 0;
  return n;
}

void korvane_tunnel_iface_write(const void *pkt, size_t len) {
  KOR_NONNULL(band_wintun_session);
  if (len == 0 || len > 0xFFFF) return;
  BYTE *p = wintun.allocate_send_packet(band_wintun_session, static_cast<DWORD>(len));
  if (p == nullptr) {  // ring full or session gone
    wintun_drop(WINTUN_DROP_RING_FULL, len, 0);
    return;
  }
  memcpy(p, pkt, len);
  wintun.send_packet(band_wintun_session, p);
}

// Nothing is held on this adapter: the ring takes each packet as it comes
// (the copy into the ring is the one the driver needs), and each datagram
// leaves with its own send.
void korvane_tunnel_iface_write_kept(const void *pkt, size_t len) {
  korvane_tunnel_iface_write(pkt, len);
}

long korvane_tunnel_iface_send(odr_socket_t udp, const void *msg, size_t len,
                               const struct sockaddr_in *to) {
  if (len > 0xFFFF) {
    WSASetLastError(WSAEMSGSIZE);
    return -1;
  }
  const int n = sendto(static_cast<SOCKET>(udp), static_cast<const char *>(msg),
                       static_cast<int>(len), 0, reinterpret_cast<const struct sockaddr *>(to),
                       sizeof *to);
  return n == SOCKET_ERROR ? -1 : n;
}

long korvane_tunnel_iface_send_kept(odr_socket_t udp, const void *msg, size_t len,
                                    const struct sockaddr_in *to) {
  return korvane_tunnel_iface_send(udp, msg, len, to);
}

void korvane_tunnel_iface_flush(void) {}

// Each datagram left with its send: the buffers are free at once.
void korvane_tunnel_iface_flush_release(void *const *bufs, int n, void (*release)(void *buf)) {
  for (int i = 0; i < n; i++) release(bufs[i]);
}

// The main loop sends itself here, whatever is asked; every failed send is
// told to its caller.
int korvane_tunnel_iface_set_threads(int) { return 1; }
uint64_t korvane_tunnel_iface_send_lost(void) { return 0; }

void korvane_tunnel_iface_tune_udp(odr_socket_t udp) {
  const int bytes = WINTUN_UDP_BUF_BYTES;
  (void)setsockopt(static_cast<SOCKET>(udp), SOL_SOCKET, SO_RCVBUF,
                   reinterpret_cast<const char *>(&bytes), sizeof bytes);
  (void)setsockopt(static_cast<SOCKET>(udp), SOL_SOCKET, SO_SNDBUF,
                   reinterpret_cast<const char *>(&bytes), sizeof bytes);
}

int korvane_tunnel_iface_wait(odr_socket_t bridge, odr_socket_t udp, int timeout_ms) {
  const SOCKET b = static_cast<SOCKET>(bridge), u = static_cast<SOCKET>(udp);
  // Once the adapter is gone the bridge counts as readable, so that the
  // loop reads what is left and then learns it; only the UDP socket is
  // still looked at, without waiting. (The reader also wakes a wait that
  // began before, with an empty datagram.)
  if (wintun_gone.load()) timeout_ms = 0;
  fd_set rd, ex;
  FD_ZERO(&rd);
  FD_ZERO(&ex);
  FD_SET(b, &rd);
  FD_SET(u, &rd);
  FD_SET(b, &ex);
  FD_SET(u, &ex);
  struct timeval tv = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  const int r = select(0, &rd, nullptr, &ex, timeout_ms < 0 ? nullptr : &tv);
  if (r == SOCKET_ERROR) return ODR_sockerrno() == WSAEINTR ? 0 : KORVANE_TUNNEL_WAIT_FAILED;
  int ready = wintun_gone.load() ? KORVANE_TUNNEL_WAIT_BRIDGE : 0;
  if (FD_ISSET(b, &rd) || FD_ISSET(b, &ex)) ready |= KORVANE_TUNNEL_WAIT_BRIDGE;
  if (FD_ISSET(u, &rd) || FD_ISSET(u, &ex)) ready |= KORVANE_TUNNEL_WAIT_UDP;
  return ready;
}

void korvane_tunnel_iface_close(void) {
  if (band_wintun_proxy_fd == ODR_BAD_SOCKET && band_wintun_session == nullptr &&
      band_wintun_adapter == nullptr)
    return;
  if (wintun_done_event != nullptr) {
    // The reader's waits are bounded by 300 ms, so it sees the flag soon.
    wintun_stop.store(true);
    SetEvent(wintun_stop_event);
    WaitForSingleObject(wintun_done_event, INFINITE);
    CloseHandle(wintun_done_event);
    CloseHandle(wintun_stop_event);
    wintun_done_event = nullptr;
    wintun_stop_event = nullptr;
  }
  if (band_wintun_proxy_fd != ODR_BAD_SOCKET) {
    ODR_closesocket(band_wintun_proxy_fd);
    band_wintun_proxy_fd = ODR_BAD_SOCKET;
  }
  wintun_close();
}

// Rights and the DLL are what a first run most often lacks; both are known
// before the NAT test, the broker and the fetch, so they are said first.
int korvane_tunnel_iface_check(void) {
  if (!wintun_is_admin()) {
    vtc_log(band_vl, VTC_ERROR,
            "BANDEC_XXXXX: The tunnel needs administrator rights: run korvane from an "
            "administrator console (\"Run as administrator\").");
    return -1;
  }
  if (wintun_init() != 0) {
    vtc_log(band_vl, VTC_ERROR, "wintun_init() failed.");
    return -1;
  }
  return 0;
}
uint64_t korvane_tunnel_iface_dropped(void) {
  uint64_t n = 0;
  for (const std::atomic<uint64_t> &d : wintun_drops) n += d.load(std::memory_order_relaxed);
  return n;
}
