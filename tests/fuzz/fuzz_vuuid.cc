// UUID texts: parse, and check that what parses prints back to itself.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <strings.h>

#include "vuuid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string s(reinterpret_cast<const char *>(data), size);
  s = s.c_str();  // up to the first NUL, as a C caller would see it
  if (s.empty()) return 0;
  vuuid_t u{};
  int st = -1;
  VUUID_from_string(s.c_str(), &u, &st);
  if (st == vuuid_s_invalid_string) return 0;
  char back[40];
  snprintf(back, sizeof back, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", u.time_low,
           u.time_mid, u.time_hi_and_version, u.clock_seq_hi_and_reserved, u.clock_seq_low,
           u.node[0], u.node[1], u.node[2], u.node[3], u.node[4], u.node[5]);
  if (strcasecmp(back, s.c_str()) != 0) abort();
  vuuid_t v{};
  VUUID_from_string(back, &v, nullptr);
  if (VUUID_compare(&u, &v) != 0) abort();
  return 0;
}
