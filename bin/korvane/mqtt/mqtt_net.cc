// mqtt_net.cc: the client's transport (a plain TCP socket, driven without
// blocking) and its clock.
#include <atomic>
#include <cstring>
#include <memory>

#include "mqtt_int.h"
#include "odr.h"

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

odr_socket_t mqtt_tcp_connect(const char *host, const char *service) {
  if (host == nullptr || service == nullptr) return ODR_BAD_SOCKET;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *res = nullptr;
  if (getaddrinfo(host, service, &hints, &res) != 0) return ODR_BAD_SOCKET;
  std::unique_ptr<addrinfo, mqtt_addrinfo_free> list{res};

  for (const addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
    kor::unique_socket s{odr_socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol)};
    if (s.get() == ODR_BAD_SOCKET) continue;
    if (connect(s.get(), ai->ai_addr, odr_socklen_t(ai->ai_addrlen)) != 0) continue;
    // The service call must never wait on the broker.
    if (odr_set_nonblock(s.get(), true) != 0) return ODR_BAD_SOCKET;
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
