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
#include "korvane_pbuf.h"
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
  korvane_init();
  korvane_argv = argv;

  const char *token = nullptr;
  const char *name = nullptr;
  bool status = false;
  bool json = false;
  korvane_getopt opts(argc, argv);
  for (;;) {
    const char *arg;
    const int c = opts.next(&arg);
    if (c == -1) break;
    switch (c) {
      case 'b':
        band_uuid_opt = arg;
        break;
      case 'e':
        token = arg;
        break;
      case 'n':
        name = arg;
        break;
      case 's':
        status = true;
        break;
      case KORVANE_OPT_JSON:
        json = true;
        break;
      case 'v':
        print_version();
      default:  // 'h', 'D' and every parser error
        usage();
    }
  }
  if (status) {
    if (token == nullptr) return KST_view(json);
    fprintf(stderr, "[ERROR] -s cannot be combined with -e\n");
    return 1;
  }
  if (json) {
    fprintf(stderr, "[ERROR] --json needs -s\n");
    return 1;
  }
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
