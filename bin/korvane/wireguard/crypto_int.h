// crypto_int.h: what the primitives of this directory share among
// themselves: little-endian loads and stores, the BLAKE2s tables, the value
// barrier, and the entry points of the fast paths in their own files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kor::crypto {

// Words of 32 or 64 bits from and to little-endian bytes at any alignment.
template <typename T>
inline T byteswap_le(T v) {
  static_assert(sizeof v == 4 || sizeof v == 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  if constexpr (sizeof v == 4)
    v = __builtin_bswap32(v);
  else
    v = __builtin_bswap64(v);
#endif
  return v;
}
template <typename T>
inline T load_le(const uint8_t *p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return byteswap_le(v);
}
template <typename T>
inline void store_le(uint8_t *p, T v) {
  v = byteswap_le(v);
  std::memcpy(p, &v, sizeof v);
}
inline uint32_t load32_le(const uint8_t *p) { return load_le<uint32_t>(p); }
inline uint64_t load64_le(const uint8_t *p) { return load_le<uint64_t>(p); }
inline void store32_le(uint8_t *p, uint32_t v) { store_le(p, v); }
inline void store64_le(uint8_t *p, uint64_t v) { store_le(p, v); }
inline uint32_t rotl32(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// The BLAKE2s initial state and the message word order of its ten rounds,
// for both compression functions.
inline constexpr uint32_t BLAKE2S_IV[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                           0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

inline constexpr uint8_t BLAKE2S_SIGMA[10][16] = {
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

// Hides a value from the optimiser so that a mask stays a mask and is not
// turned back into a branch.
template <typename T>
inline T value_barrier(T v) {
  __asm__("" : "+r"(v));
  return v;
}

// Marks a value that is public by design (a verdict, a result flag) once it
// has been computed from secrets. A no-op in the product; the valgrind
// constant-time check builds these files with KOR_CT_CHECK so that only
// branches on undeclared secrets are reported.
#if defined(KOR_CT_CHECK)
}  // namespace kor::crypto
#include <valgrind/memcheck.h>
namespace kor::crypto {
inline void ct_declassify(const void *p, size_t len) { VALGRIND_MAKE_MEM_DEFINED(p, len); }
#else
inline void ct_declassify(const void *, size_t) {}
#endif

// True when the build has 64x64->128 products (the wide64 paths).
#if defined(__SIZEOF_INT128__)
inline constexpr bool HAVE_U128 = true;
#else
inline constexpr bool HAVE_U128 = false;
#endif

// True when the build can emit the x86-64 vector paths.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
inline constexpr bool HAVE_X86_SIMD = true;
#else
inline constexpr bool HAVE_X86_SIMD = false;
#endif

// The AVX2 key stream: `nblocks` (1..8) blocks from the counter in `st`
// (words 12 counts, wrapping), XORed into out from in over `len` bytes
// (len <= 64 * nblocks). Defined in chacha20_avx2.cc.
void chacha20_xor_avx2(uint32_t st[16], uint8_t *out, const uint8_t *in, size_t len);
// The AVX-512 key stream: blocks from the counter in `st` (word 12 counts,
// wrapping), XORed into out from in over `len` bytes (any length), or the
// key stream itself when `in` is null. When `first` is not null, the first
// block goes there (64 bytes, e.g. the one-time key of an AEAD) and the data
// starts at the next. Defined in chacha20_avx512.cc; the CPU must have
// AVX-512 F, VL and BW.
void chacha20_xor_avx512(uint32_t st[16], uint8_t *out, const uint8_t *in, size_t len,
                         uint8_t *first);
// Poly1305 over `nblocks` (a multiple of 4, at least 8) full blocks:
// h26 (26-bit limbs) becomes the accumulator after them; rpow[k] is
// r^(k+1) in 26-bit limbs. Defined in poly1305_avx2.cc.
void poly1305_blocks_avx2(uint32_t h26[5], const uint32_t rpow[4][5], const uint8_t *m,
                          size_t nblocks);
// Poly1305 over `nblocks` (a multiple of 8, at least 16) full blocks with
// the AVX-512 52-bit multiplies: h44 (limbs of 44, 44 and 42 bits) becomes
// the accumulator after them; rpow44[k] is r^(k+1) in the same limbs.
// Defined in poly1305_ifma.cc; the CPU must have AVX-512 F and IFMA.
void poly1305_blocks_ifma(uint64_t h44[3], const uint64_t rpow44[8][3], const uint8_t *m,
                          size_t nblocks);
// The same over a multiple of 16 blocks, at least 32, sixteen per step;
// rpow44[k] is r^(k+1) for k up to 15.
void poly1305_blocks_ifma16(uint64_t h44[3], const uint64_t rpow44[16][3], const uint8_t *m,
                            size_t nblocks);
// The vector (AVX2) compression function of BLAKE2s over `nblocks` whole blocks
// (the last-block flag `f0` applies to every block given). Defined in
// blake2s_simd.cc.
void blake2s_compress_simd(uint32_t h[8], uint32_t t[2], const uint8_t *block, size_t nblocks,
                           uint32_t inc, uint32_t f0);
// The same with AVX-512 F and VL. Defined in blake2s_avx512.cc.
void blake2s_compress_avx512(uint32_t h[8], uint32_t t[2], const uint8_t *block, size_t nblocks,
                             uint32_t inc, uint32_t f0);
// blake2s_set_vector chooses the compression of the vector levels: 1 the
// vector code, 0 the scalar code, -1 (the default) whichever a timing at
// first use finds faster on this CPU. For tests, which run both. Defined in
// blake2s.cc.
void blake2s_set_vector(int choice);
// The X25519 ladder on four 64-bit words with MULX/ADCX/ADOX: `out` =
// `e` * `u` for an already clamped (or deliberately unclamped) scalar `e`.
// x25519_mulx_usable tells whether this CPU has BMI2 and ADX; x25519_mulx
// must only run when it does. Defined in x25519_mulx.cc.
bool x25519_mulx_usable(void);
void x25519_mulx(uint8_t out[32], const uint8_t e[32], const uint8_t u[32]);

}  // namespace kor::crypto
