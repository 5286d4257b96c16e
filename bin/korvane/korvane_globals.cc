/*
 * Defines the shared log handles and string pointers, null at start.
 */
#include "korvane.h"

struct vtc_handle *band_vl;
struct vtc_handle *stats_vl;
char *band_data_dir;
char *band_enroll_dir;
const char *band_uuid_opt;
