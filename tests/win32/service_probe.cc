// service_probe: what the service's end-to-end run asks of the system.
//
//   service_probe query NAME         state=.. win32=.. specific=.. pid=.. start=.. account=..
//                                    path=.. (one line; "absent" when there is no such service)
//   service_probe start NAME         StartService
//   service_probe stop NAME          ControlService(stop); does not wait
//   service_probe create NAME LINE   CreateService, own process, on demand, LocalSystem
//   service_probe delete NAME        DeleteService
//   service_probe sd PATH            the owner and access list of a file or folder, as SDDL
//   service_probe restricted PROG ARG...  runs PROG with this token less the administrators'
//                                    rights (that group for denying only); its exit code
//
// Exit status 0, or 1 after "failed: <call> <code>" on standard error (the
// restricted run: the program's own status).
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

int fail(const char *call) {
  fprintf(stderr, "failed: %s %lu\n", call, GetLastError());
  return 1;
}

SC_HANDLE open_service(const wchar_t *name, DWORD access) {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (scm == nullptr) return nullptr;
  SC_HANDLE s = OpenServiceW(scm, name, access);
  const DWORD e = GetLastError();
  CloseServiceHandle(scm);
  SetLastError(e);
  return s;
}

int query(const wchar_t *name) {
  SC_HANDLE s = open_service(name, SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG);
  if (s == nullptr) {
    if (GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST) return fail("OpenService");
    printf("absent\n");
    return 0;
  }
  SERVICE_STATUS_PROCESS st;
  DWORD n = 0;
  if (!QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE *>(&st), sizeof st,
                            &n))
    return fail("QueryServiceStatusEx");
  static BYTE buf[8192];
  auto *c = reinterpret_cast<QUERY_SERVICE_CONFIGW *>(buf);
  if (!QueryServiceConfigW(s, c, sizeof buf, &n)) return fail("QueryServiceConfig");
  printf("state=%lu win32=%lu specific=%lu pid=%lu start=%lu account=%ls path=%ls\n",
         st.dwCurrentState, st.dwWin32ExitCode, st.dwServiceSpecificExitCode, st.dwProcessId,
         c->dwStartType, c->lpServiceStartName ? c->lpServiceStartName : L"",
         c->lpBinaryPathName ? c->lpBinaryPathName : L"");
  CloseServiceHandle(s);
  return 0;
}

int sd(const wchar_t *path) {
  PSECURITY_DESCRIPTOR p = nullptr;
  const DWORD info = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  const DWORD r = GetNamedSecurityInfoW(path, SE_FILE_OBJECT, info, nullptr, nullptr, nullptr,
                                        nullptr, &p);
  if (r != ERROR_SUCCESS) {
    SetLastError(r);
    return fail("GetNamedSecurityInfo");
  }
  wchar_t *text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(p, SDDL_REVISION_1, info, &text,
                                                            nullptr))
    return fail("ConvertSecurityDescriptorToStringSecurityDescriptor");
  printf("%ls\n", text);
  LocalFree(text);
  LocalFree(p);
  return 0;
}

int restricted(const wchar_t *line) {
  HANDLE tok, rtok;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &tok)) return fail("OpenProcessToken");
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD n = sizeof sid;
  if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &n))
    return fail("CreateWellKnownSid");
  SID_AND_ATTRIBUTES deny{sid, 0};
  if (!CreateRestrictedToken(tok, 0, 1, &deny, 0, nullptr, 0, nullptr, &rtok))
    return fail("CreateRestrictedToken");
  std::wstring cmd(line);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi;
  if (!CreateProcessAsUserW(rtok, nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr,
                            nullptr, &si, &pi))
    return fail("CreateProcessAsUser");
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  return static_cast<int>(code);
}

}  // namespace

int wmain(int argc, wchar_t **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: service_probe query|start|stop|create|delete|sd|restricted ...\n");
    return 2;
  }
  const std::wstring cmd = argv[1];
  const wchar_t *arg = argv[2];
  if (cmd == L"query") return query(arg);
  if (cmd == L"sd") return sd(arg);
  if (cmd == L"restricted") {
    // The program and its arguments, each quoted where it holds a space.
    std::wstring line;
    for (int i = 2; i < argc; i++) {
      const std::wstring a = argv[i];
      if (!line.empty()) line += L" ";
      line += a.find(L' ') != std::wstring::npos ? L"\"" + a + L"\"" : a;
    }
    return restricted(line.c_str());
  }
  if (cmd == L"create") {
    if (argc < 4) return 2;
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (scm == nullptr) return fail("OpenSCManager");
    SC_HANDLE s = CreateServiceW(scm, arg, arg, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                 SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, argv[3], nullptr,
                                 nullptr, nullptr, nullptr, nullptr);
    if (s == nullptr) return fail("CreateService");
    CloseServiceHandle(s);
    CloseServiceHandle(scm);
    return 0;
  }
  SC_HANDLE s = open_service(arg, SERVICE_ALL_ACCESS);
  if (s == nullptr) return fail("OpenService");
  BOOL ok = FALSE;
  SERVICE_STATUS st;
  if (cmd == L"start") ok = StartServiceW(s, 0, nullptr);
  else if (cmd == L"stop") ok = ControlService(s, SERVICE_CONTROL_STOP, &st);
  else if (cmd == L"delete") ok = DeleteService(s);
  else return 2;
  if (!ok) return fail("the service call");
  CloseServiceHandle(s);
  return 0;
}
