// crypto_bench: our primitives against OpenSSL's EVP equivalents (and
// libsodium's XChaCha20-Poly1305, which OpenSSL lacks) on the same inputs,
// in one run. After the usual table it prints one line per case:
//   RATIO <case> <our throughput / the reference's throughput>
// A ratio above 1 means ours is faster. Runs in a few seconds by default.
//
// BLAKE2s of one message cannot run faster than the chain of dependent
// operations through its compression function: per block, ten rounds of two
// half rounds of twelve one-cycle steps each (a += b, d ^= a, d >>>= 16,
// c += d, b ^= c, b >>>= 12, and again with 8 and 7), the message additions
// and the row turns beside the chain. On x86-64 the benchmark also times a
// chain of that many dependent one-cycle integer adds per block, the fastest
// any BLAKE2s can be on this CPU, and prints both ours and the reference as a
// share of it, and the best ratio against the reference that the floor
// leaves:
//   RATIO blake2s_1420_vs_floor <our throughput / the floor's>
//   RATIO blake2s_1420_ref_vs_floor <the reference's throughput / the floor's>
//   blake2s_1420: the latency floor leaves at most RATIO <x> against the reference
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#ifdef KOR_HAVE_SODIUM
#include <sodium.h>
#endif

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "blake2s.h"
#include "chacha20poly1305.h"
#include "crypto_mem.h"
#include "x25519.h"

namespace {

std::vector<uint8_t> bench_bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = uint8_t(seed + i * 167 + (i >> 8));
  return v;
}

const std::vector<uint8_t> kKey = bench_bytes(32, 1);
const std::vector<uint8_t> kAd = bench_bytes(16, 2);

void bench_seal_ours(benchmark::State &state, size_t len) {
  auto pt = bench_bytes(len, 3);
  std::vector<uint8_t> out(len + 16);
  uint64_t nonce = 0;
  for (auto _ : state) {
    chacha20poly1305_seal(out.data(), pt.data(), len, nullptr, 0, nonce++, kKey.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(len));
}

void bench_seal_openssl(benchmark::State &state, size_t len) {
  auto pt = bench_bytes(len, 3);
  std::vector<uint8_t> out(len + 16);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, kKey.data(), nullptr);
  uint64_t nonce = 0;
  for (auto _ : state) {
    uint8_t iv[12] = {0};
    std::memcpy(iv + 4, &nonce, 8);
    nonce++;
    int n = 0;
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(ctx, out.data(), &n, pt.data(), int(len));
    EVP_EncryptFinal_ex(ctx, out.data() + len, &n);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + len);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(len));
}

void bench_open_ours(benchmark::State &state, size_t len) {
  auto pt = bench_bytes(len, 3);
  std::vector<uint8_t> sealed(len + 16), out(len);
  chacha20poly1305_seal(sealed.data(), pt.data(), len, nullptr, 0, 7, kKey.data());
  for (auto _ : state) {
    bool ok = chacha20poly1305_open(out.data(), sealed.data(), len + 16, nullptr, 0, 7,
                                    kKey.data());
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(len));
}

void bench_open_openssl(benchmark::State &state, size_t len) {
  auto pt = bench_bytes(len, 3);
  std::vector<uint8_t> sealed(len + 16), out(len);
  chacha20poly1305_seal(sealed.data(), pt.data(), len, nullptr, 0, 7, kKey.data());
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, kKey.data(), nullptr);
  uint8_t iv[12] = {0};
  iv[4] = 7;
  for (auto _ : state) {
    int n = 0;
    EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
    EVP_DecryptUpdate(ctx, out.data(), &n, sealed.data(), int(len));
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, sealed.data() + len);
    int ok = EVP_DecryptFinal_ex(ctx, out.data() + n, &n);
    benchmark::DoNotOptimize(ok);
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(len));
}

void bench_xseal_ours(benchmark::State &state, size_t len) {
  auto pt = bench_bytes(len, 3), nonce = bench_bytes(24, 4);
  std::vector<uint8_t> out(len + 16);
  for (auto _ : state) {
    xchacha20poly1305_seal(out.data(), pt.data(), len, nullptr, 0,
                           nonce.data(), kKey.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(len));
}

#ifdef KOR_HAVE_SODIUM
void bench_xseal_ref(benchmark::State &state, size_t len) {
  auto pt = bench_bytes(len, 3), nonce = bench_bytes(24, 4);
  std::vector<uint8_t> out(len + 16);
  for (auto _ : state) {
    unsigned long long n = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &n, pt.data(), len, nullptr, 0,
                                               nullptr, nonce.data(), kKey.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(len));
}
#else
// Without libsodium: OpenSSL's ChaCha20-Poly1305 on the same length, which
// lacks only the HChaCha20 step.
void bench_xseal_ref(benchmark::State &state, size_t len) { bench_seal_openssl(state, len); }
#endif

void bench_blake2s_ours(benchmark::State &state, size_t len) {
  auto in = bench_bytes(len, 5);
  uint8_t out[32];
  for (auto _ : state) {
    blake2s(out, 32, nullptr, 0, in.data(), len);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(len));
}

void bench_blake2s_openssl(benchmark::State &state, size_t len) {
  auto in = bench_bytes(len, 5);
  uint8_t out[32];
  EVP_MD *md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  for (auto _ : state) {
    unsigned int n = 0;
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, in.data(), len);
    EVP_DigestFinal_ex(ctx, out, &n);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(len));
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
constexpr bool HAVE_BLAKE2S_FLOOR = true;
// 240 dependent adds per 64-byte block of `len` bytes, rounded up as
// BLAKE2s pads.
void bench_blake2s_floor(benchmark::State &state, size_t len) {
  const size_t nblocks = (len + 63) / 64;
  uint32_t x = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < nblocks; i++)
      __asm__ volatile(".rept 240\n\taddl $1, %0\n\t.endr" : "+r"(x));
    benchmark::DoNotOptimize(x);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(len));
}
#else
constexpr bool HAVE_BLAKE2S_FLOOR = false;
void bench_blake2s_floor(benchmark::State &, size_t) {}
#endif

void bench_x25519_ours(benchmark::State &state, size_t) {
  auto k = bench_bytes(32, 6), u = bench_bytes(32, 7);
  uint8_t out[32];
  for (auto _ : state) {
    x25519(out, k.data(), u.data(), 1);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void bench_x25519_openssl(benchmark::State &state, size_t) {
  auto k = bench_bytes(32, 6), u = bench_bytes(32, 7);
  u[31] &= 0x7f;
  EVP_PKEY *priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, k.data(), 32);
  EVP_PKEY *peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u.data(), 32);
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(priv, nullptr);
  EVP_PKEY_derive_init(ctx);
  EVP_PKEY_derive_set_peer(ctx, peer);
  uint8_t out[32];
  for (auto _ : state) {
    size_t n = 32;
    EVP_PKEY_derive(ctx, out, &n);
    benchmark::DoNotOptimize(out);
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(priv);
  state.SetItemsProcessed(int64_t(state.iterations()));
}

using bench_fn = void (*)(benchmark::State &, size_t);
struct bench_case {
  std::string name;
  bench_fn ours, ref;
  size_t len;
};

// Collects the rate of every run by name, next to the normal console table.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end()) it = r.counters.find("items_per_second");
      if (it == r.counters.end()) continue;
      // The best of the repetitions: on a shared machine the slow runs are
      // the ones that lost the CPU.
      std::string name = r.benchmark_name();
      for (const char *tail : {"/ours", "/ref", "/floor"}) {
        const size_t at = name.find(tail);
        if (at != std::string::npos) name.resize(at + std::strlen(tail));
      }
      double &best = rates[name];
      if (it->second.value > best) best = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char **argv) {
  std::vector<bench_case> cases;
  for (size_t len : {64u, 256u, 1420u, 2048u})
    cases.push_back({"chacha20poly1305_seal_" + std::to_string(len), bench_seal_ours,
                     bench_seal_openssl, len});
  for (size_t len : {64u, 256u, 1420u, 2048u})
    cases.push_back({"chacha20poly1305_open_" + std::to_string(len), bench_open_ours,
                     bench_open_openssl, len});
  cases.push_back({"xchacha20poly1305_seal_48", bench_xseal_ours, bench_xseal_ref, 48});
  cases.push_back({"blake2s_64", bench_blake2s_ours, bench_blake2s_openssl, 64});
  cases.push_back({"blake2s_1420", bench_blake2s_ours, bench_blake2s_openssl, 1420});
  cases.push_back({"x25519", bench_x25519_ours, bench_x25519_openssl, 32});
#ifdef KOR_HAVE_SODIUM
  if (sodium_init() < 0) return 1;
  const char *xref = "libsodium";
#else
  const char *xref = "openssl-chacha20poly1305";
#endif
  if (HAVE_BLAKE2S_FLOOR)
    benchmark::RegisterBenchmark("blake2s_1420/floor",
                                 [](benchmark::State &s) { bench_blake2s_floor(s, 1420); });
  for (const bench_case &c : cases) {
    const bench_fn ours = c.ours, ref = c.ref;
    const size_t len = c.len;
    benchmark::RegisterBenchmark((c.name + "/ours").c_str(),
                                 [=](benchmark::State &s) { ours(s, len); });
    benchmark::RegisterBenchmark((c.name + "/ref").c_str(),
                                 [=](benchmark::State &s) { ref(s, len); });
  }
  // Short runs, repeated and interleaved so that ours and the reference
  // see the same machine, keep the whole run to a few seconds. Flags given
  // on the command line come later and win.
  std::vector<char *> args(argv, argv + argc);
  static char min_time[] = "--benchmark_min_time=0.03";
  static char reps[] = "--benchmark_repetitions=5";
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  static char no_aggregates[] = "--benchmark_report_aggregates_only=false";
  args.insert(args.begin() + 1, {min_time, reps, interleave, no_aggregates});
  int n = int(args.size());
  benchmark::Initialize(&n, args.data());
  ratio_reporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  std::printf("implementation level: %s; XChaCha20-Poly1305 reference: %s\n",
              crypto_impl_name(crypto_impl_get()), xref);
  for (const bench_case &c : cases) {
    const auto a = rep.rates.find(c.name + "/ours"), b = rep.rates.find(c.name + "/ref");
    if (a == rep.rates.end() || b == rep.rates.end() || b->second <= 0) continue;
    std::printf("RATIO %s %.2f\n", c.name.c_str(), a->second / b->second);
  }
  const auto fl = rep.rates.find("blake2s_1420/floor");
  const auto bo = rep.rates.find("blake2s_1420/ours"), br = rep.rates.find("blake2s_1420/ref");
  if (fl != rep.rates.end() && bo != rep.rates.end() && br != rep.rates.end() && fl->second > 0 &&
      br->second > 0) {
    std::printf("RATIO blake2s_1420_vs_floor %.2f\n", bo->second / fl->second);
    std::printf("RATIO blake2s_1420_ref_vs_floor %.2f\n", br->second / fl->second);
    std::printf("blake2s_1420: the latency floor leaves at most RATIO %.2f against the reference\n",
                fl->second / br->second);
  }
  benchmark::Shutdown();
  return 0;
}
