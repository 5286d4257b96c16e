// The tunnel adapter on Windows: the Wintun adapter brought up, its rings
// served by the main loop itself, and the loop's wait.
//
// The main loop takes each packet from the session's receive ring
// (korvane_tunnel_iface_read: copied into the loop's buffer, then released
// at once) and puts each packet for the system into the send ring
// (korvane_tunnel_iface_write). It waits in one WaitForMultipleObjects on
// the session's read-wait event, the UDP socket's event (WSAEventSelect) and
// the stop event (korvane_stop_event: the console's control events and the
// service's stop). No other thread of ours touches the session.
//
// The read-wait event tells of packets that come after a receive found the
// ring empty, so the wait sleeps on it only once the loop has drained the
// ring; after a pass that ended at its bound it looks again at once. And
// after every quiet wait it looks at the ring once itself: an adapter
// removed under an idle tunnel is seen then, whatever the driver signals.
// The "bridge" the loop is handed is the read-wait event; there is no
// bridge socket and no reader thread.
#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <cstring>

#include "korvane.h"
#include "korvane_stop_win32.h"
#include "korvane_tunnel_iface.h"
#include "korvane_winsock.h"
#include "korvane_wintun.h"
#include "odr.h"
#include "odr_win32.h"
#include "vtc_log.h"

namespace {

// The session's event (its own: never closed here), and what the last look
// at the ring found. Main loop thread only.
HANDLE wintun_read_event;
bool wintun_rx_drained;   // the last receive found the ring empty
bool wintun_gone;         // the adapter went away: every read says so
bool wintun_read_failing;  // one error line per run of failures
BYTE *wintun_rx_held;     // a packet the wait took from the ring, for the next read
DWORD wintun_rx_held_len;

// The UDP socket the wait watches, and its event.
SOCKET wintun_udp_sock = INVALID_SOCKET;
WSAEVENT wintun_udp_event = WSA_INVALID_EVENT;
bool wintun_udp_failing;  // one error line per run of failures

// Packets the adapter drops, by cause: counted for the statistics and
// logged once per cause and start, since the sender of what overflows is
// the system (or traffic it carries), which must not fill the log.
enum wintun_drop_cause : int {
  WINTUN_DROP_TOO_LARGE,  // over the loop's buffer: the adapter's MTU is too large
  WINTUN_DROP_RING_FULL,  // towards the adapter: no room in the send ring
  WINTUN_DROP_CAUSES,
};
std::atomic<uint64_t> wintun_drops[WINTUN_DROP_CAUSES];  // read by the status writer too
bool wintun_drop_logged[WINTUN_DROP_CAUSES];

void wintun_drop(wintun_drop_cause cause, size_t len) {
  wintun_drops[cause].fetch_add(1, std::memory_order_relaxed);
  if (wintun_drop_logged[cause]) return;
  wintun_drop_logged[cause] = true;
  const unsigned long n = static_cast<unsigned long>(len);
  if (cause == WINTUN_DROP_TOO_LARGE)
    vtc_log(band_vl, VTC_WARN,
            "BANDEC_XXXXX: Dropped a packet of %lu bytes from the adapter: it is larger than the "
            "tunnel carries (the adapter's MTU is too large); further drops of this kind are only "
            "counted",
            n);
  else
    vtc_log(band_vl, VTC_WARN,
            "BANDEC_XXXXX: Dropped a packet of %lu bytes towards the adapter: its send ring is "
            "full; further drops of this kind are only counted",
            n);
}

// wintun_take takes the next packet from the ring into wintun_rx_held: true,
// or false when there is none, noting why (empty; gone, logged once; failed,
// logged once per run of failures).
bool wintun_take(void) {
  if (wintun_gone || band_wintun_session == nullptr) return false;
  DWORD len = 0;
  BYTE *pkt = wintun.receive_packet(band_wintun_session, &len);
  if (pkt != nullptr) {
    wintun_rx_held = pkt;
    wintun_rx_held_len = len;
    wintun_rx_drained = false;
    wintun_read_failing = false;
    return true;
  }
  const DWORD err = GetLastError();
  // A failure is looked at again after the next wait, not at once: the
  // ring's event will not tell, so the time-out paces the retries.
  wintun_rx_drained = true;
  if (err == ERROR_NO_MORE_ITEMS) {
    wintun_read_failing = false;
    return false;
  }
  if (err == ERROR_HANDLE_EOF) {
    // Removed by someone else: nothing more will come.
    vtc_log(band_vl, VTC_ERROR, "BANDEC_XXXXX: The Wintun adapter is gone: %d %s",
            static_cast<int>(err), odr_win32_strerror(err));
    wintun_gone = true;
    return false;
  }
  if (!wintun_read_failing) {
    vtc_log(band_vl, VTC_ERROR, "BANDEC_XXXXX: WintunReceivePacket() failed: %d %s",
            static_cast<int>(err), odr_win32_strerror(err));
    wintun_read_failing = true;
  }
  return false;
}

void wintun_release_held(void) {
  if (wintun_rx_held == nullptr) return;
  wintun.release_receive_packet(band_wintun_session, wintun_rx_held);
  wintun_rx_held = nullptr;
}

// wintun_udp_watch has the wait watch `s`: its event set by a datagram
// that arrives. False with the socket error when the system refuses.
bool wintun_udp_watch(SOCKET s) {
  if (s == wintun_udp_sock) return true;
  if (wintun_udp_event == WSA_INVALID_EVENT) {
    wintun_udp_event = WSACreateEvent();
    if (wintun_udp_event == WSA_INVALID_EVENT) return false;
  }
  if (wintun_udp_sock != INVALID_SOCKET)
    (void)wintun_wsa.event_select(wintun_udp_sock, nullptr, 0);
  wintun_udp_sock = INVALID_SOCKET;
  if (wintun_wsa.event_select(s, wintun_udp_event, FD_READ) != 0) return false;
  wintun_udp_sock = s;
  return true;
}

}  // namespace

void wintun_udp_unwatch(void) {
  if (wintun_udp_sock != INVALID_SOCKET)
    (void)wintun_wsa.event_select(wintun_udp_sock, nullptr, 0);  // may be closed already
  wintun_udp_sock = INVALID_SOCKET;
  if (wintun_udp_event != WSA_INVALID_EVENT) WSACloseEvent(wintun_udp_event);
  wintun_udp_event = WSA_INVALID_EVENT;
}

struct wintun_wsa_ops wintun_wsa = {::sendto,         ::recvfrom,   ::WSASendMsg,
                                    ::getsockopt,     ::setsockopt, ::WSAIoctl,
                                    ::WaitForMultipleObjects, ::WSAEventSelect,
                                    ::WSAEnumNetworkEvents};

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
  // The session's for its life; the wait sleeps on it.
  wintun_read_event = wintun.get_read_wait_event(band_wintun_session);
  if (wintun_read_event == nullptr) {
    const DWORD e = GetLastError();
    vtc_log(band_vl, VTC_ERROR, "BANDEC_XXXXX: WintunGetReadWaitEvent failed: %s",
            odr_win32_error_text(e).c_str());
    wintun_close();
    return -1;
  }
  wintun_rx_drained = false;  // the system may have sent already: look first
  wintun_gone = false;
  wintun_read_failing = false;
  wintun_udp_failing = false;
  wintun_rx_held = nullptr;
  for (int i = 0; i < WINTUN_DROP_CAUSES; i++) {
    wintun_drops[i].store(0);
    wintun_drop_logged[i] = false;
  }
  return reinterpret_cast<odr_socket_t>(wintun_read_event);
}

long korvane_tunnel_iface_read(odr_socket_t, void *buf, size_t len) {
  // Packets the loop cannot take are dropped and the next one taken, a
  // ring's worth at most per call.
  for (int skipped = 0; skipped < 64; skipped++) {
    if (wintun_rx_held == nullptr && !wintun_take())
      return wintun_gone ? KORVANE_TUNNEL_READ_GONE : wintun_read_failing ? -1 : 0;
    const DWORD n = wintun_rx_held_len;
    // What the system hands the adapter is its to choose: a packet over the
    // loop's buffer drops that packet, not the process.
    if (n == 0 || n > len) {
      if (n != 0) wintun_drop(WINTUN_DROP_TOO_LARGE, n);
      wintun_release_held();
      continue;
    }
    memcpy(buf, wintun_rx_held, n);  // the one copy: sealed in place in the loop's buffer
    wintun_release_held();
    return static_cast<long>(n);
  }
  return 0;  // more may wait: the ring is not drained, so the wait looks again
}

void korvane_tunnel_iface_write(const void *pkt, size_t len) {
  KOR_NONNULL(band_wintun_session);
  if (len == 0 || len > 0xFFFF) return;
  BYTE *p = wintun.allocate_send_packet(band_wintun_session, static_cast<DWORD>(len));
  if (p == nullptr) {  // ring full or session gone
    wintun_drop(WINTUN_DROP_RING_FULL, len);
    return;
  }
  memcpy(p, pkt, len);
  wintun.send_packet(band_wintun_session, p);
}

// Nothing is held on the way to the adapter: the ring takes each packet as
// it comes (the copy into the ring is the one the driver needs).
void korvane_tunnel_iface_write_kept(const void *pkt, size_t len) {
  korvane_tunnel_iface_write(pkt, len);
}

int korvane_tunnel_iface_wait(odr_socket_t, odr_socket_t udp, int timeout_ms) {
  // Once the adapter is gone the loop is told at once, so that it reads
  // what is left and then learns it.
  if (wintun_gone) return KORVANE_TUNNEL_WAIT_BRIDGE;
  const SOCKET u = static_cast<SOCKET>(udp);
  if (!wintun_udp_watch(u)) return KORVANE_TUNNEL_WAIT_FAILED;
  int ready = 0;
  if (wintun_rx_held != nullptr || (!wintun_rx_drained && band_wintun_session != nullptr))
    ready |= KORVANE_TUNNEL_WAIT_BRIDGE;
  if (wintun_udp_waiting(u)) ready |= KORVANE_TUNNEL_WAIT_UDP;
  // The lowest signalled handle is the one named: the data first, the stop
  // (which the loop sees in its flag) last.
  HANDLE h[3];
  DWORD n = 0;
  const DWORD at_ring = wintun_read_event != nullptr ? n : MAXDWORD;
  if (wintun_read_event != nullptr) h[n++] = wintun_read_event;
  const DWORD at_udp = n;
  h[n++] = wintun_udp_event;
  h[n++] = korvane_stop_event();
  const DWORD ms = ready != 0 ? 0 : timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms);
  const DWORD w = wintun_wsa.wait(n, h, FALSE, ms);
  if (w == WAIT_TIMEOUT) {
    if (ready != 0) return ready;
    // A quiet wait: one look at the ring (kept for the next read).
    if (wintun_take() || wintun_gone) ready |= KORVANE_TUNNEL_WAIT_BRIDGE;
    return ready;
  }
  if (w >= WAIT_OBJECT_0 + n) {
    const DWORD e = GetLastError();
    vtc_log(band_vl, VTC_ERROR, "BANDEC_XXXXX: WaitForMultipleObjects failed: %s",
            odr_win32_error_text(e).c_str());
    WSASetLastError(static_cast<int>(e));
    return KORVANE_TUNNEL_WAIT_FAILED;
  }
  if (w - WAIT_OBJECT_0 == at_ring) ready |= KORVANE_TUNNEL_WAIT_BRIDGE;
  // Whichever handle woke the wait, the socket's event is read (and so
  // reset): a datagram that comes during the drain sets it again.
  WSANETWORKEVENTS ne;
  if (wintun_wsa.enum_events(u, wintun_udp_event, &ne) != 0) {
    if (!wintun_udp_failing) {
      const int e = WSAGetLastError();
      vtc_log(band_vl, VTC_WARN, "BANDEC_XXXXX: WSAEnumNetworkEvents failed: %s",
              odr_win32_error_text(static_cast<unsigned long>(e)).c_str());
      wintun_udp_failing = true;
    }
    ready |= KORVANE_TUNNEL_WAIT_UDP;  // the receive tells what is wrong
  } else {
    wintun_udp_failing = false;
    if ((ne.lNetworkEvents & FD_READ) != 0 || w - WAIT_OBJECT_0 == at_udp)
      ready |= KORVANE_TUNNEL_WAIT_UDP;
  }
  return ready;
}

void korvane_tunnel_iface_close(void) {
  korvane_tunnel_iface_flush();  // the socket is closed after the adapter
  wintun_udp_unwatch();
  wintun_udp_forget();
  if (band_wintun_session == nullptr && band_wintun_adapter == nullptr) return;
  wintun_release_held();
  wintun_read_event = nullptr;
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
