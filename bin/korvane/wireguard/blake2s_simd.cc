// blake2s_simd.cc: the BLAKE2s compression function with the four rows of
// the working state in SSE registers. Compiled for AVX2 by target
// attribute; called only at the simd level, which requires the CPU to have
// it.
//
// One block is a chain of twenty dependent half rounds, so the speed is
// the latency of that chain, not the number of instructions: whatever does
// not lengthen it (gathering the message words, turning rows a, c and d)
// runs beside it. Gathering the words of each half round from the block
// with inserts measured faster than cross-lane permutes of the message in
// two registers, which compete with the rotations for the shuffle units.
#include "crypto_int.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>

namespace kor::crypto {

namespace {

// The message words of one half round, as 8 lanes: the first summand of
// each of the four G functions in lanes 0..3, the second in lanes 4..7.
//
// In the column half, lane j works on column j. In the diagonal half, lane
// j works on the diagonal that starts in row a at column (j + 3) & 3: rows
// a, c and d are turned around row b, which stays put, because b is the
// last value of each half round and must not wait for a shuffle.
struct b2s_schedule {
  uint8_t word[10][2][8];
};

constexpr b2s_schedule b2s_make_schedule() {
  b2s_schedule t{};
  for (int r = 0; r < 10; r++) {
    for (int half = 0; half < 2; half++) {
      for (int lane = 0; lane < 8; lane++) {
        const int j = lane & 3, second = lane >> 2;
        const int g = half == 0 ? j : 4 + ((j + 3) & 3);
        t.word[r][half][lane] = BLAKE2S_SIGMA[r][2 * g + second];
      }
    }
  }
  return t;
}

constexpr b2s_schedule B2S_SCHEDULE = b2s_make_schedule();

#define B2S_TARGET __attribute__((target("avx2")))
#define B2S_INLINE B2S_TARGET inline __attribute__((always_inline))

// Hides a value from the optimiser, so that an operation on it is done as
// written. Some compilers split a byte shuffle by a known mask into two
// word shuffles, or move a rotation across the XOR before it, and either
// adds a step to the chain.
B2S_INLINE __m128i b2s_opaque(__m128i v) {
  __asm__("" : "+x"(v));
  return v;
}

B2S_INLINE __m128i b2s_rotr16(__m128i x) {
  return _mm_shuffle_epi8(
      x, b2s_opaque(_mm_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2)));
}
B2S_INLINE __m128i b2s_rotr8(__m128i x) {
  return _mm_shuffle_epi8(
      x, b2s_opaque(_mm_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1)));
}
B2S_INLINE __m128i b2s_rotr12(__m128i x) {
  return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20));
}
B2S_INLINE __m128i b2s_rotr7(__m128i x) {
  return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25));
}

// a + m, kept whole: the compiler would otherwise reassociate a + m + b
// into (b + m) + a and put the message add back on the chain.
B2S_INLINE __m128i b2s_add_msg(__m128i a, __m128i m) { return b2s_opaque(_mm_add_epi32(a, m)); }

// Four G functions side by side. The message words go into `a` before `b`
// does: `a` is ready long before `b`, so the sum with the message is off
// the chain.
B2S_INLINE void b2s_g(__m128i &a, __m128i &b, __m128i &c, __m128i &d, __m128i x, __m128i y) {
  a = _mm_add_epi32(b2s_add_msg(a, x), b);
  d = b2s_rotr16(b2s_opaque(_mm_xor_si128(d, a)));
  c = _mm_add_epi32(c, d);
  b = b2s_rotr12(_mm_xor_si128(b, c));
  a = _mm_add_epi32(b2s_add_msg(a, y), b);
  d = b2s_rotr8(b2s_opaque(_mm_xor_si128(d, a)));
  c = _mm_add_epi32(c, d);
  b = b2s_rotr7(_mm_xor_si128(b, c));
}

// Message word `I` of the block; the offset is a constant, never a secret.
template <int I>
B2S_INLINE int b2s_word(const uint8_t *block) {
  return int(load32_le(block + 4 * I));
}

// Summand `SECOND` (0 or 1) of the four G functions of half round `H` of
// round `R`.
template <int R, int H, int SECOND>
B2S_INLINE __m128i b2s_words(const uint8_t *block) {
  constexpr const uint8_t *w = B2S_SCHEDULE.word[R][H] + 4 * SECOND;
  if constexpr (R == 0) {
    // The first round takes the words in order: two loads and a shuffle
    // instead of four inserts, which shortens the wait at the start of a
    // block, all a one-block hash has.
    constexpr int S = SECOND;
    static_assert(H == 0 ? w[0] == S && w[1] == S + 2 && w[2] == S + 4 && w[3] == S + 6
                         : w[0] == S + 14 && w[1] == S + 8 && w[2] == S + 10 && w[3] == S + 12);
    const __m128 lo = _mm_loadu_ps(reinterpret_cast<const float *>(block + 32 * H));
    const __m128 hi = _mm_loadu_ps(reinterpret_cast<const float *>(block + 32 * H + 16));
    const __m128i v = _mm_castps_si128(_mm_shuffle_ps(lo, hi, SECOND ? 0xdd : 0x88));
    return H == 0 ? v : _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 1, 0, 3));
  } else {
    return _mm_set_epi32(b2s_word<w[3]>(block), b2s_word<w[2]>(block), b2s_word<w[1]>(block),
                         b2s_word<w[0]>(block));
  }
}

template <int R>
B2S_INLINE void b2s_round(__m128i &a, __m128i &b, __m128i &c, __m128i &d, const uint8_t *block) {
  b2s_g(a, b, c, d, b2s_words<R, 0, 0>(block), b2s_words<R, 0, 1>(block));
  // Lane j now takes a[j - 1], b[j], c[j + 1], d[j + 2].
  a = _mm_shuffle_epi32(a, _MM_SHUFFLE(2, 1, 0, 3));
  c = _mm_shuffle_epi32(c, _MM_SHUFFLE(0, 3, 2, 1));
  d = _mm_shuffle_epi32(d, _MM_SHUFFLE(1, 0, 3, 2));
  b2s_g(a, b, c, d, b2s_words<R, 1, 0>(block), b2s_words<R, 1, 1>(block));
  a = _mm_shuffle_epi32(a, _MM_SHUFFLE(0, 3, 2, 1));
  c = _mm_shuffle_epi32(c, _MM_SHUFFLE(2, 1, 0, 3));
  d = _mm_shuffle_epi32(d, _MM_SHUFFLE(1, 0, 3, 2));
}

}  // namespace

B2S_TARGET void blake2s_compress_simd(uint32_t h[8], uint32_t t[2], const uint8_t *block,
                                      size_t nblocks, uint32_t inc, uint32_t f0) {
  __m128i h0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(h));
  __m128i h1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(h + 4));
  const __m128i iv0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(BLAKE2S_IV));
  const __m128i iv1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(BLAKE2S_IV + 4));
  uint64_t count = uint64_t(t[0]) | uint64_t(t[1]) << 32;
  for (; nblocks > 0; nblocks--, block += 64) {
    count += inc;
    // The words go from the block straight into registers: no copy of
    // the message is left on the stack to wipe.
    __m128i a = h0, b = h1, c = iv0;
    __m128i d = _mm_xor_si128(
        iv1, _mm_set_epi32(0, int(f0), int(uint32_t(count >> 32)), int(uint32_t(count))));
    b2s_round<0>(a, b, c, d, block);
    b2s_round<1>(a, b, c, d, block);
    b2s_round<2>(a, b, c, d, block);
    b2s_round<3>(a, b, c, d, block);
    b2s_round<4>(a, b, c, d, block);
    b2s_round<5>(a, b, c, d, block);
    b2s_round<6>(a, b, c, d, block);
    b2s_round<7>(a, b, c, d, block);
    b2s_round<8>(a, b, c, d, block);
    b2s_round<9>(a, b, c, d, block);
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
#error "blake2s_simd.cc is built only for x86-64 with GCC or Clang"
#endif
