// tunnel_test_seams.h: what the tests reach inside the tunnel main loop
// (defined in bin/korvane/korvane_tunnel.cc).
#pragma once

#include "odr_sock.h"

struct callout_block;
struct cnf;
struct wireguard_iface;

namespace kor::tunnel_test {

// set_sleep replaces the pause between two looks for a configuration while
// none is installed (null: ODR_msleep).
void set_sleep(void (*fn)(int ms));
// set_stop sets or clears the stop flag that SIGINT and SIGTERM set.
void set_stop(bool on);
// wait_conf is the tunnel's wait for a configuration on wheel `cb`: 0 with
// the current one held in *out, or -1 when a stop request came first.
int wait_conf(struct callout_block *cb, struct cnf **out);
// loop is the tunnel's main loop over `bridge` and the UDP socket of
// `device`, its callouts on wheel `cb`, as korvane_tunnel runs it once the
// device is up: 0 after a stop request, 1 when the adapter is gone or the
// wait for packets failed.
int loop(struct wireguard_iface *device, odr_socket_t bridge, struct callout_block *cb);

}  // namespace kor::tunnel_test
