// korvane_tunnel_wait_test.cc: the tunnel's wait for a first configuration,
// driven through the tick seam and the pause seam instead of real time.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "kor_test.h"
#include "korvane.h"
#include "korvane_callout.h"
#include "korvane_confmgr.h"
#include "korvane_tasks.h"
#include "tunnel_test_seams.h"
#include "vtc_log.h"

namespace {

std::string wait_log;

int wait_log_hook(int, double, const char *fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  wait_log += buf;
  return 1;
}

kor_test::manual_ticks *wait_ticks;
std::vector<uint64_t> fetch_asked_at;  // ticks at which a fetch was asked for
uint64_t stop_at_ticks;

// Stands in for the 300 ms pause: notes a pending fetch request (as the
// task thread would take it), lets 300 ms pass, and asks to stop at the end.
void fake_sleep(int ms) {
  if (kvt_trigger.exchange(0) != 0) fetch_asked_at.push_back(wait_ticks->now());
  wait_ticks->advance(uint64_t(ms / 10));
  if (wait_ticks->now() >= stop_at_ticks) kor::tunnel_test::set_stop(true);
}

// With nothing installed it says so once, asks for a fetch at once and
// every 30 s, and gives up only when asked to stop.
TEST(TunnelWaitConf, AsksEvery30sUntilStopped) {
  vtc_loginit();
  band_vl = vtc_logopen("band", wait_log_hook);
  CNF_init();
  kor_test::manual_ticks ticks;
  wait_ticks = &ticks;
  const uint64_t t0 = ticks.now();
  stop_at_ticks = t0 + 9500;  // 95 s
  kvt_trigger.store(0);
  kor::tunnel_test::set_sleep(fake_sleep);
  kor::tunnel_test::set_stop(false);

  struct callout_block cb;
  callout_block_init(&cb);
  struct cnf *c = nullptr;
  EXPECT_EQ(kor::tunnel_test::wait_conf(&cb, &c), -1);
  EXPECT_EQ(c, nullptr);
  std::vector<uint64_t> since;
  for (uint64_t t : fetch_asked_at) since.push_back(t - t0);
  EXPECT_EQ(since, (std::vector<uint64_t>{0, 3000, 6000, 9000}));
  EXPECT_EQ(wait_log,
            "BANDEC_XXXXX: No configuration is installed yet; waiting for the next fetch.\n");
  // The retry callout is off the wheel again: nothing runs later.
  fetch_asked_at.clear();
  ticks.advance(10000);
  callout_clock(&cb);
  callout_run(&cb);
  EXPECT_EQ(kvt_trigger.load(), 0);
  callout_block_free(&cb);
  kor::tunnel_test::set_sleep(nullptr);
  kor::tunnel_test::set_stop(false);
}

}  // namespace
