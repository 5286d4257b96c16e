// The netlink watch's parser: any datagram, against the state earlier ones
// left (links and addresses known), never reads past its end.
#include <cstdint>
#include <cstring>
#include <vector>

#include "korvane_netwatch_netlink.h"
#include "vtc_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = [] {
    vtc_loginit();
    return true;
  }();
  (void)ready;
  // Aligned, as the socket's buffer is, and no larger than what was given.
  std::vector<uint32_t> buf((size + 3) / 4);
  if (size != 0) memcpy(buf.data(), data, size);
  (void)kor::knw_netlink::parse(reinterpret_cast<const uint8_t *>(buf.data()), size);
  return 0;
}
