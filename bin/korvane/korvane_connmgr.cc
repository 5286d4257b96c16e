#include "korvane_connmgr.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "korvane_confmgr.h"
#include "odr.h"
#include "vsock.h"
#include "vtc_log.h"

struct vtc_handle *kcm_vl;

namespace {

// Written once by the first caller (the start-up fetch, before the task
// thread runs its own fetches); read by any thread afterwards.
std::atomic<odr_socket_t> kcm_listen_fd{ODR_BAD_SOCKET};
std::atomic<int> kcm_listen_port{-1};
char kcm_addr_text[64];
char kcm_port_text[16];

}  // namespace

int KCM_init(void) {
  kcm_vl = vtc_logopen("connmgr", nullptr);
  KOR_NONNULL(kcm_vl);
  return 0;
}

odr_socket_t kcm_open_port(int port) {
  kor::unique_socket s{odr_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP)};
  if (s.get() == ODR_BAD_SOCKET) return ODR_BAD_SOCKET;
  // What arrives on the port is the band's traffic: no other program may
  // bind it beside us and take its datagrams.
  if (odr_set_exclusive(s.get()) != 0) return ODR_BAD_SOCKET;
  struct sockaddr_in sin;
  memset(&sin, 0, sizeof sin);
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_ANY);
  sin.sin_port = htons(uint16_t(port));
  if (bind(s.get(), reinterpret_cast<struct sockaddr *>(&sin), sizeof sin) != 0)
    return ODR_BAD_SOCKET;
  return s.release();
}

int KCM_listen_port(void) {
  int known = kcm_listen_port.load();
  if (known >= 0) return known;

  int port = 0;
  struct cnf *c = nullptr;
  if (CNF_get(&c) == 0) {
    port = CNF_get_interface_listen_port(c->conf);
    CNF_rel(&c);
  }
  odr_socket_t fd = kcm_open_port(port);
  if (fd == ODR_BAD_SOCKET && port != 0) {
    int e = ODR_sockerrno();
    // The service learns the port we really got with the next fetch, so a
    // taken port costs nothing but this warning.
    vtc_log(kcm_vl, VTC_WARN,
            "BANDEC_XXXXX: Failed to bind UDP port %d (%s); using a port the system chooses.", port,
            ODR_strerror(e));
    fd = kcm_open_port(0);
  }
  kcm_listen_fd.store(fd);
  KOR_ASSERT(kcm_listen_fd >= 0);
  VSOCK_myname(fd, kcm_addr_text, sizeof kcm_addr_text, kcm_port_text, sizeof kcm_port_text);
  const int bound = atoi(kcm_port_text);
  kcm_listen_port.store(bound);
  vtc_log(kcm_vl, VTC_INFO, "Listening on UDP %s:%s", kcm_addr_text, kcm_port_text);
  return bound;
}

odr_socket_t KCM_listen_fd(void) {
  (void)KCM_listen_port();
  KOR_ASSERT(kcm_listen_fd >= 0);
  return kcm_listen_fd.load();
}

namespace kor::kcm_test {
void reset() {
  odr_socket_t fd = kcm_listen_fd.exchange(ODR_BAD_SOCKET);
  if (fd != ODR_BAD_SOCKET) ODR_closesocket(fd);
  kcm_listen_port.store(-1);
}
}  // namespace kor::kcm_test
