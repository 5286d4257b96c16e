// x25519.cc: the X25519 Montgomery ladder in two field representations,
// and the choice among them and the four-word ladder of x25519_mulx.cc.
// Portable: sixteen signed 16-bit limbs in 64-bit words, products summed in
// 64 bits. Wide64: five unsigned 51-bit limbs with 64x64->128 products. The
// simd level runs the four-word ladder when the CPU has BMI2 and ADX, and
// the 51-bit one otherwise.
// Neither branches on or indexes by the scalar or the point; the loops run
// a fixed count and every selection is a mask.
#include "x25519.h"

#include <cstring>

#include "crypto_int.h"
#include "crypto_mem.h"

using kor::crypto::load64_le;
using kor::crypto::store64_le;
using kor::crypto::value_barrier;

namespace {

// ---------------------------------------------------------------- portable

// A field element: value = sum of l[i] * 2^(16 i); limbs may be negative or
// above 2^16 between carries.
struct fe16 {
  int64_t l[16];
};

// Carries every limb into 0..65535 except that limb 0 takes back 38 times
// the carry out of limb 15 (2^256 = 38 mod p).
void fe16_carry(fe16 &o) {
  for (int i = 0; i < 16; i++) {
    const int64_t c = o.l[i] >> 16;  // floor division: arithmetic shift
    o.l[i] -= c * 65536;
    if (i < 15)
      o.l[i + 1] += c;
    else
      o.l[0] += 38 * c;
  }
}

void fe16_add(fe16 &o, const fe16 &a, const fe16 &b) {
  for (int i = 0; i < 16; i++) o.l[i] = a.l[i] + b.l[i];
}
void fe16_sub(fe16 &o, const fe16 &a, const fe16 &b) {
  for (int i = 0; i < 16; i++) o.l[i] = a.l[i] - b.l[i];
}

// Inputs with limbs below 2^17 in magnitude: sums stay below 2^44.
void fe16_mul(fe16 &o, const fe16 &a, const fe16 &b) {
  int64_t t[31] = {0};
  for (int i = 0; i < 16; i++)
    for (int j = 0; j < 16; j++) t[i + j] += a.l[i] * b.l[j];
  for (int i = 0; i < 15; i++) t[i] += 38 * t[i + 16];
  for (int i = 0; i < 16; i++) o.l[i] = t[i];
  fe16_carry(o);
  fe16_carry(o);
}

void fe16_mul_small(fe16 &o, const fe16 &a, int64_t k) {
  for (int i = 0; i < 16; i++) o.l[i] = a.l[i] * k;
  fe16_carry(o);
  fe16_carry(o);
}

// Swaps p and q when bit is 1; the same work when 0.
void fe16_cswap(fe16 &p, fe16 &q, uint64_t bit) {
  const int64_t mask = int64_t(value_barrier(0 - bit));  // 0 or all ones
  for (int i = 0; i < 16; i++) {
    const int64_t t = mask & (p.l[i] ^ q.l[i]);
    p.l[i] ^= t;
    q.l[i] ^= t;
  }
}

void fe16_unpack(fe16 &o, const uint8_t in[32]) {
  for (int i = 0; i < 16; i++) o.l[i] = int64_t(in[2 * i]) | int64_t(in[2 * i + 1]) << 8;
  o.l[15] &= 0x7fff;  // bit 255 is not part of u
}

// Writes the least residue of `a`.
void fe16_pack(uint8_t out[32], const fe16 &a) {
  fe16 t = a, m;
  fe16_carry(t);
  fe16_carry(t);
  fe16_carry(t);
  // Limbs are in 0..65535 now and t < 2^256; subtract p up to twice, each
  // time keeping the difference only when it did not borrow.
  for (int pass = 0; pass < 2; pass++) {
    m.l[0] = t.l[0] - 0xffed;
    for (int i = 1; i < 15; i++) {
      m.l[i] = t.l[i] - 0xffff - ((m.l[i - 1] >> 16) & 1);
      m.l[i - 1] &= 0xffff;
    }
    m.l[15] = t.l[15] - 0x7fff - ((m.l[14] >> 16) & 1);
    const uint64_t borrow = uint64_t(m.l[15] >> 16) & 1;  // 1: t was below p
    m.l[14] &= 0xffff;
    fe16_cswap(t, m, 1 - borrow);
  }
  for (int i = 0; i < 16; i++) {
    out[2 * i] = uint8_t(t.l[i]);
    out[2 * i + 1] = uint8_t(t.l[i] >> 8);
  }
  crypto_mem_wipe(&t, sizeof t);
  crypto_mem_wipe(&m, sizeof m);
}

// z^(p-2) by the fixed square-and-multiply sequence of the exponent
// 2^255 - 21: every bit is one except bits 2 and 4.
void fe16_invert(fe16 &o, const fe16 &z) {
  fe16 c = z;
  for (int a = 253; a >= 0; a--) {
    fe16_mul(c, c, c);
    if (a != 2 && a != 4) fe16_mul(c, c, z);  // a is a public loop index
  }
  o = c;
  crypto_mem_wipe(&c, sizeof c);
}

void x25519_portable(uint8_t out[32], const uint8_t e[32], const uint8_t u[32]) {
  fe16 x1, x2{}, z2{}, x3, z3{}, a, b, c, d, t;
  fe16_unpack(x1, u);
  x2.l[0] = 1;
  x3 = x1;
  z3.l[0] = 1;
  uint64_t swap = 0;
  for (int pos = 255; pos >= 0; pos--) {
    const uint64_t bit = (e[pos >> 3] >> (pos & 7)) & 1;
    swap ^= bit;
    fe16_cswap(x2, x3, swap);
    fe16_cswap(z2, z3, swap);
    swap = bit;
    fe16_add(a, x2, z2);     // A = x2 + z2
    fe16_sub(b, x2, z2);     // B = x2 - z2
    fe16_add(c, x3, z3);     // C = x3 + z3
    fe16_sub(d, x3, z3);     // D = x3 - z3
    fe16_mul(d, d, a);       // DA
    fe16_mul(c, c, b);       // CB
    fe16_mul(a, a, a);       // AA
    fe16_mul(b, b, b);       // BB
    fe16_add(x3, d, c);
    fe16_mul(x3, x3, x3);    // x3 = (DA + CB)^2
    fe16_sub(z3, d, c);
    fe16_mul(z3, z3, z3);
    fe16_mul(z3, z3, x1);    // z3 = x1 (DA - CB)^2
    fe16_mul(x2, a, b);      // x2 = AA BB
    fe16_sub(t, a, b);       // E = AA - BB
    fe16_mul_small(c, t, 121665);
    fe16_add(c, c, a);
    fe16_mul(z2, t, c);      // z2 = E (AA + a24 E)
  }
  fe16_cswap(x2, x3, swap);
  fe16_cswap(z2, z3, swap);
  fe16_invert(z2, z2);
  fe16_mul(x2, x2, z2);
  fe16_pack(out, x2);
  crypto_mem_wipe(&x1, sizeof x1);
  crypto_mem_wipe(&x2, sizeof x2);
  crypto_mem_wipe(&z2, sizeof z2);
  crypto_mem_wipe(&x3, sizeof x3);
  crypto_mem_wipe(&z3, sizeof z3);
  crypto_mem_wipe(&a, sizeof a);
  crypto_mem_wipe(&b, sizeof b);
  crypto_mem_wipe(&c, sizeof c);
  crypto_mem_wipe(&d, sizeof d);
  crypto_mem_wipe(&t, sizeof t);
}

// ------------------------------------------------------------------ wide64
#if defined(__SIZEOF_INT128__)
using u128 = unsigned __int128;

constexpr uint64_t M51 = (uint64_t(1) << 51) - 1;

// value = sum of l[i] * 2^(51 i). After a multiplication every limb is below
// 2^51 + 2^18; sums of two stay below 2^53 and differences (taken against
// 4p) below 2^54, which is what the multiplication accepts.
struct fe51 {
  uint64_t l[5];
};

inline void fe51_add(fe51 &o, const fe51 &a, const fe51 &b) {
  for (int i = 0; i < 5; i++) o.l[i] = a.l[i] + b.l[i];
}

// a - b + 4p, for b with limbs below 2^53.
inline void fe51_sub(fe51 &o, const fe51 &a, const fe51 &b) {
  o.l[0] = a.l[0] + 0x1fffffffffffb4 - b.l[0];
  for (int i = 1; i < 5; i++) o.l[i] = a.l[i] + 0x1ffffffffffffc - b.l[i];
}

// Carries the five 128-bit column sums into limbs below 2^51 + 2^18.
inline void fe51_reduce(fe51 &o, u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
  r1 += uint64_t(r0 >> 51);
  r2 += uint64_t(r1 >> 51);
  r3 += uint64_t(r2 >> 51);
  r4 += uint64_t(r3 >> 51);
  const uint64_t c = uint64_t(r4 >> 51);
  const u128 t = u128(c) * 19 + (uint64_t(r0) & M51);
  o.l[0] = uint64_t(t) & M51;
  o.l[1] = (uint64_t(r1) & M51) + uint64_t(t >> 51);
  o.l[2] = uint64_t(r2) & M51;
  o.l[3] = uint64_t(r3) & M51;
  o.l[4] = uint64_t(r4) & M51;
}

// Inputs with limbs below 2^54: each column stays below 2^115.
inline void fe51_mul(fe51 &o, const fe51 &a, const fe51 &b) {
  const uint64_t a0 = a.l[0], a1 = a.l[1], a2 = a.l[2], a3 = a.l[3], a4 = a.l[4];
  const uint64_t b0 = b.l[0], b1 = b.l[1], b2 = b.l[2], b3 = b.l[3], b4 = b.l[4];
  const uint64_t b1_19 = b1 * 19, b2_19 = b2 * 19, b3_19 = b3 * 19, b4_19 = b4 * 19;
  const u128 r0 = u128(a0) * b0 + u128(a1) * b4_19 + u128(a2) * b3_19 + u128(a3) * b2_19 +
                  u128(a4) * b1_19;
  const u128 r1 = u128(a0) * b1 + u128(a1) * b0 + u128(a2) * b4_19 + u128(a3) * b3_19 +
                  u128(a4) * b2_19;
  const u128 r2 = u128(a0) * b2 + u128(a1) * b1 + u128(a2) * b0 + u128(a3) * b4_19 +
                  u128(a4) * b3_19;
  const u128 r3 = u128(a0) * b3 + u128(a1) * b2 + u128(a2) * b1 + u128(a3) * b0 +
                  u128(a4) * b4_19;
  const u128 r4 = u128(a0) * b4 + u128(a1) * b3 + u128(a2) * b2 + u128(a3) * b1 +
                  u128(a4) * b0;
  fe51_reduce(o, r0, r1, r2, r3, r4);
}

inline void fe51_sq(fe51 &o, const fe51 &a) {
  const uint64_t a0 = a.l[0], a1 = a.l[1], a2 = a.l[2], a3 = a.l[3], a4 = a.l[4];
  const uint64_t d0 = a0 * 2, d1 = a1 * 2, d2 = a2 * 2 * 19, d3 = a3 * 19, d4 = a4 * 19;
  const u128 r0 = u128(a0) * a0 + u128(d1) * d4 + u128(d2) * a3;
  const u128 r1 = u128(d0) * a1 + u128(d2) * a4 + u128(a3) * d3;
  const u128 r2 = u128(d0) * a2 + u128(a1) * a1 + u128(a3 * 2) * d4;
  const u128 r3 = u128(d0) * a3 + u128(d1) * a2 + u128(a4) * d4;
  const u128 r4 = u128(d0) * a4 + u128(d1) * a3 + u128(a2) * a2;
  fe51_reduce(o, r0, r1, r2, r3, r4);
}

inline void fe51_sq_n(fe51 &o, const fe51 &a, int n) {
  fe51_sq(o, a);
  for (int i = 1; i < n; i++) fe51_sq(o, o);
}

inline void fe51_mul_small(fe51 &o, const fe51 &a, uint64_t k) {
  fe51_reduce(o, u128(a.l[0]) * k, u128(a.l[1]) * k, u128(a.l[2]) * k, u128(a.l[3]) * k,
              u128(a.l[4]) * k);
}

inline void fe51_cswap(fe51 &p, fe51 &q, uint64_t mask) {
  for (int i = 0; i < 5; i++) {
    const uint64_t t = mask & (p.l[i] ^ q.l[i]);  // 0, or the difference
    p.l[i] ^= t;
    q.l[i] ^= t;
  }
}

void fe51_unpack(fe51 &o, const uint8_t in[32]) {
  o.l[0] = load64_le(in) & M51;
  o.l[1] = (load64_le(in + 6) >> 3) & M51;
  o.l[2] = (load64_le(in + 12) >> 6) & M51;
  o.l[3] = (load64_le(in + 19) >> 1) & M51;
  o.l[4] = (load64_le(in + 24) >> 12) & M51;  // drops bit 255
}

void fe51_pack(uint8_t out[32], const fe51 &a) {
  uint64_t h0 = a.l[0], h1 = a.l[1], h2 = a.l[2], h3 = a.l[3], h4 = a.l[4];
  // Two carry passes: limbs below 2^51, the value below 2^255 + 19.
  for (int pass = 0; pass < 2; pass++) {
    h1 += h0 >> 51;
    h0 &= M51;
    h2 += h1 >> 51;
    h1 &= M51;
    h3 += h2 >> 51;
    h2 &= M51;
    h4 += h3 >> 51;
    h3 &= M51;
    h0 += 19 * (h4 >> 51);
    h4 &= M51;
  }
  // q = 1 exactly when h >= p: then h + 19 reaches 2^255.
  uint64_t q = (h0 + 19) >> 51;
  q = (h1 + q) >> 51;
  q = (h2 + q) >> 51;
  q = (h3 + q) >> 51;
  q = (h4 + q) >> 51;
  h0 += 19 * q;
  h1 += h0 >> 51;
  h0 &= M51;
  h2 += h1 >> 51;
  h1 &= M51;
  h3 += h2 >> 51;
  h2 &= M51;
  h4 += h3 >> 51;
  h3 &= M51;
  h4 &= M51;  // drops the 2^255 that stands for p
  store64_le(out, h0 | h1 << 51);
  store64_le(out + 8, h1 >> 13 | h2 << 38);
  store64_le(out + 16, h2 >> 26 | h3 << 25);
  store64_le(out + 24, h3 >> 39 | h4 << 12);
}

// z^(p-2) = z^(2^255 - 21) by a fixed addition chain.
void fe51_invert(fe51 &o, const fe51 &z) {
  fe51 z2, z9, z11, t0, t1, z_5_0, z_10_0, z_20_0, z_50_0, z_100_0;
  fe51_sq(z2, z);                 // 2
  fe51_sq_n(t0, z2, 2);           // 8
  fe51_mul(z9, t0, z);            // 9
  fe51_mul(z11, z9, z2);          // 11
  fe51_sq(t0, z11);               // 22
  fe51_mul(z_5_0, t0, z9);        // 2^5 - 1
  fe51_sq_n(t0, z_5_0, 5);
  fe51_mul(z_10_0, t0, z_5_0);    // 2^10 - 1
  fe51_sq_n(t0, z_10_0, 10);
  fe51_mul(z_20_0, t0, z_10_0);   // 2^20 - 1
  fe51_sq_n(t0, z_20_0, 20);
  fe51_mul(t1, t0, z_20_0);       // 2^40 - 1
  fe51_sq_n(t0, t1, 10);
  fe51_mul(z_50_0, t0, z_10_0);   // 2^50 - 1
  fe51_sq_n(t0, z_50_0, 50);
  fe51_mul(z_100_0, t0, z_50_0);  // 2^100 - 1
  fe51_sq_n(t0, z_100_0, 100);
  fe51_mul(t1, t0, z_100_0);      // 2^200 - 1
  fe51_sq_n(t0, t1, 50);
  fe51_mul(t1, t0, z_50_0);       // 2^250 - 1
  fe51_sq_n(t0, t1, 5);           // 2^255 - 32
  fe51_mul(o, t0, z11);           // 2^255 - 21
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

void x25519_wide64(uint8_t out[32], const uint8_t e[32], const uint8_t u[32]) {
  fe51 x1, x2{}, z2{}, x3, z3{}, a, b, c, d, t;
  fe51_unpack(x1, u);
  x2.l[0] = 1;
  x3 = x1;
  z3.l[0] = 1;
  uint64_t swap = 0;
  for (int pos = 255; pos >= 0; pos--) {
    const uint64_t bit = (e[pos >> 3] >> (pos & 7)) & 1;
    swap ^= bit;
    const uint64_t mask = value_barrier(0 - swap);  // 0 or all ones
    fe51_cswap(x2, x3, mask);
    fe51_cswap(z2, z3, mask);
    swap = bit;
    fe51_add(a, x2, z2);     // A = x2 + z2
    fe51_sub(b, x2, z2);     // B = x2 - z2
    fe51_add(c, x3, z3);     // C = x3 + z3
    fe51_sub(d, x3, z3);     // D = x3 - z3
    fe51_mul(d, d, a);       // DA
    fe51_mul(c, c, b);       // CB
    fe51_sq(a, a);           // AA
    fe51_sq(b, b);           // BB
    fe51_add(x3, d, c);
    fe51_sq(x3, x3);         // x3 = (DA + CB)^2
    fe51_sub(z3, d, c);
    fe51_sq(z3, z3);
    fe51_mul(z3, z3, x1);    // z3 = x1 (DA - CB)^2
    fe51_mul(x2, a, b);      // x2 = AA BB
    fe51_sub(t, a, b);       // E = AA - BB
    fe51_mul_small(c, t, 121665);
    fe51_add(c, c, a);
    fe51_mul(z2, t, c);      // z2 = E (AA + a24 E)
  }
  const uint64_t mask = value_barrier(0 - swap);
  fe51_cswap(x2, x3, mask);
  fe51_cswap(z2, z3, mask);
  fe51_invert(z2, z2);
  fe51_mul(x2, x2, z2);
  fe51_pack(out, x2);
  crypto_mem_wipe(&x1, sizeof x1);
  crypto_mem_wipe(&x2, sizeof x2);
  crypto_mem_wipe(&z2, sizeof z2);
  crypto_mem_wipe(&x3, sizeof x3);
  crypto_mem_wipe(&z3, sizeof z3);
  crypto_mem_wipe(&a, sizeof a);
  crypto_mem_wipe(&b, sizeof b);
  crypto_mem_wipe(&c, sizeof c);
  crypto_mem_wipe(&d, sizeof d);
  crypto_mem_wipe(&t, sizeof t);
}
#endif

}  // namespace

int x25519(uint8_t out[32], const uint8_t scalar[32], const uint8_t u[32], int clamp) {
  uint8_t e[32];
  std::memcpy(e, scalar, sizeof e);
  if (clamp) {  // the flag is public; the caller's buffer stays as it was
    e[0] &= 0xf8;
    e[31] &= 0x7f;
    e[31] |= 0x40;
  }
  uint8_t r[32];
  const int impl = crypto_impl_get();
  bool done = false;
  if constexpr (kor::crypto::HAVE_X86_SIMD) {
    // The CPU answer never changes: ask once.
    static const bool mulx = kor::crypto::x25519_mulx_usable();
    if (impl >= CRYPTO_IMPL_SIMD && mulx) {
      kor::crypto::x25519_mulx(r, e, u);
      done = true;
    }
  }
#if defined(__SIZEOF_INT128__)
  if (!done && impl >= CRYPTO_IMPL_WIDE64) {
    x25519_wide64(r, e, u);
    done = true;
  }
#endif
  if (!done) x25519_portable(r, e, u);
  crypto_mem_wipe(e, sizeof e);
  uint32_t acc = 0;
  for (int i = 0; i < 32; i++) acc |= r[i];
  std::memcpy(out, r, sizeof r);
  crypto_mem_wipe(r, sizeof r);
  // -1 for an all-zero result under clamping, computed without a branch.
  const uint32_t zero = value_barrier(((acc - 1) >> 8) & 1);  // 1 when all zero
  return -int(zero & uint32_t(clamp != 0));
}
