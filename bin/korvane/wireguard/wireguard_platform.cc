// wireguard_platform.cc: clock, timestamp, keys and base64 of the data plane.
#include "wireguard_platform.h"

#include <atomic>
#include <cstring>

#include "crypto_mem.h"
#include "odr.h"
#include "vtc_log.h"
#include "x25519.h"

namespace {

// Set only by tests, before the code under test runs; read on every call.
std::atomic<uint64_t (*)(void)> wireguard_clock_fn{nullptr};
std::atomic<void (*)(uint64_t *, uint32_t *)> wireguard_calendar_fn{nullptr};
// The reading held over a pass of the tunnel loop, per thread.
thread_local bool wireguard_clock_held = false;
thread_local uint64_t wireguard_held_ms = 0;

constexpr char WG_B64_ALPHABET[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The index of `ch` in the alphabet, or -1.
int wg_b64_index(char ch) {
  if (ch >= 'A' && ch <= 'Z') return ch - 'A';
  if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
  if (ch >= '0' && ch <= '9') return ch - '0' + 52;
  if (ch == '+') return 62;
  if (ch == '/') return 63;
  return -1;
}

void wg_store_be(uint8_t *p, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; i--, v >>= 8) p[i] = uint8_t(v);
}

}  // namespace

uint64_t wireguard_sys_now(void) {
  if (uint64_t (*fn)(void) = wireguard_clock_fn.load(std::memory_order_acquire)) return fn();
  if (wireguard_clock_held) return wireguard_held_ms;
  struct odr_timespec ts;
  if (ODR_clock_gettime(ODR_CLOCK_MONOTONIC, &ts) != 0)
    assert_fail(__func__, __FILE__, __LINE__, "ODR_clock_gettime(ODR_CLOCK_MONOTONIC, &ts) == 0",
                0);
  return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

void wireguard_sys_set_clock(uint64_t (*now_ms)(void)) {
  wireguard_clock_fn.store(now_ms, std::memory_order_release);
}

void wireguard_sys_hold_clock(void) {
  wireguard_clock_held = false;
  wireguard_held_ms = wireguard_sys_now();
  wireguard_clock_held = true;
}

void wireguard_sys_release_clock(void) { wireguard_clock_held = false; }

bool wireguard_elapsed(uint32_t t, uint32_t seconds) {
  const uint32_t now = uint32_t(wireguard_sys_now());
  return uint64_t(uint32_t(now - t)) >= uint64_t(seconds) * 1000;
}

void wireguard_sys_set_calendar(void (*now)(uint64_t *sec, uint32_t *nsec)) {
  wireguard_calendar_fn.store(now, std::memory_order_release);
}

void wireguard_sys_tai64n(uint8_t out[12]) {
  uint64_t sec;
  uint32_t nsec;
  if (void (*fn)(uint64_t *, uint32_t *) = wireguard_calendar_fn.load(std::memory_order_acquire)) {
    fn(&sec, &nsec);
  } else if (wireguard_clock_fn.load(std::memory_order_acquire) != nullptr) {
    // A test drives the millisecond clock and set no calendar: timestamps
    // follow that clock, so they are repeatable (the millisecond form).
    const uint32_t m = uint32_t(wireguard_sys_now());
    wg_store_be(out, 0x400000000000000Aull + m / 1000, 8);
    wg_store_be(out + 8, uint64_t(m % 1000) * 1000, 4);
    return;
  } else {
    struct odr_timespec ts;
    if (ODR_clock_gettime(ODR_CLOCK_REALTIME, &ts) != 0)
      assert_fail(__func__, __FILE__, __LINE__, "ODR_clock_gettime(ODR_CLOCK_REALTIME, &ts) == 0",
                  0);
    // A calendar before 1970 is a broken clock; count it as 1970.
    sec = ts.tv_sec > 0 ? uint64_t(ts.tv_sec) : 0;
    nsec = uint32_t(ts.tv_nsec);
  }
  // The label of second 0 of 1970 is 2^62 + 10 (TAI runs 10 s ahead).
  wg_store_be(out, 0x400000000000000Aull + sec, 8);
  wg_store_be(out + 8, nsec < 1000000000u ? nsec : 999999999u, 4);
}

bool wireguard_sys_under_load(void) { return false; }

void wireguard_key_generate(uint8_t out[32]) {
  wireguard_sys_random(out, WIREGUARD_KEY_LEN);
  out[0] &= 0xf8;
  out[31] &= 0x7f;
  out[31] |= 0x40;
}

bool wireguard_key_public(uint8_t out[32], const uint8_t priv[32]) {
  static const uint8_t zero[WIREGUARD_KEY_LEN] = {0};
  static const uint8_t base[WIREGUARD_KEY_LEN] = {9};
  if (crypto_mem_equal(priv, zero, WIREGUARD_KEY_LEN)) {
    std::memset(out, 0, WIREGUARD_KEY_LEN);
    return false;
  }
  return x25519(out, priv, base, 1) == 0;
}

bool wireguard_base64_decode(const char *text, uint8_t *out, size_t *len) {
  if (text == nullptr) return false;
  const size_t cap = *len;
  size_t written = 0;
  uint32_t acc = 0;
  int chars = 0;  // characters of the current group
  int pads = 0;   // "=" in the current group
  bool ok = true;
  for (const char *p = text; *p != '\0'; p++) {
    if (*p == '=') {
      if (++pads > 3) {
        ok = false;
        break;
      }
      acc <<= 6;
    } else {
      const int v = wg_b64_index(*p);
      if (v < 0 || pads > 0) {  // outside the alphabet, or data after "="
        ok = false;
        break;
      }
      acc = acc << 6 | uint32_t(v);
    }
    if (++chars < 4) continue;
    const size_t yield = pads == 0 ? 3 : pads == 1 ? 2 : 1;
    if (yield > cap - written) {
      ok = false;
      break;
    }
    const uint8_t group[3] = {uint8_t(acc >> 16), uint8_t(acc >> 8), uint8_t(acc)};
    std::memcpy(out + written, group, yield);
    written += yield;
    acc = 0;
    chars = 0;
    // A padded group ends the data: the pad count carries over, so any
    // character after it fails.
    if (pads > 0) pads = 1;
  }
  if (ok && chars != 0) ok = false;  // the text ended inside a group
  *len = written;
  return ok;
}

bool wireguard_base64_encode(const uint8_t *in, size_t in_len, char *out, size_t *len) {
  const size_t text_len = 4 * ((in_len + 2) / 3);
  if (*len <= text_len) return false;
  size_t o = 0;
  for (size_t i = 0; i < in_len; i += 3) {
    const size_t n = in_len - i < 3 ? in_len - i : 3;
    const uint32_t v = uint32_t(in[i]) << 16 | (n > 1 ? uint32_t(in[i + 1]) << 8 : 0) |
                       (n > 2 ? uint32_t(in[i + 2]) : 0);
    out[o++] = WG_B64_ALPHABET[(v >> 18) & 63];
    out[o++] = WG_B64_ALPHABET[(v >> 12) & 63];
    out[o++] = n > 1 ? WG_B64_ALPHABET[(v >> 6) & 63] : '=';
    out[o++] = n > 2 ? WG_B64_ALPHABET[v & 63] : '=';
  }
  out[o] = '\0';
  *len = text_len;
  return true;
}

void wireguard_sys_random(uint8_t *buf, size_t len) { ODR_random(buf, len); }
