// poly1305_avx2.cc: Poly1305 over four blocks at once. Each 256-bit register
// holds one 26-bit limb of four accumulators; lane j collects blocks j,
// j + 4, j + 8, ... multiplied by r^4 per step, and the lanes are finally
// multiplied by r^4, r^3, r^2, r and summed. Compiled for AVX2 by target
// attribute; called only when the CPU has it.
#include "crypto_int.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>

namespace kor::crypto {

namespace {

#define P4_TARGET __attribute__((target("avx2")))

struct p4_fe {
  __m256i l[5];
};

// Four blocks: the low and high 64-bit halves of each, cut into limbs.
P4_TARGET inline void p4_load(p4_fe &o, const uint8_t *m, __m256i hibit, __m256i mask26) {
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(m));       // blocks 0, 1
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(m + 32));  // blocks 2, 3
  const __m256i lo = _mm256_permute4x64_epi64(_mm256_unpacklo_epi64(a, b), _MM_SHUFFLE(3, 1, 2, 0));
  const __m256i hi = _mm256_permute4x64_epi64(_mm256_unpackhi_epi64(a, b), _MM_SHUFFLE(3, 1, 2, 0));
  o.l[0] = _mm256_and_si256(lo, mask26);
  o.l[1] = _mm256_and_si256(_mm256_srli_epi64(lo, 26), mask26);
  o.l[2] = _mm256_and_si256(_mm256_or_si256(_mm256_srli_epi64(lo, 52), _mm256_slli_epi64(hi, 12)),
                            mask26);
  o.l[3] = _mm256_and_si256(_mm256_srli_epi64(hi, 14), mask26);
  o.l[4] = _mm256_or_si256(_mm256_srli_epi64(hi, 40), hibit);
}

// The column sums of h * r; limbs of h below 2^27, of r below 2^26 and of
// s = 5 r below 2^29, so each sum of five products stays below 2^59.
P4_TARGET inline void p4_mul(__m256i d[5], const p4_fe &h, const p4_fe &r, const p4_fe &s) {
#define P4M(a, b) _mm256_mul_epu32(a, b)
  d[0] = _mm256_add_epi64(_mm256_add_epi64(P4M(h.l[0], r.l[0]), P4M(h.l[1], s.l[4])),
                          _mm256_add_epi64(_mm256_add_epi64(P4M(h.l[2], s.l[3]), P4M(h.l[3], s.l[2])),
                                           P4M(h.l[4], s.l[1])));
  d[1] = _mm256_add_epi64(_mm256_add_epi64(P4M(h.l[0], r.l[1]), P4M(h.l[1], r.l[0])),
                          _mm256_add_epi64(_mm256_add_epi64(P4M(h.l[2], s.l[4]), P4M(h.l[3], s.l[3])),
                                           P4M(h.l[4], s.l[2])));
  d[2] = _mm256_add_epi64(_mm256_add_epi64(P4M(h.l[0], r.l[2]), P4M(h.l[1], r.l[1])),
                          _mm256_add_epi64(_mm256_add_epi64(P4M(h.l[2], r.l[0]), P4M(h.l[3], s.l[4])),
                                           P4M(h.l[4], s.l[3])));
  d[3] = _mm256_add_epi64(_mm256_add_epi64(P4M(h.l[0], r.l[3]), P4M(h.l[1], r.l[2])),
                          _mm256_add_epi64(_mm256_add_epi64(P4M(h.l[2], r.l[1]), P4M(h.l[3], r.l[0])),
                                           P4M(h.l[4], s.l[4])));
  d[4] = _mm256_add_epi64(_mm256_add_epi64(P4M(h.l[0], r.l[4]), P4M(h.l[1], r.l[3])),
                          _mm256_add_epi64(_mm256_add_epi64(P4M(h.l[2], r.l[2]), P4M(h.l[3], r.l[1])),
                                           P4M(h.l[4], r.l[0])));
#undef P4M
}

// Carries the column sums back into limbs below 2^26 (limb 1 a little
// above), lane by lane.
P4_TARGET inline void p4_carry(p4_fe &h, __m256i d[5], __m256i mask26) {
  __m256i c = _mm256_srli_epi64(d[0], 26);
  d[0] = _mm256_and_si256(d[0], mask26);
  d[1] = _mm256_add_epi64(d[1], c);
  c = _mm256_srli_epi64(d[1], 26);
  d[1] = _mm256_and_si256(d[1], mask26);
  d[2] = _mm256_add_epi64(d[2], c);
  c = _mm256_srli_epi64(d[2], 26);
  d[2] = _mm256_and_si256(d[2], mask26);
  d[3] = _mm256_add_epi64(d[3], c);
  c = _mm256_srli_epi64(d[3], 26);
  d[3] = _mm256_and_si256(d[3], mask26);
  d[4] = _mm256_add_epi64(d[4], c);
  c = _mm256_srli_epi64(d[4], 26);
  d[4] = _mm256_and_si256(d[4], mask26);
  d[0] = _mm256_add_epi64(d[0], _mm256_add_epi64(c, _mm256_slli_epi64(c, 2)));  // + 5c
  c = _mm256_srli_epi64(d[0], 26);
  d[0] = _mm256_and_si256(d[0], mask26);
  d[1] = _mm256_add_epi64(d[1], c);
  for (int i = 0; i < 5; i++) h.l[i] = d[i];
}

P4_TARGET inline p4_fe p4_times5(const p4_fe &r) {
  p4_fe s;
  for (int i = 0; i < 5; i++) s.l[i] = _mm256_add_epi64(r.l[i], _mm256_slli_epi64(r.l[i], 2));
  return s;
}

}  // namespace

P4_TARGET void poly1305_blocks_avx2(uint32_t h26[5], const uint32_t rpow[4][5], const uint8_t *m,
                                    size_t nblocks) {
  const __m256i mask26 = _mm256_set1_epi64x(0x3ffffff);
  const __m256i hibit = _mm256_set1_epi64x(1 << 24);
  p4_fe r4, rmix;
  for (int i = 0; i < 5; i++) {
    r4.l[i] = _mm256_set1_epi64x(rpow[3][i]);
    // Lane j is finally multiplied by r^(4 - j).
    rmix.l[i] = _mm256_set_epi64x(rpow[0][i], rpow[1][i], rpow[2][i], rpow[3][i]);
  }
  const p4_fe s4 = p4_times5(r4), smix = p4_times5(rmix);
  p4_fe h, msg;
  p4_load(h, m, hibit, mask26);
  // The running h joins lane 0 with the first block.
  for (int i = 0; i < 5; i++)
    h.l[i] = _mm256_add_epi64(h.l[i], _mm256_set_epi64x(0, 0, 0, h26[i]));
  m += 64;
  __m256i d[5];
  for (nblocks -= 4; nblocks >= 4; nblocks -= 4, m += 64) {
    p4_mul(d, h, r4, s4);
    p4_carry(h, d, mask26);
    p4_load(msg, m, hibit, mask26);
    for (int i = 0; i < 5; i++) h.l[i] = _mm256_add_epi64(h.l[i], msg.l[i]);
  }
  p4_mul(d, h, rmix, smix);
  // Sum the lanes (each column below 2^59, four of them below 2^61), then
  // carry once in scalar code.
  uint64_t t[5];
  for (int i = 0; i < 5; i++) {
    alignas(32) uint64_t v[4];
    _mm256_store_si256(reinterpret_cast<__m256i *>(v), d[i]);
    t[i] = v[0] + v[1] + v[2] + v[3];
  }
  uint64_t c = t[0] >> 26;
  t[0] &= 0x3ffffff;
  t[1] += c;
  c = t[1] >> 26;
  t[1] &= 0x3ffffff;
  t[2] += c;
  c = t[2] >> 26;
  t[2] &= 0x3ffffff;
  t[3] += c;
  c = t[3] >> 26;
  t[3] &= 0x3ffffff;
  t[4] += c;
  c = t[4] >> 26;
  t[4] &= 0x3ffffff;
  t[0] += c * 5;
  c = t[0] >> 26;
  t[0] &= 0x3ffffff;
  t[1] += c;
  for (int i = 0; i < 5; i++) h26[i] = uint32_t(t[i]);
}

}  // namespace kor::crypto

#else
#error "poly1305_avx2.cc is built only for x86-64 with GCC or Clang"
#endif
