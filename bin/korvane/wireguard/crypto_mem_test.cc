// crypto_mem: comparison verdicts at every position, the wipe, and the
// implementation switch.
#include "crypto_mem.h"

#include <gtest/gtest.h>

#include <vector>

#include "crypto_test_util.h"

// Flips single bits, looks just outside ranges and passes unknown levels to find the edges of the
// comparison, the wipe and the level switch. Only the last test touches shared state, the
// process-wide level.
TEST(CryptoMemEqual, EveryPositionAndBit) {
  std::vector<uint8_t> a(64), b;
  // 37 is odd, so all 64 bytes differ and a read at a wrong offset shows.
  for (size_t i = 0; i < a.size(); i++) a[i] = uint8_t(i * 37 + 1);
  // With no bytes read the difference stays 0, and (0 - 1) >> 8 has its low bit set: equal.
  EXPECT_TRUE(crypto_mem_equal(a.data(), a.data(), 0));
  for (size_t len : {1u, 16u, 32u, 64u}) {
    b = a;
    EXPECT_TRUE(crypto_mem_equal(a.data(), b.data(), len));
    for (size_t pos = 0; pos < len; pos++)
      for (int bit = 0; bit < 8; bit++) {
        SCOPED_TRACE(std::to_string(len) + "/" + std::to_string(pos) + "/" + std::to_string(bit));
        b = a;
        b[pos] ^= uint8_t(1 << bit);
        EXPECT_FALSE(crypto_mem_equal(a.data(), b.data(), len));
      }
  }
  // Bytes past the length do not count.
  b = a;
  b[20] ^= 1;
  EXPECT_TRUE(crypto_mem_equal(a.data(), b.data(), 20));
}

TEST(CryptoMemWipe, ZeroesExactlyTheRange) {
  std::vector<uint8_t> v(40, 0xab);
  // Clears bytes 4 to 35, leaving four guard bytes on each side.
  crypto_mem_wipe(v.data() + 4, 32);
  for (size_t i = 0; i < v.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(v[i], (i >= 4 && i < 36) ? 0 : 0xab);
  }
}

TEST(CryptoImpl, SetAndRestore) {
  const int before = crypto_impl_get();
  // Holds unless KORVANE_CPU_LEVEL selects a lower level this CPU can run.
  EXPECT_EQ(before, crypto_impl_best());
  EXPECT_EQ(crypto_impl_set(-1), -1);
  EXPECT_EQ(crypto_impl_set(CRYPTO_IMPL_AVX512 + 1), -1);
  EXPECT_EQ(crypto_impl_get(), before);
  EXPECT_TRUE(crypto_impl_capable(CRYPTO_IMPL_PORTABLE));
  EXPECT_EQ(crypto_impl_set(CRYPTO_IMPL_PORTABLE), 0);
  EXPECT_EQ(crypto_impl_get(), CRYPTO_IMPL_PORTABLE);
  // Without this, later tests in the process would stay on the portable level.
  EXPECT_EQ(crypto_impl_set(before), 0);
  EXPECT_STREQ(crypto_impl_name(CRYPTO_IMPL_SIMD), "avx2");
  for (int impl : {CRYPTO_IMPL_PORTABLE, CRYPTO_IMPL_WIDE64, CRYPTO_IMPL_SIMD, CRYPTO_IMPL_AVX512})
    EXPECT_EQ(crypto_impl_from_name(crypto_impl_name(impl)), impl);
  EXPECT_EQ(crypto_impl_from_name("simd"), -1);
  EXPECT_EQ(crypto_impl_from_name(nullptr), -1);
}
