// Key texts: what decodes encodes back to the same text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "wireguard_platform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  text = text.c_str();
  uint8_t out[64];
  size_t len = sizeof out;
  if (!wireguard_base64_decode(text.c_str(), out, &len)) {
    if (len > sizeof out) abort();
    return 0;
  }
  char back[100];
  size_t blen = sizeof back;
  if (!wireguard_base64_encode(out, len, back, &blen)) abort();
  // Padding bits may differ; decoding the encoded text must give the bytes.
  uint8_t again[64];
  size_t alen = sizeof again;
  if (!wireguard_base64_decode(back, again, &alen) || alen != len || memcmp(again, out, len) != 0)
    abort();
  return 0;
}
