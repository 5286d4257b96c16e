// korvane_claim.h: one tunnel per band on a machine.
//
// A tunnel claims its band right after it has selected the enrollment, before
// it touches the network, the adapter or a file, and holds the claim until
// the process ends (however it ends: the system releases it). A second
// tunnel for the same band (the Windows service and a console, or two
// consoles) is refused there and leaves the first one's adapter and files
// alone. On Windows the claim also covers the adapter, which every band's
// tunnel on the machine would otherwise share; on POSIX it is a lock on the
// band file.
//
// Main thread, during start-up.
#pragma once

// What korvane_tunnel_claim found, as korvane_claim_state reports it.
enum : int {
  KORVANE_CLAIM_NONE = 0,   // not tried (the enrollment was not selected)
  KORVANE_CLAIM_HELD = 1,   // this process holds it
  KORVANE_CLAIM_TAKEN = 2,  // another process holds it: this one was refused
};

// korvane_tunnel_claim claims band `uuidstr` for this process: 0, or -1
// after an error on band_vl when another process holds it. A claim that
// the system cannot make at all is logged as a warning and does not stop
// the tunnel (0).
int korvane_tunnel_claim(const char *uuidstr);
// korvane_claim_state returns one of the KORVANE_CLAIM_ values.
int korvane_claim_state(void);
