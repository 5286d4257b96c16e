// korvane_status_bench: what the status file costs the data path. Two
// devices in this process on loopback sockets carry 1420-byte inner packets
// (route -> seal -> send, receive -> open -> deliver) for a few seconds of
// real time, the wheel driven by the real clock, once without the status
// callout (the anchor) and once with it writing a real file every 2 s into a
// temporary directory. It prints packets per second of each, the writes
// made, and
//   RATIO status_on_vs_off <with / without>
// Best of several rounds, the two alternating; figures, not pass/fail.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "iface_harness.h"
#include "korvane.h"
#include "korvane_bandfile.h"
#include "korvane_confmgr.h"
#include "korvane_iface.h"
#include "korvane_pbuf.h"
#include "korvane_status.h"
#include "vtc_log.h"

using namespace iface_harness;
using bench_clock = std::chrono::steady_clock;

namespace {

constexpr size_t INNER = 1420;
constexpr int BATCH = 200;  // packets between two looks at the clock
constexpr int ROUNDS = 3;
constexpr double ROUND_S = 2.5;

int bench_nat(void) { return 2; }
const char *bench_mapped(void) { return "192.0.2.1"; }

int writes;
int counting_writer(const char *path, json_t *root) {
  writes++;
  return kor_band_write_json(band_vl, path, root);
}

// Packets per second a -> b over ROUND_S of real time, the wheel (peer
// timers and, when armed, the status callout) run on the way.
double round_pps(world &w, node &a, node &b) {
  const auto pkt = ipv4_packet(INNER, a.private_ip, b.private_ip, 1);
  uint64_t n = 0;
  const auto t0 = bench_clock::now();
  auto last = t0;
  for (;;) {
    for (int i = 0; i < BATCH; i++) w.route(a, pkt);
    w.pump();
    n += BATCH;
    const auto now = bench_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
    if (ms > 0) {
      w.advance(uint64_t(ms));
      last = now;
    }
    if (std::chrono::duration<double>(now - t0).count() >= ROUND_S) break;
  }
  return double(n) / std::chrono::duration<double>(bench_clock::now() - t0).count();
}

}  // namespace

int main() {
  vtc_loginit();
  band_vl = vtc_logopen("band", nullptr);
  KST_init();
  pbuf_cache_init();
  set_capture(false);
  kor::cnf_test::set_stun_source(bench_nat, bench_mapped);
  char dir[] = "/tmp/korstatus.XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  band_enroll_dir = dir;
  kor::kst_test::set_writer(counting_writer);

  world w;
  node &a = w.add_node("10.7.0.1");
  node &b = w.add_node("10.7.0.2", false);
  w.connect(a, b);
  w.connect(b, a);
  w.advance(1000);
  if (!a.dev->peers[0].curr_keypair.valid) {
    std::fprintf(stderr, "no session\n");
    return 1;
  }
  double off = 0, on = 0;
  for (int r = 0; r < ROUNDS; r++) {
    off = std::max(off, round_pps(w, a, b));
    KST_tunnel_start(a.dev, w.wheel());
    on = std::max(on, round_pps(w, a, b));
    KST_tunnel_end();
  }
  std::printf("%-34s %10.0f pkt/s\n", "without the status file", off);
  std::printf("%-34s %10.0f pkt/s (%d writes in %.0f s)\n", "with it written every 2 s", on,
              writes, ROUNDS * ROUND_S);
  std::printf("RATIO status_on_vs_off %.3f\n", on / off);
  rmdir(dir);
  return 0;
}
