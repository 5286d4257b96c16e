#include "crypto_test_util.h"

#include <gtest/gtest.h>

#include "crypto_int.h"
#include "kor_test.h"

namespace kor_crypto_test {

kor::json_ref load_vectors(const std::string &file) {
  const std::string path = kor_test::source_dir() + "/tests/vectors/" + file;
  json_error_t err;
  kor::json_ref root{json_load_file(path.c_str(), JSON_DECODE_INT_AS_REAL, &err)};
  EXPECT_TRUE(root) << path << ": " << err.text;
  if (root) {
    EXPECT_TRUE(json_is_array(json_object_get(root.get(), "cases"))) << path;
  }
  return root;
}

std::string str(json_t *c, const char *name) {
  const char *s = json_string_value(json_object_get(c, name));
  return s ? s : "";
}

bytes hex(json_t *c, const char *name) { return kor_test::from_hex(str(c, name)); }

long long num(json_t *c, const char *name) {
  // Numbers are read as doubles: some counters pass 2^63. Every count that
  // a test uses is small and exact; large counters are taken from the hex.
  return static_cast<long long>(json_number_value(json_object_get(c, name)));
}

std::vector<int> capable_impls() {
  std::vector<int> v;
  for (int i : {CRYPTO_IMPL_PORTABLE, CRYPTO_IMPL_WIDE64, CRYPTO_IMPL_SIMD, CRYPTO_IMPL_AVX512})
    if (crypto_impl_capable(i)) v.push_back(i);
  return v;
}

impl_scope::impl_scope(int impl) : saved_(crypto_impl_get()) {
  EXPECT_EQ(crypto_impl_set(impl), 0) << crypto_impl_name(impl);
}
impl_scope::~impl_scope() { crypto_impl_set(saved_); }

void for_each_impl(const std::function<void()> &fn) {
  for (int impl : capable_impls()) {
    impl_scope scope(impl);
    SCOPED_TRACE(crypto_impl_name(impl));
    if (impl < CRYPTO_IMPL_SIMD) {
      fn();
      continue;
    }
    // The vector levels hash with the scalar or the vector BLAKE2s,
    // whichever is faster here: run both.
    for (int vector : {0, 1}) {
      SCOPED_TRACE(vector ? "vector blake2s" : "scalar blake2s");
      kor::crypto::blake2s_set_vector(vector);
      fn();
    }
    kor::crypto::blake2s_set_vector(-1);
  }
}

void for_each_case(const std::string &file, const std::function<void(json_t *c)> &fn) {
  const kor::json_ref root = load_vectors(file);
  json_t *cases = json_object_get(root.get(), "cases");
  ASSERT_GT(json_array_size(cases), 0u) << file;
  for_each_impl([&] {
    size_t i;
    json_t *c;
    json_array_foreach(cases, i, c) {
      SCOPED_TRACE(str(c, "name"));
      fn(c);
    }
  });
}

bytes rnd(size_t n, uint32_t seed) { return kor_test::random_bytes(n, seed); }

std::vector<size_t> sweep_lengths() {
  std::vector<size_t> v;
  for (size_t i = 0; i <= 300; i++) v.push_back(i);
  // Around the passes of the vector paths: 8, 16 and 32 blocks of key
  // stream (one fewer of data after the one-time key), 8 and 16 blocks of
  // Poly1305 per step (and sixteen-block steps followed by an eight-block
  // one).
  for (size_t n : {383u,  384u,  385u,  511u,  512u,  513u,  575u,  576u,  577u,
                   959u,  960u,  961u,  1023u, 1024u, 1025u, 1087u, 1088u, 1089u,
                   1420u, 1535u, 1536u, 1672u, 1983u, 1984u, 1985u, 2016u, 2047u,
                   2048u, 2049u, 4096u})
    v.push_back(n);
  return v;
}

}  // namespace kor_crypto_test
