// blake2s_simd.cc: the BLAKE2s compression function with the four rows of
// the working state in SSE registers. Compiled for SSSE3 by target
// attribute; called only when the CPU has it.
#include "crypto_int.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>

namespace kor::crypto {

namespace {

constexpr uint32_t B2S_IV[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// The message schedule rows, as the word pairs each half round consumes.
constexpr uint8_t B2S_SIGMA[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

#define B2S_TARGET __attribute__((target("ssse3,sse4.1")))

B2S_TARGET inline __m128i b2s_rotr16(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
}
B2S_TARGET inline __m128i b2s_rotr8(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1));
}
B2S_TARGET inline __m128i b2s_rotr12(__m128i x) {
  return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20));
}
B2S_TARGET inline __m128i b2s_rotr7(__m128i x) {
  return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25));
}

B2S_TARGET inline void b2s_g(__m128i &a, __m128i &b, __m128i &c, __m128i &d, __m128i x,
                             __m128i y) {
  a = _mm_add_epi32(_mm_add_epi32(a, b), x);
  d = b2s_rotr16(_mm_xor_si128(d, a));
  c = _mm_add_epi32(c, d);
  b = b2s_rotr12(_mm_xor_si128(b, c));
  a = _mm_add_epi32(_mm_add_epi32(a, b), y);
  d = b2s_rotr8(_mm_xor_si128(d, a));
  c = _mm_add_epi32(c, d);
  b = b2s_rotr7(_mm_xor_si128(b, c));
}

B2S_TARGET inline __m128i b2s_gather(const uint32_t m[16], const uint8_t *s, int i0, int i1,
                                     int i2, int i3) {
  return _mm_set_epi32(int(m[s[i3]]), int(m[s[i2]]), int(m[s[i1]]), int(m[s[i0]]));
}

}  // namespace

B2S_TARGET void blake2s_compress_simd(uint32_t h[8], uint32_t t[2], const uint8_t *block,
                                      size_t nblocks, uint32_t inc, uint32_t f0) {
  __m128i h0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(h));
  __m128i h1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(h + 4));
  const __m128i iv0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(B2S_IV));
  const __m128i iv1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(B2S_IV + 4));
  for (; nblocks > 0; nblocks--, block += 64) {
    t[0] += inc;
    t[1] += (t[0] < inc);
    uint32_t m[16];
    for (int i = 0; i < 16; i++) m[i] = load32_le(block + 4 * i);
    __m128i a = h0, b = h1, c = iv0;
    __m128i d = _mm_xor_si128(iv1, _mm_set_epi32(0, int(f0), int(t[1]), int(t[0])));
    for (int r = 0; r < 10; r++) {
      const uint8_t *s = B2S_SIGMA[r];
      b2s_g(a, b, c, d, b2s_gather(m, s, 0, 2, 4, 6), b2s_gather(m, s, 1, 3, 5, 7));
      // Diagonals become columns: row b moves one lane, c two, d three.
      b = _mm_shuffle_epi32(b, _MM_SHUFFLE(0, 3, 2, 1));
      c = _mm_shuffle_epi32(c, _MM_SHUFFLE(1, 0, 3, 2));
      d = _mm_shuffle_epi32(d, _MM_SHUFFLE(2, 1, 0, 3));
      b2s_g(a, b, c, d, b2s_gather(m, s, 8, 10, 12, 14), b2s_gather(m, s, 9, 11, 13, 15));
      b = _mm_shuffle_epi32(b, _MM_SHUFFLE(2, 1, 0, 3));
      c = _mm_shuffle_epi32(c, _MM_SHUFFLE(1, 0, 3, 2));
      d = _mm_shuffle_epi32(d, _MM_SHUFFLE(0, 3, 2, 1));
    }
    h0 = _mm_xor_si128(h0, _mm_xor_si128(a, c));
    h1 = _mm_xor_si128(h1, _mm_xor_si128(b, d));
    for (int i = 0; i < 16; i++) reinterpret_cast<volatile uint32_t *>(m)[i] = 0;
  }
  _mm_storeu_si128(reinterpret_cast<__m128i *>(h), h0);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(h + 4), h1);
}

}  // namespace kor::crypto

#else
#error "blake2s_simd.cc is built only for x86-64 with GCC or Clang"
#endif
