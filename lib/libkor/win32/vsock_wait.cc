// win32/vsock_wait.cc: waiting on one socket with select(). A Winsock set
// lists sockets by value, so any socket fits; a failed non-blocking connect
// shows in the exception set, which therefore counts as ready too.
#include <winsock2.h>

#include "vsock.h"

namespace {

int vsock_wait(odr_socket_t sock, bool write, int timeout_ms) {
  const SOCKET s = static_cast<SOCKET>(sock);
  fd_set io, ex;
  FD_ZERO(&io);
  FD_ZERO(&ex);
  FD_SET(s, &io);
  FD_SET(s, &ex);
  struct timeval tv = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  // The first argument is ignored by Winsock.
  const int r = select(0, write ? nullptr : &io, write ? &io : nullptr, &ex,
                       timeout_ms < 0 ? nullptr : &tv);
  if (r == SOCKET_ERROR) return VSOCK_WAIT_FAILED;
  if (r == 0) return VSOCK_WAIT_TIMEOUT;
  return VSOCK_WAIT_READY;
}

}  // namespace

int vsock_wait_readable(odr_socket_t sock, int timeout_ms) {
  return vsock_wait(sock, false, timeout_ms);
}

int vsock_wait_writable(odr_socket_t sock, int timeout_ms) {
  return vsock_wait(sock, true, timeout_ms);
}

int vsock_pending_error(odr_socket_t sock) {
  int e = 0;
  int len = sizeof e;
  if (getsockopt(static_cast<SOCKET>(sock), SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&e),
                 &len) != 0)
    return WSAGetLastError();
  return e;
}
