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
// korvane_tunnel runs the tunnel (korvane_tunnel.cc): the start-up's non-zero
// result when it fails, else it serves the tunnel until it is asked to stop
// and returns the exit status of that end.
int korvane_tunnel(void);

// The start-up and end of a tunnel run (korvane_start.cc).
// korvane_tunnel_init selects the enrollment, runs the first NAT test,
// connects the event channel, starts the task thread, fetches and reads the
// configuration and subscribes to the band's topic: 0 when the tunnel may
// start, 1 (after a message on the log) when it may not.
int korvane_tunnel_init(void);
// korvane_conf_first_fetch reads the cache, fetches and reads back: 0 when a
// usable configuration file was read, -1 otherwise.
int korvane_conf_first_fetch(void);
// korvane_tunnel_fini is the modules' part of an orderly end: stops the task
// thread, then drops the configurations and releases the band record. A
// thread that does not stop in time (a fetch stuck on a slow server) keeps
// both: they go with the process.
void korvane_tunnel_fini(void);
[[noreturn]] void print_version(void);

namespace kor::start_test {
// How long korvane_tunnel_fini waits for the task thread; < 0 restores the
// default.
void set_tasks_stop_ms(int ms);
}  // namespace kor::start_test
