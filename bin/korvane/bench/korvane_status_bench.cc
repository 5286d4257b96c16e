// korvane_status_bench: what the status file costs the data path. Two
// devices in this process on loopback sockets carry 1420-byte inner packets
// (route -> seal -> send, receive -> open -> deliver) for a few seconds of
// real time, the wheel driven by the real clock, once without the status
// callout (the anchor) and once with it writing a real file every 2 s into a
// temporary directory. It prints packets per second of each, the writes
// made, and
//   RATIO status_on_vs_off <with / without>
// Best of several rounds, the two alternating; figures, not pass/fail.
//
// Then what the callout costs the main loop in bands of 1, 1,000 and 10,000
// peers, one of them with a session and the rest silent: the callout runs on
// the wheel of a clock moved by hand in 500 ms steps, and each run is timed.
// It prints the median cost of a look (every 500 ms), of a build that finds
// nothing changed (every 2 s), and of a write (every 2 s under traffic,
// every 10 s otherwise), the share of a core that this gives when idle, and
//   RATIO status_look_<n>_vs_1, RATIO status_build_<n>_vs_1,
//   RATIO status_write_<n>_vs_1
// against the 1-peer figures of the same run, and the heap that the status
// side holds per peer between two runs.
#include <malloc.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "iface_harness.h"
#include "korvane.h"
#include "korvane_bandfile.h"
#include "korvane_confmgr.h"
#include "korvane_enroll.h"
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
int counting_writer(const char *path, const std::string &text) {
  writes++;
  return kor_band_write_text(band_vl, path, text.data(), text.size(), false);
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

uint32_t ip_be(uint32_t host) {
  const uint8_t b[4] = {uint8_t(host >> 24), uint8_t(host >> 16), uint8_t(host >> 8),
                        uint8_t(host)};
  uint32_t v;
  memcpy(&v, b, 4);
  return v;
}

struct scale_figures {
  double look_us = 0, build_us = 0, write_us = 0;
  size_t file_bytes = 0;
  double heap_per_peer = 0;  // bytes the status side holds per peer between runs
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The callout's costs with `n` peers: the first has a session that carries
// a little traffic, the others were never heard from.
scale_figures scale_round(int n) {
  world w;
  struct wireguard_iface dev {};
  dev.peers = static_cast<struct wireguard_peer *>(calloc(size_t(n), sizeof(wireguard_peer)));
  dev.peers_count = n;
  for (int i = 0; i < n; i++) {
    struct wireguard_peer &p = dev.peers[i];
    p.valid = true;
    p.private_ip = ip_be(0x0a800002u + uint32_t(i));
    p.keepalive_interval = 25;
    p.n_endpoints = 2;
    p.endpoints[0] = {false, ip_be(0xc6120000u + uint32_t(i)), 51820};
    p.endpoints[1] = {true, ip_be(0xcb007105u), 82};
    p.endpoint = p.endpoints[0];
    for (size_t b = 0; b < WIREGUARD_KEY_LEN; b++)
      p.public_key[b] = uint8_t((size_t(i) * 131 + b * 29) ^ size_t(i >> 8));
    memcpy(p.public_key, &i, sizeof i);
  }
  struct wireguard_peer &live = dev.peers[0];
  live.curr_keypair.valid = true;
  live.curr_keypair.initiator = true;
  live.curr_keypair.created = uint32_t(w.now());

  const size_t heap0 = mallinfo2().uordblks;
  KST_tunnel_start(&dev, w.wheel());
  const std::string path = kst_path(KVE_get_band_uuidstr());
  std::vector<double> looks, builds, wrote;
  ino_t ino = 0;
  constexpr int TICKS = 60;  // 30 s of the tunnel's time
  for (int k = 1; k <= TICKS; k++) {
    // Traffic through the live peer in the first half, then nothing.
    if (k <= TICKS / 2) {
      live.rx_bytes += 1 << 20;
      live.last_rx = uint32_t(w.now());
      n_udp_rx_pkts += 700;
    }
    const auto t0 = bench_clock::now();
    w.advance(KST_TICKS * 10);
    const double us = std::chrono::duration<double, std::micro>(bench_clock::now() - t0).count();
    struct stat st {};
    const bool written = stat(path.c_str(), &st) == 0 && st.st_ino != ino;
    if (written) ino = st.st_ino;
    if (k == 1) continue;  // the first build makes every piece
    if (written)
      wrote.push_back(us);
    else if ((k - 1) % (KST_WRITE_MIN_TICKS / KST_TICKS) == 0)
      builds.push_back(us);
    else
      looks.push_back(us);
  }
  scale_figures f;
  f.heap_per_peer = (double(mallinfo2().uordblks) - double(heap0)) / n;
  f.look_us = median(looks);
  f.build_us = median(builds);
  f.write_us = median(wrote);
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) f.file_bytes = size_t(st.st_size);
  KST_tunnel_end();  // removes the file
  free(dev.peers);
  return f;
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

  // The callout alone, by the size of the band.
  kor::kst_test::set_writer(nullptr);
  const int kSizes[] = {1, 1000, 10000};
  scale_figures base;
  for (int n : kSizes) {
    const scale_figures f = scale_round(n);
    if (n == 1) base = f;
    // Idle, 10 s: 20 runs, 5 of them builds, 1 of them the beat's write.
    const double idle_share = (15 * f.look_us + 4 * f.build_us + f.write_us) / 10e6;
    // Busy, 10 s: a write at every build.
    const double busy_share = (15 * f.look_us + 5 * f.write_us) / 10e6;
    std::printf("%6d peers: look %9.1f us, build %9.1f us, write %9.1f us (%zu bytes); "
                "share of a core %.5f idle, %.5f busy; heap %.0f bytes per peer\n",
                n, f.look_us, f.build_us, f.write_us, f.file_bytes, idle_share, busy_share,
                f.heap_per_peer);
    if (n == 1) continue;
    std::printf("RATIO status_look_%d_vs_1 %.1f\n", n, f.look_us / std::max(base.look_us, 0.1));
    std::printf("RATIO status_build_%d_vs_1 %.1f\n", n, f.build_us / std::max(base.build_us, 0.1));
    std::printf("RATIO status_write_%d_vs_1 %.1f\n", n, f.write_us / std::max(base.write_us, 0.1));
    std::printf("RATIO status_idle_share_%d %.5f\n", n, idle_share);
  }
  rmdir(dir);
  return 0;
}
