// The Windows service and the machine-wide folder do not exist here: the
// service is the systemd unit korvane.service, which runs as its own user
// with its own data folder (README, "Installing, and running as a service").
#include "korvane_service.h"

#include <cstdio>

#include "korvane_bandfile.h"
#include "korvane_machine.h"

namespace {

int korvane_service_none(const char *option) {
  fprintf(stderr,
          "[ERROR] %s is for Windows; here the service is the systemd unit korvane.service "
          "(see the README)\n",
          option);
  return 1;
}

}  // namespace

int korvane_service_run(void) { return korvane_service_none("--as-service"); }
int korvane_service_install(void) { return korvane_service_none("--install-service"); }
int korvane_service_remove(void) { return korvane_service_none("--remove-service"); }

int korvane_machine_select(korvane_machine_use, std::string *err) {
  *err = "-m is for Windows; here the service keeps its files in its own user's data folder "
         "(see the README)";
  return -1;
}

int korvane_machine_write_status(struct vtc_handle *vl, const char *path, const char *text,
                                 size_t len) {
  return kor_band_write_text(vl, path, text, len, false);
}
