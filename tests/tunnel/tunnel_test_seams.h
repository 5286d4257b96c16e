// tunnel_test_seams.h: what the tests reach inside the tunnel main loop
// (defined in bin/korvane/korvane_tunnel.cc).
#pragma once

struct callout_block;
struct cnf;

namespace kor::tunnel_test {

// set_sleep replaces the pause between two looks for a configuration while
// none is installed (null: ODR_msleep).
void set_sleep(void (*fn)(int ms));
// set_stop sets or clears the stop flag that SIGINT and SIGTERM set.
void set_stop(bool on);
// wait_conf is the tunnel's wait for a configuration on wheel `cb`: 0 with
// the current one held in *out, or -1 when a stop request came first.
int wait_conf(struct callout_block *cb, struct cnf **out);

}  // namespace kor::tunnel_test
