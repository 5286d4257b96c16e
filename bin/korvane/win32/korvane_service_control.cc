// The service's status, its control handler and the pacing of its end.
#include "korvane_service_win32.h"

#include <cstring>

#include "korvane.h"
#include "korvane_netwatch.h"
#include "korvane_stop_win32.h"
#include "vtc_log.h"

DWORD korvane_service_pace_ms = 1000;
korvane_service_report_fn korvane_service_report = SetServiceStatus;

namespace {

// The status and who reports it; under svc_mtx, so that checkpoints only
// grow and nothing follows STOPPED. (Nothing under it logs or locks again.)
SRWLOCK svc_mtx = SRWLOCK_INIT;
SERVICE_STATUS_HANDLE svc_handle;
SERVICE_STATUS svc_status;
bool svc_stop_asked;
bool svc_stopped;
HANDLE svc_pacer_done;  // manual reset: set by korvane_service_stopped

struct svc_lock {
  svc_lock() { AcquireSRWLockExclusive(&svc_mtx); }
  ~svc_lock() { ReleaseSRWLockExclusive(&svc_mtx); }
};

// Under svc_mtx.
void svc_report(void) {
  SERVICE_STATUS s = svc_status;
  (void)korvane_service_report(svc_handle, &s);
}

// The pacing thread: one checkpoint more every korvane_service_pace_ms
// while the end runs, for at most KORVANE_SERVICE_PACE_MAX_MS.
DWORD WINAPI svc_pacer(void *arg) {
  HANDLE done = arg;
  const ULONGLONG start = GetTickCount64();
  while (WaitForSingleObject(done, korvane_service_pace_ms) == WAIT_TIMEOUT &&
         GetTickCount64() - start < KORVANE_SERVICE_PACE_MAX_MS) {
    svc_lock l;
    if (svc_stopped) break;
    svc_status.dwCheckPoint++;
    svc_report();
  }
  return 0;
}

// svc_stop_control answers stop, shutdown and pre-shutdown.
void svc_stop_control(void) {
  bool first = false;
  {
    svc_lock l;
    if (svc_stopped) return;
    if (!svc_stop_asked) {
      first = true;
      svc_stop_asked = true;
      svc_status.dwCurrentState = SERVICE_STOP_PENDING;
      svc_status.dwControlsAccepted = 0;
      svc_status.dwCheckPoint = 1;
      svc_status.dwWaitHint = KORVANE_SERVICE_STOP_HINT_MS;
      // Made for the run and kept for the process.
      svc_pacer_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      if (svc_pacer_done != nullptr) {
        HANDLE t = CreateThread(nullptr, 0, svc_pacer, svc_pacer_done, 0, nullptr);
        if (t != nullptr) CloseHandle(t);
      }
    }
    svc_report();
  }
  if (first) korvane_stop_request();
}

}  // namespace

void korvane_service_begin(SERVICE_STATUS_HANDLE h) {
  svc_lock l;
  svc_handle = h;
  memset(&svc_status, 0, sizeof svc_status);
  svc_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  svc_status.dwCurrentState = SERVICE_START_PENDING;
  svc_status.dwCheckPoint = 1;
  svc_status.dwWaitHint = KORVANE_SERVICE_START_HINT_MS;
  svc_stop_asked = false;
  svc_stopped = false;
  svc_report();
}

void korvane_service_running(void) {
  svc_lock l;
  if (svc_stop_asked || svc_stopped) return;
  svc_status.dwCurrentState = SERVICE_RUNNING;
  svc_status.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN |
                                  SERVICE_ACCEPT_PRESHUTDOWN | SERVICE_ACCEPT_POWEREVENT;
  svc_status.dwCheckPoint = 0;
  svc_status.dwWaitHint = 0;
  svc_report();
}

bool korvane_service_stopped(DWORD win32, DWORD specific) {
  svc_lock l;
  if (svc_stopped) return false;
  svc_stopped = true;
  if (svc_pacer_done != nullptr) SetEvent(svc_pacer_done);
  svc_status.dwCurrentState = SERVICE_STOPPED;
  svc_status.dwControlsAccepted = 0;
  svc_status.dwCheckPoint = 0;
  svc_status.dwWaitHint = 0;
  svc_status.dwWin32ExitCode = win32;
  svc_status.dwServiceSpecificExitCode = win32 == ERROR_SERVICE_SPECIFIC_ERROR ? specific : 0;
  svc_report();
  return true;
}

bool korvane_service_stopping(void) {
  svc_lock l;
  return svc_stop_asked;
}

DWORD WINAPI korvane_service_control(DWORD control, DWORD event_type, void *, void *) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_PRESHUTDOWN:
      svc_stop_control();
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE: {
      svc_lock l;
      svc_report();
      return NO_ERROR;
    }
    case SERVICE_CONTROL_POWEREVENT:
      // A resume that a user's input follows brings PBT_APMRESUMESUSPEND as
      // well; the automatic one comes every time, so it alone is taken.
      if (event_type == PBT_APMRESUMEAUTOMATIC) korvane_service_resumed();
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void korvane_service_resumed(void) {
  if (band_vl != nullptr) vtc_log(band_vl, VTC_INFO, "The system resumed from sleep.");
  KNW_resumed();  // the task thread's next round reacts as to a change of network
}
