// The platform hooks: the clock seam and wrap-safe elapsed test, the
// handshake timestamp, keys and base64.
#include "wireguard_platform.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "kor_test.h"

using namespace std::chrono_literals;

namespace {

// The tests drive the platform hooks through replaceable clock and calendar functions and compare
// the results with fixed values. The replacements take no context argument, so each reads
// file-level variables that a test sets before calling the code. Installed hooks are process-wide
// state: a test must put the default back before it ends, or later tests would read frozen time.
// The key and base64 tests need no hook and check results, reported lengths and buffer limits
// directly.
uint64_t wg_test_now_ms = 0;
uint64_t wg_test_clock(void) { return wg_test_now_ms; }

// Scoped replacement of the clock. The destructor restores the default, not an earlier
// replacement, so two of these must not be nested.
class TestClock {
 public:
  explicit TestClock(uint64_t ms) {
    wg_test_now_ms = ms;
    wireguard_sys_set_clock(wg_test_clock);
  }
  ~TestClock() { wireguard_sys_set_clock(nullptr); }
};

}  // namespace

TEST(WireguardClock, MonotonicByDefault) {
  const uint64_t a = wireguard_sys_now();
  // Two readings within one millisecond can be equal, so the test polls until the clock has moved.
  EXPECT_TRUE(kor_test::wait_until(2s, [&] { return wireguard_sys_now() > a; }));
}

TEST(WireguardClock, HeldReadingIsThisThreadsUntilReleased) {
  wireguard_sys_hold_clock();
  const uint64_t held = wireguard_sys_now();
  uint64_t other = 0;
  // The live clock moves past the held reading; only this thread sees it held.
  EXPECT_TRUE(kor_test::wait_until(2s, [&] {
    // A new thread has no hold of its own and so reads the live clock. The join finishes the write
    // to `other` before it is compared.
    std::thread([&] { other = wireguard_sys_now(); }).join();
    return other > held;
  }));
  EXPECT_EQ(wireguard_sys_now(), held);
  {
    const TestClock clock(123456);  // a test clock wins over a held reading
    EXPECT_EQ(wireguard_sys_now(), 123456u);
  }
  wireguard_sys_release_clock();
  // With the hold gone this thread is back on the live clock, which cannot be behind what the
  // other thread read earlier.
  EXPECT_GE(wireguard_sys_now(), other);
}

// Only the low 32 bits of the clock take part, and the difference is taken modulo 2^32. In the
// sixth case the low half is 200 and t is 256 below the wrap, so 456 ms have passed, less than the
// 1 s asked for. The limit itself counts as elapsed.
TEST(WireguardElapsed, WrapsModulo2To32) {
  struct Case {
    uint64_t now;
    uint32_t t, s;
    bool want;
  };
  static const Case kCases[] = {
      {10000, 5000, 5, true},
      {10000, 5001, 5, false},
      {10000, 10000, 0, true},
      {0x100000000ull + 1000, 0xffffffffu - 3999, 5, true},   // 5000 ms across the wrap
      {0x100000000ull + 1000, 0xffffffffu - 3998, 5, false},  // 4999 ms across the wrap
      {0x300000000ull + 200, 0xffffff00u, 1, false},
      {123456789, 123456789 - 180000, 180, true},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::to_string(c.now) + " " + std::to_string(c.t));
    TestClock clock(c.now);
    EXPECT_EQ(wireguard_elapsed(c.t, c.s), c.want);
  }
}

uint64_t wg_test_cal_sec = 0;
uint32_t wg_test_cal_nsec = 0;
void wg_test_calendar(uint64_t *sec, uint32_t *nsec) {
  *sec = wg_test_cal_sec;
  *nsec = wg_test_cal_nsec;
}

TEST(WireguardTai64n, FromTheCalendarClock) {
  struct Case {
    uint64_t sec;
    uint32_t nsec;
    const char *want;
  };
  // The first 8 bytes are 0x400000000000000a plus the seconds, the last 4 the nanoseconds, all
  // big-endian. One second gives ...0b, and 234000000 is 0df28e80.
  static const Case kCases[] = {
      {0, 0, "400000000000000a00000000"},
      {1, 234000000, "400000000000000b0df28e80"},
      {1798000000, 999999999, "400000006b2b4d8a3b9ac9ff"},  // December 2026
      {0x100000000ull, 1, "400000010000000a00000001"},      // past 32 bits of seconds
  };
  wireguard_sys_set_calendar(wg_test_calendar);
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.sec);
    wg_test_cal_sec = c.sec;
    wg_test_cal_nsec = c.nsec;
    // The uptime clock plays no part: a restart (or a wrap of the 32-bit
    // count) would otherwise take the timestamp back.
    for (uint64_t uptime : {uint64_t(1234), uint64_t(0xffffffff)}) {
      TestClock clock(uptime);
      uint8_t out[12];
      wireguard_sys_tai64n(out);
      EXPECT_EQ(kor_test::to_hex(out, 12), c.want);
    }
  }
  // The tests below rely on no calendar being installed.
  wireguard_sys_set_calendar(nullptr);
}

TEST(WireguardTai64n, FromATestClockWithoutCalendar) {
  struct Case {
    uint64_t now;
    const char *want;
  };
  // Without a calendar the seconds come from the millisecond clock: 0xffffffff ms is 4294967 s, or
  // 0x418937, and adding 0x0a gives the 418941 in the last case.
  static const Case kCases[] = {
      {1234, "400000000000000b00039210"},
      {0, "400000000000000a00000000"},
      {0x100000000ull + 1234, "400000000000000b00039210"},  // only the low 32 bits count
      {0xffffffffull, "400000000041894100048058"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.now);
    TestClock clock(c.now);
    uint8_t out[12];
    wireguard_sys_tai64n(out);
    EXPECT_EQ(kor_test::to_hex(out, 12), c.want);
  }
}

TEST(WireguardTai64n, SystemCalendarByDefault) {
  uint8_t out[12];
  wireguard_sys_tai64n(out);
  uint64_t label = 0;
  for (int i = 0; i < 8; i++) label = label << 8 | out[i];
  const uint64_t sec = label - 0x400000000000000Aull;
  const uint64_t now = uint64_t(time(nullptr));
  // Subtracting the smaller from the larger keeps the unsigned difference from wrapping. Two
  // seconds allow for the time between the two clock readings.
  EXPECT_LE(sec > now ? sec - now : now - sec, 2u);
  const uint32_t nsec = uint32_t(out[8]) << 24 | uint32_t(out[9]) << 16 | uint32_t(out[10]) << 8 | out[11];
  EXPECT_LT(nsec, 1000000000u);
}

TEST(WireguardKeys, GeneratedKeysAreClampedAndDiffer) {
  uint8_t prev[32] = {0};
  for (int i = 0; i < 64; i++) {
    uint8_t k[32];
    wireguard_key_generate(k);
    // Clamping clears the low three bits of the first byte and the top bit of the last, and sets
    // the bit below it.
    EXPECT_EQ(k[0] & 7, 0);
    EXPECT_EQ(k[31] & 0x80, 0);
    EXPECT_EQ(k[31] & 0x40, 0x40);
    EXPECT_NE(std::memcmp(k, prev, 32), 0);
    std::memcpy(prev, k, 32);
    uint8_t pub[32];
    EXPECT_TRUE(wireguard_key_public(pub, k));
  }
  EXPECT_FALSE(wireguard_sys_under_load());
}

TEST(WireguardKeys, PublicKey) {
  // The first byte, 0x77, has its low three bits set, so callers may pass a key that is not
  // clamped yet.
  const auto priv = kor_test::from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  uint8_t pub[32];
  ASSERT_TRUE(wireguard_key_public(pub, priv.data()));
  EXPECT_EQ(kor_test::to_hex(pub, 32),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  const uint8_t zero[32] = {0};
  std::memset(pub, 0x11, sizeof pub);
  EXPECT_FALSE(wireguard_key_public(pub, zero));
}

TEST(WireguardBase64, Decode) {
  const std::string key44 = "YW55IGNhcm5hbCBwbGVhc3VyZS4gYW55IGNhcm5hbCA=";  // 32 bytes
  struct Case {
    std::string text;
    size_t cap;
    bool want;
    size_t want_len;
    const char *want_hex;  // null: not checked
  };
  // Decoding goes by groups of four characters, and a failure still reports the bytes of the
  // groups finished before it. 43 characters hold ten whole groups, hence 30 bytes. "Q===" is
  // accepted: Q is 16, and its six bits moved up by two give 0x40.
  const Case kCases[] = {
      {key44, 32, true, 32, nullptr},
      {key44.substr(0, 43), 32, false, 30, nullptr},  // ends inside a group
      {key44, 31, false, 30, nullptr},                 // the last group does not fit
      {"QQ==", 32, true, 1, "41"},
      {"QUI=", 32, true, 2, "4142"},
      {"QUJD", 32, true, 3, "414243"},
      {"Q===", 32, true, 1, "40"},
      {"====", 32, false, 0, nullptr},                 // a fourth "="
      {"QQ=A", 32, false, 0, nullptr},                 // a letter after "="
      {"QQ==QUJD", 32, false, 1, nullptr},             // data after the padding
      {"QU-D", 32, false, 0, nullptr},
      {"QUJD QUJD", 32, false, 3, nullptr},
      {"", 32, true, 0, ""},
      {"QUJDRA==", 3, false, 3, "414243"},
      {"QUJD", 0, false, 0, nullptr},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE("\"" + c.text + "\" cap " + std::to_string(c.cap));
    uint8_t out[40];
    std::memset(out, 0xee, sizeof out);
    // Capacity on the way in, bytes decoded on the way out.
    size_t len = c.cap;
    EXPECT_EQ(wireguard_base64_decode(c.text.c_str(), out, &len), c.want);
    EXPECT_EQ(len, c.want_len);
    if (c.want_hex) {
      EXPECT_EQ(kor_test::to_hex(out, len), c.want_hex);
    }
    // The buffer is larger than the greatest capacity in the table, so this index stays inside it.
    EXPECT_EQ(out[c.cap], 0xee);  // never past the capacity
  }
  // A null text is refused before the length is touched, unlike the failures above.
  size_t len = 17;
  EXPECT_FALSE(wireguard_base64_decode(nullptr, nullptr, &len));
  EXPECT_EQ(len, 17u);
}

TEST(WireguardBase64, EncodeCapacityAndRoundTrip) {
  const auto key = kor_test::random_bytes(32, 77);
  char text[70];
  std::memset(text, 'x', sizeof text);
  // 32 bytes make 11 groups, 44 characters, and the terminating NUL needs one more. The capacity
  // must include it; the length reported does not.
  size_t len = 44;
  EXPECT_FALSE(wireguard_base64_encode(key.data(), 32, text, &len));
  EXPECT_EQ(text[0], 'x');  // nothing written
  len = 45;
  ASSERT_TRUE(wireguard_base64_encode(key.data(), 32, text, &len));
  EXPECT_EQ(len, 44u);
  EXPECT_EQ(std::strlen(text), 44u);
  // 32 is ten groups of three and two bytes over, which takes one padding character.
  EXPECT_EQ(text[43], '=');
  uint8_t back[32];
  size_t blen = sizeof back;
  ASSERT_TRUE(wireguard_base64_decode(text, back, &blen));
  EXPECT_EQ(blen, 32u);
  EXPECT_EQ(std::memcmp(back, key.data(), 32), 0);
  // Lengths 0 to 7 cover each remainder modulo 3, with and without whole groups before it.
  for (size_t n = 0; n <= 7; n++) {
    SCOPED_TRACE(n);
    static const char *kWant[] = {"", "QQ==", "QUI=", "QUJD", "QUJDRA==", "QUJDREU=", "QUJDREVG",
                                  "QUJDREVGRw=="};
    // Set again each round because the call replaces the capacity with the length written.
    len = 65;
    ASSERT_TRUE(wireguard_base64_encode(reinterpret_cast<const uint8_t *>("ABCDEFG"), n, text,
                                        &len));
    EXPECT_STREQ(text, kWant[n]);
  }
}
