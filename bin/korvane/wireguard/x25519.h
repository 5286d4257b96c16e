// x25519.h: Diffie-Hellman on Curve25519 (the Montgomery ladder on u).
//
// Reentrant, no allocation, no table indexed by secret data, no branch on
// the scalar: the ladder and the field arithmetic run the same instructions
// for every scalar and point.
#pragma once

#include <cstdint>

inline constexpr int X25519_LEN = 32;

// x25519 writes scalar * u to `out`. Bit 255 of `u` is ignored. With `clamp`
// non-zero the scalar is read clamped (bits 0-2 and 255 clear, bit 254 set)
// without changing the caller's buffer. It returns 0, or -1 when `clamp` is
// set and the result is all zeros (a small-order point; `out` then holds
// the zeros).
int x25519(uint8_t out[32], const uint8_t scalar[32], const uint8_t u[32], int clamp);
