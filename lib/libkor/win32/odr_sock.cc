// Sockets on Windows (Winsock 2). A send to a closed peer fails with an
// error here anyway: there is no SIGPIPE to keep away.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>

#include <climits>

#include "odr_sock.h"
#include "odr_win32.h"

// Not in every header set; the value is the system's.
#ifndef SIO_UDP_NETRESET
#define SIO_UDP_NETRESET _WSAIOW(IOC_VENDOR, 15)
#endif

namespace {

SOCKET odr_s(odr_socket_t fd) { return static_cast<SOCKET>(fd); }

int odr_len(size_t len) { return len > INT_MAX ? INT_MAX : static_cast<int>(len); }

}  // namespace

int ODR_closesocket(odr_socket_t fd) { return closesocket(odr_s(fd)); }

odr_socket_t odr_socket(int domain, int type, int protocol) {
  // As socket() makes them (overlapped), but not inherited by the
  // processes we start (netsh).
  SOCKET s = WSASocketW(domain, type, protocol, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return ODR_BAD_SOCKET;
  // Best effort: where the system cannot turn the reports off, the receive
  // paths pass over them (odr_udp_reset).
  if (type == SOCK_DGRAM) (void)odr_udp_no_resets(static_cast<odr_socket_t>(s));
  return static_cast<odr_socket_t>(s);
}

int odr_udp_no_resets(odr_socket_t fd) {
  // An ICMP port-unreachable for an earlier datagram would fail the next
  // receive with a reset, though the socket is unconnected and the error
  // says nothing about what is waiting; anyone can send one. The same for a
  // time-exceeded, where the system knows that report (not everywhere).
  BOOL report = FALSE;
  DWORD ret = 0;
  if (WSAIoctl(odr_s(fd), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &ret, nullptr,
               nullptr) != 0)
    return -1;
  (void)WSAIoctl(odr_s(fd), SIO_UDP_NETRESET, &report, sizeof report, nullptr, 0, &ret, nullptr,
                 nullptr);
  return 0;
}

bool odr_udp_reset(odr_socket_t fd, int err) {
  if (err != WSAECONNRESET && err != WSAENETRESET) return false;
  int type = 0;
  int len = sizeof type;
  return getsockopt(odr_s(fd), SOL_SOCKET, SO_TYPE, reinterpret_cast<char *>(&type), &len) == 0 &&
         type == SOCK_DGRAM;
}

long odr_send(odr_socket_t fd, const void *buf, size_t len, int flags) {
  return send(odr_s(fd), static_cast<const char *>(buf), odr_len(len), flags);
}

long odr_sendto(odr_socket_t fd, const void *buf, size_t len, int flags,
                const struct sockaddr *to, odr_socklen_t tolen) {
  return sendto(odr_s(fd), static_cast<const char *>(buf), odr_len(len), flags, to, tolen);
}

int odr_set_nonblock(odr_socket_t fd, bool on) {
  u_long v = on ? 1 : 0;
  return ioctlsocket(odr_s(fd), FIONBIO, &v) == 0 ? 0 : -1;
}

int odr_set_exclusive(odr_socket_t fd) {
  const int one = 1;
  return setsockopt(odr_s(fd), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                    reinterpret_cast<const char *>(&one), sizeof one) == 0
             ? 0
             : -1;
}

int odr_set_timeouts(odr_socket_t fd, int recv_ms, int send_ms) {
  // Winsock takes the time-outs as a DWORD of milliseconds.
  DWORD rt = static_cast<DWORD>(recv_ms), st = static_cast<DWORD>(send_ms);
  if (setsockopt(odr_s(fd), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&rt),
                 sizeof rt) != 0)
    return -1;
  if (setsockopt(odr_s(fd), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char *>(&st),
                 sizeof st) != 0)
    return -1;
  return 0;
}

bool odr_would_block(int err) { return err == WSAEWOULDBLOCK; }

// A non-blocking connect under way reports WSAEWOULDBLOCK on Windows.
bool odr_in_progress(int err) {
  return err == WSAEWOULDBLOCK || err == WSAEINPROGRESS || err == WSAEALREADY;
}

// Windows reports an ICMP port-unreachable for an earlier datagram as a
// reset on the next receive of the UDP socket.
bool odr_refused(int err) { return err == WSAECONNREFUSED; }

bool odr_refused_or_unreachable(int err) {
  return err == WSAECONNREFUSED || err == WSAEHOSTUNREACH || err == WSAENETUNREACH ||
         err == WSAECONNRESET || err == WSAENETRESET;
}
