// korvane_stun_client.h: NAT discovery with classic STUN (Binding Requests
// with a 128-bit transaction ID and CHANGE-REQUEST, over UDP/IPv4).
//
// A run sends one request at a time to the configured STUN server (settings
// stun_server / stun_port), waits at most one second for each reply, and
// classifies the NAT in front of this host. It blocks its thread for its whole
// length: a few milliseconds up to about five seconds.
//
// The first run is made by STUNC_init on the main thread during start-up;
// later runs by the task thread. The stored result (NAT type and mapped
// address) is written by the run and read by the configuration fetch; it is
// held in atomics, so any thread may read it once the first run has stored
// it. Everything the module logs goes to the handle "stunc".
#pragma once

#include <cstdint>

// NAT type numbers, as reported to the control service.
enum : int {
  STUNC_NAT_UNKNOWN = 0,               // never produced by a run
  STUNC_NAT_FAILURE = 1,               // the server does not honour CHANGE-REQUEST
  STUNC_NAT_OPEN = 2,                  // no NAT, the change-IP reply arrives
  STUNC_NAT_BLOCKED = 3,               // no reply to the first request
  STUNC_NAT_FULL_CONE = 4,             // NAT, stable mapping, change-IP reply arrives
  STUNC_NAT_RESTRICTED_CONE = 5,       // NAT, stable mapping, only change-port reply
  STUNC_NAT_PORT_RESTRICTED_CONE = 6,  // NAT, stable mapping, no changed reply
  STUNC_NAT_SYMMETRIC = 7,             // NAT, mapping not shown stable across destinations
  STUNC_NAT_FIREWALL = 8,              // no NAT, but the change-IP reply does not arrive
};

// STUNC_init opens the "stunc" log (failure is fatal) and makes the first run
// (stunc_test). It returns 0. Call it once, after the log, the socket library
// and the settings are set up.
int STUNC_init(void);

// stunc_test results.
enum : int {
  STUNC_TEST_SAME = 0,     // the first result, or the stored one again
  STUNC_TEST_CHANGED = 1,  // another NAT type or mapped address than stored
};

// stunc_test makes one complete run, logs its outcome and every change from
// the stored result, and stores the new result: STUNC_TEST_CHANGED when the
// NAT type or the mapped address differs from the stored one, else
// STUNC_TEST_SAME. A run that learns nothing (no reply, no socket, a bad
// server setting) stores BLOCKED with the mapped address 0.0.0.0.
int stunc_test(void);

// STUNC_nattype returns the stored NAT type number. Calling it before the
// first run has stored a result is fatal.
int STUNC_nattype(void);

// STUNC_mapped_addr returns the stored mapped IPv4 address as dotted-quad
// text ("0.0.0.0" after a run without a reply to the first request). The text
// lives in a buffer of the calling thread, valid until that thread's next call
// here. Calling it before the first run has stored a result is fatal.
const char *STUNC_mapped_addr(void);

// stunc_nattype_name returns the name of a NAT type number ("OPEN",
// "SYMMETRIC", ...), or "UNEXPECTED" for a number outside the table.
const char *stunc_nattype_name(int nat_type);
