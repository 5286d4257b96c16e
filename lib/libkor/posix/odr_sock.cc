// Sockets on POSIX systems.

#include <errno.h>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include "odr_sock.h"

// Narrows the intptr_t handle to the int descriptor the system calls take, and leaves the cause of
// a failure in errno, whose value the predicates at the end sort into cases.
int ODR_closesocket(odr_socket_t fd) { return close(static_cast<int>(fd)); }

odr_socket_t odr_socket(int domain, int type, int protocol) {
  // Setting close-on-exec in the call itself leaves no gap in which another thread's fork and exec
  // could inherit the socket.
  int fd = socket(domain, type | SOCK_CLOEXEC, protocol);
  return fd < 0 ? ODR_BAD_SOCKET : fd;
}

long odr_send(odr_socket_t fd, const void *buf, size_t len, int flags) {
  ssize_t n;
  do {
    // EINTR means nothing was sent yet, so the retry cannot repeat data; a short count is returned
    // as it is.
    n = send(static_cast<int>(fd), buf, len, flags | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

long odr_sendto(odr_socket_t fd, const void *buf, size_t len, int flags,
                const struct sockaddr *to, odr_socklen_t tolen) {
  ssize_t n;
  do {
    n = sendto(static_cast<int>(fd), buf, len, flags | MSG_NOSIGNAL, to, tolen);
  } while (n < 0 && errno == EINTR);
  return n;
}

int odr_set_nonblock(odr_socket_t fd, bool on) {
  int fl = fcntl(static_cast<int>(fd), F_GETFL);
  if (fl < 0) return -1;
  // F_SETFL replaces all the status flags, hence the read first.
  fl = on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
  return fcntl(static_cast<int>(fd), F_SETFL, fl) < 0 ? -1 : 0;
}

// A bound port is shared only when every socket on it asked to share.
int odr_set_exclusive(odr_socket_t) { return 0; }

int odr_set_timeouts(odr_socket_t fd, int recv_ms, int send_ms) {
  // 1500 ms becomes 1 s and 500000 us.
  struct timeval rt = {recv_ms / 1000, (recv_ms % 1000) * 1000};
  struct timeval st = {send_ms / 1000, (send_ms % 1000) * 1000};
  if (setsockopt(static_cast<int>(fd), SOL_SOCKET, SO_RCVTIMEO, &rt, sizeof rt) != 0) return -1;
  if (setsockopt(static_cast<int>(fd), SOL_SOCKET, SO_SNDTIMEO, &st, sizeof st) != 0) return -1;
  return 0;
}

// An expired SO_RCVTIMEO or SO_SNDTIMEO reports EAGAIN too.
bool odr_would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

bool odr_in_progress(int err) { return err == EINPROGRESS || err == EALREADY; }

bool odr_refused(int err) { return err == ECONNREFUSED; }

bool odr_refused_or_unreachable(int err) {
  return err == ECONNREFUSED || err == EHOSTUNREACH || err == ENETUNREACH;
}
