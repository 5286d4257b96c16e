// The adapter's settings, kept apart so that the adapter code can be built
// and tested without the settings file's JSON.
#include "korvane_wintun.h"
#include "vset.h"

const char *wintun_adapter_name(void) { return VSET().adapter_name.c_str(); }

const char *wintun_adapter_guid(void) { return VSET().adapter_guid.c_str(); }
