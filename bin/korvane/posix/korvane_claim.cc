// The tunnel's claim on POSIX: an exclusive lock on the band file, held
// through an open descriptor for the life of the process.
#include "korvane_claim.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "korvane.h"
#include "korvane_bandfile.h"
#include "odr.h"
#include "vtc_log.h"

namespace {

int claim_state = KORVANE_CLAIM_NONE;
// Kept open on purpose until the process ends: the lock is the claim.
int claim_fd = -1;

}  // namespace

int korvane_tunnel_claim(const char *uuidstr) {
  const std::string path = kor_band_path(KOR_BAND_FILE_PREFIX, uuidstr);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    vtc_log(band_vl, VTC_WARN, "BANDEC_XXXXX: Cannot claim band %s (%s: %s); going on.", uuidstr,
            path.c_str(), ODR_strerror(e));
    claim_state = KORVANE_CLAIM_HELD;
    return 0;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    close(fd);
    if (e == EWOULDBLOCK) {
      vtc_log(band_vl, VTC_ERROR,
              "BANDEC_XXXXX: Another tunnel runs for band %s on this machine; this one ends and "
              "leaves its adapter and files alone.",
              uuidstr);
      claim_state = KORVANE_CLAIM_TAKEN;
      return -1;
    }
    vtc_log(band_vl, VTC_WARN, "BANDEC_XXXXX: Cannot claim band %s (%s: %s); going on.", uuidstr,
            path.c_str(), ODR_strerror(e));
    claim_state = KORVANE_CLAIM_HELD;
    return 0;
  }
  claim_fd = fd;
  claim_state = KORVANE_CLAIM_HELD;
  return 0;
}

int korvane_claim_state(void) { return claim_state; }
