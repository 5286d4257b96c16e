// The Windows service's parts under wine: the control handler and the
// status it reports (through the reporter seam, as no service control
// manager hands us controls here), the log file, the machine folder's
// access lists as the system's own checks read them, and the event log's
// entries and the message table that the Event Viewer reads them with.
#include <winsock2.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "korvane.h"
#include "korvane_eventlog.h"
#include "korvane_logfile.h"
#include "korvane_netwatch.h"
#include "korvane_service_win32.h"
#include "korvane_stop.h"
#include "korvane_stop_win32.h"
#include "odr.h"
#include "odr_win32.h"
#include "vtc_log.h"
#include "win_test.h"

using namespace std::chrono_literals;

namespace {

// ---------------------------------------------------------------------------
// The reports the handler and the service make, and the stop requests.

CRITICAL_SECTION rec_mtx;
std::vector<SERVICE_STATUS> reports;
std::atomic<int> requests;
const auto kHandle = reinterpret_cast<SERVICE_STATUS_HANDLE>(0x5ec);

BOOL WINAPI record(SERVICE_STATUS_HANDLE h, LPSERVICE_STATUS s) {
  EXPECT_EQ(h, kHandle);
  EnterCriticalSection(&rec_mtx);
  reports.push_back(*s);
  LeaveCriticalSection(&rec_mtx);
  return TRUE;
}

std::vector<SERVICE_STATUS> seen() {
  EnterCriticalSection(&rec_mtx);
  std::vector<SERVICE_STATUS> r = reports;
  LeaveCriticalSection(&rec_mtx);
  return r;
}

SERVICE_STATUS last() {
  const auto r = seen();
  return r.empty() ? SERVICE_STATUS{} : r.back();
}

void count_request(void) { requests++; }

class ServiceControl : public ::testing::Test {
 protected:
  void SetUp() override {
    static bool once = false;
    if (!once) {
      InitializeCriticalSection(&rec_mtx);
      vtc_loginit();
      once = true;
    }
    korvane_service_report = record;
    korvane_service_pace_ms = 1000;
    reports.clear();
    requests = 0;
    korvane_service_begin(kHandle);
    korvane_stop_install(count_request);
    korvane_service_running();
  }
  void TearDown() override {
    korvane_service_stopped(NO_ERROR, 0);
    korvane_service_report = SetServiceStatus;
  }
};

constexpr DWORD kAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN |
                            SERVICE_ACCEPT_PRESHUTDOWN | SERVICE_ACCEPT_POWEREVENT;

}  // namespace

TEST_F(ServiceControl, StartPendingThenRunning) {
  const auto r = seen();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].dwCurrentState, DWORD(SERVICE_START_PENDING));
  EXPECT_EQ(r[0].dwServiceType, DWORD(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(r[0].dwControlsAccepted, 0u);  // no stop before the start is through
  EXPECT_EQ(r[0].dwCheckPoint, 1u);
  EXPECT_GT(r[0].dwWaitHint, 0u);
  EXPECT_EQ(r[1].dwCurrentState, DWORD(SERVICE_RUNNING));
  EXPECT_EQ(r[1].dwControlsAccepted, kAccepted);
  EXPECT_EQ(korvane_service_control(SERVICE_CONTROL_INTERROGATE, 0, nullptr, nullptr),
            DWORD(NO_ERROR));
  EXPECT_EQ(seen().size(), 3u);
  EXPECT_EQ(last().dwCurrentState, DWORD(SERVICE_RUNNING));
  EXPECT_EQ(requests, 0);
}

// Stop, shutdown and pre-shutdown each end the tunnel once; a second one
// while the end runs, and an interrogation then, only report how it stands.
TEST_F(ServiceControl, EachEndingControlAsksOnceAndReportsStopPending) {
  for (DWORD control : {DWORD(SERVICE_CONTROL_STOP), DWORD(SERVICE_CONTROL_SHUTDOWN),
                        DWORD(SERVICE_CONTROL_PRESHUTDOWN)}) {
    SCOPED_TRACE(control);
    SetUp();
    EXPECT_EQ(korvane_service_control(control, 0, nullptr, nullptr), DWORD(NO_ERROR));
    EXPECT_EQ(requests, 1);
    SERVICE_STATUS s = last();
    EXPECT_EQ(s.dwCurrentState, DWORD(SERVICE_STOP_PENDING));
    EXPECT_EQ(s.dwControlsAccepted, 0u);
    EXPECT_EQ(s.dwCheckPoint, 1u);
    EXPECT_EQ(s.dwWaitHint, KORVANE_SERVICE_STOP_HINT_MS);
    EXPECT_TRUE(korvane_service_stopping());

    EXPECT_EQ(korvane_service_control(SERVICE_CONTROL_STOP, 0, nullptr, nullptr),
              DWORD(NO_ERROR));
    EXPECT_EQ(korvane_service_control(SERVICE_CONTROL_INTERROGATE, 0, nullptr, nullptr),
              DWORD(NO_ERROR));
    EXPECT_EQ(requests, 1);
    s = last();
    EXPECT_EQ(s.dwCurrentState, DWORD(SERVICE_STOP_PENDING));
    EXPECT_GE(s.dwCheckPoint, 1u);
    // The tunnel's end said RUNNING too late: it stays STOP_PENDING.
    korvane_service_running();
    EXPECT_EQ(last().dwCurrentState, DWORD(SERVICE_STOP_PENDING));

    EXPECT_TRUE(korvane_service_stopped(NO_ERROR, 0));
    s = last();
    EXPECT_EQ(s.dwCurrentState, DWORD(SERVICE_STOPPED));
    EXPECT_EQ(s.dwWin32ExitCode, DWORD(NO_ERROR));
    EXPECT_EQ(korvane_service_control(SERVICE_CONTROL_STOP, 0, nullptr, nullptr),
              DWORD(NO_ERROR));
    EXPECT_EQ(requests, 1);
    TearDown();
  }
}

// While the end runs its checkpoints move on, and never after STOPPED.
TEST_F(ServiceControl, TheEndsCheckpointsAdvanceUntilStopped) {
  korvane_service_pace_ms = 5;
  ASSERT_EQ(korvane_service_control(SERVICE_CONTROL_STOP, 0, nullptr, nullptr), DWORD(NO_ERROR));
  ASSERT_TRUE(kor_wintest::wait_until(10s, [] { return last().dwCheckPoint >= 4; }));
  EXPECT_TRUE(korvane_service_stopped(ERROR_SERVICE_SPECIFIC_ERROR, KORVANE_SERVICE_NO_WINTUN));
  const auto r = seen();
  DWORD cp = 0;
  size_t stopped_at = 0;
  for (size_t i = 2; i < r.size(); i++) {
    if (r[i].dwCurrentState == SERVICE_STOPPED) {
      stopped_at = i;
      break;
    }
    EXPECT_EQ(r[i].dwCurrentState, DWORD(SERVICE_STOP_PENDING)) << i;
    EXPECT_GT(r[i].dwCheckPoint, cp) << i;
    cp = r[i].dwCheckPoint;
  }
  ASSERT_GT(stopped_at, 0u);
  EXPECT_EQ(r[stopped_at].dwWin32ExitCode, DWORD(ERROR_SERVICE_SPECIFIC_ERROR));
  EXPECT_EQ(r[stopped_at].dwServiceSpecificExitCode, DWORD(KORVANE_SERVICE_NO_WINTUN));
  // A few of the pacer's periods later nothing has followed STOPPED.
  Sleep(10 * korvane_service_pace_ms);
  EXPECT_EQ(seen().size(), stopped_at + 1);
  EXPECT_FALSE(korvane_service_stopped(NO_ERROR, 0));  // reported once only
  EXPECT_EQ(seen().size(), stopped_at + 1);
}

TEST_F(ServiceControl, PowerEventsAndOthers) {
  FILE *fp = tmpfile();
  ASSERT_NE(fp, nullptr);
  band_vl = vtc_logopen("band", nullptr);
  band_vl->fp = fp;
  (void)KNW_wait(0);  // nothing pending before
  EXPECT_EQ(korvane_service_control(SERVICE_CONTROL_POWEREVENT, PBT_APMSUSPEND, nullptr, nullptr),
            DWORD(NO_ERROR));
  EXPECT_EQ(KNW_wait(0) & KNW_RESUMED, 0u);  // going to sleep is no resume
  EXPECT_EQ(korvane_service_control(SERVICE_CONTROL_POWEREVENT, PBT_APMRESUMEAUTOMATIC, nullptr,
                                    nullptr),
            DWORD(NO_ERROR));
  // The task thread's next wait takes the resume, and reacts to it.
  EXPECT_NE(KNW_wait(0) & KNW_RESUMED, 0u);
  EXPECT_EQ(korvane_service_control(SERVICE_CONTROL_POWEREVENT, PBT_APMRESUMESUSPEND, nullptr,
                                    nullptr),
            DWORD(NO_ERROR));
  EXPECT_EQ(korvane_service_control(SERVICE_CONTROL_PAUSE, 0, nullptr, nullptr),
            DWORD(ERROR_CALL_NOT_IMPLEMENTED));
  EXPECT_EQ(requests, 0);
  vtc_logclose(band_vl);
  band_vl = nullptr;
  fflush(fp);
  rewind(fp);
  std::string text;
  char buf[512];
  while (fgets(buf, sizeof buf, fp) != nullptr) text += buf;
  fclose(fp);
  // One line for the one resume.
  EXPECT_EQ(text.find("band [INFO] The system resumed from sleep.\n"),
            text.rfind("band [INFO] The system resumed from sleep.\n"))
      << text;
  EXPECT_NE(text.find("The system resumed from sleep."), std::string::npos) << text;
}

// A stop that arrives while the tunnel still starts is kept for the moment
// it installs its request.
TEST_F(ServiceControl, AStopBeforeTheTunnelsInstallIsKept) {
  korvane_stop_install(nullptr);
  ASSERT_EQ(korvane_service_control(SERVICE_CONTROL_STOP, 0, nullptr, nullptr), DWORD(NO_ERROR));
  EXPECT_EQ(requests, 0);
  korvane_stop_install(count_request);
  EXPECT_EQ(requests, 1);
}

// ---------------------------------------------------------------------------
// The log file.

namespace {

std::string problems;
void keep_problem(const char *text) { problems += std::string(text) + "\n"; }

std::string file_text(const kor_wintest::temp_dir &d, const wchar_t *name) {
  return kor_wintest::read_file(d.wpath() + L"\\" + name);
}

bool exists(const std::wstring &p) { return GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES; }

}  // namespace

TEST(LogFile, LinesAsTheConsoleShowsThem) {
  kor_wintest::temp_dir d;
  const std::string dir = d.path() + "\\log";
  problems.clear();
  ASSERT_EQ(korvane_logfile_open(dir.c_str(), keep_problem), 0);
  EXPECT_EQ(korvane_logfile_path(), dir + "\\korvane.log");
  korvane_logfile_write(VTC_INFO, "HEAD [INFO] ", "one\n");
  korvane_logfile_write(VTC_ERROR, "HEAD [ERROR] ", "two\n");
  korvane_logfile_write(VTC_ERROR, "", "Critical! assert fail: x\n");
  EXPECT_EQ(kor_wintest::read_file(d.wpath() + L"\\log\\korvane.log"),
            "HEAD [INFO] one\nHEAD [ERROR] two\nCritical! assert fail: x\n");
  korvane_logfile_close();
  // Opened again (the next start), it appends.
  ASSERT_EQ(korvane_logfile_open(dir.c_str(), keep_problem), 0);
  korvane_logfile_write(VTC_INFO, "H ", "three\n");
  korvane_logfile_close();
  EXPECT_EQ(kor_wintest::read_file(d.wpath() + L"\\log\\korvane.log"),
            "HEAD [INFO] one\nHEAD [ERROR] two\nCritical! assert fail: x\nH three\n");
  EXPECT_EQ(problems, "");
}

// However many lines come, the folder holds at most `files` files of at most
// `max_bytes` each, and they hold the newest lines in order.
TEST(LogFile, RotationKeepsAFewBoundedFiles) {
  kor_wintest::temp_dir d;
  korvane_logfile_limits lim;
  lim.max_bytes = 100;
  lim.files = 3;
  ASSERT_EQ(korvane_logfile_open(d.path().c_str(), keep_problem, lim), 0);
  std::string all;
  for (int i = 0; i < 200; i++) {
    char line[32];
    snprintf(line, sizeof line, "line %03d\n", i);  // 13 bytes with the head
    korvane_logfile_write(i % 7 == 0 ? VTC_WARN : VTC_INFO, "[I] ", line);
    all += std::string("[I] ") + line;
  }
  korvane_logfile_close();
  EXPECT_FALSE(exists(d.wpath() + L"\\korvane.3.log"));
  std::string kept;
  for (const wchar_t *name : {L"korvane.2.log", L"korvane.1.log", L"korvane.log"}) {
    SCOPED_TRACE(kor_wintest::narrow(name));
    const std::string t = file_text(d, name);
    EXPECT_LE(t.size(), lim.max_bytes);
    // The older ones full but for the line that did not fit.
    if (std::wstring(name) != L"korvane.log") {
      EXPECT_GT(t.size(), lim.max_bytes - 13);
    }
    kept += t;
  }
  ASSERT_LE(kept.size(), all.size());
  EXPECT_EQ(all.substr(all.size() - kept.size()), kept);
}

// A folder that cannot be written (here a file stands in its place) is told
// once, and the writes that follow are dropped without harm.
TEST(LogFile, AFolderThatCannotBeWrittenIsToldOnce) {
  kor_wintest::temp_dir d;
  kor_wintest::write_file(d.wpath() + L"\\log", "not a folder");
  problems.clear();
  const std::string dir = d.path() + "\\log";
  korvane_logfile_limits lim;
  lim.retry_ms = 0;  // tried again at every line
  EXPECT_EQ(korvane_logfile_open(dir.c_str(), keep_problem, lim), -1);
  for (int i = 0; i < 3; i++) korvane_logfile_write(VTC_ERROR, "H ", "dropped\n");
  korvane_logfile_close();
  EXPECT_EQ(problems, "The log file " + dir + "\\korvane.log cannot be written: its folder " +
                          dir + " is not a plain folder. Its lines are dropped until it can be "
                          "written.\n");
  EXPECT_EQ(kor_wintest::read_file(d.wpath() + L"\\log"), "not a folder");
}

// ---------------------------------------------------------------------------
// The machine folder's access lists.

namespace {

struct sd_ptr {
  PSECURITY_DESCRIPTOR p = nullptr;
  explicit sd_ptr(const wchar_t *sddl) {
    EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &p,
                                                                     nullptr))
        << kor_wintest::narrow(sddl);
  }
  ~sd_ptr() { LocalFree(p); }
};

}  // namespace

TEST(MachineFolder, WhoElseMayChangeIt) {
  struct Case {
    const wchar_t *sddl;
    bool replace_only;
    const char *want;  // a piece of the answer; "" for nobody
  };
  static const Case kCases[] = {
      {ODR_MACHINE_DIR_SDDL, false, ""},
      {ODR_MACHINE_ENROLL_SDDL, false, ""},  // listing is no change
      {L"O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", false, ""},
      {L"O:BAD:(A;OICI;FA;;;SY)(A;;0x100116;;;BU)", false, "Users"},     // add files
      {L"O:BAD:(A;OICI;FA;;;SY)(A;;GW;;;BU)", false, "Users"},           // generic write
      {L"O:BAD:(A;OICI;FA;;;SY)(A;;WD;;;AU)", false, "Authenticated"},   // its access list
      {L"O:BUD:(A;OICI;FA;;;SY)", false, "(its owner)"},
      {L"O:BAD:(A;OICIIO;FA;;;BU)(A;;FA;;;SY)", false, ""},  // for what is made inside only
      {L"O:BAD:(D;;FA;;;BU)(A;;FA;;;SY)", false, ""},
      {L"O:BAD:(A;;0x1200a9;;;WD)", false, ""},              // read and list
      {L"O:BAD:(A;;0x2;;;WD)", false, "Everyone"},
      // Of the parent only taking or re-permissioning what is in it counts.
      {L"O:BAD:(A;OICI;FA;;;SY)(A;;0x100116;;;BU)", true, ""},
      {L"O:BAD:(A;OICI;FA;;;SY)(A;;0x40;;;BU)", true, "Users"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(kor_wintest::narrow(c.sddl));
    sd_ptr sd(c.sddl);
    const std::string who = odr_sd_writers(sd.p, nullptr, c.replace_only);
    if (*c.want == '\0')
      EXPECT_EQ(who, "");
    else
      EXPECT_NE(who.find(c.want), std::string::npos) << who;
  }
  // No access list at all: everyone may do everything.
  SECURITY_DESCRIPTOR open;
  ASSERT_TRUE(InitializeSecurityDescriptor(&open, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&open, TRUE, nullptr, FALSE));
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD n = sizeof sid;
  ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &n));
  ASSERT_TRUE(SetSecurityDescriptorOwner(&open, sid, FALSE));
  EXPECT_EQ(odr_sd_writers(&open, nullptr, false), "everyone");
}

// The lists as the system's own access check reads them for an account
// without the administrators' rights (a restricted copy of ours, the group
// for denying only): no band file, no adding to the folder, but the status
// file and the enrollment directory's names.
TEST(MachineFolder, AUsersTokenReadsTheStatusFileAlone) {
  HANDLE tok = nullptr, restricted = nullptr, user = nullptr, admin = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &tok));
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD n = sizeof sid;
  ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &n));
  SID_AND_ATTRIBUTES deny{sid, 0};
  ASSERT_TRUE(CreateRestrictedToken(tok, 0, 1, &deny, 0, nullptr, 0, nullptr, &restricted));
  ASSERT_TRUE(DuplicateToken(restricted, SecurityImpersonation, &user));
  ASSERT_TRUE(DuplicateToken(tok, SecurityImpersonation, &admin));
  // Our own account's entry would let us in whatever the list says: the
  // lists are checked as they are made, owner and all, for a token that is
  // only a member of the groups.
  auto granted = [](HANDLE token, const wchar_t *sddl, ACCESS_MASK want) {
    sd_ptr sd(sddl);
    GENERIC_MAPPING map{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                        FILE_ALL_ACCESS};
    PRIVILEGE_SET ps;
    DWORD ps_len = sizeof ps, got = 0;
    BOOL ok = FALSE;
    EXPECT_TRUE(AccessCheck(sd.p, token, want, &map, &ps, &ps_len, &got, &ok));
    return ok != FALSE;
  };
  // A band file gets the folders' inherited entries: SYSTEM and Administrators.
  EXPECT_FALSE(granted(user, ODR_MACHINE_DIR_SDDL, FILE_GENERIC_READ));
  EXPECT_FALSE(granted(user, ODR_MACHINE_DIR_SDDL, FILE_ADD_FILE));
  EXPECT_FALSE(granted(user, ODR_MACHINE_ENROLL_SDDL, FILE_ADD_FILE));
  EXPECT_TRUE(granted(user, ODR_MACHINE_ENROLL_SDDL, FILE_LIST_DIRECTORY));
  EXPECT_TRUE(granted(user, ODR_MACHINE_SHARED_FILE_SDDL, FILE_GENERIC_READ));
  EXPECT_FALSE(granted(user, ODR_MACHINE_SHARED_FILE_SDDL, FILE_WRITE_DATA));
  EXPECT_TRUE(granted(admin, ODR_MACHINE_DIR_SDDL, FILE_ALL_ACCESS));
  EXPECT_TRUE(granted(admin, ODR_MACHINE_SHARED_FILE_SDDL, FILE_ALL_ACCESS));
  for (HANDLE h : {tok, restricted, user, admin}) CloseHandle(h);
}

namespace {

std::wstring machine_base;

class MachinePrepare : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_base = dir_.wpath();
    saved_ = odr_machine_lookup;
    odr_machine_lookup = [](wchar_t **path) -> long {
      const size_t bytes = (machine_base.size() + 1) * sizeof(wchar_t);
      *path = static_cast<wchar_t *>(CoTaskMemAlloc(bytes));
      memcpy(*path, machine_base.c_str(), bytes);
      return S_OK;
    };
  }
  void TearDown() override { odr_machine_lookup = saved_; }
  kor_wintest::temp_dir dir_;
  odr_appdata_lookup_fn saved_;
};

}  // namespace

TEST_F(MachinePrepare, MadeOnceThenCheckedAndRefusedWhenOthersMayWrite) {
  std::string dir, err;
  ASSERT_EQ(odr_machine_prepare(&dir, &err), 0) << err;
  EXPECT_EQ(dir, dir_.path() + "\\Pelgrin Networks\\Korvane");
  EXPECT_TRUE(exists(dir_.wpath() + L"\\Pelgrin Networks\\Korvane\\enroll"));
  // Made with the folders' list, not ProgramData's (which lets everyone
  // read; wine keeps a list as the Unix modes, so what it can show is that
  // no entry for everyone came with it).
  for (const wchar_t *sub : {L"\\Pelgrin Networks", L"\\Pelgrin Networks\\Korvane",
                             L"\\Pelgrin Networks\\Korvane\\enroll"}) {
    SCOPED_TRACE(kor_wintest::narrow(sub));
    PSECURITY_DESCRIPTOR got = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW((dir_.wpath() + sub).c_str(), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                    nullptr, &got),
              DWORD(ERROR_SUCCESS));
    wchar_t *text = nullptr;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
        got, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr));
    EXPECT_EQ(std::wstring(text).find(L";;;WD)"), std::wstring::npos) << kor_wintest::narrow(text);
    LocalFree(text);
    LocalFree(got);
  }
  ASSERT_EQ(odr_machine_prepare(&dir, &err), 0) << err;  // as it made it

  // Everyone given full control of the folder (on wine: the others' bits).
  std::wstring w = dir_.wpath() + L"\\Pelgrin Networks\\Korvane";
  sd_ptr open(L"D:(A;OICI;FA;;;WD)(A;OICI;FA;;;SY)");
  BOOL present, defaulted;
  PACL dacl;
  ASSERT_TRUE(GetSecurityDescriptorDacl(open.p, &present, &dacl, &defaulted));
  ASSERT_EQ(SetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, dacl, nullptr),
            DWORD(ERROR_SUCCESS));
  EXPECT_EQ(odr_machine_prepare(&dir, &err), -1);
  EXPECT_EQ(dir, "");
  EXPECT_NE(err.find("The machine-wide data folder " + dir_.path() +
                     "\\Pelgrin Networks\\Korvane can be changed by others"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Everyone"), std::string::npos) << err;
}

TEST_F(MachinePrepare, AFileInPlaceOfAFolderIsRefused) {
  ASSERT_TRUE(CreateDirectoryW((dir_.wpath() + L"\\Pelgrin Networks").c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW((dir_.wpath() + L"\\Pelgrin Networks\\Korvane").c_str(), nullptr));
  kor_wintest::write_file(dir_.wpath() + L"\\Pelgrin Networks\\Korvane\\enroll", "x");
  std::string dir, err;
  EXPECT_EQ(odr_machine_prepare(&dir, &err), -1);
  EXPECT_NE(err.find("Korvane\\enroll is not a plain folder"), std::string::npos) << err;
}

// ---------------------------------------------------------------------------
// The event log.

namespace {

struct entry {
  WORD type;
  DWORD id;
  std::wstring text;
};
std::vector<entry> entries;
void keep_entry(WORD type, DWORD id, const wchar_t *text) { entries.push_back({type, id, text}); }

}  // namespace

TEST(EventLog, TypesFollowTheMessagesAndTheTableShowsTheText) {
  korvane_event_write_fn saved = korvane_event_write;
  korvane_event_write = keep_entry;
  entries.clear();
  const struct {
    DWORD id;
    WORD type;
  } kCases[] = {{KORVANE_EVENT_STARTED, EVENTLOG_INFORMATION_TYPE},
                {KORVANE_EVENT_STOPPED, EVENTLOG_INFORMATION_TYPE},
                {KORVANE_EVENT_NOT_STARTED, EVENTLOG_ERROR_TYPE},
                {KORVANE_EVENT_FAILED, EVENTLOG_ERROR_TYPE},
                {KORVANE_EVENT_FATAL, EVENTLOG_ERROR_TYPE},
                {KORVANE_EVENT_LOG_PROBLEM, EVENTLOG_WARNING_TYPE}};
  for (const auto &c : kCases) korvane_event(c.id, "Grüße, 100% \"so\"");
  korvane_event_write = saved;
  ASSERT_EQ(entries.size(), std::size(kCases));

  // korvane.exe is the source's message file: each of its messages shows
  // the entry's text as it is.
  const std::wstring exe = kor_wintest::exe_dir() + L"..\\..\\bin\\korvane\\korvane.exe";
  HMODULE m = LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(m, nullptr) << kor_wintest::narrow(exe) << " " << GetLastError();
  for (size_t i = 0; i < entries.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(entries[i].id, kCases[i].id);
    EXPECT_EQ(entries[i].type, kCases[i].type);
    EXPECT_EQ(entries[i].text, L"Gr\u00fc\u00dfe, 100% \"so\"");
    DWORD_PTR args[1] = {reinterpret_cast<DWORD_PTR>(entries[i].text.c_str())};
    wchar_t buf[256];
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY,
                                   m, entries[i].id, 0x409, buf, 256,
                                   reinterpret_cast<va_list *>(args));
    ASSERT_GT(n, 0u) << GetLastError();
    std::wstring shown(buf, n);
    while (!shown.empty() && (shown.back() == L'\n' || shown.back() == L'\r')) shown.pop_back();
    EXPECT_EQ(shown, entries[i].text);
  }
  FreeLibrary(m);
}
