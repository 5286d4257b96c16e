// odr_sock.h: one socket vocabulary on every platform. A SOCKET fits, an fd
// fits. Shared code includes this instead of the platform's socket headers.
#pragma once

#include <cstdint>
#include <utility>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
using odr_socklen_t = int;
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
using odr_socklen_t = socklen_t;
#endif

using odr_socket_t = intptr_t;
inline constexpr odr_socket_t ODR_BAD_SOCKET = -1;

int ODR_closesocket(odr_socket_t fd);

// odr_socket opens a socket that never raises SIGPIPE on a send to a closed
// peer (sends fail with an error instead). ODR_BAD_SOCKET on failure.
odr_socket_t odr_socket(int domain, int type, int protocol);
// odr_send sends without ever raising SIGPIPE; the result of send(2).
long odr_send(odr_socket_t fd, const void *buf, size_t len, int flags);
long odr_sendto(odr_socket_t fd, const void *buf, size_t len, int flags,
                const struct sockaddr *to, odr_socklen_t tolen);
// odr_set_nonblock switches blocking mode; 0 or -1.
int odr_set_nonblock(odr_socket_t fd, bool on);
// odr_set_exclusive makes the later bind of `fd` exclusive: no other
// socket, of this process or another, may bind the same port, even asking
// to share it (Windows lets another process of the same user take a port
// that way unless the owner forbids it; POSIX systems need both sockets to
// ask, so there it does nothing). 0, or -1 with the socket error set.
int odr_set_exclusive(odr_socket_t fd);
// odr_set_timeouts sets receive and send time-outs in milliseconds (0 = none).
int odr_set_timeouts(odr_socket_t fd, int recv_ms, int send_ms);
// odr_would_block tells whether a socket error means "try again".
bool odr_would_block(int err);
// odr_in_progress tells whether a connect error means "still connecting".
bool odr_in_progress(int err);
// odr_refused tells whether a connect error means that the host answered
// and nothing listens on the port.
bool odr_refused(int err);
// odr_refused_or_unreachable tells whether a socket error is the echo of an
// earlier datagram's ICMP error (port refused, host or network unreachable).
bool odr_refused_or_unreachable(int err);

// odr_family_unsupported tells whether a socket() error means that this host
// lacks the address family or protocol (a record of another family may do).
#if defined(_WIN32)
inline bool odr_family_unsupported(int err) {
  return err == WSAEAFNOSUPPORT || err == WSAEPROTONOSUPPORT || err == WSAEPFNOSUPPORT;
}
#else
inline bool odr_family_unsupported(int err) {
  return err == EAFNOSUPPORT || err == EPROTONOSUPPORT || err == EPFNOSUPPORT;
}
#endif

namespace kor {

// Owns one socket and closes it unless released. Move-only.
class unique_socket {
 public:
  unique_socket() = default;
  explicit unique_socket(odr_socket_t s) noexcept : s_(s) {}
  unique_socket(unique_socket &&o) noexcept : s_(o.release()) {}
  unique_socket &operator=(unique_socket &&o) noexcept {
    reset(o.release());
    return *this;
  }
  unique_socket(const unique_socket &) = delete;
  unique_socket &operator=(const unique_socket &) = delete;
  ~unique_socket() { reset(); }

  odr_socket_t get() const noexcept { return s_; }
  odr_socket_t release() noexcept { return std::exchange(s_, ODR_BAD_SOCKET); }
  void reset(odr_socket_t s = ODR_BAD_SOCKET) noexcept {
    if (s_ != ODR_BAD_SOCKET) ODR_closesocket(s_);
    s_ = s;
  }

 private:
  odr_socket_t s_ = ODR_BAD_SOCKET;
};

}  // namespace kor
