// poly1305.cc: Poly1305 in two forms. The portable one keeps r and h in
// five 26-bit limbs with 32x32->64 products; the wide64 one keeps h in two
// 64-bit words and a few high bits, with 64x64->128 products. Both are
// branch-free on the key, the message and the accumulator.
#include "poly1305.h"

#include <cstring>

#include "crypto_int.h"
#include "crypto_mem.h"

using kor::crypto::load32_le;
using kor::crypto::load64_le;
using kor::crypto::store32_le;
using kor::crypto::store64_le;
using kor::crypto::value_barrier;

namespace {

constexpr uint32_t P26 = 0x3ffffff;

void poly1305_blocks_portable(poly1305_state *st, const uint8_t *m, size_t nblocks) {
  const uint32_t hibit = st->final ? 0 : (1u << 24);  // 2^128 in limb 4
  const uint32_t r0 = st->r[0], r1 = st->r[1], r2 = st->r[2], r3 = st->r[3], r4 = st->r[4];
  const uint32_t s1 = r1 * 5, s2 = r2 * 5, s3 = r3 * 5, s4 = r4 * 5;
  uint32_t h0 = st->h[0], h1 = st->h[1], h2 = st->h[2], h3 = st->h[3], h4 = st->h[4];
  for (; nblocks > 0; nblocks--, m += 16) {
    // Each limb of h is below 2^26 plus a small carry here.
    h0 += load32_le(m + 0) & P26;
    h1 += (load32_le(m + 3) >> 2) & P26;
    h2 += (load32_le(m + 6) >> 4) & P26;
    h3 += (load32_le(m + 9) >> 6) & P26;
    h4 += (load32_le(m + 12) >> 8) | hibit;
    // Limb products are below 2^54 and five of them fit in 64 bits; the
    // terms that pass 2^130 come back multiplied by 5 (2^130 = 5 mod p).
    const uint64_t d0 = uint64_t(h0) * r0 + uint64_t(h1) * s4 + uint64_t(h2) * s3 +
                        uint64_t(h3) * s2 + uint64_t(h4) * s1;
    uint64_t d1 = uint64_t(h0) * r1 + uint64_t(h1) * r0 + uint64_t(h2) * s4 +
                  uint64_t(h3) * s3 + uint64_t(h4) * s2;
    uint64_t d2 = uint64_t(h0) * r2 + uint64_t(h1) * r1 + uint64_t(h2) * r0 +
                  uint64_t(h3) * s4 + uint64_t(h4) * s3;
    uint64_t d3 = uint64_t(h0) * r3 + uint64_t(h1) * r2 + uint64_t(h2) * r1 +
                  uint64_t(h3) * r0 + uint64_t(h4) * s4;
    uint64_t d4 = uint64_t(h0) * r4 + uint64_t(h1) * r3 + uint64_t(h2) * r2 +
                  uint64_t(h3) * r1 + uint64_t(h4) * r0;
    uint32_t c = uint32_t(d0 >> 26);
    h0 = uint32_t(d0) & P26;
    d1 += c;
    c = uint32_t(d1 >> 26);
    h1 = uint32_t(d1) & P26;
    d2 += c;
    c = uint32_t(d2 >> 26);
    h2 = uint32_t(d2) & P26;
    d3 += c;
    c = uint32_t(d3 >> 26);
    h3 = uint32_t(d3) & P26;
    d4 += c;
    c = uint32_t(d4 >> 26);
    h4 = uint32_t(d4) & P26;
    h0 += c * 5;
    c = h0 >> 26;
    h0 &= P26;
    h1 += c;
  }
  st->h[0] = h0;
  st->h[1] = h1;
  st->h[2] = h2;
  st->h[3] = h3;
  st->h[4] = h4;
}

void poly1305_finish_portable(poly1305_state *st, uint8_t tag[16]) {
  uint32_t h0 = st->h[0], h1 = st->h[1], h2 = st->h[2], h3 = st->h[3], h4 = st->h[4];
  // Carry fully: every limb below 2^26, h below 2^130 + a small amount.
  uint32_t c = h1 >> 26;
  h1 &= P26;
  h2 += c;
  c = h2 >> 26;
  h2 &= P26;
  h3 += c;
  c = h3 >> 26;
  h3 &= P26;
  h4 += c;
  c = h4 >> 26;
  h4 &= P26;
  h0 += c * 5;
  c = h0 >> 26;
  h0 &= P26;
  h1 += c;
  // g = h + 5 - 2^130; its sign says whether h was below p.
  uint32_t g0 = h0 + 5;
  c = g0 >> 26;
  g0 &= P26;
  uint32_t g1 = h1 + c;
  c = g1 >> 26;
  g1 &= P26;
  uint32_t g2 = h2 + c;
  c = g2 >> 26;
  g2 &= P26;
  uint32_t g3 = h3 + c;
  c = g3 >> 26;
  g3 &= P26;
  const uint32_t g4 = h4 + c - (1u << 26);
  // mask: all ones when g >= 0 (take g = h - p), zero when h < p (keep h).
  const uint32_t mask = value_barrier((g4 >> 31) - 1);
  h0 = (h0 & ~mask) | (g0 & mask);
  h1 = (h1 & ~mask) | (g1 & mask);
  h2 = (h2 & ~mask) | (g2 & mask);
  h3 = (h3 & ~mask) | (g3 & mask);
  h4 = (h4 & ~mask) | (g4 & mask);
  // h mod 2^128 as four words, then + s.
  const uint32_t w0 = h0 | (h1 << 26);
  const uint32_t w1 = (h1 >> 6) | (h2 << 20);
  const uint32_t w2 = (h2 >> 12) | (h3 << 14);
  const uint32_t w3 = (h3 >> 18) | (h4 << 8);
  uint64_t f = uint64_t(w0) + st->pad[0];
  store32_le(tag + 0, uint32_t(f));
  f = uint64_t(w1) + st->pad[1] + (f >> 32);
  store32_le(tag + 4, uint32_t(f));
  f = uint64_t(w2) + st->pad[2] + (f >> 32);
  store32_le(tag + 8, uint32_t(f));
  f = uint64_t(w3) + st->pad[3] + (f >> 32);
  store32_le(tag + 12, uint32_t(f));
}

#if defined(__SIZEOF_INT128__)
using u128 = unsigned __int128;

constexpr uint64_t M44 = (uint64_t(1) << 44) - 1;
constexpr uint64_t M42 = (uint64_t(1) << 42) - 1;

// Carries three column sums into limbs: h0, h1 below 2^44 and h2 below
// 2^42, but for a small excess in h1. Bits from 2^130 on return times 5.
inline void poly44_carry(uint64_t h[3], u128 d0, u128 d1, u128 d2) {
  d1 += uint64_t(d0 >> 44);
  d2 += uint64_t(d1 >> 44);
  uint64_t h0 = uint64_t(d0) & M44;
  const uint64_t h1 = uint64_t(d1) & M44;
  const uint64_t h2 = uint64_t(d2) & M42;
  h0 += uint64_t(d2 >> 42) * 5;
  h[0] = h0 & M44;
  h[1] = h1 + (h0 >> 44);
  h[2] = h2;
}

// o = a * r mod p (partly reduced). Limbs below 2^45 in, so every column of
// three products (r's limbs times 20 below 2^49) stays below 2^96.
inline void poly44_mul(uint64_t o[3], const uint64_t a[3], const uint64_t r[3]) {
  const uint64_t s1 = r[1] * 20, s2 = r[2] * 20;  // 2^132 = 20 mod p
  const u128 d0 = u128(a[0]) * r[0] + u128(a[1]) * s2 + u128(a[2]) * s1;
  const u128 d1 = u128(a[0]) * r[1] + u128(a[1]) * r[0] + u128(a[2]) * s2;
  const u128 d2 = u128(a[0]) * r[2] + u128(a[1]) * r[1] + u128(a[2]) * r[0];
  poly44_carry(o, d0, d1, d2);
}

// The limbs of one 16-byte block, with 2^128 added unless it is the padded
// last block.
inline void poly44_load(uint64_t m[3], const uint8_t *p, uint64_t hibit) {
  const uint64_t t0 = load64_le(p), t1 = load64_le(p + 8);
  m[0] = t0 & M44;
  m[1] = ((t0 >> 44) | (t1 << 20)) & M44;
  m[2] = ((t1 >> 24) & M42) | hibit;
}

void poly1305_blocks_wide64(poly1305_state *st, const uint8_t *m, size_t nblocks) {
  const uint64_t hibit = st->final ? 0 : uint64_t(1) << 40;
  const uint64_t *r = st->r44, *rr = st->rr44;
  uint64_t h[3] = {st->h44[0], st->h44[1], st->h44[2]};
  // Two blocks per step: h = (h + m0) r^2 + m1 r. The two products are
  // independent, so they overlap in the multiplier.
  if (nblocks >= 2) {
    const uint64_t s1 = r[1] * 20, s2 = r[2] * 20;
    const uint64_t ss1 = rr[1] * 20, ss2 = rr[2] * 20;
    for (; nblocks >= 2; nblocks -= 2, m += 32) {
      uint64_t a[3], b[3];
      poly44_load(a, m, hibit);
      poly44_load(b, m + 16, hibit);
      a[0] += h[0];
      a[1] += h[1];
      a[2] += h[2];
      const u128 d0 = u128(a[0]) * rr[0] + u128(a[1]) * ss2 + u128(a[2]) * ss1 +
                      u128(b[0]) * r[0] + u128(b[1]) * s2 + u128(b[2]) * s1;
      const u128 d1 = u128(a[0]) * rr[1] + u128(a[1]) * rr[0] + u128(a[2]) * ss2 +
                      u128(b[0]) * r[1] + u128(b[1]) * r[0] + u128(b[2]) * s2;
      const u128 d2 = u128(a[0]) * rr[2] + u128(a[1]) * rr[1] + u128(a[2]) * rr[0] +
                      u128(b[0]) * r[2] + u128(b[1]) * r[1] + u128(b[2]) * r[0];
      poly44_carry(h, d0, d1, d2);
    }
  }
  if (nblocks == 1) {
    uint64_t a[3];
    poly44_load(a, m, hibit);
    a[0] += h[0];
    a[1] += h[1];
    a[2] += h[2];
    poly44_mul(h, a, r);
  }
  st->h44[0] = h[0];
  st->h44[1] = h[1];
  st->h44[2] = h[2];
}

void poly1305_finish_wide64(poly1305_state *st, uint8_t tag[16]) {
  uint64_t h0 = st->h44[0], h1 = st->h44[1], h2 = st->h44[2];
  // Carry twice around: limbs within 44, 44, 42 bits, h below 2^130.
  for (int pass = 0; pass < 2; pass++) {
    h2 += h1 >> 44;
    h1 &= M44;
    h0 += (h2 >> 42) * 5;
    h2 &= M42;
    h1 += h0 >> 44;
    h0 &= M44;
  }
  // g = h + 5 - 2^130; not negative exactly when h >= p.
  uint64_t g0 = h0 + 5;
  uint64_t g1 = h1 + (g0 >> 44);
  g0 &= M44;
  const uint64_t g2 = h2 + (g1 >> 44) - (uint64_t(1) << 42);
  g1 &= M44;
  const uint64_t mask = value_barrier((g2 >> 63) - 1);  // all ones: take g
  h0 = (h0 & ~mask) | (g0 & mask);
  h1 = (h1 & ~mask) | (g1 & mask);
  h2 = (h2 & ~mask) | (g2 & mask);
  const uint64_t w0 = h0 | (h1 << 44);
  const uint64_t w1 = (h1 >> 20) | (h2 << 24);
  const uint64_t s0 = uint64_t(st->pad[0]) | uint64_t(st->pad[1]) << 32;
  const uint64_t s1 = uint64_t(st->pad[2]) | uint64_t(st->pad[3]) << 32;
  const u128 a = u128(w0) + s0;
  store64_le(tag, uint64_t(a));
  store64_le(tag + 8, w1 + s1 + uint64_t(a >> 64));
}
#endif

// o = a * b mod p in 26-bit limbs (limb 1 may exceed 2^26 slightly).
void poly26_mul(uint32_t o[5], const uint32_t a[5], const uint32_t b[5]) {
  const uint32_t s1 = b[1] * 5, s2 = b[2] * 5, s3 = b[3] * 5, s4 = b[4] * 5;
  uint64_t d0 = uint64_t(a[0]) * b[0] + uint64_t(a[1]) * s4 + uint64_t(a[2]) * s3 +
                uint64_t(a[3]) * s2 + uint64_t(a[4]) * s1;
  uint64_t d1 = uint64_t(a[0]) * b[1] + uint64_t(a[1]) * b[0] + uint64_t(a[2]) * s4 +
                uint64_t(a[3]) * s3 + uint64_t(a[4]) * s2;
  uint64_t d2 = uint64_t(a[0]) * b[2] + uint64_t(a[1]) * b[1] + uint64_t(a[2]) * b[0] +
                uint64_t(a[3]) * s4 + uint64_t(a[4]) * s3;
  uint64_t d3 = uint64_t(a[0]) * b[3] + uint64_t(a[1]) * b[2] + uint64_t(a[2]) * b[1] +
                uint64_t(a[3]) * b[0] + uint64_t(a[4]) * s4;
  uint64_t d4 = uint64_t(a[0]) * b[4] + uint64_t(a[1]) * b[3] + uint64_t(a[2]) * b[2] +
                uint64_t(a[3]) * b[1] + uint64_t(a[4]) * b[0];
  d1 += d0 >> 26;
  d2 += d1 >> 26;
  d3 += d2 >> 26;
  d4 += d3 >> 26;
  uint64_t l0 = (d0 & P26) + (d4 >> 26) * 5;
  o[0] = uint32_t(l0 & P26);
  o[1] = uint32_t((d1 & P26) + (l0 >> 26));
  o[2] = uint32_t(d2 & P26);
  o[3] = uint32_t(d3 & P26);
  o[4] = uint32_t(d4 & P26);
}

#if defined(__SIZEOF_INT128__)
// The vector path pays off from this many blocks on.
constexpr size_t POLY_AVX2_MIN_BLOCKS = 8;

// Runs the whole groups of four blocks through the vector code; the
// accumulator moves from 44-bit limbs to 26-bit limbs and back.
size_t poly1305_blocks_simd(poly1305_state *st, const uint8_t *m, size_t nblocks) {
  if (!st->rpow_ready) {
    for (int i = 0; i < 5; i++) st->rpow[0][i] = st->r[i];
    poly26_mul(st->rpow[1], st->rpow[0], st->rpow[0]);
    poly26_mul(st->rpow[2], st->rpow[1], st->rpow[0]);
    poly26_mul(st->rpow[3], st->rpow[1], st->rpow[1]);
    st->rpow_ready = 1;
  }
  uint64_t h0 = st->h44[0], h1 = st->h44[1], h2 = st->h44[2];
  h2 += h1 >> 44;
  h1 &= M44;
  // The value as 64-bit words, then as 26-bit limbs.
  uint64_t w0 = h0 | (h1 << 44), w1 = (h1 >> 20) | (h2 << 24), w2 = h2 >> 40;
  uint32_t h26[5] = {uint32_t(w0 & P26), uint32_t((w0 >> 26) & P26),
                     uint32_t(((w0 >> 52) | (w1 << 12)) & P26), uint32_t((w1 >> 14) & P26),
                     uint32_t((w1 >> 40) | (w2 << 24))};
  const size_t n4 = nblocks & ~size_t(3);
  kor::crypto::poly1305_blocks_avx2(h26, st->rpow, m, n4);
  w0 = uint64_t(h26[0]) | uint64_t(h26[1]) << 26 | uint64_t(h26[2]) << 52;
  w1 = uint64_t(h26[2]) >> 12 | uint64_t(h26[3]) << 14 | uint64_t(h26[4]) << 40;
  w2 = uint64_t(h26[4]) >> 24;
  st->h44[0] = w0 & M44;
  st->h44[1] = ((w0 >> 44) | (w1 << 20)) & M44;
  st->h44[2] = (w1 >> 24) | (w2 << 40);
  crypto_mem_wipe(h26, sizeof h26);
  return n4;
}
#endif

// The IFMA path pays off from this many blocks on.
constexpr size_t POLY_IFMA_MIN_BLOCKS = 16;

// The IFMA path takes sixteen blocks per step from this many blocks on:
// below, the eight more powers of r cost more than the steps save.
constexpr size_t POLY_IFMA16_MIN_BLOCKS = 96;

// Runs the whole groups of eight blocks through the IFMA code, sixteen at a
// time where there are enough.
size_t poly1305_blocks_wide8(poly1305_state *st, const uint8_t *m, size_t nblocks) {
  uint64_t(*p)[3] = st->rpow44;
  const int want = nblocks >= POLY_IFMA16_MIN_BLOCKS ? 16 : 8;
  if (st->rpow44_ready == 0) {
    for (int i = 0; i < 3; i++) {
      p[0][i] = st->r44[i];
      p[1][i] = st->rr44[i];
    }
    poly44_mul(p[2], p[1], p[0]);
    poly44_mul(p[3], p[1], p[1]);
    poly44_mul(p[4], p[3], p[0]);
    poly44_mul(p[5], p[3], p[1]);
    poly44_mul(p[6], p[3], p[2]);
    poly44_mul(p[7], p[3], p[3]);
    st->rpow44_ready = 8;
  }
  if (want == 16 && st->rpow44_ready < 16) {
    for (int k = 0; k < 8; k++) poly44_mul(p[8 + k], p[7], p[k]);
    st->rpow44_ready = 16;
  }
  size_t done = 0;
  if (want == 16) {
    done = nblocks & ~size_t(15);
    kor::crypto::poly1305_blocks_ifma16(st->h44, st->rpow44, m, done);
  }
  const size_t n8 = (nblocks - done) & ~size_t(7);
  if (n8 > 0) kor::crypto::poly1305_blocks_ifma(st->h44, st->rpow44, m + 16 * done, n8);
  return done + n8;
}

void poly1305_blocks(poly1305_state *st, const uint8_t *m, size_t nblocks) {
#if defined(__SIZEOF_INT128__)
  if constexpr (kor::crypto::HAVE_X86_SIMD) {
    if (st->impl >= CRYPTO_IMPL_AVX512 && !st->final && nblocks >= POLY_IFMA_MIN_BLOCKS &&
        crypto_cpu_ifma()) {
      const size_t done = poly1305_blocks_wide8(st, m, nblocks);
      m += 16 * done;
      nblocks -= done;
    }
    if (st->impl >= CRYPTO_IMPL_SIMD && !st->final && nblocks >= POLY_AVX2_MIN_BLOCKS) {
      const size_t done = poly1305_blocks_simd(st, m, nblocks);
      m += 16 * done;
      nblocks -= done;
    }
  }
  if (st->impl >= CRYPTO_IMPL_WIDE64) return poly1305_blocks_wide64(st, m, nblocks);
#endif
  poly1305_blocks_portable(st, m, nblocks);
}

}  // namespace

void poly1305_init(poly1305_state *st, const uint8_t key[32]) {
  std::memset(st, 0, sizeof *st);
  st->impl = crypto_impl_get();
  st->r[0] = load32_le(key + 0) & 0x3ffffff;
  st->r[1] = (load32_le(key + 3) >> 2) & 0x3ffff03;
  st->r[2] = (load32_le(key + 6) >> 4) & 0x3ffc0ff;
  st->r[3] = (load32_le(key + 9) >> 6) & 0x3f03fff;
  st->r[4] = (load32_le(key + 12) >> 8) & 0x00fffff;
#if defined(__SIZEOF_INT128__)
  const uint64_t c0 = load64_le(key) & 0x0ffffffc0fffffffull;
  const uint64_t c1 = load64_le(key + 8) & 0x0ffffffc0ffffffcull;
  st->r44[0] = c0 & M44;
  st->r44[1] = ((c0 >> 44) | (c1 << 20)) & M44;
  st->r44[2] = (c1 >> 24) & M42;
  poly44_mul(st->rr44, st->r44, st->r44);
#endif
  for (int i = 0; i < 4; i++) st->pad[i] = load32_le(key + 16 + 4 * i);
}

void poly1305_update(poly1305_state *st, const uint8_t *in, size_t len) {
  if (len == 0) return;
  if (st->buf_len > 0) {
    size_t want = 16 - st->buf_len;
    if (want > len) want = len;
    std::memcpy(st->buf + st->buf_len, in, want);
    st->buf_len += want;
    in += want;
    len -= want;
    if (st->buf_len < 16) return;
    poly1305_blocks(st, st->buf, 1);
    st->buf_len = 0;
  }
  if (len >= 16) {
    const size_t nblocks = len / 16;
    poly1305_blocks(st, in, nblocks);
    in += nblocks * 16;
    len -= nblocks * 16;
  }
  if (len > 0) {
    std::memcpy(st->buf, in, len);
    st->buf_len = len;
  }
}

void poly1305_final(poly1305_state *st, uint8_t tag[16]) {
  if (st->buf_len > 0) {
    st->buf[st->buf_len] = 1;
    std::memset(st->buf + st->buf_len + 1, 0, 16 - st->buf_len - 1);
    st->final = 1;
    poly1305_blocks(st, st->buf, 1);
  }
#if defined(__SIZEOF_INT128__)
  if (st->impl >= CRYPTO_IMPL_WIDE64)
    poly1305_finish_wide64(st, tag);
  else
#endif
    poly1305_finish_portable(st, tag);
  crypto_mem_wipe(st, sizeof *st);
}
