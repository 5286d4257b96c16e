// Registering and removing the service from the command line, and the
// configuration that both the registration and each start of the service
// give it.
#include "korvane_service.h"

#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <string>

#include "korvane.h"
#include "korvane_eventlog.h"
#include "korvane_service_win32.h"
#include "odr_win32.h"

namespace {

// Install builds one command line from the program's own path and the band option, creates the
// service or rewrites an existing one with it, then applies the shared configuration and the event
// log source. Removal asks the service to stop, polls its status, gives its process time to end,
// then deletes the registration and the event source. Both stop with a printed reason at the first
// error they do not tolerate and leave the steps already made in place.
constexpr wchar_t SVC_NAME[] = L"Korvane";
constexpr wchar_t SVC_DESCRIPTION[] =
    L"Korvane mesh VPN: the machine's tunnel to its band. Log: "
    L"%ProgramData%\\Pelgrin Networks\\Korvane\\log\\korvane.log";
// How long a removal waits for the service to stop when its checkpoints
// keep moving, and for its process to end after STOPPED.
constexpr ULONGLONG SVC_STOP_WAIT_MAX_MS = 60000;
constexpr DWORD SVC_PROCESS_WAIT_MS = 10000;

// Owns a service control manager handle.
struct sc_handle {
  SC_HANDLE h;
  explicit sc_handle(SC_HANDLE v) : h(v) {}
  // A null handle is allowed, so a failed open can be stored first and tested afterwards.
  ~sc_handle() {
    if (h != nullptr) CloseServiceHandle(h);
  }
  // A copy would close the same handle twice.
  sc_handle(const sc_handle &) = delete;
  sc_handle &operator=(const sc_handle &) = delete;
};

// Taking the code as an argument fixes it before the formatting and printing here can change the
// thread's last error. The constant 1 lets callers return the call directly.
int svc_fail(const char *call, DWORD e) {
  fprintf(stderr, "[ERROR] %s failed: %s\n", call, odr_win32_error_text(e).c_str());
  return 1;
}

bool svc_need_admin(const char *option) {
  if (odr_is_admin()) return true;
  fprintf(stderr,
          "[ERROR] %s needs an administrator console: open it with \"Run as administrator\" "
          "and try again.\n",
          option);
  return false;
}

// The band text for the command line: only what a UUID may hold, so that
// nothing else reaches the service's command line.
bool svc_band_text(const char *s) {
  // An empty text would leave "-b" without a value at the end of the command line.
  if (*s == '\0') return false;
  for (; *s != '\0'; s++) {
    const char c = *s;
    // With no space or quote let through, the text can be appended unquoted: "3f2a-91" passes,
    // "3f2a x" does not.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-'))
      return false;
  }
  return true;
}

// svc_event_source registers the event log's source for `exe`: 0 or the
// system's error code.
LSTATUS svc_event_source(const std::wstring &exe) {
  HKEY key;
  // Opens the key if it exists already, so a repeated install overwrites the values. Registry
  // calls return their error code instead of setting the last error.
  LSTATUS r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, KORVANE_EVENT_SOURCE_KEY, 0, nullptr, 0,
                              KEY_SET_VALUE, nullptr, &key, nullptr);
  if (r != ERROR_SUCCESS) return r;
  const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  // The size is in bytes and counts the terminating null: a path of 30 characters gives 62.
  r = RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ,
                     reinterpret_cast<const BYTE *>(exe.c_str()),
                     static_cast<DWORD>((exe.size() + 1) * sizeof(wchar_t)));
  if (r == ERROR_SUCCESS)
    r = RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD,
                       reinterpret_cast<const BYTE *>(&types), sizeof types);
  RegCloseKey(key);
  return r;
}

// svc_wait_stopped waits for `s` to reach STOPPED while its checkpoints move
// within their wait hints, bounded by SVC_STOP_WAIT_MAX_MS: true once it has.
bool svc_wait_stopped(SC_HANDLE s) {
  const ULONGLONG start = GetTickCount64();
  SERVICE_STATUS_PROCESS st;
  DWORD n = 0, checkpoint = 0;
  ULONGLONG moved = start;
  // Two limits apply: the whole wait, and the time since the checkpoint last changed. The
  // service's pacing thread raises the checkpoint while it stops, which renews the second limit
  // but not the first. A failed query also ends the wait as not stopped.
  while (QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE *>(&st),
                              sizeof st, &n)) {
    if (st.dwCurrentState == SERVICE_STOPPED) return true;
    const ULONGLONG now = GetTickCount64();
    if (st.dwCheckPoint != checkpoint) {
      checkpoint = st.dwCheckPoint;
      moved = now;
    }
    // A hint below one second, zero included, counts as 1000 ms, so that a few polls 100 ms apart
    // cannot use it up.
    const ULONGLONG hint = st.dwWaitHint < 1000 ? 1000 : st.dwWaitHint;
    if (now - start > SVC_STOP_WAIT_MAX_MS || now - moved > hint) return false;
    Sleep(100);
  }
  return false;
}

}  // namespace

// Stops at the first setting that fails and names it in `*what`, which stays untouched on success;
// settings made before it remain.
DWORD korvane_service_configure(SC_HANDLE s, const char **what) {
  SERVICE_DESCRIPTIONW desc{const_cast<wchar_t *>(SVC_DESCRIPTION)};
  if (!ChangeServiceConfig2W(s, SERVICE_CONFIG_DESCRIPTION, &desc)) {
    *what = "ChangeServiceConfig2(description)";
    return GetLastError();
  }
  SC_ACTION actions[3];
  // The entries apply to the first, the second, and the third and later failures in turn.
  for (int i = 0; i < 3; i++) actions[i] = {SC_ACTION_RESTART, KORVANE_SERVICE_RESTART_MS[i]};
  // The failure count returns to zero after KORVANE_SERVICE_RESET_S seconds without a failure. The
  // null reboot message and command leave those two settings unchanged.
  SERVICE_FAILURE_ACTIONSW fa{KORVANE_SERVICE_RESET_S, nullptr, nullptr, 3, actions};
  if (!ChangeServiceConfig2W(s, SERVICE_CONFIG_FAILURE_ACTIONS, &fa)) {
    *what = "ChangeServiceConfig2(recovery actions)";
    return GetLastError();
  }
  SERVICE_PRESHUTDOWN_INFO pre{KORVANE_SERVICE_PRESHUTDOWN_MS};
  if (!ChangeServiceConfig2W(s, SERVICE_CONFIG_PRESHUTDOWN_INFO, &pre)) {
    *what = "ChangeServiceConfig2(pre-shutdown)";
    return GetLastError();
  }
  return 0;
}

int korvane_service_install(void) {
  if (!svc_need_admin("--install-service")) return 1;
  if (band_uuid_opt != nullptr && !svc_band_text(band_uuid_opt)) {
    fprintf(stderr, "[ERROR] -b for the service takes a band UUID or a part of one, not %s\n",
            band_uuid_opt);
    return 1;
  }
  wchar_t exe[MAX_PATH];
  const DWORD len = GetModuleFileNameW(nullptr, exe, MAX_PATH);
  // A path that does not fit is cut and reported as length MAX_PATH, so that value counts as a
  // failure too.
  if (len == 0 || len >= MAX_PATH) return svc_fail("GetModuleFileName", GetLastError());
  // The quotes keep a path with spaces in one piece, as in "D:\my tools\korvane.exe" --as-service.
  std::wstring line = L"\"" + std::wstring(exe) + L"\" --as-service";
  if (band_uuid_opt != nullptr) {
    std::wstring b;
    (void)odr_wide(band_uuid_opt, &b);
    // svc_band_text let only ASCII through, so the conversion has nothing to refuse.
    line += L" -b " + b;
  }
  sc_handle scm{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE)};
  if (scm.h == nullptr) return svc_fail("OpenSCManager", GetLastError());
  bool updated = false;
  // The null account name means LocalSystem, the same account the update below sets by name.
  sc_handle svc{CreateServiceW(scm.h, SVC_NAME, SVC_NAME, SERVICE_ALL_ACCESS,
                               SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                               SERVICE_ERROR_NORMAL, line.c_str(), nullptr, nullptr, nullptr,
                               nullptr, nullptr)};
  if (svc.h == nullptr) {
    const DWORD e = GetLastError();
    if (e != ERROR_SERVICE_EXISTS) return svc_fail("CreateService", e);
    // Registered already (by an earlier run or the installer): this
    // program, started automatically as LocalSystem, from now on.
    svc.h = OpenServiceW(scm.h, SVC_NAME, SERVICE_CHANGE_CONFIG | SERVICE_START);
    if (svc.h == nullptr) return svc_fail("OpenService", GetLastError());
    // Null parameters keep the present value, but the command line is replaced whole: an update
    // without -b drops a band given earlier. A running service keeps its old command line until
    // its next start.
    if (!ChangeServiceConfigW(svc.h, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                              SERVICE_ERROR_NORMAL, line.c_str(), nullptr, nullptr, nullptr,
                              L"LocalSystem", L"", SVC_NAME))
      return svc_fail("ChangeServiceConfig", GetLastError());
    updated = true;
  }
  const char *what = "";
  // A failure from here on leaves the service registered; running the install again takes the
  // update path and repeats these steps.
  if (const DWORD e = korvane_service_configure(svc.h, &what)) return svc_fail(what, e);
  if (const LSTATUS r = svc_event_source(exe)) return svc_fail("RegSetValueEx(event source)", r);
  std::string shown;
  (void)odr_utf8(line.c_str(), &shown);
  printf("%s the service Korvane: %s, as LocalSystem, started at every boot.\n"
         "Enroll the machine (korvane -m -e <token> -n <name>) and start it with "
         "\"sc start Korvane\".\n",
         updated ? "Updated" : "Registered", shown.c_str());
  return 0;
}

int korvane_service_remove(void) {
  if (!svc_need_admin("--remove-service")) return 1;
  sc_handle scm{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
  if (scm.h == nullptr) return svc_fail("OpenSCManager", GetLastError());
  sc_handle svc{OpenServiceW(scm.h, SVC_NAME, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE)};
  if (svc.h == nullptr) {
    const DWORD e = GetLastError();
    if (e == ERROR_SERVICE_DOES_NOT_EXIST) {
      fprintf(stderr, "[ERROR] No service Korvane is registered.\n");
      return 1;
    }
    return svc_fail("OpenService", e);
  }
  SERVICE_STATUS_PROCESS st{};
  DWORD n = 0;
  if (!QueryServiceStatusEx(svc.h, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE *>(&st),
                            sizeof st, &n))
    return svc_fail("QueryServiceStatusEx", GetLastError());
  if (st.dwCurrentState != SERVICE_STOPPED) {
    // Its process is waited for too: until it has ended, its program file
    // cannot be replaced or removed.
    HANDLE proc = st.dwProcessId != 0 ? OpenProcess(SYNCHRONIZE, FALSE, st.dwProcessId) : nullptr;
    SERVICE_STATUS ss;
    // A service already stopping gets no second stop request, only the wait.
    if (st.dwCurrentState != SERVICE_STOP_PENDING &&
        !ControlService(svc.h, SERVICE_CONTROL_STOP, &ss)) {
      // Read before CloseHandle or printing can change it. ERROR_SERVICE_NOT_ACTIVE means that the
      // service ended between the query and the request, which is as good as a stop.
      const DWORD e = GetLastError();
      if (e != ERROR_SERVICE_NOT_ACTIVE) {
        if (proc != nullptr) CloseHandle(proc);
        return svc_fail("ControlService(stop)", e);
      }
    }
    const bool stopped = svc_wait_stopped(svc.h);
    if (proc != nullptr) {
      // The process handle was opened before the stop request because a stopped service no longer
      // reports its process id. The wait is bounded and its result does not hold up the removal.
      if (stopped) WaitForSingleObject(proc, SVC_PROCESS_WAIT_MS);
      CloseHandle(proc);
    }
    if (!stopped) fprintf(stderr, "[WARN] The service Korvane did not stop in time; it is removed once it has.\n");
  }
  // This only marks the service: the entry goes once it has stopped and the last handle to it is
  // closed, `svc` included. A service marked already therefore counts as removed.
  if (!DeleteService(svc.h)) {
    const DWORD e = GetLastError();
    if (e != ERROR_SERVICE_MARKED_FOR_DELETE) return svc_fail("DeleteService", e);
  }
  // A source that is already gone is accepted, so a removal after a partial one can finish.
  const LSTATUS r = RegDeleteKeyW(HKEY_LOCAL_MACHINE, KORVANE_EVENT_SOURCE_KEY);
  if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND)
    return svc_fail("RegDeleteKey(event source)", static_cast<DWORD>(r));
  printf("Removed the service Korvane. The machine's enrollment stays in "
         "%%ProgramData%%\\Pelgrin Networks\\Korvane.\n");
  return 0;
}
