// mqtt_net.cc: the client's transport (a plain TCP socket, driven without
// blocking) and its clock.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "mqtt_int.h"
#include "odr.h"
#include "vss.h"

namespace {

// Installed by tests before clients run; read by every service call.
std::atomic<mqtt_time_fn> mqtt_time_source{nullptr};

struct mqtt_addrinfo_free {
  void operator()(addrinfo *ai) const noexcept { freeaddrinfo(ai); }
};

}  // namespace

void mqtt_set_time_source(mqtt_time_fn fn) { mqtt_time_source.store(fn); }

time_t mqtt_time(void) {
  const mqtt_time_fn fn = mqtt_time_source.load();
  return fn != nullptr ? fn() : time(nullptr);
}

namespace {

// mqtt_connect_within connects the non-blocking socket `s` to `sa`, waiting
// until `deadline`: 0, or -1 when it is refused, fails or runs out of time.
int mqtt_connect_within(odr_socket_t s, const sockaddr *sa, odr_socklen_t sa_len,
                        std::chrono::steady_clock::time_point deadline) {
  if (connect(s, sa, sa_len) == 0) return 0;
  if (!odr_in_progress(ODR_sockerrno())) return -1;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -1;
    // select works alike on every platform; the program holds a handful of
    // sockets, far below FD_SETSIZE.
    fd_set wr, ex;
    FD_ZERO(&wr);
    FD_ZERO(&ex);
    FD_SET(s, &wr);
    FD_SET(s, &ex);
    timeval tv{};
    tv.tv_sec = long(left.count() / 1000);
    tv.tv_usec = long(left.count() % 1000) * 1000;
    const int n = select(int(s + 1), nullptr, &wr, &ex, &tv);
    if (n < 0) {
      if (ODR_sockerrno() == EINTR) continue;
      return -1;
    }
    if (n == 0) continue;  // the deadline check above ends the wait
    // A refused connect also makes the socket writable: only the pending
    // error tells the two apart.
    int err = 0;
    odr_socklen_t err_len = sizeof err;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&err), &err_len) != 0)
      return -1;
    return err == 0 ? 0 : -1;
  }
}

}  // namespace

odr_socket_t mqtt_tcp_connect(const char *host, const char *service, int timeout_ms) {
  if (host == nullptr || service == nullptr) return ODR_BAD_SOCKET;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *res = nullptr;
  if (VSS_getaddrinfo(host, service, &hints, &res) != 0) return ODR_BAD_SOCKET;
  std::unique_ptr<addrinfo, mqtt_addrinfo_free> list{res};

  for (const addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
    kor::unique_socket s{odr_socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol)};
    if (s.get() == ODR_BAD_SOCKET) continue;
    // Non-blocking from the start: the connect waits only as long as the
    // budget allows, and the service call must never wait on the broker.
    if (odr_set_nonblock(s.get(), true) != 0) return ODR_BAD_SOCKET;
    if (mqtt_connect_within(s.get(), ai->ai_addr, odr_socklen_t(ai->ai_addrlen), deadline) != 0)
      continue;
    return s.release();
  }
  return ODR_BAD_SOCKET;
}

int mqtt_send_all(odr_socket_t fd, const uint8_t *buf, size_t len) {
  size_t sent = 0;
  while (sent < len) {
    // A full socket buffer counts as a failure too: the stream would be
    // left holding half a packet that nothing finishes.
    const long rv = odr_send(fd, buf + sent, len - sent, 0);
    if (rv <= 0) return MQTT_ERROR_SOCKET_ERROR;
    sent += size_t(rv);
  }
  return MQTT_OK;
}

long mqtt_recv_available(odr_socket_t fd, uint8_t *buf, size_t bufsz) {
  size_t got = 0;
  while (got < bufsz) {
    const auto rv = recv(fd, reinterpret_cast<char *>(buf + got), bufsz - got, 0);
    if (rv == 0) break;  // closed: the next send finds out
    if (rv < 0) {
      if (odr_would_block(ODR_sockerrno())) break;
      return MQTT_ERROR_SOCKET_ERROR;
    }
    got += size_t(rv);
  }
  return long(got);
}
