// korvane_service_win32.h: the Windows service's status and its control
// handler, open to tests.
//
// The status is reported to the service control manager through
// korvane_service_report (SetServiceStatus); the states of a run are
// START_PENDING (korvane_service_begin), RUNNING (korvane_service_running),
// STOP_PENDING (the first stop, shutdown or pre-shutdown control, with
// checkpoints that a pacing thread advances while the end runs) and STOPPED
// (korvane_service_stopped). The status lives under a lock of this module;
// the handler runs on the dispatcher's thread, the rest on the service's.
#pragma once

#include <windows.h>

// Service-specific exit codes: the service control manager shows them as
// the service's exit code (sc query: SERVICE_EXIT_CODE, beside
// WIN32_EXIT_CODE 1066). A service that stops with one of them is not
// started again by the recovery actions: each needs a person first.
enum : DWORD {
  KORVANE_SERVICE_NO_ENROLLMENT = 10,    // no enrollment to select in the machine's folder
  KORVANE_SERVICE_UNSAFE_FOLDER = 11,    // the machine's folder cannot be made, or others may change it
  KORVANE_SERVICE_BAD_SETTINGS = 12,     // its settings.json is malformed
  KORVANE_SERVICE_NO_WINTUN = 13,        // no wintun.dll beside korvane.exe or in System32
  KORVANE_SERVICE_ALREADY_RUNNING = 14,  // another tunnel holds the band or the adapter
  KORVANE_SERVICE_START_FAILED = 15,     // the start-up ended the process in another way
};

// The wait hints: how long until the next report at the latest.
inline constexpr DWORD KORVANE_SERVICE_START_HINT_MS = 10000;
inline constexpr DWORD KORVANE_SERVICE_STOP_HINT_MS = 5000;
// The end's checkpoints advance every korvane_service_pace_ms (tests lower
// it) for at most KORVANE_SERVICE_PACE_MAX_MS: an end that takes longer is
// hung, and the service control manager may then end the process. The
// task thread's wait at the end (15 s) fits within it.
extern DWORD korvane_service_pace_ms;
inline constexpr DWORD KORVANE_SERVICE_PACE_MAX_MS = 30000;
// How long a shutdown waits for the service's end (its pre-shutdown
// control).
inline constexpr DWORD KORVANE_SERVICE_PRESHUTDOWN_MS = 30000;

// The reporter; tests put a recorder in its place.
using korvane_service_report_fn = BOOL(WINAPI *)(SERVICE_STATUS_HANDLE, LPSERVICE_STATUS);
extern korvane_service_report_fn korvane_service_report;

// korvane_service_begin starts a run's status on handle `h`: START_PENDING,
// checkpoint 1, no controls accepted.
void korvane_service_begin(SERVICE_STATUS_HANDLE h);
// korvane_service_running reports RUNNING, accepting stop, shutdown,
// pre-shutdown and power events; after a stop already asked for it keeps
// STOP_PENDING.
void korvane_service_running(void);
// korvane_service_stopped reports STOPPED with Win32 exit code `win32`, and
// `specific` when that is ERROR_SERVICE_SPECIFIC_ERROR, and ends the pacing.
// Only the first call reports; it returns whether this one did.
bool korvane_service_stopped(DWORD win32, DWORD specific);
// korvane_service_stopping tells whether a stop has been asked for.
bool korvane_service_stopping(void);

// korvane_service_control is the service's control handler (HandlerEx):
//   stop, shutdown, pre-shutdown: the first one reports STOP_PENDING
//     (checkpoint 1, KORVANE_SERVICE_STOP_HINT_MS) and asks the tunnel to end
//     (korvane_stop_request); a later one reports the status as it stands
//     and asks nothing more; NO_ERROR;
//   interrogate: reports the status as it stands; NO_ERROR;
//   power event: a resume (PBT_APMRESUMEAUTOMATIC, which every resume
//     brings) calls korvane_service_resumed; NO_ERROR for every power event;
//   anything else: ERROR_CALL_NOT_IMPLEMENTED.
DWORD WINAPI korvane_service_control(DWORD control, DWORD event_type, void *event_data,
                                     void *context);
// korvane_service_resumed is where the system's resume from sleep arrives:
// it logs "The system resumed from sleep." at INFO and hands the resume to
// the network watch (KNW_resumed), whose next wait on the task thread
// reports it.
void korvane_service_resumed(void);

// The recovery actions: a service whose process ends without having
// reported STOPPED is started again after 10 s, then 60 s, then every 5
// minutes; a day without such a failure starts the count afresh. A stop
// with an exit code (korvane_service_stopped) is no failure here.
inline constexpr DWORD KORVANE_SERVICE_RESTART_MS[] = {10000, 60000, 300000};
inline constexpr DWORD KORVANE_SERVICE_RESET_S = 86400;

// korvane_service_configure gives service `s` its description, recovery
// actions and pre-shutdown wait: 0, or the system's error code of the
// first step that failed (with that step's name in *what).
DWORD korvane_service_configure(SC_HANDLE s, const char **what);
