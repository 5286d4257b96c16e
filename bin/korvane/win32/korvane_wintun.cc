// The Wintun adapter: loading the DLL, its log messages, creating the
// adapter, its address and MTU, and the close.
#include "korvane_wintun.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "korvane.h"
#include "odr.h"
#include "odr_win32.h"
#include "vtc_log.h"
#include "vuuid.h"

struct wintun_api wintun;
wintun_adapter_t band_wintun_adapter;
wintun_session_t band_wintun_session;

namespace {

// The row as InitializeUnicastIpAddressEntry documents it: origins
// "unchanged", infinite lifetimes, the prefix length "unchanged", the rest
// zero. Written here because not every system that runs Windows programs
// has the call (wine lacks it).
void WINAPI wintun_init_row(MIB_UNICASTIPADDRESS_ROW *row) {
  memset(row, 0, sizeof *row);
  row->PrefixOrigin = IpPrefixOriginUnchanged;
  row->SuffixOrigin = IpSuffixOriginUnchanged;
  row->ValidLifetime = 0xffffffff;
  row->PreferredLifetime = 0xffffffff;
  row->OnLinkPrefixLength = 0xff;
  row->SkipAsSource = FALSE;
}

// Whether the interface `luid` has the IPv4 address `addr` (network order)
// already: false also when the list cannot be read.
bool WINAPI wintun_has_address(const NET_LUID *luid, uint32_t addr) {
  ULONG len = 16 * 1024;
  std::string buf;
  DWORD r = ERROR_BUFFER_OVERFLOW;
  for (int tries = 0; tries < 3 && r == ERROR_BUFFER_OVERFLOW; tries++) {
    buf.resize(len);
    r = GetAdaptersAddresses(AF_INET,
                             GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                                 GAA_FLAG_SKIP_DNS_SERVER,
                             nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES *>(buf.data()), &len);
  }
  if (r != NO_ERROR) return false;
  for (auto *a = reinterpret_cast<IP_ADAPTER_ADDRESSES *>(buf.data()); a != nullptr;
       a = a->Next) {
    if (a->Luid.Value != luid->Value) continue;
    for (IP_ADAPTER_UNICAST_ADDRESS *u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const SOCKADDR *sa = u->Address.lpSockaddr;
      if (sa != nullptr && sa->sa_family == AF_INET &&
          reinterpret_cast<const sockaddr_in *>(sa)->sin_addr.s_addr == addr)
        return true;
    }
  }
  return false;
}

}  // namespace

struct wintun_ip_ops wintun_ip = {wintun_init_row, ConvertInterfaceLuidToIndex,
                                  CreateUnicastIpAddressEntry, wintun_has_address};

namespace {

HMODULE wintun_dll;

struct wintun_entry {
  const char *name;
  size_t offset;  // of its pointer in struct wintun_api
};

// The order of resolution; the first one missing ends it.
constexpr wintun_entry wintun_entries[] = {
    {"WintunCreateAdapter", offsetof(wintun_api, create_adapter)},
    {"WintunCloseAdapter", offsetof(wintun_api, close_adapter)},
    {"WintunOpenAdapter", offsetof(wintun_api, open_adapter)},
    {"WintunGetAdapterLUID", offsetof(wintun_api, get_adapter_luid)},
    {"WintunGetRunningDriverVersion", offsetof(wintun_api, get_running_driver_version)},
    {"WintunDeleteDriver", offsetof(wintun_api, delete_driver)},
    {"WintunSetLogger", offsetof(wintun_api, set_logger)},
    {"WintunStartSession", offsetof(wintun_api, start_session)},
    {"WintunEndSession", offsetof(wintun_api, end_session)},
    {"WintunGetReadWaitEvent", offsetof(wintun_api, get_read_wait_event)},
    {"WintunReceivePacket", offsetof(wintun_api, receive_packet)},
    {"WintunReleaseReceivePacket", offsetof(wintun_api, release_receive_packet)},
    {"WintunAllocateSendPacket", offsetof(wintun_api, allocate_send_packet)},
    {"WintunSendPacket", offsetof(wintun_api, send_packet)},
};
static_assert(sizeof wintun_entries / sizeof wintun_entries[0] * sizeof(void *) ==
              sizeof(wintun_api));

}  // namespace

int wintun_init(void) {
  // Only beside the executable and in the system directory: a wintun.dll
  // planted in the current directory or along PATH is never loaded.
  wintun_dll = LoadLibraryExW(L"wintun.dll", nullptr,
                              LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (wintun_dll == nullptr) {
    vtc_log(band_vl, VTC_ERROR, "BANDEC_XXXXX: LoadLibraryExW() failed for wintun.dll: %d",
            static_cast<int>(GetLastError()));
    return -1;
  }
  struct wintun_api api{};
  for (const wintun_entry &e : wintun_entries) {
    void *p = reinterpret_cast<void *>(GetProcAddress(wintun_dll, e.name));
    if (p == nullptr) {
      vtc_log(band_vl, VTC_ERROR, "BANDEC_XXXXX: GetProcAddress() failed: %d",
              static_cast<int>(GetLastError()));
      FreeLibrary(wintun_dll);
      wintun_dll = nullptr;
      return -1;
    }
    memcpy(reinterpret_cast<char *>(&api) + e.offset, &p, sizeof p);
  }
  wintun = api;
  wintun.set_logger(wintun_logger);
  return 0;
}

void WINAPI wintun_logger(int level, DWORD64 timestamp, const WCHAR *message) {
  (void)timestamp;
  int lvl;
  switch (level) {
    case WINTUN_LOG_INFO:
      lvl = VTC_INFO;
      break;
    case WINTUN_LOG_WARN:
      lvl = VTC_WARN;
      break;
    default:
      lvl = VTC_ERROR;
      break;
  }
  // As UTF-8, the log's encoding: the driver's texts come in the system's
  // language, which the C locale could not show. A message that cannot be
  // converted, or an empty one, logs nothing.
  char buf[1024];
  const int n = message == nullptr ? 0
                                   : WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, message,
                                                         -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return;
  std::string text(static_cast<size_t>(n), '\0');
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, message, -1, text.data(), n, nullptr,
                          nullptr) != n)
    return;
  text.resize(static_cast<size_t>(n - 1));
  // Longer text is cut to 1023 bytes, back to a character's first byte.
  size_t len = text.size();
  if (len > sizeof buf - 1) {
    len = sizeof buf - 1;
    while (len > 0 && (static_cast<unsigned char>(text[len]) & 0xC0) == 0x80) len--;
  }
  memcpy(buf, text.data(), len);
  buf[len] = '\0';
  if (lvl == VTC_INFO)
    vtc_log(band_vl, lvl, "wintun: %s", buf);
  else
    vtc_log(band_vl, lvl, "BANDEC_XXXXX: wintun: %s", buf);
}

int wintun_alloc(void) {
  std::wstring name, type;
  if (!odr_wide(wintun_adapter_name(), &name) || !odr_wide(WINTUN_TUNNEL_TYPE, &type)) {
    vtc_log(band_vl, VTC_ERROR, "BANDEC_XXXXX: Failed to create Korvane Wintun adapter %d",
            static_cast<int>(ERROR_NO_UNICODE_TRANSLATION));
    return -1;
  }
  // The settings have checked the text already; this is the last guard.
  GUID guid;
  if (!wintun_parse_guid(wintun_adapter_guid(), &guid)) {
    vtc_log(band_vl, VTC_ERROR, "BANDEC_XXXXX: Failed to create Korvane Wintun adapter %d",
            static_cast<int>(ERROR_INVALID_PARAMETER));
    return -1;
  }
  band_wintun_adapter = wintun.create_adapter(name.c_str(), type.c_str(), &guid);
  if (band_wintun_adapter == nullptr) {
    const DWORD e = GetLastError();
    // Only an administrator may create an adapter; the bare code would not
    // tell a user that the console is what must change.
    if (e == ERROR_ACCESS_DENIED)
      vtc_log(band_vl, VTC_ERROR,
              "BANDEC_XXXXX: Failed to create Korvane Wintun adapter %d: the tunnel needs "
              "administrator rights; run korvane from an administrator console",
              static_cast<int>(e));
    else
      vtc_log(band_vl, VTC_ERROR, "BANDEC_XXXXX: Failed to create Korvane Wintun adapter %d",
              static_cast<int>(e));
    return -1;
  }
  const DWORD v = wintun.get_running_driver_version();
  vtc_log(band_vl, VTC_INFO, "wintun v%u.%u loaded.", static_cast<unsigned>((v >> 16) & 0xFF),
          static_cast<unsigned>(v & 0xFF));
  return 0;
}

bool wintun_parse_guid(const char *text, GUID *guid) {
  if (text == nullptr || *text == '\0') return false;
  // The UUID text form has the GUID's fields in the same order and widths.
  vuuid_t u;
  int st;
  VUUID_from_string(text, &u, &st);
  if (st == vuuid_s_invalid_string) return false;
  guid->Data1 = u.time_low;
  guid->Data2 = u.time_mid;
  guid->Data3 = u.time_hi_and_version;
  guid->Data4[0] = u.clock_seq_hi_and_reserved;
  guid->Data4[1] = u.clock_seq_low;
  memcpy(guid->Data4 + 2, u.node, sizeof u.node);
  return true;
}

int mask_prefix_length(const char *mask) {
  const uint32_t m = inet_addr(mask);
  return __builtin_popcount(m);
}

int wintun_cmd(const char *program, const char *cmdline) {
  std::wstring prog, line;
  if (!odr_wide(program, &prog) || !odr_wide(cmdline, &line)) {
    vtc_log(band_vl, VTC_ERROR, "BANDEC_XXXXX: CreateProcess() failed: %d",
            static_cast<int>(ERROR_NO_UNICODE_TRANSLATION));
    return -1;
  }
  STARTUPINFOW si;
  memset(&si, 0, sizeof si);
  si.cb = sizeof si;
  PROCESS_INFORMATION pi;
  memset(&pi, 0, sizeof pi);
  // The program is named, not looked for: no search of the current
  // directory or PATH, and no guessing where a path with blanks ends.
  // (CreateProcessW may write into the command line: `line` is our copy.)
  if (!CreateProcessW(prog.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                      nullptr, nullptr, &si, &pi)) {
    vtc_log(band_vl, VTC_ERROR, "BANDEC_XXXXX: CreateProcess() failed: %d",
            static_cast<int>(GetLastError()));
    return -1;
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  return 0;
}

namespace {

bool wintun_is_absolute(const std::wstring &p) {
  const bool drive = p.size() >= 3 && ((p[0] >= L'A' && p[0] <= L'Z') ||
                                       (p[0] >= L'a' && p[0] <= L'z')) &&
                     p[1] == L':' && (p[2] == L'\\' || p[2] == L'/');
  const bool share = p.size() >= 3 && p[0] == L'\\' && p[1] == L'\\';
  return drive || share;
}

}  // namespace

int wintun_netsh_path(std::string *out) {
  out->clear();
  // SystemRoot first (so it can be pointed elsewhere); without it, the
  // system directory as the system reports it. Either way an absolute
  // path: a relative one would be looked up from the current directory.
  std::wstring dir;
  const DWORD need = GetEnvironmentVariableW(L"SystemRoot", nullptr, 0);
  if (need > 1) {
    std::wstring root(need, L'\0');
    const DWORD n = GetEnvironmentVariableW(L"SystemRoot", root.data(), need);
    root.resize(n < need ? n : 0);
    while (!root.empty() && (root.back() == L'\\' || root.back() == L'/')) root.pop_back();
    if (!wintun_is_absolute(root + L"\\") || root.find(L'"') != std::wstring::npos) {
      vtc_log(band_vl, VTC_ERROR,
              "BANDEC_XXXXX: Cannot set the MTU: SystemRoot is not an absolute folder path");
      return -1;
    }
    dir = root + L"\\system32";
  } else {
    wchar_t sys[MAX_PATH];
    const UINT n = GetSystemDirectoryW(sys, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) {
      vtc_log(band_vl, VTC_ERROR, "BANDEC_XXXXX: GetSystemDirectoryW() failed: %d",
              static_cast<int>(n == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER));
      return -1;
    }
    dir.assign(sys, n);
    if (!wintun_is_absolute(dir)) {
      vtc_log(band_vl, VTC_ERROR,
              "BANDEC_XXXXX: Cannot set the MTU: the system directory is not an absolute path");
      return -1;
    }
  }
  const std::wstring path = dir + L"\\netsh.exe";
  // What CreateProcess takes as a program name.
  if (path.size() >= MAX_PATH) {
    vtc_log(band_vl, VTC_ERROR,
            "BANDEC_XXXXX: Cannot set the MTU: the path of netsh.exe is longer than %d characters",
            MAX_PATH - 1);
    return -1;
  }
  if (!odr_utf8(path.c_str(), out)) {
    vtc_log(band_vl, VTC_ERROR,
            "BANDEC_XXXXX: Cannot set the MTU: the system folder path is not valid Unicode text");
    return -1;
  }
  return 0;
}

int wintun_set_address(const char *ip, const char *mask, int mtu) {
  KOR_NONNULL(band_wintun_adapter);
  MIB_UNICASTIPADDRESS_ROW row;
  wintun_ip.init_row(&row);
  wintun.get_adapter_luid(band_wintun_adapter, &row.InterfaceLuid);
  NET_IFINDEX ifindex = static_cast<NET_IFINDEX>(-1);
  const DWORD rv = wintun_ip.luid_to_index(&row.InterfaceLuid, &ifindex);
  // The adapter can go away between its creation and here.
  if (rv != NO_ERROR || ifindex == static_cast<NET_IFINDEX>(-1)) {
    vtc_log(band_vl, VTC_ERROR, "BANDEC_XXXXX: Failed to find the adapter's interface: %d",
            static_cast<int>(rv));
    return -1;
  }
  row.Address.Ipv4.sin_family = AF_INET;
  row.Address.Ipv4.sin_addr.s_addr = inet_addr(ip);
  row.OnLinkPrefixLength = static_cast<UINT8>(mask_prefix_length(mask));
  row.DadState = IpDadStatePreferred;
  // An address the interface has already (a second run) is kept as it is.
  const DWORD r = wintun_ip.has_address(&row.InterfaceLuid, row.Address.Ipv4.sin_addr.s_addr)
                      ? ERROR_OBJECT_ALREADY_EXISTS
                      : wintun_ip.create_row(&row);
  if (r != NO_ERROR && r != ERROR_OBJECT_ALREADY_EXISTS) {
    vtc_log(band_vl, VTC_ERROR, "BANDEC_XXXXX: Failed to set IP address: %d",
            static_cast<int>(r));
    return -1;
  }

  // The MTU through netsh. Whether netsh succeeds is not examined (the
  // interface keeps its MTU), but netsh is only ever run from the system's
  // folder: when that cannot be found, the step and the start fail.
  std::string netsh;
  if (wintun_netsh_path(&netsh) != 0) return -1;
  // The program's own name leads its command line, quoted when it has
  // blanks so that netsh reads its arguments where they are.
  const bool quote = netsh.find_first_of(" \t") != std::string::npos;
  char args[128];
  ODR_snprintf(args, sizeof args, " interface ipv4 set interface %lu mtu=%d",
               static_cast<unsigned long>(ifindex), mtu);
  const std::string cmd = (quote ? "\"" + netsh + "\"" : netsh) + args;
  (void)wintun_cmd(netsh.c_str(), cmd.c_str());

  band_wintun_session = wintun.start_session(band_wintun_adapter, WINTUN_RING_CAPACITY);
  if (band_wintun_session == nullptr) {
    vtc_log(band_vl, VTC_ERROR, "BANDEC_XXXXX: Failed to create adapter");
    return -1;
  }
  return 0;
}

void wintun_close(void) {
  if (band_wintun_session != nullptr) {
    wintun.end_session(band_wintun_session);
    band_wintun_session = nullptr;
  }
  if (band_wintun_adapter != nullptr) {
    wintun.close_adapter(band_wintun_adapter);
    band_wintun_adapter = nullptr;
  }
}
