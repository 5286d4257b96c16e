// The start-up and end of a tunnel run.

#include "korvane.h"

int korvane_tunnel_init(void) { return 1; }
int korvane_conf_first_fetch(void) { return -1; }
void korvane_tunnel_fini(void) {}
