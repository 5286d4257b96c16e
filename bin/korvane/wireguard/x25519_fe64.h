// x25519_fe64.h: arithmetic modulo p = 2^255 - 19 in four 64-bit words with
// the x86-64 MULX, ADCX and ADOX instructions, for the ladder in
// x25519_mulx.cc (and its tests, which hold it against a bignum).
//
// Only for a CPU that has BMI2 and ADX (see x25519_mulx_usable). An element
// is a value below 2^256, congruent to the one meant modulo p; only
// fe64_pack reduces to the least residue. Two bounds keep the carries
// short:
//   - fe64_mul, fe64_sq and fe64_mul_small_add accept any element and return a
//     "narrow" one, at most 2^255 + 2^63 (bit 255 folded back in as 19);
//   - fe64_addsub and fe64_sub need narrow inputs, which lets each of them fold
//     its carry or borrow with a single pass, and return any element.
// fe64_unpack gives a narrow element. The ladder only ever adds or
// subtracts products, squares and unpacked values, so it meets the bounds
// by construction. Nothing here branches: every call runs the same
// instructions whatever the values.
#pragma once

#include <cstdint>
#include <cstring>

#include "crypto_int.h"
#include "crypto_mem.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KOR_X25519_FE64 1

// An unoptimised build gives every memory operand its own address
// register, more than the products can spare; these few functions are
// always optimised.
#if defined(__GNUC__) && !defined(__clang__) && !defined(__OPTIMIZE__)
#define KOR_FE64_OPTIMISE 1
#pragma GCC push_options
#pragma GCC optimize("O2")
#endif

namespace kor::crypto {

struct fe64 {
  uint64_t l[4];
};

// The four words of `v` as asm operands, and word `i` of them in the asm
// text. Where the compiler can address each word off the stack pointer
// (GCC, optimising) they are four memory operands and cost no register;
// elsewhere one pointer register per element, which keeps the products
// within the registers an unoptimised or clang build can spare.
#if defined(__GNUC__) && !defined(__clang__)
#define KOR_FE64_IN(v) \
  [v##0] "m"(v.l[0]), [v##1] "m"(v.l[1]), [v##2] "m"(v.l[2]), [v##3] "m"(v.l[3])
#define KOR_W(v, i) "%[" #v #i "]"
#define KOR_FE64_CLOBBER
#elif defined(__OPTIMIZE__)
#define KOR_FE64_IN(v) [v] "r"(v.l), "m"(*reinterpret_cast<const uint64_t(*)[4]>(v.l))
#define KOR_W(v, i) #i "*8(%[" #v "])"
#define KOR_FE64_CLOBBER
#else  // unoptimised clang: even the memory operand would take a register
#define KOR_FE64_IN(v) [v] "r"(v.l)
#define KOR_W(v, i) #i "*8(%[" #v "])"
#define KOR_FE64_CLOBBER , "memory"
#endif

// Folds the high half h0..h3 (h3 is %[hi3]) of an eight-word product into
// r0..r3: r + 38 h gives four words and a small top word t; then t and bit
// 255 go back in at 38 and 19 each. Bit 255 being clear before that last
// addition, it cannot carry out of r3. Leaves %[x] zero, %[y] and %[h0]
// clobbered, and %rdx = 38.
#define KOR_FE64_FOLD(hi3)              \
  "movl $38, %%edx\n\t"                 \
  "xorl %k[x], %k[x]\n\t"               \
  "mulxq %[h0], %[x], %[y]\n\t"         \
  "adcxq %[x], %[r0]\n\t"               \
  "adoxq %[y], %[r1]\n\t"               \
  "mulxq %[h1], %[x], %[y]\n\t"         \
  "adcxq %[x], %[r1]\n\t"               \
  "adoxq %[y], %[r2]\n\t"               \
  "mulxq %[h2], %[x], %[y]\n\t"         \
  "adcxq %[x], %[r2]\n\t"               \
  "adoxq %[y], %[r3]\n\t"               \
  "mulxq %[" hi3 "], %[x], %[h0]\n\t"   \
  "adcxq %[x], %[r3]\n\t"               \
  "movl $0, %k[x]\n\t"                  \
  "adoxq %[x], %[h0]\n\t"               \
  "adcxq %[x], %[h0]\n\t"               \
  KOR_FE64_TOP("h0")

// Adds 38 %[top] + 19 (bit 255 of r3) into r0..r3 and clears bit 255
// first, for %[top] below 2^57: the result is at most 2^255 + 2^63.
// Clobbers %[top] and %[y]; needs %[x] zero.
#define KOR_FE64_TOP(top)               \
  "movq %[r3], %[y]\n\t"                \
  "sarq $63, %[y]\n\t"                  \
  "andl $19, %k[y]\n\t"                 \
  "imulq $38, %[" top "], %[" top "]\n\t" \
  "btrq $63, %[r3]\n\t"                 \
  "addq %[y], %[" top "]\n\t"           \
  "addq %[" top "], %[r0]\n\t"          \
  "adcq %[x], %[r1]\n\t"                \
  "adcq %[x], %[r2]\n\t"                \
  "adcq %[x], %[r3]\n\t"

// o = a b. `o` may be `a` or `b`.
inline void fe64_mul(fe64 &o, const fe64 &a, const fe64 &b) {
  uint64_t r0, r1, r2, r3, h0, h1, h2, h3, x, y;
  __asm__(
      // Row 0: a b0 into r0..h0.
      "movq " KOR_W(b, 0) ", %%rdx\n\t"
      "mulxq " KOR_W(a, 0) ", %[r0], %[r1]\n\t"
      "mulxq " KOR_W(a, 1) ", %[x], %[r2]\n\t"
      "addq %[x], %[r1]\n\t"
      "mulxq " KOR_W(a, 2) ", %[x], %[r3]\n\t"
      "adcq %[x], %[r2]\n\t"
      "mulxq " KOR_W(a, 3) ", %[x], %[h0]\n\t"
      "adcq %[x], %[r3]\n\t"
      "adcq $0, %[h0]\n\t"
      // Rows 1-3: the low halves ride the carry chain (ADCX), the high
      // halves the overflow chain (ADOX); both end in the new top word.
      "movq " KOR_W(b, 1) ", %%rdx\n\t"
      "xorl %k[x], %k[x]\n\t"
      "mulxq " KOR_W(a, 0) ", %[x], %[y]\n\t"
      "adcxq %[x], %[r1]\n\t"
      "adoxq %[y], %[r2]\n\t"
      "mulxq " KOR_W(a, 1) ", %[x], %[y]\n\t"
      "adcxq %[x], %[r2]\n\t"
      "adoxq %[y], %[r3]\n\t"
      "mulxq " KOR_W(a, 2) ", %[x], %[y]\n\t"
      "adcxq %[x], %[r3]\n\t"
      "adoxq %[y], %[h0]\n\t"
      "mulxq " KOR_W(a, 3) ", %[x], %[h1]\n\t"
      "adcxq %[x], %[h0]\n\t"
      "movl $0, %k[x]\n\t"
      "adoxq %[x], %[h1]\n\t"
      "adcxq %[x], %[h1]\n\t"

      "movq " KOR_W(b, 2) ", %%rdx\n\t"
      "xorl %k[x], %k[x]\n\t"
      "mulxq " KOR_W(a, 0) ", %[x], %[y]\n\t"
      "adcxq %[x], %[r2]\n\t"
      "adoxq %[y], %[r3]\n\t"
      "mulxq " KOR_W(a, 1) ", %[x], %[y]\n\t"
      "adcxq %[x], %[r3]\n\t"
      "adoxq %[y], %[h0]\n\t"
      "mulxq " KOR_W(a, 2) ", %[x], %[y]\n\t"
      "adcxq %[x], %[h0]\n\t"
      "adoxq %[y], %[h1]\n\t"
      "mulxq " KOR_W(a, 3) ", %[x], %[h2]\n\t"
      "adcxq %[x], %[h1]\n\t"
      "movl $0, %k[x]\n\t"
      "adoxq %[x], %[h2]\n\t"
      "adcxq %[x], %[h2]\n\t"

      "movq " KOR_W(b, 3) ", %%rdx\n\t"
      "xorl %k[x], %k[x]\n\t"
      "mulxq " KOR_W(a, 0) ", %[x], %[y]\n\t"
      "adcxq %[x], %[r3]\n\t"
      "adoxq %[y], %[h0]\n\t"
      "mulxq " KOR_W(a, 1) ", %[x], %[y]\n\t"
      "adcxq %[x], %[h0]\n\t"
      "adoxq %[y], %[h1]\n\t"
      "mulxq " KOR_W(a, 2) ", %[x], %[y]\n\t"
      "adcxq %[x], %[h1]\n\t"
      "adoxq %[y], %[h2]\n\t"
      "mulxq " KOR_W(a, 3) ", %[x], %[h3]\n\t"
      "adcxq %[x], %[h2]\n\t"
      "movl $0, %k[x]\n\t"
      "adoxq %[x], %[h3]\n\t"
      "adcxq %[x], %[h3]\n\t"
      KOR_FE64_FOLD("h3")
      : [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3), [h0] "=&r"(h0),
        [h1] "=&r"(h1), [h2] "=&r"(h2), [h3] "=&r"(h3), [x] "=&r"(x), [y] "=&r"(y)
      : KOR_FE64_IN(a), KOR_FE64_IN(b)
      : "rdx", "cc" KOR_FE64_CLOBBER);
  o.l[0] = r0;
  o.l[1] = r1;
  o.l[2] = r2;
  o.l[3] = r3;
}

// o = a^2: the six cross products once, doubled, plus the four squares.
inline void fe64_sq(fe64 &o, const fe64 &a) {
  uint64_t r0, r1, r2, r3, h0, h1, h2, h3, x, y;
  __asm__(
      // a0 a1, a0 a2, a0 a3 into r1..h0.
      "movq " KOR_W(a, 0) ", %%rdx\n\t"
      "mulxq " KOR_W(a, 1) ", %[r1], %[r2]\n\t"
      "mulxq " KOR_W(a, 2) ", %[x], %[r3]\n\t"
      "addq %[x], %[r2]\n\t"
      "mulxq " KOR_W(a, 3) ", %[x], %[h0]\n\t"
      "adcq %[x], %[r3]\n\t"
      "adcq $0, %[h0]\n\t"
      // a1 a2, a1 a3 into r3..h1.
      "movq " KOR_W(a, 1) ", %%rdx\n\t"
      "xorl %k[x], %k[x]\n\t"
      "mulxq " KOR_W(a, 2) ", %[x], %[y]\n\t"
      "adcxq %[x], %[r3]\n\t"
      "adoxq %[y], %[h0]\n\t"
      "mulxq " KOR_W(a, 3) ", %[x], %[h1]\n\t"
      "adcxq %[x], %[h0]\n\t"
      "movl $0, %k[x]\n\t"
      "adoxq %[x], %[h1]\n\t"
      "adcxq %[x], %[h1]\n\t"
      // a2 a3 into h1..h2.
      "movq " KOR_W(a, 2) ", %%rdx\n\t"
      "mulxq " KOR_W(a, 3) ", %[x], %[h2]\n\t"
      "addq %[x], %[h1]\n\t"
      "adcq $0, %[h2]\n\t"
      // Doubling on the carry chain, the squares on the overflow chain.
      "movq " KOR_W(a, 0) ", %%rdx\n\t"
      "xorl %k[h3], %k[h3]\n\t"
      "mulxq %%rdx, %[r0], %[x]\n\t"
      "adcxq %[r1], %[r1]\n\t"
      "adoxq %[x], %[r1]\n\t"
      "movq " KOR_W(a, 1) ", %%rdx\n\t"
      "mulxq %%rdx, %[x], %[y]\n\t"
      "adcxq %[r2], %[r2]\n\t"
      "adoxq %[x], %[r2]\n\t"
      "adcxq %[r3], %[r3]\n\t"
      "adoxq %[y], %[r3]\n\t"
      "movq " KOR_W(a, 2) ", %%rdx\n\t"
      "mulxq %%rdx, %[x], %[y]\n\t"
      "adcxq %[h0], %[h0]\n\t"
      "adoxq %[x], %[h0]\n\t"
      "adcxq %[h1], %[h1]\n\t"
      "adoxq %[y], %[h1]\n\t"
      "movq " KOR_W(a, 3) ", %%rdx\n\t"
      "mulxq %%rdx, %[x], %[y]\n\t"
      "adcxq %[h2], %[h2]\n\t"
      "adoxq %[x], %[h2]\n\t"
      "adcxq %[h3], %[h3]\n\t"
      "adoxq %[y], %[h3]\n\t"
      KOR_FE64_FOLD("h3")
      : [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3), [h0] "=&r"(h0),
        [h1] "=&r"(h1), [h2] "=&r"(h2), [h3] "=&r"(h3), [x] "=&r"(x), [y] "=&r"(y)
      : KOR_FE64_IN(a)
      : "rdx", "cc" KOR_FE64_CLOBBER);
  o.l[0] = r0;
  o.l[1] = r1;
  o.l[2] = r2;
  o.l[3] = r3;
}

// o = a^(2^n), n >= 1.
inline void fe64_sq_n(fe64 &o, const fe64 &a, int n) {
  fe64_sq(o, a);
  for (int i = 1; i < n; i++) fe64_sq(o, o);
}

// o = a - b, for narrow a and b.
inline void fe64_sub(fe64 &o, const fe64 &a, const fe64 &b) {
  uint64_t r0, r1, r2, r3, x;
  __asm__(
      "movq " KOR_W(a, 0) ", %[r0]\n\t"
      "subq " KOR_W(b, 0) ", %[r0]\n\t"
      "movq " KOR_W(a, 1) ", %[r1]\n\t"
      "sbbq " KOR_W(b, 1) ", %[r1]\n\t"
      "movq " KOR_W(a, 2) ", %[r2]\n\t"
      "sbbq " KOR_W(b, 2) ", %[r2]\n\t"
      "movq " KOR_W(a, 3) ", %[r3]\n\t"
      "sbbq " KOR_W(b, 3) ", %[r3]\n\t"
      // A borrow added 2^256: take 38 back. The difference is then at
      // least 2^256 - b > 2^254, so this cannot borrow again.
      "sbbq %[x], %[x]\n\t"
      "andl $38, %k[x]\n\t"
      "subq %[x], %[r0]\n\t"
      "sbbq $0, %[r1]\n\t"
      "sbbq $0, %[r2]\n\t"
      "sbbq $0, %[r3]\n\t"
      : [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3), [x] "=&r"(x)
      : KOR_FE64_IN(a), KOR_FE64_IN(b)
      : "cc" KOR_FE64_CLOBBER);
  o.l[0] = r0;
  o.l[1] = r1;
  o.l[2] = r2;
  o.l[3] = r3;
}

// s = a + b and d = a - b, for narrow a and b: fe64_add and fe64_sub in
// one pass over the inputs, their two carry chains side by side. `s` and
// `d` may be `a` or `b`.
inline void fe64_addsub(fe64 &s, fe64 &d, const fe64 &a, const fe64 &b) {
  uint64_t s0, s1, s2, s3, d0, d1, d2, d3, x, y;
  __asm__(
      "movq " KOR_W(a, 0) ", %[s0]\n\t"
      "movq " KOR_W(a, 1) ", %[s1]\n\t"
      "movq " KOR_W(a, 2) ", %[s2]\n\t"
      "movq " KOR_W(a, 3) ", %[s3]\n\t"
      "movq %[s0], %[d0]\n\t"
      "movq %[s1], %[d1]\n\t"
      "movq %[s2], %[d2]\n\t"
      "movq %[s3], %[d3]\n\t"
      "addq " KOR_W(b, 0) ", %[s0]\n\t"
      "adcq " KOR_W(b, 1) ", %[s1]\n\t"
      "adcq " KOR_W(b, 2) ", %[s2]\n\t"
      "adcq " KOR_W(b, 3) ", %[s3]\n\t"
      "sbbq %[x], %[x]\n\t"
      "subq " KOR_W(b, 0) ", %[d0]\n\t"
      "sbbq " KOR_W(b, 1) ", %[d1]\n\t"
      "sbbq " KOR_W(b, 2) ", %[d2]\n\t"
      "sbbq " KOR_W(b, 3) ", %[d3]\n\t"
      "sbbq %[y], %[y]\n\t"
      "andl $38, %k[x]\n\t"
      "andl $38, %k[y]\n\t"
      // After a carry out what is left of the sum is at most 2^64, so
      // adding 38 reaches s1 at most.
      "addq %[x], %[s0]\n\t"
      "adcq $0, %[s1]\n\t"
      "subq %[y], %[d0]\n\t"
      "sbbq $0, %[d1]\n\t"
      "sbbq $0, %[d2]\n\t"
      "sbbq $0, %[d3]\n\t"
      : [s0] "=&r"(s0), [s1] "=&r"(s1), [s2] "=&r"(s2), [s3] "=&r"(s3), [d0] "=&r"(d0),
        [d1] "=&r"(d1), [d2] "=&r"(d2), [d3] "=&r"(d3), [x] "=&r"(x), [y] "=&r"(y)
      : KOR_FE64_IN(a), KOR_FE64_IN(b)
      : "cc" KOR_FE64_CLOBBER);
  s.l[0] = s0;
  s.l[1] = s1;
  s.l[2] = s2;
  s.l[3] = s3;
  d.l[0] = d0;
  d.l[1] = d1;
  d.l[2] = d2;
  d.l[3] = d3;
}

// o = k a + b for k below 2^32 (the ladder's 121665): the products on the
// carry chain, b on the overflow chain.
inline void fe64_mul_small_add(fe64 &o, const fe64 &a, uint32_t k, const fe64 &b) {
  uint64_t r0, r1, r2, r3, x, y, t;
  __asm__(
      "movl %[k], %%edx\n\t"
      "xorl %k[x], %k[x]\n\t"
      "mulxq " KOR_W(a, 0) ", %[r0], %[r1]\n\t"
      "adoxq " KOR_W(b, 0) ", %[r0]\n\t"
      "mulxq " KOR_W(a, 1) ", %[x], %[r2]\n\t"
      "adcxq %[x], %[r1]\n\t"
      "adoxq " KOR_W(b, 1) ", %[r1]\n\t"
      "mulxq " KOR_W(a, 2) ", %[x], %[r3]\n\t"
      "adcxq %[x], %[r2]\n\t"
      "adoxq " KOR_W(b, 2) ", %[r2]\n\t"
      "mulxq " KOR_W(a, 3) ", %[x], %[t]\n\t"
      "adcxq %[x], %[r3]\n\t"
      "adoxq " KOR_W(b, 3) ", %[r3]\n\t"
      "movl $0, %k[x]\n\t"
      "adcxq %[x], %[t]\n\t"
      "adoxq %[x], %[t]\n\t"
      KOR_FE64_TOP("t")
      : [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3), [x] "=&r"(x),
        [y] "=&r"(y), [t] "=&r"(t)
      : KOR_FE64_IN(a), KOR_FE64_IN(b), [k] "r"(k)
      : "rdx", "cc" KOR_FE64_CLOBBER);
  o.l[0] = r0;
  o.l[1] = r1;
  o.l[2] = r2;
  o.l[3] = r3;
}

// Swaps p and q when `mask` is all ones; the same work when it is zero. Two
// words at a time in vector registers, straight from memory to memory.
inline void fe64_cswap(fe64 &p, fe64 &q, uint64_t mask) {
  typedef uint64_t u64x2 __attribute__((vector_size(16)));
  const u64x2 m = {mask, mask};
  for (int i = 0; i < 4; i += 2) {
    u64x2 a, b;
    std::memcpy(&a, p.l + i, sizeof a);
    std::memcpy(&b, q.l + i, sizeof b);
    const u64x2 t = m & (a ^ b);
    a ^= t;
    b ^= t;
    std::memcpy(p.l + i, &a, sizeof a);
    std::memcpy(q.l + i, &b, sizeof b);
  }
}

// Reads 32 little-endian bytes, bit 255 dropped.
inline void fe64_unpack(fe64 &o, const uint8_t in[32]) {
  o.l[0] = load64_le(in);
  o.l[1] = load64_le(in + 8);
  o.l[2] = load64_le(in + 16);
  o.l[3] = load64_le(in + 24) & 0x7fffffffffffffff;
}

// Writes the least residue of `a`.
inline void fe64_pack(uint8_t out[32], const fe64 &a) {
  using u128 = unsigned __int128;
  // Bit 255 is worth 19: v < 2^255 + 19 afterwards.
  uint64_t v[4], s[4];
  u128 c = u128(a.l[0]) + 19 * (a.l[3] >> 63);
  v[0] = uint64_t(c);
  c = (c >> 64) + a.l[1];
  v[1] = uint64_t(c);
  c = (c >> 64) + a.l[2];
  v[2] = uint64_t(c);
  v[3] = uint64_t(c >> 64) + (a.l[3] & 0x7fffffffffffffff);
  // v >= p exactly when v + 19 reaches 2^255; v - p is then v + 19 - 2^255.
  c = u128(v[0]) + 19;
  s[0] = uint64_t(c);
  c = (c >> 64) + v[1];
  s[1] = uint64_t(c);
  c = (c >> 64) + v[2];
  s[2] = uint64_t(c);
  s[3] = uint64_t(c >> 64) + v[3];
  const uint64_t take = value_barrier(0 - (s[3] >> 63));  // all ones: v >= p
  s[3] &= 0x7fffffffffffffff;
  for (int i = 0; i < 4; i++) store64_le(out + 8 * i, (s[i] & take) | (v[i] & ~take));
  crypto_mem_wipe(v, sizeof v);
  crypto_mem_wipe(s, sizeof s);
}

#undef KOR_FE64_FOLD
#undef KOR_FE64_TOP
#undef KOR_FE64_IN
#undef KOR_W
#undef KOR_FE64_CLOBBER

}  // namespace kor::crypto

#if defined(KOR_FE64_OPTIMISE)
#pragma GCC pop_options
#undef KOR_FE64_OPTIMISE
#endif

#endif
