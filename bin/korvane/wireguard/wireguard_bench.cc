// Speed of the protocol engine: full handshakes (both sides' work) per
// second with the share spent in X25519, and transport seal + open of
// 1420-byte packets. Prints figures; asserts nothing.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "wireguard.h"
#include "wireguard_platform.h"
#include "x25519.h"

namespace {

// Each handshake needs a newer timestamp and 500 ms since the last one: the
// clock moves a second at every read of a new handshake.
std::atomic<uint64_t> bench_now_ms{10'000'000};
uint64_t bench_now() { return bench_now_ms.load(); }

struct bench_pair {
  wireguard_iface a{}, b{};
  wireguard_peer pa{}, pb{};

  bench_pair() {
    wireguard_sys_set_clock(bench_now);
    wireguard_protocol_init();
    uint8_t ka[32], kb[32];
    wireguard_key_generate(ka);
    wireguard_key_generate(kb);
    wireguard_device_keys_init(&a, ka);
    wireguard_device_keys_init(&b, kb);
    a.peers = &pa;
    b.peers = &pb;
    a.peers_count = b.peers_count = 1;
    wireguard_peer_keys_init(&a, &pa, b.public_key, nullptr);
    wireguard_peer_keys_init(&b, &pb, a.public_key, nullptr);
  }

  bool handshake() {
    bench_now_ms += 1000;
    uint8_t init[WIREGUARD_INITIATION_LEN], resp[WIREGUARD_RESPONSE_LEN];
    if (!wireguard_initiation_build(&a, &pa, init)) return false;
    if (!wireguard_mac1_check(&b, init, WG_INIT_MAC1_OFF, init + WG_INIT_MAC1_OFF)) return false;
    if (wireguard_initiation_accept(&b, init) != &pb) return false;
    if (!wireguard_response_build(&b, &pb, resp)) return false;
    wireguard_keypair_start(&pb, false);
    if (!wireguard_mac1_check(&a, resp, WG_RESP_MAC1_OFF, resp + WG_RESP_MAC1_OFF)) return false;
    if (!wireguard_response_accept(&a, &pa, resp)) return false;
    wireguard_keypair_start(&pa, true);
    return true;
  }
};

// Scalar multiplications of one full handshake: the initiator's ephemeral
// public key and 2 DH, the responder's 1 DH, its ephemeral public key and
// 2 DH, the initiator's 2 DH on the response. The static-static DH is
// computed once per peer, not per handshake.
constexpr int X25519_PER_HANDSHAKE = 8;

void BM_Handshake(benchmark::State &state) {
  bench_pair p;
  for (auto _ : state) {
    if (!p.handshake()) state.SkipWithError("handshake failed");
  }
  state.counters["handshakes/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Handshake);

void BM_X25519(benchmark::State &state) {
  uint8_t k[32], u[32], out[32];
  wireguard_key_generate(k);
  wireguard_key_public(u, k);
  for (auto _ : state) {
    x25519(out, k, u, 1);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_X25519);

void BM_TransportSealOpen1420(benchmark::State &state) {
  bench_pair p;
  if (!p.handshake()) {
    state.SkipWithError("handshake failed");
    return;
  }
  wireguard_keypair *tx = &p.pa.curr_keypair;
  wireguard_keypair *rx = &p.pb.next_keypair;
  constexpr size_t LEN = 1424;  // 1420 padded to 16
  static uint8_t buf[LEN + WIREGUARD_AUTHTAG_LEN], out[LEN];
  memset(buf, 0x5a, sizeof(buf));
  for (auto _ : state) {
    const uint64_t counter = tx->sending_counter;
    wireguard_transport_seal(buf, LEN, tx);
    if (!wireguard_transport_open(out, buf, sizeof(buf), counter, rx))
      state.SkipWithError("open failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 1420);
}
BENCHMARK(BM_TransportSealOpen1420);

// The share of a handshake spent in X25519, from two timed loops in one run.
void print_x25519_share() {
  using clock = std::chrono::steady_clock;
  bench_pair p;
  constexpr int N = 300;
  auto t0 = clock::now();
  for (int i = 0; i < N; i++) p.handshake();
  const double hs_s = std::chrono::duration<double>(clock::now() - t0).count() / N;
  uint8_t k[32], u[32], out[32];
  wireguard_key_generate(k);
  wireguard_key_public(u, k);
  t0 = clock::now();
  for (int i = 0; i < N * X25519_PER_HANDSHAKE; i++) {
    x25519(out, k, u, 1);
    benchmark::DoNotOptimize(out);
  }
  const double x_s = std::chrono::duration<double>(clock::now() - t0).count() / N;
  printf("FULL_HANDSHAKES_PER_S %.0f\n", 1.0 / hs_s);
  printf("X25519_SHARE %.1f%% (%d scalar multiplications per handshake)\n", 100.0 * x_s / hs_s,
         X25519_PER_HANDSHAKE);
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_x25519_share();
  wireguard_sys_set_clock(nullptr);
  return 0;
}
