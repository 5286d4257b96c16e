// crypto_ct: runs the secret-handling primitives on inputs that valgrind's
// memcheck treats as undefined. Any branch, table index or memory address
// that depends on them is then reported as a use of an undefined value, and
// the run fails (valgrind --error-exitcode=1). Outputs are declared defined
// again before anything looks at them. Expected reports: none.
//
// With the argument "leaky" it runs a deliberately leaky comparison instead,
// so the check itself is shown to catch a secret-dependent branch.
#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "blake2s.h"
#include "chacha20.h"
#include "chacha20poly1305.h"
#include "crypto_int.h"
#include "crypto_mem.h"
#include "poly1305.h"
#include "x25519.h"

namespace {

void ct_secret(const void *p, size_t n) { VALGRIND_MAKE_MEM_UNDEFINED(p, n); }
void ct_public(const void *p, size_t n) { VALGRIND_MAKE_MEM_DEFINED(p, n); }

void ct_fill(uint8_t *p, size_t n, uint8_t seed) {
  for (size_t i = 0; i < n; i++) p[i] = uint8_t(seed + i * 131);
}

// The scalar and the point are secret; the result flag is computed without
// a branch and only declared public afterwards.
void ct_x25519(void) {
  uint8_t k[32], u[32], out[32];
  ct_fill(k, 32, 1);
  ct_fill(u, 32, 2);
  ct_secret(k, 32);
  ct_secret(u, 32);
  int rc = x25519(out, k, u, 1);
  ct_public(&rc, sizeof rc);
  ct_public(out, 32);
}

// Valgrind hides ADX from CPUID, so under it the library never picks the
// four-word ladder by itself. The kernel's flags line tells whether the
// real CPU runs it; then the ladder is called directly.
bool ct_host_has_mulx(void) {
  FILE *f = std::fopen("/proc/cpuinfo", "r");
  if (!f) return false;
  char line[8192];
  bool bmi2 = false, adx = false;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "flags", 5) != 0) continue;
    const std::string flags = std::string(" ") + line;
    bmi2 = flags.find(" bmi2") != std::string::npos;
    adx = flags.find(" adx") != std::string::npos;
    break;
  }
  std::fclose(f);
  return bmi2 && adx;
}

void ct_x25519_mulx(void) {
  uint8_t k[32], u[32], out[32];
  ct_fill(k, 32, 11);
  ct_fill(u, 32, 12);
  k[0] &= 0xf8;
  k[31] = (k[31] & 0x7f) | 0x40;
  ct_secret(k, 32);
  ct_secret(u, 32);
  if constexpr (kor::crypto::HAVE_X86_SIMD) kor::crypto::x25519_mulx(out, k, u);
  ct_public(out, 32);
}

// Key and message secret: the limb arithmetic and the final reduction.
void ct_poly1305(void) {
  uint8_t key[32], msg[100], tag[16];
  ct_fill(key, 32, 3);
  ct_fill(msg, sizeof msg, 4);
  ct_secret(key, 32);
  ct_secret(msg, sizeof msg);
  poly1305_state st;
  poly1305_init(&st, key);
  poly1305_update(&st, msg, 37);
  poly1305_update(&st, msg + 37, sizeof msg - 37);
  poly1305_final(&st, tag);
  ct_public(tag, 16);
}

// Both sides secret; the verdict is declared public by the caller.
void ct_mem_equal(void) {
  uint8_t a[16], b[16];
  ct_fill(a, 16, 5);
  ct_fill(b, 16, 5);
  b[15] ^= 1;
  ct_secret(a, 16);
  ct_secret(b, 16);
  bool eq = crypto_mem_equal(a, b, 16);
  ct_public(&eq, sizeof eq);
  if (eq) std::puts("unexpected: equal");
}

// Key and plaintext secret through both AEADs; opening a good and a
// tampered message (the verdict is the one value declared public inside).
void ct_aead(size_t len) {
  uint8_t key[32], nonce24[24], pt[2048], sealed[2048 + 16], out[2048];
  ct_fill(key, 32, 6);
  ct_fill(nonce24, 24, 7);
  ct_fill(pt, len, 8);
  ct_secret(key, 32);
  ct_secret(pt, len);
  chacha20poly1305_seal(sealed, pt, len, nonce24, 13, 99, key);
  ct_public(sealed, len + 16);  // ciphertext and tag go on the wire
  bool ok = chacha20poly1305_open(out, sealed, len + 16, nonce24, 13, 99, key);
  if (!ok) std::puts("unexpected: open failed");
  sealed[len / 2] ^= 1;
  ok = chacha20poly1305_open(out, sealed, len + 16, nonce24, 13, 99, key);
  if (ok) std::puts("unexpected: tampered open succeeded");
  xchacha20poly1305_seal(sealed, pt, len, nullptr, 0, nonce24, key);
  ct_public(sealed, len + 16);
  ok = xchacha20poly1305_open(out, sealed, len + 16, nullptr, 0, nonce24, key);
  if (!ok) std::puts("unexpected: xopen failed");
}

// Keyed BLAKE2s with a secret key and secret input.
void ct_blake2s(void) {
  uint8_t key[32], in[200], out[32];
  ct_fill(key, 32, 9);
  ct_fill(in, sizeof in, 10);
  ct_secret(key, 32);
  ct_secret(in, sizeof in);
  blake2s(out, 32, key, 32, in, sizeof in);
  ct_public(out, 32);
}

// A comparison that stops at the first difference: valgrind must flag it.
__attribute__((noinline)) bool ct_leaky_equal(const uint8_t *a, const uint8_t *b, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (a[i] != b[i]) return false;
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1 && std::strcmp(argv[1], "leaky") == 0) {
    uint8_t a[16], b[16];
    ct_fill(a, 16, 1);
    ct_fill(b, 16, 1);
    ct_secret(a, 16);
    bool eq = ct_leaky_equal(a, b, 16);
    ct_public(&eq, sizeof eq);
    return eq ? 0 : 0;
  }
  for (int impl : {CRYPTO_IMPL_PORTABLE, CRYPTO_IMPL_WIDE64, CRYPTO_IMPL_SIMD, CRYPTO_IMPL_AVX512}) {
    if (crypto_impl_set(impl) != 0) {
      std::printf("crypto_ct: %s not available here\n", crypto_impl_name(impl));
      continue;
    }
    ct_x25519();
    ct_poly1305();
    ct_mem_equal();
    for (size_t len : {0u, 1u, 64u, 200u, 1420u}) ct_aead(len);
    for (int vector : {0, 1}) {
      kor::crypto::blake2s_set_vector(vector);
      ct_blake2s();
    }
    kor::crypto::blake2s_set_vector(-1);
    std::printf("crypto_ct: %s checked\n", crypto_impl_name(impl));
  }
  if (kor::crypto::HAVE_X86_SIMD && ct_host_has_mulx()) {
    ct_x25519_mulx();
    std::printf("crypto_ct: x25519 four-word ladder checked\n");
  } else {
    std::printf("crypto_ct: x25519 four-word ladder not available here\n");
  }
  return 0;
}
