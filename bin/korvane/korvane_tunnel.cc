// The tunnel: start-up, then the main loop over the adapter and the UDP
// socket. The loop is not in this build yet: after a successful start-up
// the run ends with a clear message.

#include <stdio.h>

#include "korvane.h"

int korvane_tunnel(void) {
  const int r = korvane_tunnel_init();
  if (r != 0) return r;
  fprintf(stderr, "[ERROR] The tunnel main loop is not available in this build.\n");
  return 1;
}
