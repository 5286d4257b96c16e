// x25519_mulx.cc: the X25519 ladder on four 64-bit words (x25519_fe64.h),
// for CPUs with BMI2 and ADX. Like the other ladders it runs a fixed count
// of steps, swaps by mask and inverts by a fixed addition chain, so nothing
// branches on or indexes by the scalar or the point.
#include <cpuid.h>

#include "crypto_int.h"
#include "crypto_mem.h"
#include "x25519_fe64.h"

namespace kor::crypto {

// Leaf 7 of CPUID: EBX bit 8 is BMI2 (MULX), bit 19 ADX (ADCX, ADOX).
bool x25519_mulx_usable(void) {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  return (ebx & (1u << 8)) && (ebx & (1u << 19));
}

namespace {

// z^(p-2) = z^(2^255 - 21) by the fixed chain of 254 squarings and 11
// multiplications.
void fe64_invert(fe64 &o, const fe64 &z) {
  fe64 z2, z9, z11, t0, t1, z_5_0, z_10_0, z_20_0, z_50_0, z_100_0;
  fe64_sq(z2, z);                 // 2
  fe64_sq_n(t0, z2, 2);           // 8
  fe64_mul(z9, t0, z);            // 9
  fe64_mul(z11, z9, z2);          // 11
  fe64_sq(t0, z11);               // 22
  fe64_mul(z_5_0, t0, z9);        // 2^5 - 1
  fe64_sq_n(t0, z_5_0, 5);
  fe64_mul(z_10_0, t0, z_5_0);    // 2^10 - 1
  fe64_sq_n(t0, z_10_0, 10);
  fe64_mul(z_20_0, t0, z_10_0);   // 2^20 - 1
  fe64_sq_n(t0, z_20_0, 20);
  fe64_mul(t1, t0, z_20_0);       // 2^40 - 1
  fe64_sq_n(t0, t1, 10);
  fe64_mul(z_50_0, t0, z_10_0);   // 2^50 - 1
  fe64_sq_n(t0, z_50_0, 50);
  fe64_mul(z_100_0, t0, z_50_0);  // 2^100 - 1
  fe64_sq_n(t0, z_100_0, 100);
  fe64_mul(t1, t0, z_100_0);      // 2^200 - 1
  fe64_sq_n(t0, t1, 50);
  fe64_mul(t1, t0, z_50_0);       // 2^250 - 1
  fe64_sq_n(t0, t1, 5);           // 2^255 - 32
  fe64_mul(o, t0, z11);           // 2^255 - 21
  crypto_mem_wipe(&z2, sizeof z2);
  crypto_mem_wipe(&z9, sizeof z9);
  crypto_mem_wipe(&z11, sizeof z11);
  crypto_mem_wipe(&t0, sizeof t0);
  crypto_mem_wipe(&t1, sizeof t1);
  crypto_mem_wipe(&z_5_0, sizeof z_5_0);
  crypto_mem_wipe(&z_10_0, sizeof z_10_0);
  crypto_mem_wipe(&z_20_0, sizeof z_20_0);
  crypto_mem_wipe(&z_50_0, sizeof z_50_0);
  crypto_mem_wipe(&z_100_0, sizeof z_100_0);
}

}  // namespace

void x25519_mulx(uint8_t out[32], const uint8_t e[32], const uint8_t u[32]) {
  // One block, so that a single wipe covers every intermediate.
  struct {
    fe64 x1, x2, z2, x3, z3, a, b, c, d, e;
  } s;
  fe64_unpack(s.x1, u);
  s.x2 = fe64{{1, 0, 0, 0}};
  s.z2 = fe64{{0, 0, 0, 0}};
  s.x3 = s.x1;
  s.z3 = fe64{{1, 0, 0, 0}};
  uint64_t swap = 0;
  for (int pos = 255; pos >= 0; pos--) {  // bit 255 counts when not clamped
    const uint64_t bit = (e[pos >> 3] >> (pos & 7)) & 1;
    swap ^= bit;
    const uint64_t mask = value_barrier(0 - swap);  // 0 or all ones
    fe64_cswap(s.x2, s.x3, mask);
    fe64_cswap(s.z2, s.z3, mask);
    swap = bit;
    // The same steps as the other ladders, ordered so that each one
    // depends on results a few steps back and independent products
    // overlap in the CPU.
    fe64_addsub(s.a, s.b, s.x2, s.z2);  // A = x2 + z2, B = x2 - z2
    fe64_addsub(s.c, s.d, s.x3, s.z3);  // C = x3 + z3, D = x3 - z3
    fe64_mul(s.d, s.d, s.a);         // DA
    fe64_mul(s.c, s.c, s.b);         // CB
    fe64_sq(s.a, s.a);               // AA
    fe64_sq(s.b, s.b);               // BB
    fe64_addsub(s.x3, s.z3, s.d, s.c);  // DA + CB, DA - CB
    fe64_sub(s.e, s.a, s.b);         // E = AA - BB
    fe64_sq(s.x3, s.x3);             // x3 = (DA + CB)^2
    fe64_mul(s.x2, s.a, s.b);        // x2 = AA BB
    fe64_sq(s.z3, s.z3);             // (DA - CB)^2
    fe64_mul_small_add(s.c, s.e, 121665, s.a);  // AA + a24 E
    fe64_mul(s.z3, s.z3, s.x1);      // z3 = x1 (DA - CB)^2
    fe64_mul(s.z2, s.e, s.c);        // z2 = E (AA + a24 E)
  }
  const uint64_t mask = value_barrier(0 - swap);
  fe64_cswap(s.x2, s.x3, mask);
  fe64_cswap(s.z2, s.z3, mask);
  fe64_invert(s.z2, s.z2);
  fe64_mul(s.x2, s.x2, s.z2);
  fe64_pack(out, s.x2);
  crypto_mem_wipe(&s, sizeof s);
}

}  // namespace kor::crypto
