// korvane_connmgr.h: the UDP listen port that carries all WireGuard traffic.
//
// The socket is opened on first use, on the port of the current band
// configuration, or on a port the system chooses when there is none yet or
// the configured one cannot be bound (with a warning). The port then stays
// for the run: a configuration naming another port later does not move it.
// The first use is the start-up configuration fetch on the main thread;
// later calls only read. Messages go to the handle "connmgr".
#pragma once

#include "odr_sock.h"

struct vtc_handle;

extern struct vtc_handle *kcm_vl;

// KCM_init opens the log handle (failure is fatal) and returns 0.
int KCM_init(void);
// KCM_listen_port returns the bound port, opening the socket on first use.
int KCM_listen_port(void);
// KCM_listen_fd returns the socket, opening it on first use. The socket is
// handed over to the WireGuard device, which closes it at teardown.
odr_socket_t KCM_listen_fd(void);
// kcm_open_port returns an IPv4 UDP socket bound to 0.0.0.0 and `port`
// (0: any), or -1.
odr_socket_t kcm_open_port(int port);

namespace kor::kcm_test {
// reset closes the socket and forgets the port, so that the next use opens
// a new one.
void reset();
}  // namespace kor::kcm_test
