// NAT type discovery: the test sequence, its classification and the stored
// result.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "korvane_stun_client_int.h"
#include "odr.h"
#include "vset.h"
#include "vsock.h"
#include "vtc_log.h"

struct vtc_handle *stunc_vl;

namespace {

// The result of the last run. Written by the run (start-up thread, then the
// task thread, never two at once); read by the configuration fetch on either.
std::atomic<int> stunc_result_inited{0};
std::atomic<int> stunc_nat_type{STUNC_NAT_UNKNOWN};
std::atomic<uint32_t> stunc_mapped_addr_be{0};  // network order

using stunc_clock = std::chrono::steady_clock;

// One run's state; it lives on the stack of the run.
struct stun_client {
  stun_step step = STUN_STEP_FIRST;
  stun_step timeout_step = STUN_STEP_FIRST;  // the step that was waiting
  uint16_t src_port = 0;
  uint32_t src_addr = 0;  // any interface
  stun_addr4 server{};
  odr_socket_t fd = ODR_BAD_SOCKET;
  const char *username = "";
  const char *password = "";
  int wait_ms = 1000;
  stunc_clock::time_point deadline{};  // of the request in flight
  stun_message sent{};                 // the request in flight
  stunc_findings f{};
};

void stunc_send(stun_client *sc, const stun_addr4 &dst, uint8_t test_num) {
  STUNC_ASSERT(sc->fd >= 0);
  // A send failure is logged below and otherwise treated as no reply.
  (void)stun_send_test(sc->fd, &dst, sc->username, sc->password, test_num, &sc->sent);
  sc->deadline = stunc_clock::now() + std::chrono::milliseconds(sc->wait_ms);
}

// The request's deadline stands however many stray datagrams come first, so a
// flood cannot stretch the run.
void stunc_wait(stun_client *sc) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(sc->deadline - stunc_clock::now());
  const int ms = left.count() > 0 ? int(left.count()) : 0;
  const auto *t = kor::stunc_test_hooks::current_transport();
  const int r = t != nullptr ? t->wait(ms) : ms > 0 ? vsock_wait_readable(sc->fd, ms) : 0;
  if (r > 0) return;  // the receive step runs next
  if (r == 0) {
    sc->timeout_step = sc->step;
    sc->step = STUN_STEP_TIMEOUT;
    return;
  }
  sc->step = STUN_STEP_ERROR;
}

// Reads one datagram and tells whether it is the reply to the request in
// flight. Anything else (an empty or unreadable datagram, one too short for a
// transaction ID, a late reply to an earlier test, a stray or forged one) is
// dropped and counted: the run goes on waiting for its reply.
bool stunc_recv_reply(stun_client *sc, stun_message *resp, stun_addr4 *from) {
  uint8_t buf[STUN_MAX_MESSAGE_SIZE];
  long len = sizeof buf;
  from->addr = 0;
  from->port = 0;
  (void)stun_recvmsg(sc->fd, buf, &len, &from->addr, &from->port);
  memset(resp, 0, sizeof *resp);
  if (len <= 0) {
    sc->f.dropped++;
    return false;
  }
  const int rc = stun_parsemsg(buf, size_t(len), resp);
  // The whole transaction ID must match: its first byte alone (the test
  // number) is easy to hit by accident or on purpose.
  if (memcmp(resp->msg_hdr.id.octet, sc->sent.msg_hdr.id.octet, sizeof resp->msg_hdr.id.octet) !=
      0) {
    sc->f.dropped++;
    return false;
  }
  if (rc != 0) vtc_log(stunc_vl, VTC_ERROR, "stun_parsemsg() failed.");
  return true;  // used as far as it was parsed
}

bool stunc_mapped_is_ours(uint32_t addr) {
  const odr_socket_t s = stun_open_port(0, addr);
  if (s == ODR_BAD_SOCKET) return false;
  ODR_closesocket(s);
  return true;
}

// Runs steps until one waits for a reply (true) or the run is done (false).
bool stunc_steps(stun_client *sc) {
  stun_message resp;
  stun_addr4 from;
  for (;;) {
    switch (sc->step) {
      case STUN_STEP_FIRST: {
        const stun_addr4 *dst = &sc->server;
        STUNC_ASSERT(dst->addr != 0);
        STUNC_ASSERT(dst->port != 0);
        sc->step = STUN_STEP_OPEN;
        break;
      }
      case STUN_STEP_OPEN:
        sc->fd = stun_open_port(sc->src_port, sc->src_addr);
        sc->step = sc->fd == ODR_BAD_SOCKET ? STUN_STEP_ERROR : STUN_STEP_TEST1_SEND;
        break;
      case STUN_STEP_TEST1_SEND:
        stunc_send(sc, sc->server, 1);
        sc->step = STUN_STEP_TEST1_RECV;
        return true;
      case STUN_STEP_TEST1_RECV:
        if (!stunc_recv_reply(sc, &resp, &from)) return true;
        sc->f.mapped.addr = resp.mapped_address.addr;
        sc->f.mapped.port = resp.mapped_address.port;
        // Behind a NAT the mapped address belongs to someone else, so we cannot
        // bind to it.
        sc->f.is_nat = !stunc_mapped_is_ours(sc->f.mapped.addr);
        sc->f.test10_dst.addr = resp.changed_address.addr;
        sc->f.test10_dst.port = sc->server.port;
        sc->f.resp_test1 = 1;
        sc->step = STUN_STEP_TEST10_CHECK;
        break;
      case STUN_STEP_TEST10_CHECK:
        sc->step = sc->f.test10_dst.addr != 0 && sc->f.test10_dst.port != 0 ? STUN_STEP_TEST10_SEND
                                                                            : STUN_STEP_REOPEN;
        break;
      case STUN_STEP_TEST10_SEND:
        stunc_send(sc, sc->f.test10_dst, 10);
        sc->step = STUN_STEP_TEST10_RECV;
        return true;
      case STUN_STEP_TEST10_RECV:
        if (!stunc_recv_reply(sc, &resp, &from)) return true;
        sc->f.mapped_same = resp.mapped_address.addr == sc->f.mapped.addr &&
                            resp.mapped_address.port == sc->f.mapped.port;
        sc->f.resp_test10 = 1;
        sc->step = STUN_STEP_TEST11_CHECK;
        break;
      case STUN_STEP_TEST11_CHECK:
        sc->step = sc->f.mapped.addr != 0 && sc->f.mapped.port != 0 ? STUN_STEP_TEST11_SEND
                                                                    : STUN_STEP_REOPEN;
        break;
      case STUN_STEP_TEST11_SEND:
        // Towards our own public mapping: comes back only through a NAT that
        // loops it round.
        stunc_send(sc, sc->f.mapped, 11);
        sc->step = STUN_STEP_TEST11_RECV;
        return true;
      case STUN_STEP_TEST11_RECV:
        if (!stunc_recv_reply(sc, &resp, &from)) return true;
        sc->f.resp_test11 = 1;
        sc->step = STUN_STEP_REOPEN;
        break;
      case STUN_STEP_REOPEN:
        // A fresh port, so late replies to the first socket's tests are never
        // read, and the NAT has no filter state for it yet.
        ODR_closesocket(sc->fd);
        sc->fd = stun_open_port(uint16_t(sc->src_port + 1), sc->src_addr);
        sc->step = sc->fd == ODR_BAD_SOCKET ? STUN_STEP_ERROR : STUN_STEP_TEST2_SEND;
        break;
      case STUN_STEP_TEST2_SEND:
        stunc_send(sc, sc->server, 2);
        sc->step = STUN_STEP_TEST2_RECV;
        return true;
      case STUN_STEP_TEST2_RECV:
        if (!stunc_recv_reply(sc, &resp, &from)) return true;
        if (from.addr == sc->server.addr)
          sc->f.bad_change_ip = 1;
        else
          sc->f.resp_test2 = 1;
        sc->step = STUN_STEP_TEST3_CHECK;
        break;
      case STUN_STEP_TEST3_CHECK:
        sc->step = STUN_STEP_TEST3_SEND;
        break;
      case STUN_STEP_TEST3_SEND:
        stunc_send(sc, sc->server, 3);
        sc->step = STUN_STEP_TEST3_RECV;
        return true;
      case STUN_STEP_TEST3_RECV:
        if (!stunc_recv_reply(sc, &resp, &from)) return true;
        if (from.port == sc->server.port)
          sc->f.bad_change_port = 1;
        else
          sc->f.resp_test3 = 1;
        sc->step = STUN_STEP_DONE;
        break;
      case STUN_STEP_TIMEOUT:
        switch (sc->timeout_step) {
          case STUN_STEP_TEST1_RECV:
            sc->step = STUN_STEP_DONE;
            break;
          case STUN_STEP_TEST10_RECV:
          case STUN_STEP_TEST11_RECV:
            sc->step = STUN_STEP_REOPEN;
            break;
          case STUN_STEP_TEST2_RECV:
            sc->step = STUN_STEP_TEST3_CHECK;
            break;
          case STUN_STEP_TEST3_RECV:
            sc->step = STUN_STEP_DONE;
            break;
          default:
            STUNC_NOTREACHED();
        }
        break;
      case STUN_STEP_ERROR:
        vtc_log(stunc_vl, VTC_ERROR, "error");
        sc->step = STUN_STEP_DONE;
        break;
      case STUN_STEP_DONE:
        if (sc->fd >= 0) ODR_closesocket(sc->fd);
        sc->fd = ODR_BAD_SOCKET;
        return false;
      default:
        STUNC_NOTREACHED();
    }
  }
}

// The server setting as an address, or false when it is not an IPv4 address
// and port.
bool stunc_server_from_settings(stun_addr4 *out) {
  const vset_settings &s = VSET();
  struct in_addr a;
  if (inet_pton(AF_INET, s.stun_server.c_str(), &a) != 1 || a.s_addr == 0) return false;
  char *end = nullptr;
  const unsigned long port = strtoul(s.stun_port.c_str(), &end, 10);
  if (s.stun_port.empty() || *end != '\0' || port == 0 || port > 65535) return false;
  out->addr = ntohl(a.s_addr);
  out->port = uint16_t(port);
  return true;
}

// Dotted-quad text of a network-order address, in the calling thread's own
// buffer.
const char *stunc_addr_text(uint32_t addr_be) {
  thread_local char buf[INET_ADDRSTRLEN];
  struct in_addr a;
  a.s_addr = addr_be;
  if (inet_ntop(AF_INET, &a, buf, sizeof buf) == nullptr) ODR_snprintf(buf, sizeof buf, "0.0.0.0");
  return buf;
}

}  // namespace

struct stunc_findings stunc_run(const struct stunc_params &p) {
  stun_client client;
  stun_client *sc = &client;
  sc->src_port = p.src_port;
  sc->server = p.server;
  sc->wait_ms = p.wait_ms;

  STUNC_ASSERT(sc->step == STUN_STEP_FIRST);
  STUNC_ASSERT(sc->fd == -1);
  while (stunc_steps(sc)) stunc_wait(sc);

  if (sc->f.dropped > 0)
    vtc_log(stunc_vl, VTC_WARN, "Dropped %u datagrams that were not the reply awaited.",
            sc->f.dropped);
  return sc->f;
}

int stunc_classify(const struct stunc_findings &f) {
  if (f.bad_change_ip || f.bad_change_port) return STUNC_NAT_FAILURE;
  if (!f.resp_test1) return STUNC_NAT_BLOCKED;
  if (f.is_nat) {
    if (!f.mapped_same) return STUNC_NAT_SYMMETRIC;
    if (f.resp_test2) return STUNC_NAT_FULL_CONE;
    if (f.resp_test3) return STUNC_NAT_RESTRICTED_CONE;
    return STUNC_NAT_PORT_RESTRICTED_CONE;
  }
  return f.resp_test2 ? STUNC_NAT_OPEN : STUNC_NAT_FIREWALL;
}

uint16_t stunc_source_port(void) {
  uint16_t r;
  ODR_random(&r, sizeof r);
  return uint16_t((r | 0x4000) & 0x7FFF);
}

void stunc_log_open(void) {
  if (stunc_vl != nullptr) return;
  stunc_vl = vtc_logopen("stunc", nullptr);
  if (stunc_vl == nullptr) kor_plain_assert_fail("(stunc_vl) != 0", __FILE__, __LINE__, __func__);
}

int STUNC_init(void) {
  stunc_log_open();
  return stunc_test();
}

int stunc_test(void) {
  vtc_log(stunc_vl, VTC_INFO, "Starting to test the STUN client. It takes some seconds.");

  stunc_findings f{};
  stunc_params p;
  if (stunc_server_from_settings(&p.server)) {
    p.src_port = stunc_source_port();
    f = stunc_run(p);
  } else {
    vtc_log(stunc_vl, VTC_ERROR,
            "The STUN server setting \"%s:%s\" is not an IPv4 address and port.",
            VSET().stun_server.c_str(), VSET().stun_port.c_str());
  }

  const int nat = stunc_classify(f);
  const uint32_t mapped_be = f.resp_test1 ? htonl(f.mapped.addr) : 0;
  vtc_log(stunc_vl, VTC_INFO, "STUN client test completed. (nat_type %s mapped_addr %s)",
          stunc_nattype_name(nat), stunc_addr_text(mapped_be));

  if (stunc_result_inited.load() == 0) {
    stunc_nat_type.store(nat);
    stunc_mapped_addr_be.store(mapped_be);
    stunc_result_inited.store(1);
    return STUNC_TEST_SAME;
  }
  int r = STUNC_TEST_SAME;
  const int old_nat = stunc_nat_type.load();
  if (nat != old_nat) {
    r = STUNC_TEST_CHANGED;
    vtc_log(stunc_vl, VTC_INFO, "NAT type changed from %d to %d", old_nat, nat);
    stunc_nat_type.store(nat);
  }
  const uint32_t old_be = stunc_mapped_addr_be.load();
  if (mapped_be != old_be) {
    r = STUNC_TEST_CHANGED;
    char old_text[INET_ADDRSTRLEN];
    ODR_snprintf(old_text, sizeof old_text, "%s", stunc_addr_text(old_be));
    vtc_log(stunc_vl, VTC_INFO, "Mapped address changed from %s to %s", old_text,
            stunc_addr_text(mapped_be));
    stunc_mapped_addr_be.store(mapped_be);
  }
  return r;
}

int STUNC_nattype(void) {
  STUNC_ASSERT(stunc_result_inited == 1);
  return stunc_nat_type.load();
}

const char *STUNC_mapped_addr(void) {
  STUNC_ASSERT(stunc_result_inited == 1);
  return stunc_addr_text(stunc_mapped_addr_be.load());
}

const char *stunc_nattype_name(int nat_type) {
  switch (nat_type) {
    case STUNC_NAT_UNKNOWN:
      return "UNKNOWN";
    case STUNC_NAT_FAILURE:
      return "FAILURE";
    case STUNC_NAT_OPEN:
      return "OPEN";
    case STUNC_NAT_BLOCKED:
      return "BLOCKED";
    case STUNC_NAT_FULL_CONE:
      return "FULL_CONE";
    case STUNC_NAT_RESTRICTED_CONE:
      return "RESTRICTED_CONE";
    case STUNC_NAT_PORT_RESTRICTED_CONE:
      return "PORT_RESTRICTED_CONE";
    case STUNC_NAT_SYMMETRIC:
      return "SYMMETRIC";
    case STUNC_NAT_FIREWALL:
      return "FIREWALL";
    default:
      return "UNEXPECTED";
  }
}

void kor::stunc_test_hooks::forget_result() {
  stunc_result_inited.store(0);
  stunc_nat_type.store(STUNC_NAT_UNKNOWN);
  stunc_mapped_addr_be.store(0);
}
