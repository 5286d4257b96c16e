// x25519.cc: two field representations for the X25519 ladder of
// x25519_ladder.h, and the choice among them and the four-word field of
// x25519_mulx.cc.
// Portable: sixteen signed 16-bit limbs in 64-bit words, products summed in
// 64 bits. Wide64: five unsigned 51-bit limbs with 64x64->128 products. The
// simd level runs the four-word ladder when the CPU has BMI2 and ADX, and
// the 51-bit one otherwise.
// No field operation branches on or indexes by its values; every selection
// is a mask.
#include "x25519.h"

#include <cstring>

#include "crypto_int.h"
#include "crypto_mem.h"
#include "x25519_ladder.h"

using kor::crypto::load64_le;
using kor::crypto::store64_le;
using kor::crypto::value_barrier;

namespace {

// ---------------------------------------------------------------- portable

// A field element: value = sum of l[i] * 2^(16 i); limbs may be negative or
// above 2^16 between carries.
struct fe16 {
  int64_t l[16];
};

// The portable field: sixteen signed limbs, products summed in 64 bits.
struct field16_ops {
  using fe = fe16;

  // Carries every limb into 0..65535 except that limb 0 takes back 38 times
  // the carry out of limb 15 (2^256 = 38 mod p).
  static void carry(fe16 &o) {
    for (int i = 0; i < 16; i++) {
      const int64_t c = o.l[i] >> 16;  // floor division: arithmetic shift
      o.l[i] -= c * 65536;
      if (i < 15)
        o.l[i + 1] += c;
      else
        o.l[0] += 38 * c;
    }
  }

  static void add(fe16 &o, const fe16 &a, const fe16 &b) {
    for (int i = 0; i < 16; i++) o.l[i] = a.l[i] + b.l[i];
  }
  static void sub(fe16 &o, const fe16 &a, const fe16 &b) {
    for (int i = 0; i < 16; i++) o.l[i] = a.l[i] - b.l[i];
  }

  // Inputs with limbs below 2^17 in magnitude: sums stay below 2^44. Out
  // of line: inlined at its many call sites it measured slower.
  __attribute__((noinline)) static void mul(fe16 &o, const fe16 &a, const fe16 &b) {
    int64_t t[31] = {0};
    for (int i = 0; i < 16; i++)
      for (int j = 0; j < 16; j++) t[i + j] += a.l[i] * b.l[j];
    for (int i = 0; i < 15; i++) t[i] += 38 * t[i + 16];
    for (int i = 0; i < 16; i++) o.l[i] = t[i];
    carry(o);
    carry(o);
  }
  static void sq(fe16 &o, const fe16 &a) { mul(o, a, a); }

  static void mul_small(fe16 &o, const fe16 &a, int64_t k) {
    for (int i = 0; i < 16; i++) o.l[i] = a.l[i] * k;
    carry(o);
    carry(o);
  }

  // Swaps p and q when mask is all ones; the same work when 0.
  static void cswap(fe16 &p, fe16 &q, uint64_t mask) {
    for (int i = 0; i < 16; i++) {
      const int64_t t = int64_t(mask) & (p.l[i] ^ q.l[i]);
      p.l[i] ^= t;
      q.l[i] ^= t;
    }
  }

  static void unpack(fe16 &o, const uint8_t in[32]) {
    for (int i = 0; i < 16; i++) o.l[i] = int64_t(in[2 * i]) | int64_t(in[2 * i + 1]) << 8;
    o.l[15] &= 0x7fff;  // bit 255 is not part of u
  }

  // Writes the least residue of `a`.
  static void pack(uint8_t out[32], const fe16 &a) {
    fe16 t = a, m;
    carry(t);
    carry(t);
    carry(t);
    // Limbs are in 0..65535 now and t < 2^256; subtract p up to twice, each
    // time keeping the difference only when it did not borrow.
    for (int pass = 0; pass < 2; pass++) {
      m.l[0] = t.l[0] - 0xffed;
      for (int i = 1; i < 15; i++) {
        m.l[i] = t.l[i] - 0xffff - ((m.l[i - 1] >> 16) & 1);
        m.l[i - 1] &= 0xffff;
      }
      m.l[15] = t.l[15] - 0x7fff - ((m.l[14] >> 16) & 1);
      const uint64_t borrow = uint64_t(m.l[15] >> 16) & 1;  // 1: t was below p
      m.l[14] &= 0xffff;
      cswap(t, m, value_barrier(borrow - 1));  // all ones: keep m
    }
    for (int i = 0; i < 16; i++) {
      out[2 * i] = uint8_t(t.l[i]);
      out[2 * i + 1] = uint8_t(t.l[i] >> 8);
    }
    crypto_mem_wipe(&t, sizeof t);
    crypto_mem_wipe(&m, sizeof m);
  }
};
using field16 = kor::crypto::x25519_field<field16_ops>;

// ------------------------------------------------------------------ wide64
#if defined(__SIZEOF_INT128__)
using u128 = unsigned __int128;

constexpr uint64_t M51 = (uint64_t(1) << 51) - 1;

// value = sum of l[i] * 2^(51 i). After a multiplication every limb is below
// 2^51 + 2^18; sums of two stay below 2^53 and differences (taken against
// 4p) below 2^54, which is what the multiplication accepts.
struct fe51 {
  uint64_t l[5];
};

// The 51-bit field: five unsigned limbs, products in 128 bits.
struct field51_ops {
  using fe = fe51;

  static void add(fe51 &o, const fe51 &a, const fe51 &b) {
    for (int i = 0; i < 5; i++) o.l[i] = a.l[i] + b.l[i];
  }

  // a - b + 4p, for b with limbs below 2^53.
  static void sub(fe51 &o, const fe51 &a, const fe51 &b) {
    o.l[0] = a.l[0] + 0x1fffffffffffb4 - b.l[0];
    for (int i = 1; i < 5; i++) o.l[i] = a.l[i] + 0x1ffffffffffffc - b.l[i];
  }

  // Carries the five 128-bit column sums into limbs below 2^51 + 2^18.
  static void reduce(fe51 &o, u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
    r1 += uint64_t(r0 >> 51);
    r2 += uint64_t(r1 >> 51);
    r3 += uint64_t(r2 >> 51);
    r4 += uint64_t(r3 >> 51);
    const uint64_t c = uint64_t(r4 >> 51);
    const u128 t = u128(c) * 19 + (uint64_t(r0) & M51);
    o.l[0] = uint64_t(t) & M51;
    o.l[1] = (uint64_t(r1) & M51) + uint64_t(t >> 51);
    o.l[2] = uint64_t(r2) & M51;
    o.l[3] = uint64_t(r3) & M51;
    o.l[4] = uint64_t(r4) & M51;
  }

  // Inputs with limbs below 2^54: each column stays below 2^115.
  static void mul(fe51 &o, const fe51 &a, const fe51 &b) {
    const uint64_t a0 = a.l[0], a1 = a.l[1], a2 = a.l[2], a3 = a.l[3], a4 = a.l[4];
    const uint64_t b0 = b.l[0], b1 = b.l[1], b2 = b.l[2], b3 = b.l[3], b4 = b.l[4];
    const uint64_t b1_19 = b1 * 19, b2_19 = b2 * 19, b3_19 = b3 * 19, b4_19 = b4 * 19;
    const u128 r0 = u128(a0) * b0 + u128(a1) * b4_19 + u128(a2) * b3_19 + u128(a3) * b2_19 +
                    u128(a4) * b1_19;
    const u128 r1 = u128(a0) * b1 + u128(a1) * b0 + u128(a2) * b4_19 + u128(a3) * b3_19 +
                    u128(a4) * b2_19;
    const u128 r2 = u128(a0) * b2 + u128(a1) * b1 + u128(a2) * b0 + u128(a3) * b4_19 +
                    u128(a4) * b3_19;
    const u128 r3 = u128(a0) * b3 + u128(a1) * b2 + u128(a2) * b1 + u128(a3) * b0 +
                    u128(a4) * b4_19;
    const u128 r4 = u128(a0) * b4 + u128(a1) * b3 + u128(a2) * b2 + u128(a3) * b1 +
                    u128(a4) * b0;
    reduce(o, r0, r1, r2, r3, r4);
  }

  static void sq(fe51 &o, const fe51 &a) {
    const uint64_t a0 = a.l[0], a1 = a.l[1], a2 = a.l[2], a3 = a.l[3], a4 = a.l[4];
    const uint64_t d0 = a0 * 2, d1 = a1 * 2, d2 = a2 * 2 * 19, d3 = a3 * 19, d4 = a4 * 19;
    const u128 r0 = u128(a0) * a0 + u128(d1) * d4 + u128(d2) * a3;
    const u128 r1 = u128(d0) * a1 + u128(d2) * a4 + u128(a3) * d3;
    const u128 r2 = u128(d0) * a2 + u128(a1) * a1 + u128(a3 * 2) * d4;
    const u128 r3 = u128(d0) * a3 + u128(d1) * a2 + u128(a4) * d4;
    const u128 r4 = u128(d0) * a4 + u128(d1) * a3 + u128(a2) * a2;
    reduce(o, r0, r1, r2, r3, r4);
  }

  static void mul_small(fe51 &o, const fe51 &a, uint64_t k) {
    reduce(o, u128(a.l[0]) * k, u128(a.l[1]) * k, u128(a.l[2]) * k, u128(a.l[3]) * k,
           u128(a.l[4]) * k);
  }

  static void cswap(fe51 &p, fe51 &q, uint64_t mask) {
    for (int i = 0; i < 5; i++) {
      const uint64_t t = mask & (p.l[i] ^ q.l[i]);  // 0, or the difference
      p.l[i] ^= t;
      q.l[i] ^= t;
    }
  }

  static void unpack(fe51 &o, const uint8_t in[32]) {
    o.l[0] = load64_le(in) & M51;
    o.l[1] = (load64_le(in + 6) >> 3) & M51;
    o.l[2] = (load64_le(in + 12) >> 6) & M51;
    o.l[3] = (load64_le(in + 19) >> 1) & M51;
    o.l[4] = (load64_le(in + 24) >> 12) & M51;  // drops bit 255
  }

  static void pack(uint8_t out[32], const fe51 &a) {
    uint64_t h0 = a.l[0], h1 = a.l[1], h2 = a.l[2], h3 = a.l[3], h4 = a.l[4];
    // Carries limbs 0..3 into the next; limb 4 keeps its carry.
    const auto carry = [&] {
      h1 += h0 >> 51;
      h0 &= M51;
      h2 += h1 >> 51;
      h1 &= M51;
      h3 += h2 >> 51;
      h2 &= M51;
      h4 += h3 >> 51;
      h3 &= M51;
    };
    // Two carry passes: limbs below 2^51, the value below 2^255 + 19.
    for (int pass = 0; pass < 2; pass++) {
      carry();
      h0 += 19 * (h4 >> 51);
      h4 &= M51;
    }
    // q = 1 exactly when h >= p: then h + 19 reaches 2^255.
    uint64_t q = (h0 + 19) >> 51;
    q = (h1 + q) >> 51;
    q = (h2 + q) >> 51;
    q = (h3 + q) >> 51;
    q = (h4 + q) >> 51;
    h0 += 19 * q;
    carry();
    h4 &= M51;  // drops the 2^255 that stands for p
    store64_le(out, h0 | h1 << 51);
    store64_le(out + 8, h1 >> 13 | h2 << 38);
    store64_le(out + 16, h2 >> 26 | h3 << 25);
    store64_le(out + 24, h3 >> 39 | h4 << 12);
  }
};
using field51 = kor::crypto::x25519_field<field51_ops>;
#endif

}  // namespace

int x25519(uint8_t out[32], const uint8_t scalar[32], const uint8_t u[32], int clamp) {
  uint8_t e[32];
  std::memcpy(e, scalar, sizeof e);
  if (clamp) {  // the flag is public; the caller's buffer stays as it was
    e[0] &= 0xf8;
    e[31] &= 0x7f;
    e[31] |= 0x40;
  }
  uint8_t r[32];
  const int impl = crypto_impl_get();
  bool done = false;
  if constexpr (kor::crypto::HAVE_X86_SIMD) {
    // The CPU answer never changes: ask once.
    static const bool mulx = kor::crypto::x25519_mulx_usable();
    if (impl >= CRYPTO_IMPL_SIMD && mulx) {
      kor::crypto::x25519_mulx(r, e, u);
      done = true;
    }
  }
#if defined(__SIZEOF_INT128__)
  if (!done && impl >= CRYPTO_IMPL_WIDE64) {
    kor::crypto::x25519_ladder<field51>(r, e, u);
    done = true;
  }
#endif
  if (!done) kor::crypto::x25519_ladder<field16>(r, e, u);
  crypto_mem_wipe(e, sizeof e);
  uint32_t acc = 0;
  for (int i = 0; i < 32; i++) acc |= r[i];
  std::memcpy(out, r, sizeof r);
  crypto_mem_wipe(r, sizeof r);
  // -1 for an all-zero result under clamping, computed without a branch.
  const uint32_t zero = value_barrier(((acc - 1) >> 8) & 1);  // 1 when all zero
  return -int(zero & uint32_t(clamp != 0));
}
