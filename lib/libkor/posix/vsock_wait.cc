// posix/vsock_wait.cc: waiting on one socket with poll(2), which has no
// descriptor-number limit.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "vsock.h"

namespace {

int vsock_wait(odr_socket_t sock, short events, int timeout_ms) {
  struct pollfd pfd;
  pfd.fd = int(sock);
  pfd.events = events;
  pfd.revents = 0;
  int r;
  do {
    r = poll(&pfd, 1, timeout_ms);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return VSOCK_WAIT_FAILED;
  if (r == 0) return VSOCK_WAIT_TIMEOUT;
  // poll reports a descriptor that is not open as an event, not as a failure, so it is turned into
  // one here.
  if (pfd.revents & POLLNVAL) {
    errno = EBADF;
    return VSOCK_WAIT_FAILED;
  }
  // POLLERR and POLLHUP count as ready too; the next socket call then shows the error.
  return VSOCK_WAIT_READY;
}

}  // namespace

int vsock_wait_readable(odr_socket_t sock, int timeout_ms) {
  return vsock_wait(sock, POLLIN, timeout_ms);
}

int vsock_wait_writable(odr_socket_t sock, int timeout_ms) {
  return vsock_wait(sock, POLLOUT, timeout_ms);
}

// Reading SO_ERROR also clears it, so a second call no longer reports the same error.
int vsock_pending_error(odr_socket_t sock) {
  int e = 0;
  socklen_t len = sizeof e;
  if (getsockopt(int(sock), SOL_SOCKET, SO_ERROR, &e, &len) != 0) return errno;
  return e;
}
