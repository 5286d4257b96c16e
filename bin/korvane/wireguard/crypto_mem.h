// crypto_mem.h: constant-time comparison, wiping, and the choice of
// implementation behind every primitive of this directory.
//
// Nothing here allocates or locks. The implementation choice is one
// process-wide atomic value: the program leaves it at its default (the
// fastest the CPU can run); tests move it to run every path on the same
// inputs. Contexts started under one choice finish under that choice.
#pragma once

#include <cstddef>
#include <cstdint>

// crypto_mem_equal returns true when the `len` bytes at `a` and `b` are equal.
// Its running time depends on `len` only, never on the bytes.
bool crypto_mem_equal(const void *a, const void *b, size_t len);

// crypto_mem_wipe overwrites `len` bytes at `p` with zeros in a way the
// compiler cannot remove as a dead store.
void crypto_mem_wipe(void *p, size_t len);

// Implementation levels, each one a superset of the one before it.
enum : int {
  CRYPTO_IMPL_PORTABLE = 0,  // 32-bit limbs and plain C everywhere
  CRYPTO_IMPL_WIDE64 = 1,    // 64-bit limbs with 128-bit products
  // plus vector code (AVX2 ChaCha20, Poly1305 and BLAKE2s) and, with BMI2
  // and ADX, X25519 on four 64-bit words
  CRYPTO_IMPL_SIMD = 2,
  // plus AVX-512 (F, VL, BW) ChaCha20 and BLAKE2s, and with IFMA Poly1305
  CRYPTO_IMPL_AVX512 = 3,
};

// crypto_impl_capable tells whether this CPU and build can run `impl`.
bool crypto_impl_capable(int impl);
// crypto_impl_best returns the highest capable level.
int crypto_impl_best(void);
// crypto_impl_set selects `impl` for the calls that follow and returns 0, or
// returns -1 and changes nothing when the level is unknown or not capable.
int crypto_impl_set(int impl);
// crypto_impl_get returns the level in force. Initially that is
// crypto_impl_best(), or the level named by the environment variable
// KORVANE_CPU_LEVEL ("portable", "wide64", "avx2" or "avx512") when this CPU
// can run it, so that a faster machine can run and measure the paths of a
// slower one. A name that is unknown or beyond the CPU is ignored.
int crypto_impl_get(void);
// crypto_impl_name returns "portable", "wide64", "avx2", "avx512" or "?".
const char *crypto_impl_name(int impl);
// crypto_impl_from_name returns the level called `name` (as
// crypto_impl_name writes it), or -1.
int crypto_impl_from_name(const char *name);
// crypto_cpu_ifma tells whether this CPU has the AVX-512 52-bit multiplies
// (IFMA) that the avx512 level's Poly1305 uses when present.
bool crypto_cpu_ifma(void);
