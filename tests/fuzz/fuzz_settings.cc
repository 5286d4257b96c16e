// The settings file: any content loads or is refused with a reason.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "vset.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::string dir = [] {
    // mkdtemp writes the chosen name into this local array and returns a pointer to it, so the
    // lambda must hand back a string copy.
    char tmpl[] = "/tmp/korfuzz.XXXXXX";
    const char *d = mkdtemp(tmpl);
    if (d == nullptr) abort();
    return std::string(d);
  }();
  const std::string path = dir + "/settings.json";
  FILE *f = fopen(path.c_str(), "wb");
  if (f == nullptr) abort();
  fwrite(data, 1, size, f);
  fclose(f);
  std::string err;
  const int r = VSET_load(dir.c_str(), &err);
  if (r != 0 && err.empty()) abort();
  // A load that succeeds must also leave an MQTT password of exactly 8 characters, whatever the
  // file said.
  if (r == 0 && VSET().mqtt_password.size() != 8) abort();
  return 0;
}
