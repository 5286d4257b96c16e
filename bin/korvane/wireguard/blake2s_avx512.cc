// blake2s_avx512.cc: the BLAKE2s compression function with the four rows of
// the working state in 128-bit registers and AVX-512 VL: every rotation is
// one instruction, and the message words of each half round come from the
// block, held whole in one 512-bit register, by one permute each. Compiled
// for AVX-512 F and VL by target attribute; called only at the avx512
// level, which requires the CPU to have them.
//
// A block is a chain of twenty dependent half rounds; the rotations were
// two or three steps of that chain each with AVX2 alone, and gathering the
// words with inserts competed with the chain for the shuffle units.
#include "crypto_int.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// GCC 12's AVX-512 rotate intrinsics pass an "undefined" register that its
// own -Wuninitialized then reports.
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

namespace kor::crypto {

namespace {

// The permute indices of each half round's message words: the first summand
// of the four G functions in lanes 0..3 of one, the second in lanes 0..3 of
// the other. The lanes follow the same layout as blake2s_simd.cc: in the
// column half lane j works on column j, in the diagonal half on the
// diagonal that starts in row a at column (j + 3) & 3.
struct b5_schedule {
  alignas(64) uint32_t idx[10][2][2][16];
};

constexpr b5_schedule b5_make_schedule() {
  b5_schedule t{};
  for (int r = 0; r < 10; r++)
    for (int half = 0; half < 2; half++)
      for (int second = 0; second < 2; second++)
        for (int j = 0; j < 4; j++) {
          const int g = half == 0 ? j : 4 + ((j + 3) & 3);
          t.idx[r][half][second][j] = BLAKE2S_SIGMA[r][2 * g + second];
        }
  return t;
}

constexpr b5_schedule B5_SCHEDULE = b5_make_schedule();

#define B5_TARGET __attribute__((target("avx512f,avx512vl")))
#define B5_INLINE B5_TARGET inline __attribute__((always_inline))

// Hides a value from the optimiser, so that a + m + b is not reassociated
// into (b + m) + a, which would put the message add back on the chain.
B5_INLINE __m128i b5_opaque(__m128i v) {
  __asm__("" : "+v"(v));
  return v;
}

B5_INLINE void b5_g(__m128i &a, __m128i &b, __m128i &c, __m128i &d, __m128i x, __m128i y) {
  a = _mm_add_epi32(b5_opaque(_mm_add_epi32(a, x)), b);
  d = _mm_ror_epi32(_mm_xor_si128(d, a), 16);
  c = _mm_add_epi32(c, d);
  b = _mm_ror_epi32(_mm_xor_si128(b, c), 12);
  a = _mm_add_epi32(b5_opaque(_mm_add_epi32(a, y)), b);
  d = _mm_ror_epi32(_mm_xor_si128(d, a), 8);
  c = _mm_add_epi32(c, d);
  b = _mm_ror_epi32(_mm_xor_si128(b, c), 7);
}

B5_INLINE __m128i b5_words(__m512i m, int r, int half, int second) {
  const __m512i idx =
      _mm512_load_si512(reinterpret_cast<const void *>(B5_SCHEDULE.idx[r][half][second]));
  return _mm512_castsi512_si128(_mm512_permutexvar_epi32(idx, m));
}

B5_INLINE void b5_round(__m128i &a, __m128i &b, __m128i &c, __m128i &d, __m512i m, int r) {
  b5_g(a, b, c, d, b5_words(m, r, 0, 0), b5_words(m, r, 0, 1));
  // Lane j now takes a[j - 1], b[j], c[j + 1], d[j + 2].
  a = _mm_shuffle_epi32(a, _MM_SHUFFLE(2, 1, 0, 3));
  c = _mm_shuffle_epi32(c, _MM_SHUFFLE(0, 3, 2, 1));
  d = _mm_shuffle_epi32(d, _MM_SHUFFLE(1, 0, 3, 2));
  b5_g(a, b, c, d, b5_words(m, r, 1, 0), b5_words(m, r, 1, 1));
  a = _mm_shuffle_epi32(a, _MM_SHUFFLE(0, 3, 2, 1));
  c = _mm_shuffle_epi32(c, _MM_SHUFFLE(2, 1, 0, 3));
  d = _mm_shuffle_epi32(d, _MM_SHUFFLE(1, 0, 3, 2));
}

}  // namespace

B5_TARGET void blake2s_compress_avx512(uint32_t h[8], uint32_t t[2], const uint8_t *block,
                                       size_t nblocks, uint32_t inc, uint32_t f0) {
  __m128i h0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(h));
  __m128i h1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(h + 4));
  const __m128i iv0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(BLAKE2S_IV));
  const __m128i iv1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(BLAKE2S_IV + 4));
  uint64_t count = uint64_t(t[0]) | uint64_t(t[1]) << 32;
  for (; nblocks > 0; nblocks--, block += 64) {
    count += inc;
    // The block stays in a register: no copy of the message is left on
    // the stack to wipe.
    const __m512i m = _mm512_loadu_si512(block);
    __m128i a = h0, b = h1, c = iv0;
    __m128i d = _mm_xor_si128(
        iv1, _mm_set_epi32(0, int(f0), int(uint32_t(count >> 32)), int(uint32_t(count))));
    for (int r = 0; r < 10; r++) b5_round(a, b, c, d, m, r);
    h0 = _mm_xor_si128(h0, _mm_xor_si128(a, c));
    h1 = _mm_xor_si128(h1, _mm_xor_si128(b, d));
  }
  t[0] = uint32_t(count);
  t[1] = uint32_t(count >> 32);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(h), h0);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(h + 4), h1);
}

}  // namespace kor::crypto

#else
#error "blake2s_avx512.cc is built only for x86-64 with GCC or Clang"
#endif
