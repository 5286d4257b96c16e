// korvane_stop.h: the requests from outside that end the tunnel in order.
//
// The tunnel installs its stop request once, before its loop; the platform
// calls it from wherever the system delivers the request (a signal handler,
// a thread of the system's), so it may only set a flag. The main loop sees
// the flag, ends in order and then calls korvane_stop_done.
#pragma once

// korvane_stop_install arranges for `request` to be called when the user or
// the system asks the process to end: SIGINT and SIGTERM on POSIX; on
// Windows Ctrl-C, Ctrl-Break, the console window closed, logoff and
// shutdown. Only the first request of a run calls it; later ones, while the
// end runs, neither call it again nor end the process. A second call
// replaces `request` and arms it afresh.
void korvane_stop_install(void (*request)(void));
// korvane_stop_done tells that the orderly end is complete (the statistics
// written, "Exited." logged, the adapter closed). On Windows the events
// after which the system ends the process as soon as their handler returns
// (close, logoff, shutdown) are held until then, within the few seconds the
// system allows; elsewhere it does nothing.
void korvane_stop_done(void);
