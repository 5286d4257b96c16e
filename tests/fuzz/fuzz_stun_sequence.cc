// The STUN client's whole test sequence against crafted answers: each
// request the run sends is answered by the next record of the input, whose
// MAPPED-ADDRESS and CHANGED-ADDRESS steer where tests 10 and 11 go. Nothing
// leaves the process: the run's datagram layer is the fuzz target's. A
// record is
//   flags (1 byte): bit 0 answer with the awaited transaction ID, bit 1 no
//                   answer to this request (a time-out), bit 2 the sender is
//                   the request's destination (else the 6 bytes below)
//   [sender address (4) and port (2), big-endian, unless bit 2]
//   length (1 byte) and that many bytes of the answer
// The run must end, learn a type in range, and send only the tests the
// sequence allows, each to a non-zero address and port.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "korvane_stun_client_int.h"
#include "vtc_log.h"

namespace {

const uint8_t *in_data;
size_t in_left;
uint8_t last_id[16];
uint32_t last_addr;
uint16_t last_port;
int sends;
bool timed_out;  // the record in hand says: no answer

uint8_t take(void) {
  if (in_left == 0) return 0;
  in_left--;
  return *in_data++;
}

void fuzz_send(const uint8_t *buf, size_t len, uint32_t addr, uint16_t port) {
  if (len < STUN_HDR_LEN || addr == 0 || port == 0) abort();
  const uint8_t test = buf[4];
  if (test != 1 && test != 2 && test != 3 && test != 10 && test != 11) abort();
  memcpy(last_id, buf + 4, sizeof last_id);
  last_addr = addr;
  last_port = port;
  if (++sends > 5) abort();  // tests 1, 10, 11, 2 and 3 at most
  timed_out = false;
}

int fuzz_wait(int) {
  if (in_left == 0 || timed_out) return 0;
  if (in_data[0] & 2) {
    take();
    timed_out = true;
    return 0;
  }
  return 1;
}

long fuzz_recv(uint8_t *buf, size_t len, uint32_t *addr, uint16_t *port) {
  const uint8_t flags = take();
  if (flags & 4) {
    *addr = last_addr;
    *port = last_port;
  } else {
    uint32_t a = 0;
    for (int i = 0; i < 4; i++) a = a << 8 | take();
    *addr = a;
    *port = uint16_t(take() << 8 | take());
  }
  size_t n = take();
  if (n > in_left) n = in_left;
  if (n > len) n = len;
  memcpy(buf, in_data, n);
  in_data += n;
  in_left -= n;
  if ((flags & 1) && n >= STUN_HDR_LEN) memcpy(buf + 4, last_id, sizeof last_id);
  return long(n);
}

const kor::stunc_test_hooks::transport kFuzzTransport = {fuzz_send, fuzz_wait, fuzz_recv};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = [] {
    if (freopen("/dev/null", "w", stdout) == nullptr) abort();
    vtc_loginit();
    stunc_log_open();
    kor::stunc_test_hooks::set_transport(&kFuzzTransport);
    return true;
  }();
  (void)ready;
  in_data = data;
  in_left = size;
  sends = 0;
  timed_out = false;
  memset(last_id, 0, sizeof last_id);
  stunc_params p;
  p.server = {3478, 0x7F000001};  // never reached: the transport takes it
  p.src_port = stunc_source_port();
  p.wait_ms = 0;
  const stunc_findings f = stunc_run(p);
  const int type = stunc_classify(f);
  if (type < STUNC_NAT_FAILURE || type > STUNC_NAT_FIREWALL) abort();
  if (f.resp_test10 && f.test10_dst.addr == 0) abort();
  return 0;
}
