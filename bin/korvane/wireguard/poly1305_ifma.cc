// poly1305_ifma.cc: Poly1305 over eight blocks at once with the AVX-512
// 52-bit multiplies (IFMA). Each 512-bit register holds one 44-bit limb of
// eight accumulators (limbs of 44, 44 and 42 bits, as in the wide64 form);
// lane j collects blocks j, j + 8, j + 16, ... multiplied by r^8 per step,
// and the lanes are finally multiplied by r^8 ... r and summed. A product
// comes as its low and high 52 bits, each added into a column. Compiled
// for AVX-512 F and IFMA by target attribute; called only when the CPU has
// them.
#include "crypto_int.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// GCC 12's AVX-512 shift intrinsics pass an "undefined" register that its
// own -Wuninitialized then reports.
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

namespace kor::crypto {

namespace {

#define P8_TARGET __attribute__((target("avx512f,avx512ifma")))
#define P8_INLINE P8_TARGET inline __attribute__((always_inline))

struct p8_fe {
  __m512i l[3];
};

// Eight blocks: their low and high 64-bit halves, cut into limbs, with
// 2^128 added to each.
P8_INLINE void p8_load(p8_fe &o, const uint8_t *m) {
  const __m512i a = _mm512_loadu_si512(m);       // blocks 0-3
  const __m512i b = _mm512_loadu_si512(m + 64);  // blocks 4-7
  const __m512i lo = _mm512_permutex2var_epi64(a, _mm512_set_epi64(14, 12, 10, 8, 6, 4, 2, 0), b);
  const __m512i hi = _mm512_permutex2var_epi64(a, _mm512_set_epi64(15, 13, 11, 9, 7, 5, 3, 1), b);
  const __m512i m44 = _mm512_set1_epi64((int64_t(1) << 44) - 1);
  o.l[0] = _mm512_and_si512(lo, m44);
  o.l[1] = _mm512_and_si512(_mm512_or_si512(_mm512_srli_epi64(lo, 44), _mm512_slli_epi64(hi, 20)),
                            m44);
  o.l[2] = _mm512_or_si512(_mm512_srli_epi64(hi, 24), _mm512_set1_epi64(int64_t(1) << 40));
}

// h = h * r, carried back into limbs of 44, 44 and 42 bits (limb 1 a
// little above). Limbs of h below 2^46 and of r below 2^45 in; s = 20 r
// (2^132 = 20 mod p) below 2^50, so every input fits the 52 bits the
// multiplies take, and each column of three halves stays below 2^55.
P8_INLINE void p8_mul(p8_fe &h, const p8_fe &r, const p8_fe &s) {
  const __m512i z = _mm512_setzero_si512();
#define P8_COL(lo, hi, a0, b0, a1, b1, a2, b2)                              \
  __m512i lo = _mm512_madd52lo_epu64(z, a0, b0);                            \
  __m512i hi = _mm512_madd52hi_epu64(z, a0, b0);                            \
  lo = _mm512_madd52lo_epu64(lo, a1, b1);                                   \
  hi = _mm512_madd52hi_epu64(hi, a1, b1);                                   \
  lo = _mm512_madd52lo_epu64(lo, a2, b2);                                   \
  hi = _mm512_madd52hi_epu64(hi, a2, b2)
  P8_COL(lo0, hi0, h.l[0], r.l[0], h.l[1], s.l[2], h.l[2], s.l[1]);
  P8_COL(lo1, hi1, h.l[0], r.l[1], h.l[1], r.l[0], h.l[2], s.l[2]);
  P8_COL(lo2, hi2, h.l[0], r.l[2], h.l[1], r.l[1], h.l[2], r.l[0]);
#undef P8_COL
  const __m512i m44 = _mm512_set1_epi64((int64_t(1) << 44) - 1);
  const __m512i m42 = _mm512_set1_epi64((int64_t(1) << 42) - 1);
  // A high half weighs 2^52 = 2^44 * 2^8 against its column; that of the
  // top column weighs 2^140 = 2^130 * 2^10.
  __m512i d0 = lo0;
  __m512i d1 = _mm512_add_epi64(lo1, _mm512_slli_epi64(hi0, 8));
  __m512i d2 = _mm512_add_epi64(lo2, _mm512_slli_epi64(hi1, 8));
  d1 = _mm512_add_epi64(d1, _mm512_srli_epi64(d0, 44));
  d0 = _mm512_and_si512(d0, m44);
  d2 = _mm512_add_epi64(d2, _mm512_srli_epi64(d1, 44));
  d1 = _mm512_and_si512(d1, m44);
  const __m512i c = _mm512_add_epi64(_mm512_srli_epi64(d2, 42), _mm512_slli_epi64(hi2, 10));
  d2 = _mm512_and_si512(d2, m42);
  d0 = _mm512_add_epi64(d0, _mm512_add_epi64(c, _mm512_slli_epi64(c, 2)));  // + 5c
  d1 = _mm512_add_epi64(d1, _mm512_srli_epi64(d0, 44));
  d0 = _mm512_and_si512(d0, m44);
  h.l[0] = d0;
  h.l[1] = d1;
  h.l[2] = d2;
}

P8_INLINE p8_fe p8_times20(const p8_fe &r) {
  p8_fe s;
  for (int i = 0; i < 3; i++)
    s.l[i] = _mm512_add_epi64(_mm512_slli_epi64(r.l[i], 4), _mm512_slli_epi64(r.l[i], 2));
  return s;
}

// Lane j of the final multiplier: r^(top - j), for top = 8 or 16.
P8_INLINE p8_fe p8_rmix(const uint64_t rpow44[16][3], int top) {
  p8_fe r;
  for (int i = 0; i < 3; i++)
    r.l[i] = _mm512_set_epi64(int64_t(rpow44[top - 8][i]), int64_t(rpow44[top - 7][i]),
                              int64_t(rpow44[top - 6][i]), int64_t(rpow44[top - 5][i]),
                              int64_t(rpow44[top - 4][i]), int64_t(rpow44[top - 3][i]),
                              int64_t(rpow44[top - 2][i]), int64_t(rpow44[top - 1][i]));
  return r;
}

// Eight lanes of limbs below 2^46 summed, then carried in scalar code.
P8_INLINE void p8_sum(uint64_t h44[3], const p8_fe &h) {
  uint64_t t0 = uint64_t(_mm512_reduce_add_epi64(h.l[0]));
  uint64_t t1 = uint64_t(_mm512_reduce_add_epi64(h.l[1]));
  uint64_t t2 = uint64_t(_mm512_reduce_add_epi64(h.l[2]));
  constexpr uint64_t M44 = (uint64_t(1) << 44) - 1, M42 = (uint64_t(1) << 42) - 1;
  t1 += t0 >> 44;
  t0 &= M44;
  t2 += t1 >> 44;
  t1 &= M44;
  t0 += (t2 >> 42) * 5;
  t2 &= M42;
  t1 += t0 >> 44;
  t0 &= M44;
  h44[0] = t0;
  h44[1] = t1;
  h44[2] = t2;
}

}  // namespace

// Sixteen blocks per step in two sets of eight lanes: each step's products
// are a chain of dependent multiplies and carries, and two independent
// chains side by side take hardly longer than one.
P8_TARGET void poly1305_blocks_ifma16(uint64_t h44[3], const uint64_t rpow44[16][3],
                                      const uint8_t *m, size_t nblocks) {
  p8_fe r16;
  for (int i = 0; i < 3; i++) r16.l[i] = _mm512_set1_epi64(int64_t(rpow44[15][i]));
  const p8_fe s16 = p8_times20(r16);
  p8_fe a, b, msg;
  p8_load(a, m);
  p8_load(b, m + 128);
  for (int i = 0; i < 3; i++)
    a.l[i] = _mm512_add_epi64(a.l[i], _mm512_maskz_set1_epi64(1, int64_t(h44[i])));
  m += 256;
  for (nblocks -= 16; nblocks >= 16; nblocks -= 16, m += 256) {
    p8_mul(a, r16, s16);
    p8_mul(b, r16, s16);
    p8_load(msg, m);
    for (int i = 0; i < 3; i++) a.l[i] = _mm512_add_epi64(a.l[i], msg.l[i]);
    p8_load(msg, m + 128);
    for (int i = 0; i < 3; i++) b.l[i] = _mm512_add_epi64(b.l[i], msg.l[i]);
  }
  // Lane j of the first set is multiplied by r^(16 - j), of the second by
  // r^(8 - j).
  const p8_fe ra = p8_rmix(rpow44, 16), rb = p8_rmix(rpow44, 8);
  p8_mul(a, ra, p8_times20(ra));
  p8_mul(b, rb, p8_times20(rb));
  for (int i = 0; i < 3; i++) a.l[i] = _mm512_add_epi64(a.l[i], b.l[i]);
  p8_sum(h44, a);
}

P8_TARGET void poly1305_blocks_ifma(uint64_t h44[3], const uint64_t rpow44[8][3],
                                    const uint8_t *m, size_t nblocks) {
  p8_fe r8, rmix;
  for (int i = 0; i < 3; i++) {
    r8.l[i] = _mm512_set1_epi64(int64_t(rpow44[7][i]));
    // Lane j is finally multiplied by r^(8 - j).
    rmix.l[i] = _mm512_set_epi64(int64_t(rpow44[0][i]), int64_t(rpow44[1][i]),
                                 int64_t(rpow44[2][i]), int64_t(rpow44[3][i]),
                                 int64_t(rpow44[4][i]), int64_t(rpow44[5][i]),
                                 int64_t(rpow44[6][i]), int64_t(rpow44[7][i]));
  }
  const p8_fe s8 = p8_times20(r8), smix = p8_times20(rmix);
  p8_fe h, msg;
  p8_load(h, m);
  // The running h joins lane 0 with the first block.
  for (int i = 0; i < 3; i++)
    h.l[i] = _mm512_add_epi64(h.l[i], _mm512_maskz_set1_epi64(1, int64_t(h44[i])));
  m += 128;
  for (nblocks -= 8; nblocks >= 8; nblocks -= 8, m += 128) {
    p8_mul(h, r8, s8);
    p8_load(msg, m);
    for (int i = 0; i < 3; i++) h.l[i] = _mm512_add_epi64(h.l[i], msg.l[i]);
  }
  p8_mul(h, rmix, smix);
  p8_sum(h44, h);
}

}  // namespace kor::crypto

#else
#error "poly1305_ifma.cc is built only for x86-64 with GCC or Clang"
#endif
