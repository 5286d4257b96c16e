// x25519_mulx.cc: the X25519 ladder (x25519_ladder.h) on four 64-bit words
// (x25519_fe64.h), for CPUs with BMI2 and ADX.
#include <cpuid.h>

#include "crypto_int.h"
#include "crypto_mem.h"
#include "x25519_fe64.h"
#include "x25519_ladder.h"

namespace kor::crypto {

// Leaf 7 of CPUID: EBX bit 8 is BMI2 (MULX), bit 19 ADX (ADCX, ADOX).
bool x25519_mulx_usable(void) {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  return (ebx & (1u << 8)) && (ebx & (1u << 19));
}

namespace {

// The four-word field for the ladder (x25519_ladder.h).
struct field64 {
  using fe = fe64;
  static void addsub(fe64 &s, fe64 &d, const fe64 &a, const fe64 &b) { fe64_addsub(s, d, a, b); }
  static void sub(fe64 &o, const fe64 &a, const fe64 &b) { fe64_sub(o, a, b); }
  static void mul(fe64 &o, const fe64 &a, const fe64 &b) { fe64_mul(o, a, b); }
  static void sq(fe64 &o, const fe64 &a) { fe64_sq(o, a); }
  static void sq_n(fe64 &o, const fe64 &a, int n) { fe64_sq_n(o, a, n); }
  static void mul_small_add(fe64 &o, const fe64 &a, uint32_t k, const fe64 &b) {
    fe64_mul_small_add(o, a, k, b);
  }
  static void cswap(fe64 &p, fe64 &q, uint64_t mask) { fe64_cswap(p, q, mask); }
  static void unpack(fe64 &o, const uint8_t in[32]) { fe64_unpack(o, in); }
  static void pack(uint8_t out[32], const fe64 &a) { fe64_pack(out, a); }
};

}  // namespace

void x25519_mulx(uint8_t out[32], const uint8_t e[32], const uint8_t u[32]) {
  x25519_ladder<field64>(out, e, u);
}

}  // namespace kor::crypto
