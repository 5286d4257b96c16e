// The part of the shared test helpers that needs no POSIX call, built for
// the Windows test programs as well: the source tree, polling with a
// deadline, hex and seeded random bytes, the hand-moved tick source.
// Child processes and namespaces are in kor_test.cc (Linux only).
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kor_test.h"
#include "korvane_callout.h"

namespace kor_test {

namespace {

std::string env_or(const char *name, const char *dflt) {
  const char *v = getenv(name);
  return v && *v ? v : dflt;
}

std::atomic<uint64_t> manual_now{1000};
uint64_t manual_source() { return manual_now.load(); }

}  // namespace

std::string source_dir() { return env_or("KOR_SOURCE_DIR", KOR_TEST_SOURCE_DIR); }
std::string binary_dir() { return env_or("KOR_BINARY_DIR", KOR_TEST_BINARY_DIR); }

bool wait_until(std::chrono::milliseconds limit, const std::function<bool()> &cond) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string read_stream(FILE *fp) {
  fflush(fp);
  rewind(fp);
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, fp)) > 0) s.append(buf, n);
  return s;
}

std::vector<uint8_t> from_hex(const std::string &hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string to_hex(const uint8_t *p, size_t n) {
  static const char *d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  std::vector<uint8_t> v(n);
  for (auto &b : v) b = static_cast<uint8_t>(g());
  return v;
}

manual_ticks::manual_ticks() {
  manual_now = 1000;
  callout_set_tick_source(manual_source);
}
manual_ticks::~manual_ticks() { callout_set_tick_source(nullptr); }
void manual_ticks::advance(uint64_t n) { manual_now += n; }
uint64_t manual_ticks::now() const { return manual_now.load(); }

}  // namespace kor_test
