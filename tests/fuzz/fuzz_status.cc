// The status view over arbitrary file contents: any text, any JSON, in
// table and machine form. Standard output goes to /dev/null.

#include <jansson.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "kor_json.h"
#include "korvane_status.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool quiet = freopen("/dev/null", "w", stdout) != nullptr;
  (void)quiet;
  json_error_t jerr;
  for (bool json : {false, true}) {
    kor::json_ref root{json_loadb(reinterpret_cast<const char *>(data), size, 0, &jerr)};
    if (!root) return 0;
    const int r = kst_view_root(root.get(), "6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                                "status_6ba7b810-9dad-11d1-80b4-00c04fd430c8.json", json,
                                1766000000);
    if (r != KST_VIEW_RUNNING && r != KST_VIEW_NOT_RUNNING && r != KST_VIEW_ERROR) abort();
  }
  return 0;
}
