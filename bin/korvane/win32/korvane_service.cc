// korvane.exe under the service dispatcher: the service's start-up, its run
// of the tunnel and how its end is reported.
//
// The start-up checks what a person has to mend before anything touches
// the network (the data folder, the settings, an enrollment, wintun.dll)
// and stops the service with a service-specific exit code and an event log
// entry when one is missing, so that no recovery action starts it again in
// vain. Once the tunnel has run, a failure of it ends the process without a
// STOPPED report: the service control manager counts that as a failure
// and its recovery actions start the service again.
#include "korvane_service.h"

#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "korvane.h"
#include "korvane_bandfile.h"
#include "korvane_claim.h"
#include "korvane_eventlog.h"
#include "korvane_logfile.h"
#include "korvane_service_win32.h"
#include "odr.h"
#include "odr_win32.h"
#include "vset.h"
#include "vtc_log.h"

namespace {

// The last ERROR record's text (the reason of an end, for the event log),
// kept by the log sink under svc_err_mtx.
CRITICAL_SECTION svc_err_mtx;
std::string svc_last_error;

void svc_sink(int lvl, const char *head, const char *text) {
  korvane_logfile_write(lvl, head != nullptr ? head : "", text);
  if (head == nullptr) {  // a fatal assertion: the process aborts next
    korvane_event(KORVANE_EVENT_FATAL, text);
    return;
  }
  if (lvl != VTC_ERROR) return;
  EnterCriticalSection(&svc_err_mtx);
  svc_last_error = text;
  while (!svc_last_error.empty() && svc_last_error.back() == '\n') svc_last_error.pop_back();
  LeaveCriticalSection(&svc_err_mtx);
}

std::string svc_reason(void) {
  EnterCriticalSection(&svc_err_mtx);
  std::string r = svc_last_error;
  LeaveCriticalSection(&svc_err_mtx);
  return r.empty() ? "no reason was logged" : r;
}

void svc_log_problem(const char *text) { korvane_event(KORVANE_EVENT_LOG_PROBLEM, text); }

// svc_line writes a line in the log's format before the log handles exist
// (the start-up's own checks): to the log file only.
void svc_line(int lvl, const std::string &text) {
  static const char *const lead[] = {"[ERROR]", "[WARN]", "[INFO]"};
  char date[30];
  ODR_strftime(date, sizeof date, "%a, %d %b %Y %T GMT", ODR_real());
  const std::string head = std::string(date) + " [0.000000] band " + lead[lvl] + " ";
  korvane_logfile_write(lvl, head.c_str(), (text + "\n").c_str());
}

// svc_refuse ends a start that a person has to mend: the reason in the log
// and the event log, STOPPED with `code`, and the process ends.
[[noreturn]] void svc_refuse(DWORD code, const std::string &why, bool logged) {
  if (!logged) {
    if (band_vl != nullptr)
      vtc_log(band_vl, VTC_ERROR, "BANDEC_XXXXX: %s", why.c_str());
    else
      svc_line(VTC_ERROR, "BANDEC_XXXXX: " + why);
  }
  korvane_event(KORVANE_EVENT_NOT_STARTED, ("The Korvane service did not start: " + why).c_str());
  korvane_service_stopped(ERROR_SERVICE_SPECIFIC_ERROR, code);
  ODR_exit_now(1);
}

// An exit() from within the start-up (korvane_init's own checks, which
// those above should have made first) still reports the end.
void svc_at_exit(void) {
  if (korvane_service_stopped(ERROR_SERVICE_SPECIFIC_ERROR, KORVANE_SERVICE_START_FAILED))
    korvane_event(KORVANE_EVENT_NOT_STARTED,
                  ("The Korvane service ended during its start: " + svc_reason()).c_str());
}

int svc_count_band_file(struct vtc_handle *, const char *name, void *arg) {
  const size_t n = strlen(name), pre = strlen(KOR_BAND_FILE_PREFIX),
               suf = strlen(KOR_BAND_FILE_SUFFIX);
  if (n > pre + suf && strncmp(name, KOR_BAND_FILE_PREFIX, pre) == 0 &&
      strcmp(name + n - suf, KOR_BAND_FILE_SUFFIX) == 0)
    ++*static_cast<int *>(arg);
  return 0;
}

// svc_wintun_missing returns the message when wintun.dll is neither beside
// korvane.exe nor in the system folder (where the adapter loads it from),
// else empty.
std::string svc_wintun_missing(void) {
  wchar_t exe[MAX_PATH], sys[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
  const UINT m = GetSystemDirectoryW(sys, MAX_PATH);
  if (n == 0 || n >= MAX_PATH || m == 0 || m >= MAX_PATH) return "";  // the adapter will say
  std::wstring dir(exe, n);
  dir.resize(dir.find_last_of(L'\\') == std::wstring::npos ? 0 : dir.find_last_of(L'\\'));
  for (const std::wstring &d : {dir, std::wstring(sys, m)})
    if (GetFileAttributesW((d + L"\\wintun.dll").c_str()) != INVALID_FILE_ATTRIBUTES) return "";
  std::string d8, s8;
  (void)odr_utf8(dir.c_str(), &d8);
  (void)odr_utf8(sys, &s8);
  return "wintun.dll was not found next to korvane.exe (" + d8 + ") nor in " + s8 +
         ". Install Wintun 0.14 or later (amd64) there; then start the service.";
}

// svc_configure gives the service its recovery actions afresh at every
// start (the installer cannot write them): a failure is worth a warning.
std::string svc_configure(const wchar_t *name) {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (scm == nullptr) return "OpenSCManager failed: " + odr_win32_error_text(GetLastError());
  SC_HANDLE s = OpenServiceW(scm, name, SERVICE_CHANGE_CONFIG);
  std::string out;
  if (s == nullptr) {
    out = "OpenService failed: " + odr_win32_error_text(GetLastError());
  } else {
    const char *what = "";
    if (const DWORD e = korvane_service_configure(s, &what))
      out = std::string(what) + " failed: " + odr_win32_error_text(e);
    CloseServiceHandle(s);
  }
  CloseServiceHandle(scm);
  return out;
}

void WINAPI svc_main(DWORD argc, wchar_t **argv) {
  // Its own name: a second registration of this program runs under another.
  const wchar_t *name = argc > 0 && argv[0] != nullptr ? argv[0] : L"Korvane";
  SERVICE_STATUS_HANDLE h = RegisterServiceCtrlHandlerExW(name, korvane_service_control, nullptr);
  if (h == nullptr) ODR_exit_now(1);  // nobody to tell
  InitializeCriticalSection(&svc_err_mtx);
  korvane_service_begin(h);
  atexit(svc_at_exit);

  std::string dir, err;
  if (odr_machine_prepare(&dir, &err) != 0) svc_refuse(KORVANE_SERVICE_UNSAFE_FOLDER, err, true);
  (void)ODR_use_machine_dir(true);
  // Its folder comes from the machine's folder checked just now. A log that
  // cannot be written leaves the service running.
  vtc_log_set_sink(svc_sink);
  (void)korvane_logfile_open((dir + "\\log").c_str(), svc_log_problem);
  const std::string configure = svc_configure(name);
  if (VSET_load(dir.c_str(), &err) != 0)
    svc_refuse(KORVANE_SERVICE_BAD_SETTINGS, "Bad settings: " + err, false);

  korvane_init();
  vtc_log(band_vl, VTC_INFO, "The Korvane service starts (pid %d); its data folder is %s.",
          ODR_getpid(), band_data_dir);
  if (!configure.empty())
    vtc_log(band_vl, VTC_WARN, "BANDEC_XXXXX: The recovery actions could not be set: %s",
            configure.c_str());
  int bands = 0;
  if (ODR_traversal_dir(band_vl, band_enroll_dir, svc_count_band_file, &bands) != 0 || bands == 0)
    svc_refuse(KORVANE_SERVICE_NO_ENROLLMENT,
               std::string("No enrollment in ") + band_enroll_dir +
                   ". Enroll the machine in an administrator console with \"korvane -m -e "
                   "<token> -n <device name>\", then start the service.",
               false);
  const std::string wintun = svc_wintun_missing();
  if (!wintun.empty()) svc_refuse(KORVANE_SERVICE_NO_WINTUN, wintun, false);

  korvane_service_running();
  korvane_event(KORVANE_EVENT_STARTED,
                ("The Korvane service started. Its log is " + korvane_logfile_path() + ".").c_str());
  const int rc = korvane_tunnel();

  if (rc == 0 && korvane_service_stopping()) {
    korvane_event(KORVANE_EVENT_STOPPED, "The Korvane service stopped.");
    korvane_service_stopped(NO_ERROR, 0);
    ODR_exit_now(0);
  }
  switch (korvane_claim_state()) {
    case KORVANE_CLAIM_NONE:  // the selection failed: the log says why
      svc_refuse(KORVANE_SERVICE_NO_ENROLLMENT, svc_reason(), true);
    case KORVANE_CLAIM_TAKEN:
      svc_refuse(KORVANE_SERVICE_ALREADY_RUNNING, svc_reason(), true);
    default:
      break;
  }
  // A failure of the tunnel itself (its configuration, its adapter, its
  // wait for packets): without a STOPPED report, for the recovery actions.
  const std::string why = svc_reason();
  vtc_log(band_vl, VTC_ERROR,
          "BANDEC_XXXXX: The tunnel ended with status %d; the service ends as failed, and the "
          "service control manager starts it again.",
          rc);
  korvane_event(KORVANE_EVENT_FAILED, ("The Korvane tunnel failed: " + why).c_str());
  ODR_exit_now(rc != 0 ? rc : 1);
}

}  // namespace

int korvane_service_run(void) {
  static wchar_t name[] = L"Korvane";
  SERVICE_TABLE_ENTRYW table[] = {{name, svc_main}, {nullptr, nullptr}};
  if (StartServiceCtrlDispatcherW(table)) return 0;  // svc_main ends the process
  const DWORD e = GetLastError();
  if (e == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
    fprintf(stderr,
            "[ERROR] --as-service is for the service control manager, which starts the "
            "service Korvane with it. Start the service with \"sc start Korvane\", or run "
            "korvane without --as-service for a tunnel in this console.\n");
    return 1;
  }
  fprintf(stderr, "[ERROR] StartServiceCtrlDispatcher failed: %s\n",
          odr_win32_error_text(e).c_str());
  return 1;
}
