// korvane_stop_win32.h: the Windows side of korvane_stop.h, open to tests.
//
// Two ways in: the console control handler (Ctrl-C, Ctrl-Break, the console
// closed, logoff, shutdown) and, because a process that has loaded user32
// (ours has: shell32 brings it) gets no logoff or shutdown console events,
// a hidden window whose thread answers the session's end.
#pragma once

#include <windows.h>

// The longest that an event which ends the process when its handler returns
// is held for the orderly end: under the 5 s the system gives a console
// process after close, logoff and shutdown. Tests may lower it.
extern DWORD korvane_stop_end_wait_ms;

// korvane_stop_console_event is the console control handler: TRUE for the
// five events it takes (after the first one, the stop request), FALSE for
// any other. For close, logoff and shutdown it returns only after
// korvane_stop_done or korvane_stop_end_wait_ms.
BOOL WINAPI korvane_stop_console_event(DWORD event);
// korvane_stop_window_proc is the hidden window's procedure: TRUE for
// WM_QUERYENDSESSION (the session may end); for WM_ENDSESSION that ends it,
// the stop request, then 0 only after korvane_stop_done or
// korvane_stop_end_wait_ms.
LRESULT CALLBACK korvane_stop_window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
// korvane_stop_window waits up to `wait_ms` for the hidden window's thread
// to have made it and returns it, or nullptr when that has not happened yet
// or failed (the console handler works without it; logoff and shutdown then
// end the process at once) or before korvane_stop_install.
HWND korvane_stop_window(DWORD wait_ms);

// korvane_stop_event returns the process's stop event (manual reset): set
// by the stop request, reset by korvane_stop_install, so that the main
// loop's wait ends at the request instead of at its time-out. Made on the
// first call; never closed.
HANDLE korvane_stop_event(void);

// korvane_stop_request asks for the stop as a console event does, from any
// thread (the service's control handler): the first request of a run calls
// the tunnel's; one made before korvane_stop_install is kept, and the
// install then calls the new request at once.
void korvane_stop_request(void);
