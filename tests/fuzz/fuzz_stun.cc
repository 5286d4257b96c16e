// STUN replies: any datagram parses or is refused within its bounds.

#include <cstddef>
#include <cstdint>

#include "korvane_stun_client_int.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  struct stun_message msg;
  (void)stun_parsemsg(data, size, &msg);
  return 0;
}
