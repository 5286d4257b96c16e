// crypto_mem.cc: constant-time comparison, wiping and the implementation
// level.
#include "crypto_mem.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "crypto_int.h"

bool crypto_mem_equal(const void *a, const void *b, size_t len) {
  const volatile uint8_t *x = static_cast<const volatile uint8_t *>(a);
  const volatile uint8_t *y = static_cast<const volatile uint8_t *>(b);
  uint32_t d = 0;
  for (size_t i = 0; i < len; i++) d |= uint32_t(x[i] ^ y[i]);
  d = kor::crypto::value_barrier(d);
  // The one test of the verdict, after every byte was read.
  return ((d - 1) >> 8) & 1;
}

void crypto_mem_wipe(void *p, size_t len) {
  if (len == 0) return;
  std::memset(p, 0, len);
  // The barrier claims to read the zeroed memory, so the stores above are
  // never dead to the optimiser, even when `p` dies right after the call.
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

namespace {

bool crypto_cpu_simd(void) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("ssse3");
#else
  return false;
#endif
}

bool crypto_cpu_avx512(void) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  __builtin_cpu_init();
  return crypto_cpu_simd() && __builtin_cpu_supports("avx512f") &&
         __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw");
#else
  return false;
#endif
}

// Written by crypto_impl_set (tests only), read by every primitive at the
// start of a call or context. Relaxed: a context keeps the level it began
// with, so a change between calls is always safe.
std::atomic<int> crypto_impl_level{-1};

}  // namespace

bool crypto_impl_capable(int impl) {
  switch (impl) {
  case CRYPTO_IMPL_PORTABLE:
    return true;
  case CRYPTO_IMPL_WIDE64:
    return kor::crypto::HAVE_U128;
  case CRYPTO_IMPL_SIMD:
    return kor::crypto::HAVE_U128 && crypto_cpu_simd();
  case CRYPTO_IMPL_AVX512:
    return kor::crypto::HAVE_U128 && crypto_cpu_avx512();
  default:
    return false;
  }
}

int crypto_impl_best(void) {
  static const int best = crypto_impl_capable(CRYPTO_IMPL_AVX512)   ? CRYPTO_IMPL_AVX512
                          : crypto_impl_capable(CRYPTO_IMPL_SIMD)   ? CRYPTO_IMPL_SIMD
                          : crypto_impl_capable(CRYPTO_IMPL_WIDE64) ? CRYPTO_IMPL_WIDE64
                                                                    : CRYPTO_IMPL_PORTABLE;
  return best;
}

int crypto_impl_set(int impl) {
  if (!crypto_impl_capable(impl)) return -1;
  crypto_impl_level.store(impl, std::memory_order_relaxed);
  return 0;
}

int crypto_impl_get(void) {
  int v = crypto_impl_level.load(std::memory_order_relaxed);
  if (v < 0) {
    v = crypto_impl_best();
    const int forced = crypto_impl_from_name(std::getenv("KORVANE_CPU_LEVEL"));
    if (forced >= 0 && crypto_impl_capable(forced)) v = forced;
    crypto_impl_level.store(v, std::memory_order_relaxed);
  }
  return v;
}

const char *crypto_impl_name(int impl) {
  switch (impl) {
  case CRYPTO_IMPL_PORTABLE:
    return "portable";
  case CRYPTO_IMPL_WIDE64:
    return "wide64";
  case CRYPTO_IMPL_SIMD:
    return "avx2";
  case CRYPTO_IMPL_AVX512:
    return "avx512";
  default:
    return "?";
  }
}

int crypto_impl_from_name(const char *name) {
  if (name == nullptr) return -1;
  for (int impl = CRYPTO_IMPL_PORTABLE; impl <= CRYPTO_IMPL_AVX512; impl++)
    if (std::strcmp(name, crypto_impl_name(impl)) == 0) return impl;
  return -1;
}

bool crypto_cpu_ifma(void) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  static const bool ifma = crypto_cpu_avx512() && __builtin_cpu_supports("avx512ifma");
  return ifma;
#else
  return false;
#endif
}
