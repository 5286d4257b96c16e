// Process entry, the command line and the process-wide start-up.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "korvane.h"
#include "korvane_bandfile.h"
#include "korvane_confmgr.h"
#include "korvane_connmgr.h"
#include "korvane_enroll.h"
#include "korvane_getopt.h"
#include "korvane_machine.h"
#include "korvane_pbuf.h"
#include "korvane_service.h"
#include "korvane_tasks.h"
#include "korvane_status.h"
#include "odr.h"
#include "vset.h"
#include "vssl.h"
#include "vtc_log.h"

namespace {

constexpr const char *KORVANE_VERSION = "v0.0.2";

char **korvane_argv;

// korvane_keep_memory_private keeps the secrets out of core files and out of
// reach of the user's other processes; a refusal is worth a warning, not an
// end.
void korvane_keep_memory_private(void) {
  if (ODR_keep_memory_private() == 0) return;
  const int e = ODR_errno();
  vtc_log(band_vl, VTC_WARN, "BANDEC_XXXXX: Failed to keep the process from being dumped: %d %s",
          e, ODR_strerror(e));
}

// korvane_hold_folders makes, checks and holds the data and enrollment
// folders before anything is read from them (the settings, the band files):
// one that another user could change ends the start with what to do.
void korvane_hold_folders(void) {
  const char *datadir = ODR_datadir();
  std::string enroll_dir, why;
  if (kor_band_dirs_hold(datadir, &enroll_dir, &why) != 0) {
    fprintf(stderr, "[ERROR] %s\n", why.c_str());
    exit(1);
  }
  band_data_dir = ODR_strdup(datadir);
  KOR_NONNULL(band_data_dir);
  band_enroll_dir = ODR_strdup(enroll_dir.c_str());
  KOR_NONNULL(band_enroll_dir);
}

}  // namespace

void usage(void) {
  const char *prog = korvane_argv != nullptr ? korvane_argv[0] : "korvane";
  fprintf(stderr, "Usage: %s [options]\n", prog);
  fprintf(stderr, "    %-28s # %s\n", "-b <uuid>", "Specify the band UUID to use.");
  fprintf(stderr, "    %-28s\n", "--band-uuid <uuid>");
  fprintf(stderr, "    %-28s # %s\n", "-e <token>", "Enroll with the given token.");
  fprintf(stderr, "    %-28s\n", "--enroll <token>");
  fprintf(stderr, "    %-28s # %s\n", "-h, --help", "Print this message and exit.");
  fprintf(stderr, "    %-28s # %s\n", "-n <device_name>", "Specify the device name.");
  fprintf(stderr, "    %-28s\n", "--name <device_name>");
  fprintf(stderr, "    %-28s # %s\n", "-s, --status", "Print the running tunnel's status.");
  fprintf(stderr, "    %-28s # %s\n", "-s --json", "The same as one JSON object.");
  fprintf(stderr, "    %-28s # %s\n", "-m, --machine", "Use the machine's enrollment (Windows).");
  fprintf(stderr, "    %-28s # %s\n", "--install-service", "Register the Windows service.");
  fprintf(stderr, "    %-28s # %s\n", "--remove-service", "Remove the Windows service.");
  fprintf(stderr, "    %-28s # %s\n", "--as-service", "Run as the Windows service (SCM only).");
  fprintf(stderr, "    %-28s # %s\n", "-v", "Print the version.");
  exit(1);
}

void print_version(void) {
  printf("korvane %s\n", KORVANE_VERSION);
  fflush(stdout);
  exit(0);
}

int korvane_init(void) {
  ODR_libinit();
  vtc_loginit();
  KST_init();
  korvane_hold_folders();

  // The outside endpoints come from the settings file and the environment;
  // a bad file is the user's to mend, so it ends the start with a reason.
  std::string err;
  if (VSET_load(ODR_datadir(), &err) != 0) {
    fprintf(stderr, "[ERROR] Bad settings: %s\n", err.c_str());
    exit(1);
  }
  VSSL_init();

  band_vl = vtc_logopen("band", NULL);
  KOR_NONNULL(band_vl);
  stats_vl = vtc_logopen("stats", NULL);
  KOR_NONNULL(stats_vl);

  if (ODR_corefile_init() != 0) {
    const int e = ODR_errno();
    vtc_log(band_vl, VTC_WARN, "Failed to initialize the corefile handler: %d %s", e,
            ODR_strerror(e));
  }

  ODR_heap_init();
  pbuf_cache_init();
  KVE_init();
  KCM_init();
  return CNF_init();
}

int korvane_main(int argc, char **argv) {
  korvane_argv = argv;
  const korvane_cmdline cl = korvane_cmdline_read(argc, argv);
  band_uuid_opt = cl.band;
  const std::string conflict = korvane_cmdline_conflict(cl);
  // The service reports its own start-up to the service control manager,
  // korvane_init's failures included: it runs that itself.
  if (cl.ends == 0 && cl.as_service) {
    if (!conflict.empty()) {
      fprintf(stderr, "[ERROR] %s\n", conflict.c_str());
      return 1;
    }
    return korvane_service_run();
  }
  // The data folder is chosen before the start-up makes it and reads its
  // settings. Enrollment and the tunnel need the administrators' rights
  // there; the status view only reads.
  if (cl.ends == 0 && cl.machine && !cl.install_service && !cl.remove_service) {
    const bool admin =
        conflict.empty() && !cl.status && (cl.token == nullptr || cl.name != nullptr);
    std::string err;
    if (korvane_machine_select(admin ? korvane_machine_use::admin : korvane_machine_use::view,
                               &err) != 0) {
      fprintf(stderr, "[ERROR] %s\n", err.c_str());
      return 1;
    }
  }
  korvane_init();
  if (cl.ends == 'v') print_version();
  if (cl.ends != 0) usage();
  if (!conflict.empty()) {
    fprintf(stderr, "[ERROR] %s\n", conflict.c_str());
    return 1;
  }
  if (cl.install_service) return korvane_service_install();
  if (cl.remove_service) return korvane_service_remove();
  const char *token = cl.token;
  const char *name = cl.name;
  if (cl.status) return KST_view(cl.json);
  // Both modes below hold the private key and the access token.
  if (token == nullptr || name != nullptr) korvane_keep_memory_private();
  if (token == nullptr) {
    const int rc = korvane_tunnel();
    // A task thread that has not left its loop (a fetch stuck past the
    // end's wait, or a start-up that failed after starting it) may be inside
    // an HTTPS request or a service round: the settings' destructors and the
    // TLS library's exit handlers must not run under it.
    if (!kvt_wait_stopped(0)) vtc_log_exit(rc);
    return rc;
  }
  if (name != nullptr) return KVE_enroll(token, name);
  fprintf(stderr, "[ERROR] Missing -n argument\n");
  return 1;
}
