// stunc_probe: makes the program's NAT test from inside a network namespace
// and prints its outcome, for the topology tests.
//
//   stunc_probe <server-ip> <server-port> [runs]
//
// The server comes in through the settings, as it does for the program.
// Output: the "stunc" log lines, then per run one line
//   "RESULT nat=<n> name=<name> mapped=<a.b.c.d> ms=<duration>".

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "korvane_stun_client_int.h"
#include "odr.h"
#include "vset.h"
#include "vtc_log.h"

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: stunc_probe <server-ip> <server-port> [runs]\n");
    return 2;
  }
  const int runs = argc > 3 ? atoi(argv[3]) : 1;
  setenv("KORVANE_STUN_SERVER", argv[1], 1);
  setenv("KORVANE_STUN_PORT", argv[2], 1);
  ODR_libinit();
  vtc_loginit();
  std::string err;
  // No settings file lives in the root directory; only the environment counts.
  if (VSET_load("/nonexistent-korvane-settings", &err) != 0) {
    fprintf(stderr, "stunc_probe: %s\n", err.c_str());
    return 2;
  }
  for (int i = 0; i < runs; i++) {
    const auto t0 = std::chrono::steady_clock::now();
    if (i == 0)
      STUNC_init();
    else
      stunc_test();
    const long ms = long(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count());
    printf("RESULT nat=%d name=%s mapped=%s ms=%ld\n", STUNC_nattype(),
           stunc_nattype_name(STUNC_nattype()), STUNC_mapped_addr(), ms);
    fflush(stdout);
  }
  return 0;
}
