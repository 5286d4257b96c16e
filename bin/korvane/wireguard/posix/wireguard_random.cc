// wireguard_random.cc: random bytes from the kernel's generator.
#include <sys/random.h>

#include <cerrno>

#include "vtc_log.h"
#include "wireguard_platform.h"

void wireguard_sys_random(uint8_t *buf, size_t len) {
  while (len > 0) {
    const ssize_t n = getrandom(buf, len, 0);
    if (n < 0 && errno == EINTR) continue;
    // Without the generator no key can be made safely: stop here.
    KOR_ASSERT(n > 0);
    buf += n;
    len -= size_t(n);
  }
}
