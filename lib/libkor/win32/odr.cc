// The OS layer on Windows: Winsock 2, the shell folder lookup and the Win32
// file, time and error functions.
//
// Paths are UTF-8 in the program and UTF-16 at the system: every file call
// here goes through the wide functions, so a data folder under a user name
// with non-ASCII letters works whatever the ANSI code page is.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <bcrypt.h>
#include <io.h>
#include <malloc.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "odr.h"
#include "odr_int.h"
#include "odr_win32.h"
#include "vtc_log.h"

namespace {

// The data directory, the enrollment directory and the file names under it
// must fit in 1024 bytes, so the folder itself is held to less.
char odr_appdata_buf[900];
char odr_datadir_buf[1024];
// Per thread: the adapter's reader thread asks for texts while the main
// loop may do the same.
thread_local char odr_strerror_buf[512];

// The performance counter's frequency, read once on the first monotonic
// request (two threads may make theirs at the same time).
INIT_ONCE odr_qpf_once = INIT_ONCE_STATIC_INIT;
LARGE_INTEGER odr_qpf;

BOOL CALLBACK odr_qpf_read(PINIT_ONCE, PVOID, PVOID *) {
  BOOL ret = QueryPerformanceFrequency(&odr_qpf);
  KOR_ASSERT(ret != 0);
  return TRUE;
}

// Unix time 0 in FILETIME units (100 ns since 1601-01-01).
constexpr uint64_t ODR_EPOCH_DIFF = 116444736000000000ULL;

// Resets in a row that one UDP receive passes over before it gives up.
constexpr int ODR_UDP_RESET_TRIES = 64;

}  // namespace

odr_recvfrom_fn odr_recvfrom_call = recvfrom;

odr_appdata_lookup_fn odr_appdata_lookup = [](wchar_t **path) -> long {
  return SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, path);
};

bool odr_wide(const char *s, std::wstring *out) {
  out->clear();
  if (*s == '\0') return true;
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s, -1, nullptr, 0);
  if (n <= 0) return false;
  out->resize(static_cast<size_t>(n));
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s, -1, out->data(), n) != n) {
    out->clear();
    return false;
  }
  out->resize(static_cast<size_t>(n - 1));
  return true;
}

bool odr_utf8(const wchar_t *w, std::string *out) {
  out->clear();
  if (*w == L'\0') return true;
  const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w, -1, nullptr, 0, nullptr,
                                    nullptr);
  if (n <= 0) return false;
  out->resize(static_cast<size_t>(n));
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w, -1, out->data(), n, nullptr,
                          nullptr) != n) {
    out->clear();
    return false;
  }
  out->resize(static_cast<size_t>(n - 1));
  return true;
}

void odr_plain_path(std::string *path) {
  const std::string &p = *path;
  if (p.size() < 4 || p.compare(0, 4, "\\\\?\\") != 0) return;
  if (p.size() >= 8 && (p[4] == 'U' || p[4] == 'u') && (p[5] == 'N' || p[5] == 'n') &&
      (p[6] == 'C' || p[6] == 'c') && p[7] == '\\') {
    *path = "\\\\" + p.substr(8);
    return;
  }
  const bool drive = p.size() >= 6 && ((p[4] >= 'A' && p[4] <= 'Z') || (p[4] >= 'a' && p[4] <= 'z')) &&
                     p[5] == ':';
  if (drive) *path = p.substr(4);
}

void ODR_libinit(void) {
  WSADATA wsa;
  int ret = WSAStartup(MAKEWORD(2, 2), &wsa);
  KOR_ASSERT(ret == 0);
  odr_pthread_start();
  srand(static_cast<unsigned>(time(nullptr)));

  // The current user's roaming application data folder, as it is now; it
  // is not created here. A profile without one (a service account, a
  // broken profile) is the user's to mend: say so and end, as on POSIX.
  PWSTR w = nullptr;
  const bool machine = odr_machine_scope();
  const HRESULT r = machine ? odr_machine_lookup(&w) : odr_appdata_lookup(&w);
  if (r != S_OK || w == nullptr) {
    CoTaskMemFree(w);
    fprintf(stderr, "[ERROR] No data folder: the %s cannot be found (0x%08lx)\n",
            machine ? "common application data folder"
                    : "roaming application data folder of this user",
            static_cast<unsigned long>(r));
    exit(1);
  }
  std::string folder;
  const bool ok = odr_utf8(w, &folder);
  CoTaskMemFree(w);
  // The data folder's paths are made with '/' separators, which a path in
  // the \\?\ form would take as part of a name; they stay within MAX_PATH
  // (the buffer's bound), where the plain form works everywhere.
  odr_plain_path(&folder);
  if (!ok || folder.size() >= sizeof odr_appdata_buf) {
    fprintf(stderr, "[ERROR] The data folder path cannot be used (longer than %zu bytes)\n",
            sizeof odr_appdata_buf - 1);
    exit(1);
  }
  memcpy(odr_appdata_buf, folder.c_str(), folder.size() + 1);
  std::string dir, err;
  if (odr_machine_prepare_at_init() && odr_machine_prepare(&dir, &err) != 0) {
    fprintf(stderr, "[ERROR] %s\n", err.c_str());
    exit(1);
  }
}

void ODR_random(void *buf, size_t len) {
  uint8_t *p = static_cast<uint8_t *>(buf);
  while (len > 0) {
    const ULONG n = len > 0x10000000 ? 0x10000000 : static_cast<ULONG>(len);
    const NTSTATUS st = BCryptGenRandom(nullptr, p, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    KOR_ASSERT(st == 0);
    p += n;
    len -= n;
  }
}

int ODR_corefile_init(void) { return 0; }

int ODR_errno(void) { return errno; }

int ODR_sockerrno(void) { return WSAGetLastError(); }

const char *odr_win32_strerror(unsigned long code) {
  const DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  char *msg = nullptr;
  DWORD n = FormatMessageA(flags, nullptr, static_cast<DWORD>(code), 0x409,
                           reinterpret_cast<char *>(&msg), 0, nullptr);
  if (n == 0) {
    // A system without the US English texts still has its own.
    n = FormatMessageA(flags, nullptr, static_cast<DWORD>(code), 0,
                       reinterpret_cast<char *>(&msg), 0, nullptr);
  }
  if (n == 0) {
    snprintf(odr_strerror_buf, sizeof odr_strerror_buf, "Unknown error %d",
             static_cast<int>(code));
    return odr_strerror_buf;
  }
  const size_t l = strlen(msg);
  if (!(l < sizeof(odr_strerror_buf))) {
    LocalFree(msg);
    assert_fail(__func__, __FILE__, __LINE__, "l < sizeof(buf)", 0);
  }
  snprintf(odr_strerror_buf, sizeof odr_strerror_buf, "%s", msg);
  LocalFree(msg);
  return odr_strerror_buf;
}

std::string odr_win32_error_text(unsigned long code) {
  std::string t = odr_win32_strerror(code);
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.pop_back();
  return t + " (" + std::to_string(code) + ")";
}

const char *ODR_strerror(int code) {
  // The shared code holds errno values (the C runtime's, set also by this
  // layer's file functions) and socket codes, which start at 10000. A value
  // below that which the C runtime names is its errno; any other is a
  // system code.
  if (code > 0 && code < WSABASEERR) {
    const char *text = strerror(code);
    if (text != nullptr && strncmp(text, "Unknown error", 13) != 0) {
      snprintf(odr_strerror_buf, sizeof odr_strerror_buf, "%s", text);
      return odr_strerror_buf;
    }
  }
  return odr_win32_strerror(static_cast<unsigned long>(code));
}

const char *ODR_appdata(void) { return odr_appdata_buf; }

const char *ODR_datadir(void) {
  snprintf(odr_datadir_buf, sizeof odr_datadir_buf, "%s\\Pelgrin Networks\\Korvane",
           ODR_appdata());
  return odr_datadir_buf;
}

namespace {

bool odr_is_dir(const wchar_t *w) {
  const DWORD a = GetFileAttributesW(w);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

// A drive prefix ("C:") or a share cannot be created but is a directory.
namespace {

// The end of the path component that starts at `i`, past its separator.
size_t odr_skip_component(const char *path, size_t i) {
  while (path[i] != '\0' && path[i] != '\\') i++;
  return path[i] == '\\' ? i + 1 : i;
}

bool odr_is_drive(const char *p) {
  return ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':';
}

}  // namespace

size_t odr_path_root_len(const char *path) {
  if (path[0] == '\\' && path[1] == '\\') {
    if ((path[2] == '?' || path[2] == '.') && path[3] == '\\') {
      const char *q = path + 4;
      if ((q[0] == 'U' || q[0] == 'u') && (q[1] == 'N' || q[1] == 'n') &&
          (q[2] == 'C' || q[2] == 'c') && q[3] == '\\')
        return odr_skip_component(path, odr_skip_component(path, 8));  // server, share
      if (odr_is_drive(q)) return q[2] == '\\' ? 7 : 6;
      return odr_skip_component(path, 4);  // a volume or a device
    }
    return odr_skip_component(path, odr_skip_component(path, 2));  // server, share
  }
  if (odr_is_drive(path)) return path[2] == '\\' ? 3 : 2;
  return path[0] == '\\' ? 1 : 0;
}

int odr_mkdir_one(const char *path) {
  std::wstring w;
  if (!odr_wide(path, &w)) {
    errno = EINVAL;
    return -1;
  }
  if (CreateDirectoryW(w.c_str(), odr_machine_dir_attributes()) || odr_is_dir(w.c_str())) return 0;
  errno = GetLastError() == ERROR_ALREADY_EXISTS ? ENOTDIR : ENOENT;
  return -1;
}

int ODR_access(const char *path, int mode) {
  if (mode != 0) KOR_NOTREACHED();
  std::wstring w;
  if (!odr_wide(path, &w)) {
    errno = EINVAL;
    return -1;
  }
  return _waccess(w.c_str(), 0) == 0 ? 0 : -1;
}

int ODR_remove(const char *path) {
  std::wstring w;
  if (!odr_wide(path, &w)) {
    errno = EINVAL;
    return -1;
  }
  return _wremove(w.c_str());
}

int ODR_traversal_dir(struct vtc_handle *vl, const char *dir, odr_traversal_cb cb, void *arg) {
  std::wstring pattern;
  if (!odr_wide(dir, &pattern)) {
    vtc_log(vl, VTC_ERROR, "BANDEC_XXXXX: FindFirstFileA() failed: %d",
            static_cast<int>(ERROR_NO_UNICODE_TRANSLATION));
    return -1;
  }
  pattern += L"\\*";
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(pattern.c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) {
    vtc_log(vl, VTC_ERROR, "BANDEC_XXXXX: FindFirstFileA() failed: %d",
            static_cast<int>(GetLastError()));
    return -1;
  }
  do {
    if (wcscmp(fd.cFileName, L".") == 0 || wcscmp(fd.cFileName, L"..") == 0) continue;
    std::string name;
    if (!odr_utf8(fd.cFileName, &name)) continue;  // no file of ours is named so
    if (cb(vl, name.c_str(), arg) != 0) break;
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  return 0;
}

int ODR_clock_gettime(int clock_id, struct odr_timespec *ts) {
  switch (clock_id) {
    case ODR_CLOCK_MONOTONIC:
    case ODR_CLOCK_MONOTONIC_RAW: {
      InitOnceExecuteOnce(&odr_qpf_once, odr_qpf_read, nullptr, nullptr);
      LARGE_INTEGER c;
      BOOL ret = QueryPerformanceCounter(&c);
      KOR_ASSERT(ret != 0);
      const uint64_t f = static_cast<uint64_t>(odr_qpf.QuadPart);
      const uint64_t v = static_cast<uint64_t>(c.QuadPart);
      ts->tv_sec = static_cast<int64_t>(v / f);
      // 128 bits: a remainder times 1e9 overflows 64 bits above 18 GHz.
      ts->tv_nsec =
          static_cast<int64_t>(static_cast<unsigned __int128>(v % f) * 1000000000u / f);
      return 0;
    }
    case ODR_CLOCK_REALTIME: {
      FILETIME ft;
      GetSystemTimePreciseAsFileTime(&ft);
      const uint64_t v =
          ((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) - ODR_EPOCH_DIFF;
      ts->tv_sec = static_cast<int64_t>(v / 10000000);
      ts->tv_nsec = static_cast<int64_t>(v % 10000000) * 100;
      return 0;
    }
    default:
      KOR_NOTREACHED();
  }
}

uint64_t ODR_ticks(void) { return GetTickCount64() / 10; }

void ODR_exit_now(int status) {
  // TerminateProcess, not ExitProcess: the latter still runs the C
  // runtime's and the libraries' exit handlers through DLL detach.
  (void)TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  for (;;) Sleep(INFINITE);  // the termination is under way
}

int ODR_keep_memory_private(void) {
  // No core files here; a crash report of Windows Error Reporting is the
  // administrator's choice, and reading another process's memory already
  // needs rights over it that an ordinary same-user process is not given.
  return 0;
}

int ODR_msleep(int ms) {
  Sleep(ms < 0 ? 0 : static_cast<DWORD>(ms));
  return 0;
}

int ODR_getpid(void) { return int(GetCurrentProcessId()); }

bool ODR_process_alive(int pid) {
  if (pid <= 0) return false;
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
  // Denied: it exists, under another user.
  if (h == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
  DWORD code = 0;
  const bool alive = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  CloseHandle(h);
  return alive;
}

void ODR_heap_trim(void) {
  _heapmin();
}

void ODR_heap_init(void) {
  // The CRT's heap keeps no limits of this kind to set.
}

void ODR_strftime(char *buf, size_t len, const char *fmt, double t) {
  if (len == 0) return;
  buf[0] = '\0';
  const __time64_t secs = static_cast<__time64_t>(ODR_trunc(t));
  struct tm tm;
  if (_gmtime64_s(&tm, &secs) != 0) return;
  // The C runtime knows no %T: spell it out.
  std::string f;
  for (const char *p = fmt; *p != '\0'; p++) {
    if (p[0] == '%' && p[1] == 'T') {
      f += "%H:%M:%S";
      p++;
    } else if (p[0] == '%' && p[1] != '\0') {
      f += p[0];
      f += p[1];
      p++;
    } else {
      f += *p;
    }
  }
  if (strftime(buf, len, f.c_str(), &tm) == 0) buf[0] = '\0';
}

long ODR_read(struct vtc_handle *vl, odr_socket_t fd, void *buf, size_t len) {
  const int n = len > INT_MAX ? INT_MAX : static_cast<int>(len);
  const int read = recv(static_cast<SOCKET>(fd), static_cast<char *>(buf), n, 0);
  if (read == 0) return 0;
  if (read == SOCKET_ERROR) {
    const int err = ODR_sockerrno();
    vtc_log(vl, VTC_WARN, "BANDEC_XXXXX: recv(2) error: read %d error %ld", -1,
            static_cast<long>(err));
    WSASetLastError(err);  // the caller may still want to look at it
    return -1;
  }
  KOR_ASSERT(read > 0);
  return read;
}

long ODR_recvfrom(struct vtc_handle *vl, odr_socket_t fd, void *buf, size_t len, int flags,
                  struct sockaddr *from, odr_socklen_t *fromlen) {
  const int f = (flags & 1) ? MSG_WAITALL : 0;
  const int size = len > INT_MAX ? INT_MAX : static_cast<int>(len);
  const odr_socklen_t flen = fromlen != nullptr ? *fromlen : 0;
  for (int tries = 1;; tries++) {
    if (fromlen != nullptr) *fromlen = flen;
    const int n =
        odr_recvfrom_call(static_cast<SOCKET>(fd), static_cast<char *>(buf), size, f, from, fromlen);
    if (n != SOCKET_ERROR) {
      KOR_ASSERT(n >= 0);
      return n;
    }
    const int err = ODR_sockerrno();
    // A UDP socket can still report an ICMP error for an earlier datagram
    // as a reset (odr_socket turns that off, but a socket may come from
    // elsewhere): no news about this receive, which is tried again. Anyone
    // can send ICMP, so a run of them reads as "nothing waiting", quietly.
    if (odr_udp_reset(fd, err)) {
      if (tries < ODR_UDP_RESET_TRIES) continue;
      WSASetLastError(WSAEWOULDBLOCK);
      return -1;
    }
    vtc_log(vl, VTC_WARN, "BANDEC_XXXXX: recvfrom(2) error: read %d error %ld", -1,
            static_cast<long>(err));
    WSASetLastError(err);  // the caller may still want to look at it
    return -1;
  }
}

char *ODR_strdup(const char *s) {
  const size_t n = strlen(s) + 1;
  char *d = static_cast<char *>(malloc(n));
  if (d != nullptr) memcpy(d, s, n);
  return d;
}

namespace {

int odr_lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

}  // namespace

int ODR_strncasecmp(const char *a, const char *b, size_t n) {
  for (size_t i = 0; i < n; i++) {
    const int ca = odr_lower(static_cast<unsigned char>(a[i]));
    const int cb = odr_lower(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca - cb;
    if (ca == 0) break;
  }
  return 0;
}

const char *ODR_strcasestr(const char *haystack, const char *needle) {
  const size_t n = strlen(needle);
  for (const char *p = haystack;; p++) {
    if (ODR_strncasecmp(p, needle, n) == 0) return p;
    if (*p == '\0') return nullptr;
  }
}

