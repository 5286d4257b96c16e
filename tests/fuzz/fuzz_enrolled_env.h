// A private enrollment directory holding one selected enrollment, for the
// targets that need a band record (the configuration, the event channel).
#pragma once

#include <cstdlib>
#include <string>

#include "fuzz_band_env.h"
#include "korvane_enroll.h"

namespace kor_fuzz {

// enrolled_env makes the directory (band_env), writes a band file for kUuid
// with a fixed key into it and selects it; the directory.
inline std::string enrolled_env() {
  std::string d = band_env();
  const std::string band = std::string("{\"uuid\": \"") + kUuid +
                           "\", \"name\": \"fuzz\", \"jwt\": \"t\", \"wireguard_privkey\": "
                           "\"yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\"}";
  write_all(d + "/band_" + kUuid + ".json", reinterpret_cast<const uint8_t *>(band.data()),
            band.size());
  KVE_init();
  if (KVE_check_and_read() != 0) abort();
  return d;
}

}  // namespace kor_fuzz
