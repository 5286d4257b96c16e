// The service's log file: appends, rotation by size, and the flush policy.
#include "korvane_logfile.h"

#include <winsock2.h>
#include <windows.h>

#include <cstring>
#include <string>

#include "odr.h"
#include "odr_win32.h"
#include "vtc_log.h"

namespace {

// All of it under lf_mtx, a critical section (recursive: a fatal assertion
// raised while a line is written on the same thread still gets its report
// out).
CRITICAL_SECTION lf_mtx;
INIT_ONCE lf_once = INIT_ONCE_STATIC_INIT;
HANDLE lf_file = INVALID_HANDLE_VALUE;
uint64_t lf_size;              // bytes in korvane.log
std::wstring lf_dir;           // the folder, as the system takes it
std::string lf_path;           // korvane.log, UTF-8
korvane_logfile_limits lf_limits;
void (*lf_problem)(const char *text);
bool lf_failing;               // told `problem`; retried after lf_limits.retry_ms
uint64_t lf_failed_at;         // GetTickCount64() of the failure

BOOL CALLBACK lf_init(PINIT_ONCE, PVOID, PVOID *) {
  InitializeCriticalSection(&lf_mtx);
  return TRUE;
}

struct lf_lock {
  lf_lock() {
    InitOnceExecuteOnce(&lf_once, lf_init, nullptr, nullptr);
    EnterCriticalSection(&lf_mtx);
  }
  ~lf_lock() { LeaveCriticalSection(&lf_mtx); }
};

std::wstring lf_name(int i) {
  return lf_dir + (i == 0 ? L"\\korvane.log" : L"\\korvane." + std::to_wstring(i) + L".log");
}

void lf_fail_why(const char *what, const std::string &why) {
  if (lf_file != INVALID_HANDLE_VALUE) CloseHandle(lf_file);
  lf_file = INVALID_HANDLE_VALUE;
  lf_failed_at = GetTickCount64();
  if (lf_failing) return;
  lf_failing = true;
  if (lf_problem == nullptr) return;
  std::string text = "The log file " + lf_path + " cannot be " + what + ": " + why;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  text += " Its lines are dropped until it can be written.";
  lf_problem(text.c_str());
}

void lf_fail(const char *what, DWORD e) { lf_fail_why(what, odr_win32_error_text(e) + "."); }

// lf_open opens korvane.log for appending (creating it) and reads its size.
bool lf_open(void) {
  lf_file = CreateFileW(lf_name(0).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        odr_machine_file_attributes(), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                        nullptr);
  if (lf_file == INVALID_HANDLE_VALUE) {
    lf_fail("opened", GetLastError());
    return false;
  }
  LARGE_INTEGER size;
  if (!GetFileSizeEx(lf_file, &size)) {
    lf_fail("read", GetLastError());
    return false;
  }
  lf_size = static_cast<uint64_t>(size.QuadPart);
  lf_failing = false;
  return true;
}

// lf_rotate moves korvane.log to korvane.1.log and each older one up by
// one, dropping the oldest, and starts korvane.log afresh. A file that
// someone holds open without letting it be moved stays where it is; when
// that is korvane.log itself, it is started over rather than let grow.
void lf_rotate(void) {
  CloseHandle(lf_file);
  lf_file = INVALID_HANDLE_VALUE;
  const int last = lf_limits.files - 1;
  bool moved = last == 0;
  if (last > 0) {
    DeleteFileW(lf_name(last).c_str());
    for (int i = last - 1; i >= 1; i--) MoveFileExW(lf_name(i).c_str(), lf_name(i + 1).c_str(), 0);
    moved = MoveFileExW(lf_name(0).c_str(), lf_name(1).c_str(), 0) != 0;
  }
  if (!moved) {
    HANDLE h = CreateFileW(lf_name(0).c_str(), GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  (void)lf_open();
}

bool lf_write_all(const char *p, size_t n) {
  while (n > 0) {
    DWORD done = 0;
    const DWORD chunk = n > 0x10000000 ? 0x10000000 : static_cast<DWORD>(n);
    if (!WriteFile(lf_file, p, chunk, &done, nullptr) || done == 0) return false;
    p += done;
    n -= done;
  }
  return true;
}

}  // namespace

int korvane_logfile_open(const char *dir, void (*problem)(const char *text),
                         const korvane_logfile_limits &limits) {
  lf_lock l;
  if (lf_file != INVALID_HANDLE_VALUE) CloseHandle(lf_file);
  lf_file = INVALID_HANDLE_VALUE;
  lf_limits = limits;
  if (lf_limits.files < 1) lf_limits.files = 1;
  lf_problem = problem;
  lf_failing = false;
  lf_path = std::string(dir) + "\\" + KORVANE_LOG_NAME;
  if (!odr_wide(dir, &lf_dir)) {
    lf_fail("named", ERROR_NO_UNICODE_TRANSLATION);
    return -1;
  }
  // A link would lead the lines and the rotation's removals elsewhere.
  const DWORD attrs = GetFileAttributesW(lf_dir.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES &&
      ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0 || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0)) {
    lf_fail_why("written", "its folder " + std::string(dir) + " is not a plain folder.");
    return -1;
  }
  if (ODR_mkdir_p(dir) != 0) {
    const int e = ODR_errno();
    lf_fail_why("written", "its folder " + std::string(dir) + " cannot be made (" +
                               ODR_strerror(e) + ").");
    return -1;
  }
  return lf_open() ? 0 : -1;
}

void korvane_logfile_write(int lvl, const char *head, const char *text) {
  lf_lock l;
  if (lf_path.empty()) return;
  if (lf_file == INVALID_HANDLE_VALUE) {
    if (GetTickCount64() - lf_failed_at < lf_limits.retry_ms || !lf_open()) return;
  }
  const size_t head_len = strlen(head), text_len = strlen(text);
  const uint64_t len = head_len + text_len;
  if (lf_size > 0 && lf_size + len > lf_limits.max_bytes) {
    lf_rotate();
    if (lf_file == INVALID_HANDLE_VALUE) return;
  }
  if (!lf_write_all(head, head_len) || !lf_write_all(text, text_len)) {
    lf_fail("written", GetLastError());
    return;
  }
  lf_size += len;
  if (lvl <= VTC_WARN && !FlushFileBuffers(lf_file)) lf_fail("flushed", GetLastError());
}

std::string korvane_logfile_path(void) {
  lf_lock l;
  return lf_path;
}

void korvane_logfile_close(void) {
  lf_lock l;
  if (lf_file != INVALID_HANDLE_VALUE) CloseHandle(lf_file);
  lf_file = INVALID_HANDLE_VALUE;
  lf_path.clear();
}
