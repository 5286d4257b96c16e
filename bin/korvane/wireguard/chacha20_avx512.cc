// chacha20_avx512.cc: ChaCha20 with AVX-512: sixteen or thirty-two blocks
// at once in 512-bit registers, or eight in 256-bit ones for a short pass; one
// register per state word with one block in each lane. The rotations are
// single instructions and the partial last block goes through masked loads
// and stores. Compiled for AVX-512 F, VL and BW by target attribute; called
// only at the avx512 level, which requires the CPU to have them.
#include "crypto_int.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// GCC 12's AVX-512 rotate intrinsics pass an "undefined" register that
// its own -Wuninitialized then reports.
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

namespace kor::crypto {

namespace {

#define C5_TARGET __attribute__((target("avx512f,avx512vl,avx512bw")))
#define C5_INLINE C5_TARGET inline __attribute__((always_inline))

#define C5_QR(add, xor_, rol, a, b, c, d) \
  do {                                    \
    a = add(a, b);                        \
    d = rol(xor_(d, a), 16);              \
    c = add(c, d);                        \
    b = rol(xor_(b, c), 12);              \
    a = add(a, b);                        \
    d = rol(xor_(d, a), 8);               \
    c = add(c, d);                        \
    b = rol(xor_(b, c), 7);               \
  } while (0)

#define C5_ROUNDS(add, xor_, rol, x)                             \
  do {                                                           \
    for (int i = 0; i < 10; i++) {                               \
      C5_QR(add, xor_, rol, x[0], x[4], x[8], x[12]);            \
      C5_QR(add, xor_, rol, x[1], x[5], x[9], x[13]);            \
      C5_QR(add, xor_, rol, x[2], x[6], x[10], x[14]);           \
      C5_QR(add, xor_, rol, x[3], x[7], x[11], x[15]);           \
      C5_QR(add, xor_, rol, x[0], x[5], x[10], x[15]);           \
      C5_QR(add, xor_, rol, x[1], x[6], x[11], x[12]);           \
      C5_QR(add, xor_, rol, x[2], x[7], x[8], x[13]);            \
      C5_QR(add, xor_, rol, x[3], x[4], x[9], x[14]);            \
    }                                                            \
  } while (0)

// Writes `n` bytes (1..64) of `in` XOR the key-stream block `k` to `out`;
// with `in` null, the key stream itself. Lengths are public.
C5_INLINE void c5_out512(uint8_t *out, const uint8_t *in, __m512i k, size_t n) {
  if (n == 64) {
    if (in != nullptr) k = _mm512_xor_si512(k, _mm512_loadu_si512(in));
    _mm512_storeu_si512(out, k);
    return;
  }
  const __mmask64 m = (uint64_t(1) << n) - 1;  // n < 64
  if (in != nullptr) k = _mm512_xor_si512(k, _mm512_maskz_loadu_epi8(m, in));
  _mm512_mask_storeu_epi8(out, m, k);
}

C5_INLINE void c5_out256(uint8_t *out, const uint8_t *in, __m256i k, size_t n) {
  if (n == 32) {
    if (in != nullptr)
      k = _mm256_xor_si256(k, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in)));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), k);
    return;
  }
  const __mmask32 m = (uint32_t(1) << n) - 1;  // n < 32
  if (in != nullptr) k = _mm256_xor_si256(k, _mm256_maskz_loadu_epi8(m, in));
  _mm256_mask_storeu_epi8(out, m, k);
}

// Writes the sixteen blocks of `x` (x[i] lane j: word i of block j, the
// state already added): block 0 to `first` when that is not null (the key
// stream, 64 bytes) and the data then from block 1; at most `len` bytes of
// data. It returns the bytes of data written.
C5_INLINE size_t c5_emit16(const __m512i x[16], uint8_t *out, const uint8_t *in, size_t len,
                           uint8_t *first) {
  // Transpose: pairs of words, then groups of four words per 128-bit lane,
  // then the lanes themselves.
  __m512i t[16], u[16];
  for (int i = 0; i < 16; i += 2) {
    t[i] = _mm512_unpacklo_epi32(x[i], x[i + 1]);
    t[i + 1] = _mm512_unpackhi_epi32(x[i], x[i + 1]);
  }
  // u[4g + s], lane L: words 4g..4g+3 of block 4L + s.
  for (int g = 0; g < 4; g++) {
    u[4 * g + 0] = _mm512_unpacklo_epi64(t[4 * g], t[4 * g + 2]);
    u[4 * g + 1] = _mm512_unpackhi_epi64(t[4 * g], t[4 * g + 2]);
    u[4 * g + 2] = _mm512_unpacklo_epi64(t[4 * g + 1], t[4 * g + 3]);
    u[4 * g + 3] = _mm512_unpackhi_epi64(t[4 * g + 1], t[4 * g + 3]);
  }
  __m512i blk[16];
  for (int sb = 0; sb < 4; sb++) {
    const __m512i a = _mm512_shuffle_i32x4(u[sb], u[4 + sb], 0x44);
    const __m512i b = _mm512_shuffle_i32x4(u[8 + sb], u[12 + sb], 0x44);
    const __m512i c = _mm512_shuffle_i32x4(u[sb], u[4 + sb], 0xee);
    const __m512i d = _mm512_shuffle_i32x4(u[8 + sb], u[12 + sb], 0xee);
    blk[0 + sb] = _mm512_shuffle_i32x4(a, b, 0x88);
    blk[4 + sb] = _mm512_shuffle_i32x4(a, b, 0xdd);
    blk[8 + sb] = _mm512_shuffle_i32x4(c, d, 0x88);
    blk[12 + sb] = _mm512_shuffle_i32x4(c, d, 0xdd);
  }
  int j = 0;
  if (first != nullptr) {
    _mm512_storeu_si512(first, blk[0]);
    j = 1;
  }
  size_t off = 0;
  for (; off < len && j < 16; off += 64, j++)
    c5_out512(out + off, in != nullptr ? in + off : nullptr, blk[j],
              len - off < 64 ? len - off : 64);
  return off < len ? off : len;
}

// Sixteen blocks from the counter in st[12]. Block 0 of the pass goes to
// `first` when that is not null and the data then starts at block 1; `len`
// bytes of data are written (at most 16 blocks in all).
C5_TARGET void c5_pass16(uint32_t st[16], uint8_t *out, const uint8_t *in, size_t len,
                         uint8_t *first) {
  __m512i s[16], x[16];
  for (int i = 0; i < 16; i++) s[i] = _mm512_set1_epi32(int(st[i]));
  s[12] = _mm512_add_epi32(s[12], _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3,
                                                    2, 1, 0));
  for (int i = 0; i < 16; i++) x[i] = s[i];
  C5_ROUNDS(_mm512_add_epi32, _mm512_xor_si512, _mm512_rol_epi32, x);
  for (int i = 0; i < 16; i++) x[i] = _mm512_add_epi32(x[i], s[i]);
  st[12] += uint32_t((len + 63) / 64 + (first != nullptr ? 1 : 0));
  c5_emit16(x, out, in, len, first);
}

// Thirty-two blocks as two interleaved sets of sixteen. One pass is a chain
// of dependent operations; where vector operations take more than a cycle,
// two independent chains side by side take hardly longer than one.
C5_TARGET void c5_pass32(uint32_t st[16], uint8_t *out, const uint8_t *in, size_t len,
                         uint8_t *first) {
  const __m512i lanes = _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  const __m512i c12x = _mm512_add_epi32(_mm512_set1_epi32(int(st[12])), lanes);
  const __m512i c12y = _mm512_add_epi32(c12x, _mm512_set1_epi32(16));
  __m512i x[16], y[16];
  for (int i = 0; i < 16; i++) x[i] = y[i] = _mm512_set1_epi32(int(st[i]));
  x[12] = c12x;
  y[12] = c12y;
  for (int r = 0; r < 10; r++) {
#define C5_QR2(a, b, c, d)                                                     \
  C5_QR(_mm512_add_epi32, _mm512_xor_si512, _mm512_rol_epi32, x[a], x[b], x[c], x[d]); \
  C5_QR(_mm512_add_epi32, _mm512_xor_si512, _mm512_rol_epi32, y[a], y[b], y[c], y[d])
    C5_QR2(0, 4, 8, 12);
    C5_QR2(1, 5, 9, 13);
    C5_QR2(2, 6, 10, 14);
    C5_QR2(3, 7, 11, 15);
    C5_QR2(0, 5, 10, 15);
    C5_QR2(1, 6, 11, 12);
    C5_QR2(2, 7, 8, 13);
    C5_QR2(3, 4, 9, 14);
#undef C5_QR2
  }
  for (int i = 0; i < 16; i++) {
    const __m512i s = i == 12 ? c12x : _mm512_set1_epi32(int(st[i]));
    x[i] = _mm512_add_epi32(x[i], s);
    y[i] = _mm512_add_epi32(y[i], i == 12 ? c12y : s);
  }
  st[12] += uint32_t((len + 63) / 64 + (first != nullptr ? 1 : 0));
  const size_t done = c5_emit16(x, out, in, len, first);
  c5_emit16(y, out + done, in != nullptr ? in + done : nullptr, len - done, nullptr);
}

// Eight blocks in 256-bit registers, for a pass of at most 512 bytes.
C5_TARGET void c5_pass8(uint32_t st[16], uint8_t *out, const uint8_t *in, size_t len,
                        uint8_t *first) {
  __m256i s[16], x[16];
  for (int i = 0; i < 16; i++) s[i] = _mm256_set1_epi32(int(st[i]));
  s[12] = _mm256_add_epi32(s[12], _mm256_set_epi32(7, 6, 5, 4, 3, 2, 1, 0));
  for (int i = 0; i < 16; i++) x[i] = s[i];
  C5_ROUNDS(_mm256_add_epi32, _mm256_xor_si256, _mm256_rol_epi32, x);
  for (int i = 0; i < 16; i++) x[i] = _mm256_add_epi32(x[i], s[i]);
  // The same transpose on two 128-bit lanes: words 0-7 and 8-15 apart.
  __m256i t[16], u[16];
  for (int i = 0; i < 16; i += 2) {
    t[i] = _mm256_unpacklo_epi32(x[i], x[i + 1]);
    t[i + 1] = _mm256_unpackhi_epi32(x[i], x[i + 1]);
  }
  for (int g = 0; g < 4; g++) {
    u[4 * g + 0] = _mm256_unpacklo_epi64(t[4 * g], t[4 * g + 2]);
    u[4 * g + 1] = _mm256_unpackhi_epi64(t[4 * g], t[4 * g + 2]);
    u[4 * g + 2] = _mm256_unpacklo_epi64(t[4 * g + 1], t[4 * g + 3]);
    u[4 * g + 3] = _mm256_unpackhi_epi64(t[4 * g + 1], t[4 * g + 3]);
  }
  // u[4g + s] lane L: words 4g..4g+3 of block 4L + s. Block b = 4L + s is
  // the lanes L of u[s], u[4 + s] (its low half) and u[8 + s], u[12 + s].
  __m256i lo[8], hi[8];
  for (int sb = 0; sb < 4; sb++) {
    lo[sb] = _mm256_permute2x128_si256(u[sb], u[4 + sb], 0x20);
    lo[4 + sb] = _mm256_permute2x128_si256(u[sb], u[4 + sb], 0x31);
    hi[sb] = _mm256_permute2x128_si256(u[8 + sb], u[12 + sb], 0x20);
    hi[4 + sb] = _mm256_permute2x128_si256(u[8 + sb], u[12 + sb], 0x31);
  }
  int j = 0;
  if (first != nullptr) {
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(first), lo[0]);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(first + 32), hi[0]);
    j = 1;
  }
  const size_t used = (len + 63) / 64 + size_t(j);
  st[12] += uint32_t(used);
  for (size_t off = 0; off < len; off += 64, j++) {
    const size_t n = len - off < 64 ? len - off : 64;
    const uint8_t *ip = in != nullptr ? in + off : nullptr;
    c5_out256(out + off, ip, lo[j], n < 32 ? n : 32);
    if (n > 32) c5_out256(out + off + 32, ip != nullptr ? ip + 32 : nullptr, hi[j], n - 32);
  }
}

}  // namespace

C5_TARGET void chacha20_xor_avx512(uint32_t st[16], uint8_t *out, const uint8_t *in, size_t len,
                                   uint8_t *first) {
  while (len > 0 || first != nullptr) {
    const size_t key = first != nullptr ? 64 : 0;
    const size_t n = len + key < 32 * 64 ? len : 32 * 64 - key;
    if (n + key <= 8 * 64)
      c5_pass8(st, out, in, n, first);
    else if (n + key <= 16 * 64)
      c5_pass16(st, out, in, n, first);
    else
      c5_pass32(st, out, in, n, first);
    out += n;
    if (in != nullptr) in += n;
    len -= n;
    first = nullptr;
  }
}

}  // namespace kor::crypto

#else
#error "chacha20_avx512.cc is built only for x86-64 with GCC or Clang"
#endif
