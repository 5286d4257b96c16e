// blake2s.cc: BLAKE2s, with the portable compression function here and the
// vector one in blake2s_simd.cc.
#include "blake2s.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "crypto_int.h"
#include "crypto_mem.h"

using kor::crypto::BLAKE2S_IV;
using kor::crypto::BLAKE2S_SIGMA;
using kor::crypto::load32_le;
using kor::crypto::rotl32;
using kor::crypto::store32_le;

namespace {

#define B2S_G(a, b, c, d, x, y)  \
  do {                           \
    a = a + b + (x);             \
    d = rotl32(d ^ a, 16);       \
    c = c + d;                   \
    b = rotl32(b ^ c, 20);       \
    a = a + b + (y);             \
    d = rotl32(d ^ a, 24);       \
    c = c + d;                   \
    b = rotl32(b ^ c, 25);       \
  } while (0)

// One round with the message words of round R. The word order is a
// constant of each round, so every word is a load at a fixed offset from
// the block (or an operand of the add itself): the rounds are unrolled and
// the message is never copied. Four G functions are independent chains of
// one-cycle scalar operations, which several ALUs run side by side.
template <int R>
inline __attribute__((always_inline)) void blake2s_round(uint32_t v[16], const uint8_t *block) {
  constexpr const uint8_t *s = BLAKE2S_SIGMA[R];
#define B2S_M(i) load32_le(block + 4 * s[i])
  // Step by step across the four G functions of each half, so that the
  // instructions come in the order the ALUs can take them.
#define B2S_G4(a0, b0, c0, d0, a1, b1, c1, d1, a2, b2, c2, d2, a3, b3, c3, d3, k)  \
  do {                                                                            \
    a0 += B2S_M(k + 0); a1 += B2S_M(k + 2); a2 += B2S_M(k + 4); a3 += B2S_M(k + 6); \
    a0 += b0; a1 += b1; a2 += b2; a3 += b3;                                       \
    d0 = rotl32(d0 ^ a0, 16); d1 = rotl32(d1 ^ a1, 16);                           \
    d2 = rotl32(d2 ^ a2, 16); d3 = rotl32(d3 ^ a3, 16);                           \
    c0 += d0; c1 += d1; c2 += d2; c3 += d3;                                       \
    b0 = rotl32(b0 ^ c0, 20); b1 = rotl32(b1 ^ c1, 20);                           \
    b2 = rotl32(b2 ^ c2, 20); b3 = rotl32(b3 ^ c3, 20);                           \
    a0 += B2S_M(k + 1); a1 += B2S_M(k + 3); a2 += B2S_M(k + 5); a3 += B2S_M(k + 7); \
    a0 += b0; a1 += b1; a2 += b2; a3 += b3;                                       \
    d0 = rotl32(d0 ^ a0, 24); d1 = rotl32(d1 ^ a1, 24);                           \
    d2 = rotl32(d2 ^ a2, 24); d3 = rotl32(d3 ^ a3, 24);                           \
    c0 += d0; c1 += d1; c2 += d2; c3 += d3;                                       \
    b0 = rotl32(b0 ^ c0, 25); b1 = rotl32(b1 ^ c1, 25);                           \
    b2 = rotl32(b2 ^ c2, 25); b3 = rotl32(b3 ^ c3, 25);                           \
  } while (0)
  B2S_G4(v[0], v[4], v[8], v[12], v[1], v[5], v[9], v[13], v[2], v[6], v[10], v[14], v[3], v[7],
         v[11], v[15], 0);
  B2S_G4(v[0], v[5], v[10], v[15], v[1], v[6], v[11], v[12], v[2], v[7], v[8], v[13], v[3], v[4],
         v[9], v[14], 8);
#undef B2S_G4
#undef B2S_M
}

// Compresses `nblocks` whole blocks, adding `inc` to the counter before
// each; `f0` is the last-block word (0 or all ones).
inline __attribute__((always_inline)) void blake2s_compress_scalar(
    uint32_t h[8], uint32_t t[2], const uint8_t *block, size_t nblocks, uint32_t inc,
    uint32_t f0) {
  for (; nblocks > 0; nblocks--, block += BLAKE2S_BLOCK_LEN) {
    t[0] += inc;
    t[1] += (t[0] < inc);
    uint32_t v[16] = {h[0],          h[1],          h[2],          h[3],
                      h[4],          h[5],          h[6],          h[7],
                      BLAKE2S_IV[0], BLAKE2S_IV[1], BLAKE2S_IV[2], BLAKE2S_IV[3],
                      BLAKE2S_IV[4] ^ t[0], BLAKE2S_IV[5] ^ t[1], BLAKE2S_IV[6] ^ f0,
                      BLAKE2S_IV[7]};
    blake2s_round<0>(v, block);
    blake2s_round<1>(v, block);
    blake2s_round<2>(v, block);
    blake2s_round<3>(v, block);
    blake2s_round<4>(v, block);
    blake2s_round<5>(v, block);
    blake2s_round<6>(v, block);
    blake2s_round<7>(v, block);
    blake2s_round<8>(v, block);
    blake2s_round<9>(v, block);
    for (int i = 0; i < 8; i++) h[i] ^= v[i] ^ v[i + 8];
  }
}

void blake2s_compress_portable(uint32_t h[8], uint32_t t[2], const uint8_t *block,
                               size_t nblocks, uint32_t inc, uint32_t f0) {
  blake2s_compress_scalar(h, t, block, nblocks, inc, f0);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The same with BMI2: rotations that keep their source save a move each.
__attribute__((target("bmi2"))) void blake2s_compress_bmi2(uint32_t h[8], uint32_t t[2],
                                                           const uint8_t *block, size_t nblocks,
                                                           uint32_t inc, uint32_t f0) {
  blake2s_compress_scalar(h, t, block, nblocks, inc, f0);
}
#endif

// Which compression the vector levels use. A block is a chain of twenty
// dependent half rounds, so the vector code runs at the latency of the
// vector unit, while the scalar code runs four G functions side by side on
// the integer ALUs. Where vector integer operations take two cycles and
// scalar ones one, the scalar code is the faster by far; where both take
// one, the two are close. So the choice is measured once, on this CPU.
enum : int { B2S_MEASURE = -1, B2S_SCALAR = 0, B2S_VECTOR = 1 };
std::atomic<int> blake2s_vector_choice{B2S_MEASURE};

using b2s_compress_fn = void (*)(uint32_t *, uint32_t *, const uint8_t *, size_t, uint32_t,
                                 uint32_t);

// The fastest of three timed runs of 16 blocks.
int64_t blake2s_time(b2s_compress_fn fn) {
  alignas(64) static const uint8_t blocks[16 * BLAKE2S_BLOCK_LEN] = {1};
  int64_t best = INT64_MAX;
  for (int run = 0; run < 3; run++) {
    uint32_t h[8] = {0}, t[2] = {0, 0};
    const auto t0 = std::chrono::steady_clock::now();
    fn(h, t, blocks, 16, BLAKE2S_BLOCK_LEN, 0);
    const auto t1 = std::chrono::steady_clock::now();
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
    if (ns < best) best = ns;
  }
  return best;
}

b2s_compress_fn blake2s_scalar_fn(void) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  static const bool bmi2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("bmi2") != 0;
  }();
  if (bmi2) return blake2s_compress_bmi2;
#endif
  return blake2s_compress_portable;
}

bool blake2s_vector_pays(void) {
  const int choice = blake2s_vector_choice.load(std::memory_order_relaxed);
  if (choice != B2S_MEASURE) return choice == B2S_VECTOR;
  static const bool vector_faster = [] {
    const b2s_compress_fn vec = crypto_impl_capable(CRYPTO_IMPL_AVX512)
                                    ? kor::crypto::blake2s_compress_avx512
                                    : kor::crypto::blake2s_compress_simd;
    return blake2s_time(vec) < blake2s_time(blake2s_scalar_fn());
  }();
  return vector_faster;
}

// One predictable branch per call: the level is fixed for the life of a
// context or a one-shot hash.
inline void blake2s_compress(int impl, uint32_t h[8], uint32_t t[2], const uint8_t *block,
                             size_t nblocks, uint32_t inc, uint32_t f0) {
  if constexpr (kor::crypto::HAVE_X86_SIMD) {
    if (impl >= CRYPTO_IMPL_SIMD) {
      if (!blake2s_vector_pays()) {
        blake2s_scalar_fn()(h, t, block, nblocks, inc, f0);
      } else if (impl >= CRYPTO_IMPL_AVX512) {
        kor::crypto::blake2s_compress_avx512(h, t, block, nblocks, inc, f0);
      } else {
        kor::crypto::blake2s_compress_simd(h, t, block, nblocks, inc, f0);
      }
      return;
    }
  }
  blake2s_compress_portable(h, t, block, nblocks, inc, f0);
}

inline bool blake2s_lengths_ok(size_t outlen, size_t key_len) {
  return outlen != 0 && outlen <= BLAKE2S_OUT_LEN && key_len <= BLAKE2S_KEY_LEN;
}

inline void blake2s_start(uint32_t h[8], size_t outlen, size_t key_len) {
  for (int i = 0; i < 8; i++) h[i] = BLAKE2S_IV[i];
  h[0] ^= 0x01010000u ^ uint32_t(key_len << 8) ^ uint32_t(outlen);
}

inline void blake2s_output(uint8_t *out, size_t outlen, const uint32_t h[8]) {
  if (outlen == BLAKE2S_OUT_LEN) {
    for (int i = 0; i < 8; i++) store32_le(out + 4 * i, h[i]);
    return;
  }
  uint8_t full[BLAKE2S_OUT_LEN];
  for (int i = 0; i < 8; i++) store32_le(full + 4 * i, h[i]);
  std::memcpy(out, full, outlen);
  crypto_mem_wipe(full, sizeof full);
}

}  // namespace

namespace kor::crypto {

void blake2s_set_vector(int choice) {
  blake2s_vector_choice.store(choice < 0 ? B2S_MEASURE : choice > 0 ? B2S_VECTOR : B2S_SCALAR,
                              std::memory_order_relaxed);
}

}  // namespace kor::crypto

int blake2s_init(blake2s_state *s, size_t outlen, const uint8_t *key, size_t key_len) {
  if (!blake2s_lengths_ok(outlen, key_len)) return -1;
  blake2s_start(s->h, outlen, key_len);
  s->t[0] = s->t[1] = 0;
  s->c = 0;
  s->outlen = outlen;
  s->impl = crypto_impl_get();
  // Without a key the buffer needs no zeros: blake2s_final pads what is
  // left of the last block.
  if (key_len > 0) {
    std::memset(s->buf, 0, sizeof s->buf);
    std::memcpy(s->buf, key, key_len);
    s->c = BLAKE2S_BLOCK_LEN;  // the key is a whole zero-padded block
  }
  return 0;
}

void blake2s_update(blake2s_state *s, const uint8_t *in, size_t in_len) {
  if (in_len == 0) return;
  const size_t room = BLAKE2S_BLOCK_LEN - s->c;
  if (in_len > room) {
    // Fill and compress the pending block, then every whole block of the
    // input but the one that could be the last.
    std::memcpy(s->buf + s->c, in, room);
    blake2s_compress(s->impl, s->h, s->t, s->buf, 1, BLAKE2S_BLOCK_LEN, 0);
    s->c = 0;
    in += room;
    in_len -= room;
    if (in_len > BLAKE2S_BLOCK_LEN) {
      const size_t nblocks = (in_len - 1) / BLAKE2S_BLOCK_LEN;
      blake2s_compress(s->impl, s->h, s->t, in, nblocks, BLAKE2S_BLOCK_LEN, 0);
      in += nblocks * BLAKE2S_BLOCK_LEN;
      in_len -= nblocks * BLAKE2S_BLOCK_LEN;
    }
  }
  std::memcpy(s->buf + s->c, in, in_len);
  s->c += in_len;
}

void blake2s_final(blake2s_state *s, uint8_t *out) {
  std::memset(s->buf + s->c, 0, BLAKE2S_BLOCK_LEN - s->c);
  blake2s_compress(s->impl, s->h, s->t, s->buf, 1, uint32_t(s->c), 0xffffffffu);
  blake2s_output(out, s->outlen, s->h);
  crypto_mem_wipe(s, sizeof *s);
}

// The one-shot form takes whole blocks straight from the input and copies
// only the key and the last block, which is what matters for the short
// handshake hashes and MACs.
int blake2s(uint8_t *out, size_t outlen, const uint8_t *key, size_t key_len, const uint8_t *in,
            size_t in_len) {
  if (!blake2s_lengths_ok(outlen, key_len)) return -1;
  const int impl = crypto_impl_get();
  uint32_t h[8], t[2] = {0, 0};
  uint8_t last[BLAKE2S_BLOCK_LEN];
  blake2s_start(h, outlen, key_len);
  if (key_len > 0) {
    std::memset(last, 0, sizeof last);
    std::memcpy(last, key, key_len);
    // With no input the key block is the last block.
    blake2s_compress(impl, h, t, last, 1, BLAKE2S_BLOCK_LEN, in_len == 0 ? 0xffffffffu : 0);
  }
  if (in_len > 0 || key_len == 0) {
    if (in_len > BLAKE2S_BLOCK_LEN) {
      const size_t nblocks = (in_len - 1) / BLAKE2S_BLOCK_LEN;
      blake2s_compress(impl, h, t, in, nblocks, BLAKE2S_BLOCK_LEN, 0);
      in += nblocks * BLAKE2S_BLOCK_LEN;
      in_len -= nblocks * BLAKE2S_BLOCK_LEN;
    }
    if (in_len == BLAKE2S_BLOCK_LEN) {
      blake2s_compress(impl, h, t, in, 1, BLAKE2S_BLOCK_LEN, 0xffffffffu);
    } else {
      if (in_len > 0) std::memcpy(last, in, in_len);
      std::memset(last + in_len, 0, BLAKE2S_BLOCK_LEN - in_len);
      blake2s_compress(impl, h, t, last, 1, uint32_t(in_len), 0xffffffffu);
    }
  }
  blake2s_output(out, outlen, h);
  crypto_mem_wipe(h, sizeof h);
  crypto_mem_wipe(last, sizeof last);
  return 0;
}
