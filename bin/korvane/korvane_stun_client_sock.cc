// STUN transport: the UDP socket of a run, one message out, one message in.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "korvane_stun_client_int.h"
#include "odr.h"
#include "vtc_log.h"

namespace {

// Set by tests before a run, read by the run's thread.
const kor::stunc_test_hooks::transport *stunc_transport;

}  // namespace

// Keeps the pointer and not a copy, so the object must outlive its use. Null brings the real
// socket back.
void kor::stunc_test_hooks::set_transport(const transport *t) { stunc_transport = t; }
const kor::stunc_test_hooks::transport *kor::stunc_test_hooks::current_transport(void) {
  return stunc_transport;
}

// Both arguments are in host order, and port 0 lets the system choose. The socket belongs to s
// until release(), so a failed bind never hands it to the caller.
odr_socket_t stun_open_port(uint16_t port, uint32_t iface_addr) {
  kor::unique_socket s{odr_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP)};
  if (s.get() == ODR_BAD_SOCKET) return ODR_BAD_SOCKET;

  struct sockaddr_in sin;
  memset(&sin, 0, sizeof sin);
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  // Loopback means "this host" to the callers, which want every interface.
  if (iface_addr == 0 || iface_addr == INADDR_LOOPBACK)
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
  else
    sin.sin_addr.s_addr = htonl(iface_addr);
  if (bind(s.get(), reinterpret_cast<struct sockaddr *>(&sin), sizeof sin) != 0)
    return ODR_BAD_SOCKET;
  return s.release();  // the run owns it now
}

int stun_sendmsg(odr_socket_t fd, const uint8_t *buf, size_t len, uint32_t addr, uint16_t port) {
  STUNC_ASSERT(fd != -1);
  STUNC_ASSERT(addr != 0);
  STUNC_ASSERT(port != 0);
  // Comes after the checks, so an impossible call aborts with a test transport too.
  if (const auto *t = kor::stunc_test_hooks::current_transport()) {
    t->send(buf, len, addr, port);
    return 0;
  }

  struct sockaddr_in to;
  memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(addr);
  const long s =
      odr_sendto(fd, buf, len, 0, reinterpret_cast<const struct sockaddr *>(&to), sizeof to);
  if (s < 0) {
    // Read first, before another call can change the error.
    const int err = ODR_sockerrno();
    // An ICMP error from an earlier send lands here; it says nothing new.
    if (!odr_refused_or_unreachable(err))
      vtc_log(stunc_vl, VTC_ERROR, "sendto(2) failed: %d %s", err, ODR_strerror(err));
    return -1;
  }
  // A datagram socket sends all of it or nothing.
  const long l = long(len);
  // An empty message ends here, as sending no bytes yields 0.
  STUNC_ASSERT(s != 0);
  STUNC_ASSERT(s == l);
  return 0;
}

// On entry *len is the size of buf, on return the length received. The source is written once at
// least one byte has arrived, even if the datagram is then refused as too long.
int stun_recvmsg(odr_socket_t fd, uint8_t *buf, long *len, uint32_t *src_addr, uint16_t *src_port) {
  const long orig_size = *len;
  STUNC_ASSERT(fd >= 0);
  STUNC_ASSERT(orig_size > 0);

  if (const auto *t = kor::stunc_test_hooks::current_transport()) {
    uint32_t a = 0;
    uint16_t p = 0;
    long n = t->recv(buf, size_t(orig_size), &a, &p);
    // A count above the buffer size is cut to it, and then refused below as a full buffer.
    if (n > orig_size) n = orig_size;
    *len = n <= 0 ? -1 : n;
    if (n <= 0) return -1;
    *src_addr = a;
    *src_port = p;
    if (n + 1 < orig_size) {
      buf[n] = '\0';
      return 0;
    }
    return -1;
  }

  struct sockaddr_in from;
  memset(&from, 0, sizeof from);
  odr_socklen_t from_len = sizeof from;
  const long n = ODR_recvfrom(stunc_vl, fd, buf, size_t(orig_size), 0,
                              reinterpret_cast<struct sockaddr *>(&from), &from_len);
  *len = n;
  if (n < 0) {
    const int err = ODR_sockerrno();
    vtc_log(stunc_vl, VTC_ERROR, "recvfrom(2) failed: %d %s", err, ODR_strerror(err));
    return -1;
  }
  // No message to parse; *len is 0 and the source stays as the caller set it.
  if (n == 0) return -1;
  *src_addr = ntohl(from.sin_addr.s_addr);
  *src_port = ntohs(from.sin_port);
  // Asks for one free byte beyond the terminator: in a buffer of 2048, 2046 bytes pass and 2047 do
  // not.
  if (n + 1 < orig_size) {
    buf[n] = '\0';
    return 0;
  }
  return -1;  // filled the buffer: it may have been cut
}

int stun_send_test(odr_socket_t fd, const struct stun_addr4 *dest, const char *username,
                   const char *password, uint8_t test_num, struct stun_message *sent) {
  STUNC_ASSERT(dest->addr != 0);
  STUNC_ASSERT(dest->port != 0);

  bool change_ip = false, change_port = false;
  // Tests 1, 10 and 11 set no flag, so their requests differ only in the ID, whose first octet is
  // the test number.
  switch (test_num) {
    case 1:
    case 10:
    case 11:
      break;
    case 2:
      change_ip = true;
      break;
    case 3:
      change_port = true;
      break;
    default:
      STUNC_NOTREACHED();
  }

  struct stun_message req;
  stun_build_request(&req, username, change_port, change_ip, test_num);
  uint8_t buf[STUN_MAX_MESSAGE_SIZE];
  const size_t len = stun_encodemsg(&req, buf, sizeof buf, password);
  // Without a username the length is fixed, so a failed encoding, which returns 0, stops here.
  STUNC_ASSERT(len == STUN_REQUEST_LEN || (username != nullptr && username[0] != '\0'));
  // Copied before the send, so the caller has the ID even when sending fails.
  if (sent != nullptr) *sent = req;
  return stun_sendmsg(fd, buf, len, dest->addr, dest->port);
}
