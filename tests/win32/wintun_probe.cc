// Runs wintun_init once in a process of its own, so that a test can place
// this program and a wintun.dll where it wants: prints the result, whether
// a wintun.dll is still loaded, and the log.

#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "korvane.h"
#include "korvane_wintun.h"
#include "odr.h"
#include "vset.h"
#include "vtc_log.h"

const char *wintun_adapter_name(void) { return "Korvane"; }
const char *wintun_adapter_guid(void) { return VSET_ADAPTER_GUID_DEFAULT; }

int main(void) {
  _setmode(_fileno(stdout), _O_BINARY);  // the records as written, LF only
  ODR_libinit();
  vtc_loginit();
  band_vl = vtc_logopen("band", nullptr);
  const int rc = wintun_init();
  printf("rc=%d loaded=%d\n", rc, GetModuleHandleW(L"wintun.dll") != nullptr ? 1 : 0);
  return 0;
}
