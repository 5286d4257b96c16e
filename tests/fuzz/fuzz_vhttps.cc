// HTTP responses: the reader that VHTTPS_post runs after its request, fed
// the bytes as if a server had sent them and closed. Whatever arrives, the
// reader ends in an orderly way and a body never exceeds its input.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vhttps.h"
#include "vtc_log.h"

namespace {

int quiet(int, double, const char *, ...) {
  return 0;
}

struct vtc_handle *fuzz_log() {
  static struct vtc_handle *vl = [] {
    vtc_loginit();
    return vtc_logopen("fuzz", quiet);
  }();
  return vl;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string_view in(reinterpret_cast<const char *>(data), size);
  std::string body;
  int status = 0;
  if (kor::vhttps_test::parse(fuzz_log(), in, &body, &status) == 0 && body.size() > size) abort();
  return 0;
}
