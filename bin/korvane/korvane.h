// korvane.h: the program's process-wide values and its entry points.
//
// Everything here is written on the main thread during start-up, before any
// other thread exists, and only read afterwards.
#pragma once

struct vtc_handle;

// The main log ("band") and the statistics log ("stats"), opened by
// korvane_init. Modules without a log of their own write to band_vl.
extern struct vtc_handle *band_vl;
extern struct vtc_handle *stats_vl;
// The data directory ("<appdata>/Pelgrin Networks/Korvane") and the
// enrollment directory under it, where band and configuration files live.
extern char *band_data_dir;
extern char *band_enroll_dir;
// The argument of -b (the argument text itself), or null.
extern const char *band_uuid_opt;

// korvane_init runs the process-wide start-up in its fixed order; every
// failure inside is fatal, except a malformed settings file, which ends the
// process with status 1 after a message on standard error. Returns 0.
int korvane_init(void);
// korvane_main reads the command line and dispatches: version (exit 0),
// usage (exit 1), enrollment or tunnel. It returns the exit status.
int korvane_main(int argc, char **argv);
[[noreturn]] void usage(void);
[[noreturn]] void print_version(void);
