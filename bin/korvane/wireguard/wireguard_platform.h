// wireguard_platform.h: the small services under the WireGuard code: its
// millisecond clock, random bytes, the handshake timestamp, the cookie load
// hook, Curve25519 keys and their base64 text.
//
// All of it is reentrant and keeps no state but the clock seam, which only
// tests set (before they start the code under test).
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t WIREGUARD_KEY_LEN = 32;
inline constexpr size_t WIREGUARD_KEY_B64_LEN = 44;   // text of a key, no NUL
inline constexpr size_t WIREGUARD_TAI64N_LEN = 12;

// wireguard_sys_now returns the monotonic clock in milliseconds (or the
// test clock when one is set). A failing clock is fatal. The data plane
// stores the low 32 bits of it; 0 there means "never happened".
uint64_t wireguard_sys_now(void);
// wireguard_sys_set_clock makes wireguard_sys_now read `now_ms` instead of
// the monotonic clock; null restores the monotonic clock. For tests.
void wireguard_sys_set_clock(uint64_t (*now_ms)(void));
// wireguard_sys_hold_clock reads the clock once and makes wireguard_sys_now
// return that reading on the calling thread until wireguard_sys_release_clock
// (a test clock still wins). The tunnel loop holds it over each pass: the
// packets of a pass then share one millisecond instead of reading the clock
// once or twice each. Other threads read the live clock meanwhile.
void wireguard_sys_hold_clock(void);
void wireguard_sys_release_clock(void);
// wireguard_elapsed returns true when at least `seconds` seconds have passed
// since the 32-bit time `t`, counted modulo 2^32 so a wrap is harmless.
bool wireguard_elapsed(uint32_t t, uint32_t seconds);

// wireguard_sys_random fills `buf` from the operating system's secure random
// generator. A generator that cannot deliver is fatal.
void wireguard_sys_random(uint8_t *buf, size_t len);
// wireguard_sys_tai64n writes the 12-byte handshake timestamp for now: the
// TAI64N label of the calendar time, 2^62 + 10 + seconds since 1970
// big-endian, then the nanoseconds big-endian. It keeps growing across
// restarts and long uptimes, so peers that kept an earlier timestamp of this
// device accept the next one.
void wireguard_sys_tai64n(uint8_t out[12]);
// wireguard_sys_set_calendar makes the calendar clock of the timestamp read
// `now` (seconds since 1970 and nanoseconds) instead of the system's
// realtime clock; null restores it. For tests. While a test clock
// (wireguard_sys_set_clock) is set and no calendar is, the timestamp comes
// from the test clock's 32-bit milliseconds m instead: 2^62 + 10 + m / 1000,
// then (m mod 1000) * 1000, so tests that drive time get repeatable ones.
void wireguard_sys_set_calendar(void (*now)(uint64_t *sec, uint32_t *nsec));
// wireguard_sys_under_load returns false: cookies are never demanded.
bool wireguard_sys_under_load(void);

// wireguard_key_generate writes a new clamped private key.
void wireguard_key_generate(uint8_t out[32]);
// wireguard_key_public writes the public key of `priv` and returns true, or
// returns false (and writes zeros) for an all-zero private key or a zero
// result.
bool wireguard_key_public(uint8_t out[32], const uint8_t priv[32]);

// wireguard_base64_decode decodes the NUL-terminated standard base64 `text`
// ("=" padded) into `out`. On entry *len is the capacity in bytes; on
// return it is the count of bytes written, whether or not the call
// succeeded. It returns true when the whole text decoded. A null `text`
// returns false with *len untouched. Only whole groups of four characters
// are written, each when it fits.
bool wireguard_base64_decode(const char *text, uint8_t *out, size_t *len);
// wireguard_base64_encode writes the base64 text of `in_len` bytes and a NUL
// to `out`. On entry *len is the capacity in characters including the NUL;
// on success it becomes the text length 4 * ceil(in_len / 3). It returns
// false and writes nothing when the capacity is not above that length.
bool wireguard_base64_encode(const uint8_t *in, size_t in_len, char *out, size_t *len);
