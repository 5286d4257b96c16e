// A band file of any content is selected and read, or refused; never fatal.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_band_env.h"
#include "korvane_enroll.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Set up once per process, on the first input; band_env must come before KVE_init because it
  // opens the log and sets the directory.
  static const std::string dir = [] {
    std::string d = kor_fuzz::band_env();
    KVE_init();
    return d;
  }();
  // Each input overwrites the same file, so only one band exists.
  kor_fuzz::write_all(dir + "/band_" + kor_fuzz::kUuid + ".json", data, size);
  if (KVE_check_and_read() == 0) {
    const char *key = KVE_get_private_key();
    const char *uuid = KVE_get_band_uuidstr();
    if (key == nullptr || uuid == nullptr || KVE_get_band_uuid() == nullptr) abort();
    // The length must leave room for the terminating NUL.
    if (strlen(uuid) >= static_cast<size_t>(KVE_UUIDSTR_LEN)) abort();
  }
  return 0;
}
