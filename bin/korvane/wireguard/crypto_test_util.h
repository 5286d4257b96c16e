// crypto_test_util.h: what the crypto tests share: the vector files, the
// implementation levels to run, hex and random inputs.
#pragma once

#include <jansson.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "crypto_mem.h"
#include "kor_json.h"

namespace kor_crypto_test {

using bytes = std::vector<uint8_t>;

// The "cases" of tests/vectors/<file> (the whole file is kept alive by the
// returned reference); fails the test when the file cannot be read.
kor::json_ref load_vectors(const std::string &file);
// Member `name` of a case as text ("" when absent), or decoded as hex.
std::string str(json_t *c, const char *name);
bytes hex(json_t *c, const char *name);
long long num(json_t *c, const char *name);  // small counts only

// The implementation levels this CPU can run, lowest first.
std::vector<int> capable_impls();

// Selects an implementation level for a scope, then restores the one before.
class impl_scope {
 public:
  explicit impl_scope(int impl);
  ~impl_scope();
  impl_scope(const impl_scope &) = delete;
  impl_scope &operator=(const impl_scope &) = delete;

 private:
  int saved_;
};

// Runs `fn` once on every capable level, lowest first, with that level
// selected and named in the trace of every failure.
void for_each_impl(const std::function<void()> &fn);

// Runs `fn` on every case of tests/vectors/<file>, on every capable level,
// each case traced by its level and "name". Fails the test when the file
// cannot be read or holds no cases.
void for_each_case(const std::string &file, const std::function<void(json_t *c)> &fn);

// Deterministic pseudo-random bytes.
bytes rnd(size_t n, uint32_t seed);

// The lengths the differential tests sweep: 0..300, then a few packet sizes.
std::vector<size_t> sweep_lengths();

}  // namespace kor_crypto_test
