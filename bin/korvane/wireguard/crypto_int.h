// crypto_int.h: what the primitives of this directory share among
// themselves: little-endian loads and stores, the value barrier, and the
// entry points of the fast paths in their own files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kor::crypto {

inline uint32_t load32_le(const uint8_t *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  return v;
}
inline uint64_t load64_le(const uint8_t *p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}
inline void store32_le(uint8_t *p, uint32_t v) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  std::memcpy(p, &v, 4);
}
inline void store64_le(uint8_t *p, uint64_t v) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  std::memcpy(p, &v, 8);
}
inline uint32_t rotl32(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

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
// Poly1305 over `nblocks` (a multiple of 4, at least 8) full blocks:
// h26 (26-bit limbs) becomes the accumulator after them; rpow[k] is
// r^(k+1) in 26-bit limbs. Defined in poly1305_avx2.cc.
void poly1305_blocks_avx2(uint32_t h26[5], const uint32_t rpow[4][5], const uint8_t *m,
                          size_t nblocks);
// The vector (AVX2) compression function of BLAKE2s over `nblocks` whole blocks
// (the last-block flag `f0` applies to every block given). Defined in
// blake2s_simd.cc.
void blake2s_compress_simd(uint32_t h[8], uint32_t t[2], const uint8_t *block, size_t nblocks,
                           uint32_t inc, uint32_t f0);
// The X25519 ladder on four 64-bit words with MULX/ADCX/ADOX: `out` =
// `e` * `u` for an already clamped (or deliberately unclamped) scalar `e`.
// x25519_mulx_usable tells whether this CPU has BMI2 and ADX; x25519_mulx
// must only run when it does. Defined in x25519_mulx.cc.
bool x25519_mulx_usable(void);
void x25519_mulx(uint8_t out[32], const uint8_t e[32], const uint8_t u[32]);

}  // namespace kor::crypto
