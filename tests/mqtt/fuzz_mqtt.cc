// The MQTT client fed a byte stream from a "broker": the packet reader on its
// own, then a whole client on a socket pair, the input cut into the reads
// that its first byte chooses. Whatever arrives, nothing reads or writes
// outside the buffers and the client ends in OK or a stored error.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "mqtt.h"
#include "mqtt_int.h"

namespace {

time_t fuzz_now = 1000;

void fuzz_publish(void *, const mqtt_response_publish *p) {
  // Touch every byte handed out so the sanitizer checks the ranges.
  volatile uint8_t sink = 0;
  const auto *t = static_cast<const uint8_t *>(p->topic_name);
  const auto *m = static_cast<const uint8_t *>(p->application_message);
  for (size_t i = 0; i < p->topic_name_size; i++) sink = sink ^ t[i];
  for (size_t i = 0; i < p->application_message_size; i++) sink = sink ^ m[i];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || size > 8192) return 0;
  {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size]);
    memcpy(copy.get(), data, size);
    mqtt_response r;
    const int n = mqtt_read_packet(&r, copy.get(), size);
    if (n > int(size)) abort();
  }

  mqtt_set_time_source([] { return fuzz_now; });
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
  odr_set_nonblock(sv[0], true);
  odr_set_nonblock(sv[1], true);
  static uint8_t sendbuf[512], recvbuf[128];
  mqtt_client c;
  mqtt_client_init(&c, sv[0], sendbuf, sizeof sendbuf, recvbuf, sizeof recvbuf, fuzz_publish);
  mqtt_client_connect(&c, nullptr, nullptr, nullptr, 0, "u", "p", MQTT_CONNECT_CLEAN_SESSION, 5);
  mqtt_client_subscribe(&c, "/t", 2);

  const size_t step = 1 + data[0] % 64;
  for (size_t off = 1; off < size; off += step) {
    const size_t n = step < size - off ? step : size - off;
    if (send(sv[1], data + off, n, 0) != long(n)) break;
    fuzz_now += 11;
    const int rv = mqtt_client_sync(&c);
    if (rv != MQTT_OK && rv >= 0) abort();
    if (c.recv_buffer.curr < c.recv_buffer.mem_start ||
        size_t(c.recv_buffer.curr - c.recv_buffer.mem_start) > sizeof recvbuf)
      abort();
    uint8_t sink[1024];
    while (recv(sv[1], sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
  }
  // One call handles a bounded number of packets: later calls take what
  // is left in the receive buffer.
  for (int i = 0; i < 8 && c.error >= 0; i++) {
    const int rv = mqtt_client_sync(&c);
    if (rv != MQTT_OK && rv >= 0) abort();
  }
  close(sv[0]);
  close(sv[1]);
  return 0;
}
