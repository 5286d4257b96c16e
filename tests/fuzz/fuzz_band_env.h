// A private enrollment directory for the band-file and cache-file targets.
#pragma once

#include <stdlib.h>
#include <string.h>

#include <cstdio>
#include <string>

#include "korvane.h"
#include "vtc_log.h"

namespace kor_fuzz {

inline constexpr const char *kUuid = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

// Makes the directory, sets band_enroll_dir and opens the logs (to /dev/null:
// millions of runs would otherwise fill the terminal).
inline std::string band_env() {
  char tmpl[] = "/tmp/korfuzz.XXXXXX";
  const char *d = mkdtemp(tmpl);
  if (d == nullptr) abort();
  if (freopen("/dev/null", "w", stdout) == nullptr) abort();
  vtc_loginit();
  band_vl = vtc_logopen("band", nullptr);
  band_enroll_dir = strdup(d);
  return d;
}

inline void write_all(const std::string &path, const uint8_t *data, size_t size) {
  FILE *f = fopen(path.c_str(), "wb");
  if (f == nullptr) abort();
  fwrite(data, 1, size, f);
  fclose(f);
}

}  // namespace kor_fuzz
