// The event channel's session state machine against a broker that says
// whatever the input says: the program's MQTT_init, MQTT_subscribe and
// MQTT_sync over a real loopback connection to a listener of this process,
// with the client's clock and the callout ticks driven by the input. Each
// operation byte is
//   low 2 bits 0: the broker sends the next 1 + (byte >> 2) input bytes
//              1: the client's clock moves by 8 * (byte >> 2) s (pings,
//                 their deadline, resends)
//              2: the ticks move by 100 * (byte >> 2) (retries, back-off,
//                 the CONNACK deadline)
//              3: the broker closes the connection
// and a service round follows each. A new connection (a retry) is taken by
// the listener. Whatever arrives, nothing is fatal and the session ends in a
// known state.

#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz_enrolled_env.h"
#include "korvane_callout.h"
#include "korvane_enroll.h"
#include "korvane_mqtt.h"
#include "korvane_tasks.h"
#include "mqtt.h"
#include "vset.h"

namespace {

uint64_t fuzz_ticks = 1000;
time_t fuzz_now = 1'000'000;
int listen_fd = -1;
int broker_fd = -1;

// Takes a waiting connection, if any, as the broker's side.
void fuzz_accept(void) {
  for (;;) {
    const int fd = accept(listen_fd, nullptr, nullptr);
    if (fd < 0) return;
    if (broker_fd >= 0) close(broker_fd);
    broker_fd = fd;
    fcntl(broker_fd, F_SETFL, fcntl(broker_fd, F_GETFL) | O_NONBLOCK);
  }
}

// Reads what the client sent, so its sends never block on a full socket.
void fuzz_drain(void) {
  if (broker_fd < 0) return;
  uint8_t sink[4096];
  while (recv(broker_fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
}

void fuzz_round(void) {
  MQTT_sync();
  fuzz_accept();
  fuzz_drain();
}

void fuzz_setup(void) {
  const std::string d = kor_fuzz::enrolled_env();

  listen_fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listen_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) abort();
  if (listen(listen_fd, 16) != 0) abort();
  socklen_t len = sizeof a;
  getsockname(listen_fd, reinterpret_cast<sockaddr *>(&a), &len);
  fcntl(listen_fd, F_SETFL, fcntl(listen_fd, F_GETFL) | O_NONBLOCK);
  setenv("KORVANE_MQTT_HOST", "127.0.0.1", 1);
  setenv("KORVANE_MQTT_PORT", std::to_string(ntohs(a.sin_port)).c_str(), 1);
  std::string err;
  if (VSET_load(d.c_str(), &err) != 0) abort();

  callout_set_tick_source([] { return fuzz_ticks; });
  mqtt_set_time_source([] { return fuzz_now; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = (fuzz_setup(), true);
  (void)ready;
  if (size > 16384) return 0;
  MQTT_init();
  MQTT_subscribe();
  fuzz_accept();
  size_t i = 0;
  while (i < size) {
    const uint8_t op = data[i++];
    const unsigned arg = op >> 2;
    switch (op & 3) {
      case 0: {
        size_t n = 1 + arg;
        if (n > size - i) n = size - i;
        if (broker_fd >= 0 && n > 0) (void)send(broker_fd, data + i, n, MSG_NOSIGNAL);
        i += n;
        break;
      }
      case 1:
        fuzz_now += time_t(8 * arg);
        fuzz_ticks += 100 * arg;
        break;
      case 2:
        fuzz_ticks += 100 * arg;
        break;
      default:
        if (broker_fd >= 0) close(broker_fd);
        broker_fd = -1;
    }
    fuzz_round();
  }
  // A few more rounds take what the last sends left in the buffers.
  for (int r = 0; r < 4; r++) fuzz_round();
  (void)kor::mqtt_test::connected();
  (void)kor::mqtt_test::subscribed();
  kor::mqtt_test::reset();
  kvt_trigger.store(0);
  if (broker_fd >= 0) close(broker_fd);
  broker_fd = -1;
  fuzz_accept();
  if (broker_fd >= 0) close(broker_fd);
  broker_fd = -1;
  return 0;
}
