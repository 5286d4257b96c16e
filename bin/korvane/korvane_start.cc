// The start-up and end of a tunnel run.

#include "korvane.h"
#include "korvane_confmgr.h"
#include "korvane_enroll.h"
#include "korvane_mqtt.h"
#include "korvane_status.h"
#include "korvane_stun_client.h"
#include "korvane_tasks.h"
#include "korvane_tunnel_iface.h"
#include "vtc_log.h"

namespace {

// How long an orderly end waits for the task thread to finish a running
// fetch or NAT test before it gives up on freeing what they use.
constexpr int KORVANE_TASKS_STOP_MS = 15000;
int korvane_tasks_stop_ms = KORVANE_TASKS_STOP_MS;

}  // namespace

void kor::start_test::set_tasks_stop_ms(int ms) {
  korvane_tasks_stop_ms = ms < 0 ? KORVANE_TASKS_STOP_MS : ms;
}

int korvane_tunnel_init(void) {
  if (KVE_check_and_read() != 0) {
    vtc_log(band_vl, VTC_ERROR, "BANDEC_XXXXX: Enrollment check failed.");
    return 1;
  }
  // What the adapter needs is checked before the NAT test, the broker and
  // the fetch, so that a missing right or driver is the first error a user
  // meets, not one that follows a minute of network steps.
  if (korvane_tunnel_iface_check() != 0) return 1;
  STUNC_init();
  MQTT_init();
  KVT_init();
  if (korvane_conf_first_fetch() != 0) return 1;
  MQTT_subscribe();
  return 0;
}

namespace {

// korvane_start_failed ends a start-up that has started the task thread:
// the thread is told to stop, and since it may be inside a request that
// outlives the process, its records are dropped from here on, so the reason
// below stays the last line.
void korvane_start_failed(void) {
  KVT_fini();
  vtc_log_seal();
}

}  // namespace

int korvane_conf_first_fetch(void) {
  (void)CNF_check_and_read();
  const int fetched = CNF_fetch(CNF_FETCH_FIRST);
  KST_fetch_done(fetched);
  if (fetched < 0)
    vtc_log(band_vl, VTC_WARN,
            "BANDEC_XXXXX: Failed to fetch the config. Try to use the cache if it exists");
  switch (CNF_check_and_read()) {
    case CNF_READ_OK:
    case CNF_READ_NAT_CHANGED:
    case CNF_READ_ADDR_CHANGED:
    case CNF_READ_NO_PEERS:
      return 0;
    default:
      if (!kvt_wait_stopped(0)) korvane_start_failed();
      vtc_log(band_vl, VTC_INFO, "BANDEC_XXXXX: Failed to read the config from the disk.");
      return -1;
  }
}

void korvane_tunnel_fini(void) {
  // The task thread's fetch uses the band record and the configuration
  // manager: it stops first, so neither is freed under it.
  KVT_fini();
  if (!kvt_wait_stopped(korvane_tasks_stop_ms)) {
    // Freeing them now would pull them from under the thread (an HTTPS
    // request may run up to its own deadline); the end of the process
    // takes them instead, without its exit handlers (korvane_main), and the
    // thread's records stop here so that the end's stay the last.
    vtc_log_seal();
    vtc_log(band_vl, VTC_WARN,
            "BANDEC_XXXXX: The task thread did not stop in time; its configuration and band "
            "record are left to the end of the process.");
    return;
  }
  CNF_fini();
  KVE_fini();
}
