// korvane_peers_bench: the cost of a large band inside one process. For
// bands of 1, 1,000 and 10,000 peers (random keys, silent endpoints) it
// writes the cache file, installs it and runs the peer-set update twice
// (every peer created, then the same configuration again), and measures the
// lookups of the packet paths (by band address and by receiver index) over
// the resulting table. It prints
//   update <n> full_ms <..> longest_pass_ms <..> unchanged_ms <..>
//          longest_pass_ms <..> rss_per_peer_bytes <..>
//   lookup <n> addr_ns <..> receiver_ns <..>
//   RATIO lookup_addr_10000_vs_1 <..>   (1.0: flat)
//   RATIO lookup_addr_10000_vs_scan <..>   (against a scan of the table)
//   RATIO lookup_receiver_10000_vs_1 <..>
//   RATIO update_per_peer_10000_vs_1000 <..>
// Figures, not pass/fail. The log goes to /dev/null while it runs.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "band_test_util.h"
#include "iface_harness.h"
#include "kor_test.h"
#include "korvane.h"
#include "korvane_confmgr.h"
#include "korvane_enroll.h"
#include "korvane_iface.h"
#include "korvane_pbuf.h"
#include "korvane_peer_index.h"
#include "vtc_log.h"
#include "wireguard.h"

using namespace iface_harness;
using bench_clock = std::chrono::steady_clock;

namespace {

constexpr const char *kUuid = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
constexpr int kLookups = 2000000;

double ms_since(bench_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(bench_clock::now() - t0).count();
}

long rss_bytes() {
  long pages = 0, resident = 0;
  FILE *f = fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  fclose(f);
  return resident * sysconf(_SC_PAGESIZE);
}

uint32_t band_addr(int i) {  // 10.8.0.0/16 upwards, network order
  return htonl(0x0a080000u + uint32_t(i) + 2);
}

std::string conf_text(int n) {
  std::string list;
  list.reserve(size_t(n) * 220);
  for (int i = 0; i < n; i++) {
    const auto key = kor_test::random_array<32>(uint32_t(i) + 100);
    char ip_text[INET_ADDRSTRLEN], ep[INET_ADDRSTRLEN];
    struct in_addr a;
    a.s_addr = band_addr(i);
    inet_ntop(AF_INET, &a, ip_text, sizeof ip_text);
    a.s_addr = htonl(0xc6120000u + uint32_t(i) + 1);  // 198.18.0.0/15: nothing answers
    inet_ntop(AF_INET, &a, ep, sizeof ep);
    list += std::string(i ? ", " : "") + "{\"wireguard_pubkey\": \"" + key_text(key.data()) +
            "\", \"private_ip\": \"" + ip_text +
            "\", \"private_mask\": \"255.255.255.255\", \"name\": \"silent" + std::to_string(i) +
            "\", \"device_addresses\": [{\"address\": \"" + ep +
            "\", \"port\": 51820, \"type\": \"local\"}]}";
  }
  return "{\"interface\": {\"private_ip\": \"10.8.0.1\", \"private_mask\": \"255.255.0.0\", "
         "\"mtu\": 1420, \"listen_port\": 51820, \"nat_type\": 4, \"remote_addr\": "
         "\"203.0.113.7\"}, \"peers\": [" +
         list + "], \"etag\": \"\\\"b" + std::to_string(n) + "\\\"\"}";
}

// Runs `f` with the log (standard output) going nowhere.
template <class F>
void quietly(F f) {
  fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, STDOUT_FILENO);
  f();
  fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(null);
  close(saved);
}

struct result {
  int n;
  double full_ms, full_longest_ms, unchanged_ms, unchanged_longest_ms, rss_per_peer, addr_ns,
      receiver_ns, scan_ns;
};

// Runs an update to its end as the main loop does, one call per pass: the
// total time, and the longest call in *longest_ms.
double update_all(struct wireguard_iface *dev, double *longest_ms) {
  double total = 0;
  *longest_ms = 0;
  auto t0 = bench_clock::now();
  wireguard_iface_peers_update(dev);
  for (;;) {
    const double ms = ms_since(t0);
    total += ms;
    *longest_ms = std::max(*longest_ms, ms);
    if (!wireguard_iface_peers_update_pending(dev)) return total;
    t0 = bench_clock::now();
    wireguard_iface_peers_update_step(dev);
  }
}

result run(world &w, const std::string &dir, int n) {
  result r{};
  r.n = n;
  node &me = w.add_node("10.8.0.1", false);
  const std::string path = dir + "/conf_" + kUuid + ".json";
  kor_test::write_file(path, conf_text(n));
  const long rss0 = rss_bytes();
  long rss_conf = 0, rss_table = 0;
  quietly([&] {
    if (CNF_check_and_read() != CNF_READ_OK) abort();
    rss_conf = rss_bytes();
    r.full_ms = update_all(me.dev, &r.full_longest_ms);
    rss_table = rss_bytes();
    // A device renamed: a new configuration whose peers are all the same.
    if (CNF_check_and_read() != CNF_READ_OK) abort();
    r.unchanged_ms = update_all(me.dev, &r.unchanged_longest_ms);
    CNF_nuke();  // the task thread drops the snapshot nobody holds
  });
  if (getenv("KOR_BENCH_ONLY") != nullptr)
    printf("rss per peer: conf %.0f table %.0f\n", double(rss_conf - rss0) / n,
           double(rss_table - rss_conf) / n);
  r.rss_per_peer = double(rss_bytes() - rss0) / double(n);
  // Each peer gets three keypair indexes, as live sessions have.
  std::vector<uint32_t> indexes;
  for (int i = 0; i < me.dev->peers_count; i++) {
    wireguard_peer *p = &me.dev->peers[i];
    for (wireguard_keypair *kp : {&p->curr_keypair, &p->prev_keypair, &p->next_keypair}) {
      kp->local_index = wireguard_index_new(me.dev);
      kp->valid = true;
      wireguard_peer_index_local(me.dev, p, kp->local_index);
      indexes.push_back(kp->local_index);
    }
  }
  size_t found = 0;
  auto t0 = bench_clock::now();
  for (int i = 0; i < kLookups; i++)
    found += wireguard_iface_peer_by_addr(me.dev, band_addr(i % n)) != nullptr;
  r.addr_ns = ms_since(t0) * 1e6 / kLookups;
  t0 = bench_clock::now();
  for (int i = 0; i < kLookups; i++)
    found += wireguard_iface_peer_by_receiver(me.dev, indexes[size_t(i) % indexes.size()]) !=
             nullptr;
  r.receiver_ns = ms_since(t0) * 1e6 / kLookups;
  // The anchor: the scan of the table that the lookups replace, on the
  // same addresses (fewer of them: it is slow on a large table).
  const int scans = std::max(kLookups / std::max(n, 1), 1000);
  t0 = bench_clock::now();
  size_t scanned = 0;
  for (int i = 0; i < scans; i++) {
    const uint32_t addr = band_addr(int((int64_t(i) * 7919) % n));  // all over the table
    for (int s = 0; s < me.dev->peers_count; s++) {
      const wireguard_peer &p = me.dev->peers[s];
      if (p.valid && p.allowed_source_ips[0].valid &&
          (addr & p.allowed_source_ips[0].mask) == p.allowed_source_ips[0].ip) {
        scanned++;
        break;
      }
    }
  }
  r.scan_ns = ms_since(t0) * 1e6 / scans;
  if (scanned != size_t(scans)) abort();
  if (found != size_t(2 * kLookups)) {
    fprintf(stderr, "lookups missed: %zu of %d\n", found, 2 * kLookups);
    abort();
  }
  return r;
}

}  // namespace

int main() {
  kor_test::temp_dir tmp;
  std::string dir = tmp.path();
  band_test::enter_enroll_dir(dir);
  if (!band_test::select_band(dir, kUuid)) return 1;
  band_test::stun_stub(4, "203.0.113.7");
  band_vl = vtc_logopen("band", nullptr);
  stats_vl = vtc_logopen("stats", nullptr);
  pbuf_cache_init();
  world w;
  std::vector<result> rs;
  // KOR_BENCH_ONLY=<n>: that band alone, for a profile.
  const char *only = getenv("KOR_BENCH_ONLY");
  if (only != nullptr) {
    const result r = run(w, dir, atoi(only));
    printf("update %d full_ms %.2f longest %.2f unchanged_ms %.2f longest %.2f\n", r.n,
           r.full_ms, r.full_longest_ms, r.unchanged_ms, r.unchanged_longest_ms);
    return 0;
  }
  for (int n : {1, 1000, 10000}) rs.push_back(run(w, dir, n));
  for (const result &r : rs) {
    printf("update %d full_ms %.2f longest_pass_ms %.2f unchanged_ms %.2f longest_pass_ms %.2f", r.n,
           r.full_ms, r.full_longest_ms, r.unchanged_ms, r.unchanged_longest_ms);
    // One peer moves the resident set by less than a page: no figure.
    if (r.n >= 1000) printf(" rss_per_peer_bytes %.0f", r.rss_per_peer);
    printf("\n");
  }
  for (const result &r : rs)
    printf("lookup %d addr_ns %.1f receiver_ns %.1f scan_ns %.1f\n", r.n, r.addr_ns, r.receiver_ns,
           r.scan_ns);
  printf("RATIO lookup_addr_10000_vs_1 %.2f\n", rs[2].addr_ns / rs[0].addr_ns);
  printf("RATIO lookup_addr_10000_vs_scan %.4f\n", rs[2].addr_ns / rs[2].scan_ns);
  printf("RATIO lookup_receiver_10000_vs_1 %.2f\n", rs[2].receiver_ns / rs[0].receiver_ns);
  printf("RATIO update_per_peer_10000_vs_1000 %.2f\n",
         (rs[2].full_ms / 10000) / (rs[1].full_ms / 1000));
  CNF_fini();
  KVE_fini();
  return 0;
}
