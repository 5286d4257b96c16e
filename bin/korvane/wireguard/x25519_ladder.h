// x25519_ladder.h: the Montgomery ladder and the inversion chain of X25519,
// written once over a field type, for the three field representations
// (x25519.cc, x25519_mulx.cc).
//
// A field `F` supplies the element type `F::fe`, a struct whose limbs are the
// array `l` (limb 0 weighs 1), and these static functions:
//   sub(o, a, b), addsub(s, d, a, b) (s = a + b, d = a - b),
//   mul(o, a, b), sq(o, a), sq_n(o, a, n) (n squarings),
//   mul_small_add(o, a, k, b) (o = a k + b), cswap(p, q, mask) (swaps when
//   mask is all ones, the same work when 0), unpack(o, in[32]), pack(out[32], a).
// x25519_field builds addsub, sq_n and mul_small_add from add and mul_small
// for a field that has no fused forms of its own.
// Every field accepts the results of its own products, squares and unpacked
// values as operands of the sums, and any sum as an operand of a product;
// the ladder below only ever combines values in those ways.
//
// Nothing here branches on or indexes by the scalar or the point: the loop
// runs a fixed count and the swaps are masks.
#pragma once

#include <cstdint>

#include "crypto_int.h"
#include "crypto_mem.h"

namespace kor::crypto {

// z^(p-2) = z^(2^255 - 21) by the fixed chain of 254 squarings and 11
// multiplications. `o` may be `z`. Kept out of line: inlined into the
// ladder it made the whole multiplication measurably slower.
template <typename F>
__attribute__((noinline)) void x25519_invert(typename F::fe &o, const typename F::fe &z) {
  struct {
    typename F::fe z2, z9, z11, t0, t1, z_5_0, z_10_0, z_20_0, z_50_0, z_100_0;
  } s;
  F::sq(s.z2, z);                       // 2
  F::sq_n(s.t0, s.z2, 2);               // 8
  F::mul(s.z9, s.t0, z);                // 9
  F::mul(s.z11, s.z9, s.z2);            // 11
  F::sq(s.t0, s.z11);                   // 22
  F::mul(s.z_5_0, s.t0, s.z9);          // 2^5 - 1
  F::sq_n(s.t0, s.z_5_0, 5);
  F::mul(s.z_10_0, s.t0, s.z_5_0);      // 2^10 - 1
  F::sq_n(s.t0, s.z_10_0, 10);
  F::mul(s.z_20_0, s.t0, s.z_10_0);     // 2^20 - 1
  F::sq_n(s.t0, s.z_20_0, 20);
  F::mul(s.t1, s.t0, s.z_20_0);         // 2^40 - 1
  F::sq_n(s.t0, s.t1, 10);
  F::mul(s.z_50_0, s.t0, s.z_10_0);     // 2^50 - 1
  F::sq_n(s.t0, s.z_50_0, 50);
  F::mul(s.z_100_0, s.t0, s.z_50_0);    // 2^100 - 1
  F::sq_n(s.t0, s.z_100_0, 100);
  F::mul(s.t1, s.t0, s.z_100_0);        // 2^200 - 1
  F::sq_n(s.t0, s.t1, 50);
  F::mul(s.t1, s.t0, s.z_50_0);         // 2^250 - 1
  F::sq_n(s.t0, s.t1, 5);               // 2^255 - 32
  F::mul(o, s.t0, s.z11);               // 2^255 - 21
  crypto_mem_wipe(&s, sizeof s);
}

// The compound steps of the ladder from add(o, a, b) and mul_small(o, a, k)
// of `Base`.
template <typename Base>
struct x25519_field : Base {
  using fe = typename Base::fe;
  static void addsub(fe &s, fe &d, const fe &a, const fe &b) {
    Base::add(s, a, b);
    Base::sub(d, a, b);
  }
  static void sq_n(fe &o, const fe &a, int n) {
    Base::sq(o, a);
    for (int i = 1; i < n; i++) Base::sq(o, o);
  }
  static void mul_small_add(fe &o, const fe &a, uint32_t k, const fe &b) {
    Base::mul_small(o, a, k);
    Base::add(o, o, b);
  }
};

// out = e * u on the curve's x-line, for an already clamped (or deliberately
// unclamped) scalar `e`: bit 255 counts when it is set.
template <typename F>
inline void x25519_ladder(uint8_t out[32], const uint8_t e[32], const uint8_t u[32]) {
  // One block, so that a single wipe covers every intermediate.
  struct {
    typename F::fe x1, x2, z2, x3, z3, a, b, c, d, e;
  } s = {};
  F::unpack(s.x1, u);
  s.x2.l[0] = 1;
  s.x3 = s.x1;
  s.z3.l[0] = 1;
  uint64_t swap = 0;
  for (int pos = 255; pos >= 0; pos--) {
    const uint64_t bit = (e[pos >> 3] >> (pos & 7)) & 1;
    swap ^= bit;
    const uint64_t mask = value_barrier(0 - swap);  // 0 or all ones
    F::cswap(s.x2, s.x3, mask);
    F::cswap(s.z2, s.z3, mask);
    swap = bit;
    // Ordered so that each step depends on results a few steps back and
    // independent products overlap in the CPU.
    F::addsub(s.a, s.b, s.x2, s.z2);     // A = x2 + z2, B = x2 - z2
    F::addsub(s.c, s.d, s.x3, s.z3);     // C = x3 + z3, D = x3 - z3
    F::mul(s.d, s.d, s.a);               // DA
    F::mul(s.c, s.c, s.b);               // CB
    F::sq(s.a, s.a);                     // AA
    F::sq(s.b, s.b);                     // BB
    F::addsub(s.x3, s.z3, s.d, s.c);     // DA + CB, DA - CB
    F::sub(s.e, s.a, s.b);               // E = AA - BB
    F::sq(s.x3, s.x3);                   // x3 = (DA + CB)^2
    F::mul(s.x2, s.a, s.b);              // x2 = AA BB
    F::sq(s.z3, s.z3);                   // (DA - CB)^2
    F::mul_small_add(s.c, s.e, 121665, s.a);  // AA + a24 E
    F::mul(s.z3, s.z3, s.x1);            // z3 = x1 (DA - CB)^2
    F::mul(s.z2, s.e, s.c);              // z2 = E (AA + a24 E)
  }
  const uint64_t mask = value_barrier(0 - swap);
  F::cswap(s.x2, s.x3, mask);
  F::cswap(s.z2, s.z3, mask);
  x25519_invert<F>(s.z2, s.z2);
  F::mul(s.x2, s.x2, s.z2);
  F::pack(out, s.x2);
  crypto_mem_wipe(&s, sizeof s);
}

}  // namespace kor::crypto
