// The Wintun adapter: loading the DLL, its log messages, creating the
// adapter, its address and MTU, and the close.
#include "korvane_wintun.h"

#include <ws2tcpip.h>
#include <objbase.h>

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

namespace {

// Whether the token holds the Administrators group enabled: under UAC a
// console that was not "Run as administrator" has it for deny only.
bool wintun_token_is_admin(void) {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID admins = nullptr;
  if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0,
                                0, 0, 0, 0, 0, &admins))
    return false;
  BOOL member = FALSE;
  if (!CheckTokenMembership(nullptr, admins, &member)) member = FALSE;
  FreeSid(admins);
  return member != FALSE;
}

}  // namespace

bool (*wintun_is_admin)(void) = wintun_token_is_admin;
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

DWORD wintun_list_rows(const NET_LUID *luid, std::vector<MIB_UNICASTIPADDRESS_ROW> *out) {
  out->clear();
  MIB_UNICASTIPADDRESS_TABLE *t = nullptr;
  const DWORD r = GetUnicastIpAddressTable(AF_INET, &t);
  if (r == ERROR_NOT_FOUND) return NO_ERROR;  // no IPv4 address anywhere
  if (r != NO_ERROR) return r;
  for (ULONG i = 0; i < t->NumEntries; i++)
    if (t->Table[i].InterfaceLuid.Value == luid->Value) out->push_back(t->Table[i]);
  FreeMibTable(t);
  return NO_ERROR;
}

// What SetInterfaceDnsSettings takes (Windows 10 2004 and later); our own
// declaration of the members we set.
struct wintun_dns_settings {
  ULONG Version;
  ULONG64 Flags;
  PWSTR Domain;
  PWSTR NameServer;
  PWSTR SearchList;
  ULONG RegistrationEnabled;
  ULONG RegisterAdapterName;
  ULONG EnableLLMNR;
  ULONG QueryAdapterName;
  PWSTR ProfileNameServer;
};
inline constexpr ULONG WINTUN_DNS_SETTINGS_VERSION1 = 1;
inline constexpr ULONG64 WINTUN_DNS_SETTING_REGISTRATION_ENABLED = 0x8;
inline constexpr ULONG64 WINTUN_DNS_SETTING_REGISTER_ADAPTER_NAME = 0x10;
using wintun_set_dns_fn = DWORD(WINAPI *)(GUID iface, const wintun_dns_settings *settings);
using wintun_get_dns_fn = DWORD(WINAPI *)(GUID iface, wintun_dns_settings *settings);
using wintun_free_dns_fn = void(WINAPI *)(wintun_dns_settings *settings);

// The system's own copy of iphlpapi.dll (already loaded: we import it).
template <typename F>
F wintun_iphlpapi_call(const char *name) {
  HMODULE m = GetModuleHandleW(L"iphlpapi.dll");
  return m == nullptr ? nullptr
                      : reinterpret_cast<F>(reinterpret_cast<void *>(GetProcAddress(m, name)));
}

std::wstring wintun_guid_text(const GUID *g) {
  wchar_t buf[64];
  return StringFromGUID2(*g, buf, 64) > 0 ? std::wstring(buf) : std::wstring();
}

// A DWORD value of a key under HKEY_LOCAL_MACHINE, created where missing.
DWORD wintun_reg_set(const std::wstring &key, const wchar_t *name, DWORD value) {
  HKEY k;
  DWORD r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                            nullptr, &k, nullptr);
  if (r != ERROR_SUCCESS) return r;
  r = RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&value), sizeof value);
  RegCloseKey(k);
  return r;
}

DWORD wintun_reg_get(const std::wstring &key, const wchar_t *name, DWORD *value) {
  DWORD size = sizeof *value, type = 0;
  const DWORD r = RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, RRF_RT_REG_DWORD, &type,
                               value, &size);
  return r;
}

const std::wstring WINTUN_TCPIP_IFS =
    L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\";
const std::wstring WINTUN_NETBT_IFS =
    L"SYSTEM\\CurrentControlSet\\Services\\NetBT\\Parameters\\Interfaces\\Tcpip_";

// Registration of the adapter's addresses, and of its name, in the DNS of
// the machine's domain: both off, else a domain-joined PC puts its band
// address into the domain's DNS.
DWORD wintun_set_dns_registration(const GUID *guid, DWORD enabled) {
  if (auto set = wintun_iphlpapi_call<wintun_set_dns_fn>("SetInterfaceDnsSettings")) {
    wintun_dns_settings ds{};
    ds.Version = WINTUN_DNS_SETTINGS_VERSION1;
    ds.Flags = WINTUN_DNS_SETTING_REGISTRATION_ENABLED | WINTUN_DNS_SETTING_REGISTER_ADAPTER_NAME;
    ds.RegistrationEnabled = enabled;
    ds.RegisterAdapterName = enabled;
    return set(*guid, &ds);
  }
  const std::wstring key = WINTUN_TCPIP_IFS + wintun_guid_text(guid);
  DWORD r = wintun_reg_set(key, L"RegistrationEnabled", enabled);
  if (r == ERROR_SUCCESS) r = wintun_reg_set(key, L"RegisterAdapterName", enabled);
  return r;
}

// On (1) when either registration is on.
DWORD wintun_get_dns_registration(const GUID *guid, DWORD *enabled) {
  *enabled = 1;
  auto get = wintun_iphlpapi_call<wintun_get_dns_fn>("GetInterfaceDnsSettings");
  auto release = wintun_iphlpapi_call<wintun_free_dns_fn>("FreeInterfaceDnsSettings");
  if (get != nullptr && release != nullptr) {
    wintun_dns_settings ds{};
    ds.Version = WINTUN_DNS_SETTINGS_VERSION1;
    const DWORD r = get(*guid, &ds);
    if (r != NO_ERROR) return r;
    *enabled = (ds.RegistrationEnabled != 0 || ds.RegisterAdapterName != 0) ? 1 : 0;
    release(&ds);
    return NO_ERROR;
  }
  const std::wstring key = WINTUN_TCPIP_IFS + wintun_guid_text(guid);
  DWORD a = 1, b = 1;
  DWORD r = wintun_reg_get(key, L"RegistrationEnabled", &a);
  if (r == ERROR_SUCCESS) r = wintun_reg_get(key, L"RegisterAdapterName", &b);
  if (r != ERROR_SUCCESS) return r;
  *enabled = (a != 0 || b != 0) ? 1 : 0;
  return NO_ERROR;
}

// NetBIOS over TCP/IP is an option of the interface's NetBT binding: 2
// turns it off whatever DHCP says.
DWORD wintun_set_netbios(const GUID *guid, DWORD options) {
  return wintun_reg_set(WINTUN_NETBT_IFS + wintun_guid_text(guid), L"NetbiosOptions", options);
}

DWORD wintun_get_netbios(const GUID *guid, DWORD *options) {
  *options = 0;
  return wintun_reg_get(WINTUN_NETBT_IFS + wintun_guid_text(guid), L"NetbiosOptions", options);
}

}  // namespace

struct wintun_ip_ops wintun_ip = {
    wintun_init_row,          ConvertInterfaceLuidToIndex, ConvertInterfaceLuidToGuid,
    CreateUnicastIpAddressEntry, DeleteUnicastIpAddressEntry, wintun_list_rows,
    GetIpInterfaceEntry,      SetIpInterfaceEntry,         wintun_set_dns_registration,
    wintun_get_dns_registration, wintun_set_netbios,       wintun_get_netbios};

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

namespace {

// The full path of module `m` (null: the program), or "" when it cannot be
// read.
std::string wintun_module_path(HMODULE m) {
  std::wstring w(MAX_PATH, L'\0');
  for (int tries = 0; tries < 4; tries++) {
    const DWORD n = GetModuleFileNameW(m, w.data(), static_cast<DWORD>(w.size()));
    if (n == 0) return "";
    if (n < w.size()) {
      w.resize(n);
      std::string out;
      if (!odr_utf8(w.c_str(), &out)) return "";
      odr_plain_path(&out);
      return out;
    }
    w.resize(w.size() * 4);
  }
  return "";
}

std::string wintun_dir_of(const std::string &path) {
  const size_t sep = path.find_last_of("\\/");
  return sep == std::string::npos ? path : path.substr(0, sep);
}

std::string wintun_system_dir() {
  wchar_t sys[MAX_PATH];
  const UINT n = GetSystemDirectoryW(sys, MAX_PATH);
  std::string out;
  if (n == 0 || n >= MAX_PATH || !odr_utf8(std::wstring(sys, n).c_str(), &out)) return "";
  return out;
}

bool wintun_file_exists(const std::string &path, std::wstring *wide) {
  if (!odr_wide(path.c_str(), wide)) return false;
  const DWORD a = GetFileAttributesW(wide->c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The processor a PE file is built for (its COFF machine field), or 0 when
// the file is no PE image.
unsigned wintun_pe_machine(const std::wstring &path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 0;
  unsigned char head[4096];
  DWORD n = 0;
  const bool ok = ReadFile(h, head, sizeof head, &n, nullptr);
  CloseHandle(h);
  if (!ok || n < 0x40 || head[0] != 'M' || head[1] != 'Z') return 0;
  uint32_t pe;
  memcpy(&pe, head + 0x3c, sizeof pe);
  if (pe > n - 6 || memcmp(head + pe, "PE\0\0", 4) != 0) return 0;
  return static_cast<unsigned>(head[pe + 4] | head[pe + 5] << 8);
}

// What follows a failed LoadLibraryExW: where the DLL was looked for, or
// why the one found cannot serve, and what to put there.
void wintun_explain_load(DWORD e) {
  const std::string exe = wintun_module_path(nullptr);
  const std::string exe_dir = wintun_dir_of(exe);
  const std::string exe_name = exe.substr(exe.find_last_of("\\/") + 1);
  const std::string sys = wintun_system_dir();
  std::wstring w;
  std::string dll = exe_dir + "\\wintun.dll";
  if (!wintun_file_exists(dll, &w)) {
    dll = sys + "\\wintun.dll";
    if (sys.empty() || !wintun_file_exists(dll, &w)) {
      vtc_log(band_vl, VTC_ERROR,
              "BANDEC_XXXXX: wintun.dll was not found next to %s (%s) or in the system folder "
              "(%s). Install %s next to %s.",
              exe_name.c_str(), exe_dir.c_str(), sys.c_str(), WINTUN_NEEDED, exe_name.c_str());
      return;
    }
  }
  std::string why;
  switch (const unsigned m = wintun_pe_machine(w)) {
    case 0:
      why = "is not a Windows DLL";
      break;
    case 0x8664: {  // ours: something else keeps it from loading
      std::string text = odr_win32_strerror(e);
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      why = "cannot be loaded: " + text + " (" + std::to_string(e) + ")";
      break;
    }
    case 0x14c:
      why = "is a 32-bit (x86) DLL; korvane needs the 64-bit one";
      break;
    case 0xaa64:
      why = "is a DLL for ARM64; korvane needs the one for amd64";
      break;
    default: {
      char hex[8];
      snprintf(hex, sizeof hex, "%04x", m);
      why = std::string("is a DLL for another processor (machine 0x") + hex +
            "); korvane needs the one for amd64";
    }
  }
  vtc_log(band_vl, VTC_ERROR, "BANDEC_XXXXX: %s %s. Install %s in its place.", dll.c_str(),
          why.c_str(), WINTUN_NEEDED);
}

}  // namespace

int wintun_init(void) {
  if (wintun_dll != nullptr) {
    wintun.set_logger(wintun_logger);
    return 0;
  }
  // Only beside the executable and in the system directory: a wintun.dll
  // planted in the current directory or along PATH is never loaded.
  wintun_dll = LoadLibraryExW(L"wintun.dll", nullptr,
                              LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (wintun_dll == nullptr) {
    const DWORD e = GetLastError();
    vtc_log(band_vl, VTC_ERROR, "BANDEC_XXXXX: LoadLibraryExW() failed for wintun.dll: %d",
            static_cast<int>(e));
    wintun_explain_load(e);
    return -1;
  }
  struct wintun_api api{};
  for (const wintun_entry &e : wintun_entries) {
    void *p = reinterpret_cast<void *>(GetProcAddress(wintun_dll, e.name));
    if (p == nullptr) {
      vtc_log(band_vl, VTC_ERROR, "BANDEC_XXXXX: GetProcAddress() failed: %d",
              static_cast<int>(GetLastError()));
      // A DLL of another API generation, or another program's.
      vtc_log(band_vl, VTC_ERROR,
              "BANDEC_XXXXX: %s lacks the entry point %s: it is older than Wintun %u.%u, or not "
              "Wintun's. Install %s in its place.",
              wintun_module_path(wintun_dll).c_str(), e.name, WINTUN_MIN_MAJOR, WINTUN_MIN_MINOR,
              WINTUN_NEEDED);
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
  const DWORD ve = GetLastError();
  const unsigned major = (v >> 16) & 0xFF, minor = v & 0xFF;
  vtc_log(band_vl, VTC_INFO, "wintun v%u.%u loaded.", major, minor);
  if (v == 0) {
    // No version is no proof of an old driver: the start goes on.
    std::string text = odr_win32_strerror(ve);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    vtc_log(band_vl, VTC_WARN,
            "BANDEC_XXXXX: The running Wintun driver's version cannot be read: %s (%lu)",
            text.c_str(), static_cast<unsigned long>(ve));
  } else if (major < WINTUN_MIN_MAJOR || (major == WINTUN_MIN_MAJOR && minor < WINTUN_MIN_MINOR)) {
    vtc_log(band_vl, VTC_ERROR,
            "BANDEC_XXXXX: The running Wintun driver is version %u.%u, older than korvane needs; "
            "install %s in %s.",
            major, minor, WINTUN_NEEDED, wintun_dir_of(wintun_module_path(wintun_dll)).c_str());
    wintun.close_adapter(band_wintun_adapter);
    band_wintun_adapter = nullptr;
    return -1;
  }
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

namespace {

// One failed call: its name, what it was for, and the system's text.
void wintun_call_failed(const char *call, const std::string &what, DWORD e) {
  std::string text = odr_win32_strerror(e);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  vtc_log(band_vl, VTC_ERROR, "BANDEC_XXXXX: %s failed%s%s: %s (%lu)", call,
          what.empty() ? "" : " ", what.c_str(), text.c_str(), static_cast<unsigned long>(e));
}

std::string wintun_row_text(const MIB_UNICASTIPADDRESS_ROW &r) {
  char a[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &r.Address.Ipv4.sin_addr, a, sizeof a);
  return std::string(a) + "/" + std::to_string(r.OnLinkPrefixLength);
}

bool wintun_row_is(const MIB_UNICASTIPADDRESS_ROW &r, uint32_t addr, UINT8 prefix) {
  return r.Address.si_family == AF_INET && r.Address.Ipv4.sin_addr.s_addr == addr &&
         r.OnLinkPrefixLength == prefix;
}

// The band address as the adapter's one IPv4 address. Whatever an earlier
// run or band left (another address, ours with another prefix) goes: each
// would keep an on-link route into the tunnel that no peer answers.
int wintun_set_ipv4(MIB_UNICASTIPADDRESS_ROW *row) {
  const uint32_t addr = row->Address.Ipv4.sin_addr.s_addr;
  const UINT8 prefix = row->OnLinkPrefixLength;
  std::vector<MIB_UNICASTIPADDRESS_ROW> have;
  DWORD r = wintun_ip.list_rows(&row->InterfaceLuid, &have);
  if (r != NO_ERROR) {
    wintun_call_failed("GetUnicastIpAddressTable", "", r);
    return -1;
  }
  bool kept = false;
  for (const MIB_UNICASTIPADDRESS_ROW &h : have) {
    if (wintun_row_is(h, addr, prefix)) {
      kept = true;
      continue;
    }
    r = wintun_ip.delete_row(&h);
    if (r != NO_ERROR && r != ERROR_NOT_FOUND) {
      wintun_call_failed("DeleteUnicastIpAddressEntry", "for " + wintun_row_text(h), r);
      return -1;
    }
  }
  if (!kept) {
    r = wintun_ip.create_row(row);
    if (r != NO_ERROR && r != ERROR_OBJECT_ALREADY_EXISTS) {
      vtc_log(band_vl, VTC_ERROR, "BANDEC_XXXXX: Failed to set IP address: %d",
              static_cast<int>(r));
      return -1;
    }
  }
  r = wintun_ip.list_rows(&row->InterfaceLuid, &have);
  if (r != NO_ERROR) {
    wintun_call_failed("GetUnicastIpAddressTable", "", r);
    return -1;
  }
  if (have.size() == 1 && wintun_row_is(have[0], addr, prefix)) return 0;
  std::string list;
  for (const MIB_UNICASTIPADDRESS_ROW &h : have) list += (list.empty() ? "" : ", ") + wintun_row_text(h);
  vtc_log(band_vl, VTC_ERROR,
          "BANDEC_XXXXX: The adapter's IPv4 addresses read back as %s after "
          "CreateUnicastIpAddressEntry set %s",
          list.empty() ? "none" : list.c_str(), wintun_row_text(*row).c_str());
  return -1;
}

// The interface MTU of one family, set and read back: an adapter left at
// the driver's 64 KiB hands the bridge packets that no datagram can carry,
// and TCP through the tunnel stalls after its handshake. IPv6 is optional
// (ERROR_NOT_FOUND: the interface has none).
int wintun_set_mtu(const NET_LUID *luid, ADDRESS_FAMILY family, ULONG mtu) {
  const char *fam = family == AF_INET ? "IPv4" : "IPv6";
  MIB_IPINTERFACE_ROW row;
  memset(&row, 0, sizeof row);
  row.Family = family;
  row.InterfaceLuid = *luid;
  DWORD r = wintun_ip.get_interface(&row);
  if (r == ERROR_NOT_FOUND && family == AF_INET6) return 0;
  if (r != NO_ERROR) {
    wintun_call_failed("GetIpInterfaceEntry", std::string("for ") + fam, r);
    return -1;
  }
  row.NlMtu = mtu;
  // The system hands back a site prefix length for IPv4 that its own set
  // call then refuses.
  if (family == AF_INET) row.SitePrefixLength = 0;
  r = wintun_ip.set_interface(&row);
  if (r != NO_ERROR) {
    wintun_call_failed("SetIpInterfaceEntry",
                       std::string("for the ") + fam + " MTU " + std::to_string(mtu), r);
    return -1;
  }
  memset(&row, 0, sizeof row);
  row.Family = family;
  row.InterfaceLuid = *luid;
  r = wintun_ip.get_interface(&row);
  if (r != NO_ERROR) {
    wintun_call_failed("GetIpInterfaceEntry", std::string("for ") + fam, r);
    return -1;
  }
  if (row.NlMtu == mtu) return 0;
  vtc_log(band_vl, VTC_ERROR,
          "BANDEC_XXXXX: The adapter's %s MTU reads back as %lu after SetIpInterfaceEntry set %lu",
          fam, static_cast<unsigned long>(row.NlMtu), static_cast<unsigned long>(mtu));
  return -1;
}

// The adapter's name services: no registration in the domain's DNS and no
// NetBIOS over TCP/IP, both read back.
int wintun_set_name_services(const GUID *guid) {
  DWORD r = wintun_ip.set_dns_registration(guid, 0);
  if (r != NO_ERROR) {
    wintun_call_failed("Turning DNS registration off for the adapter", "", r);
    return -1;
  }
  DWORD v = 1;
  r = wintun_ip.get_dns_registration(guid, &v);
  if (r != NO_ERROR) {
    wintun_call_failed("Reading the adapter's DNS registration", "", r);
    return -1;
  }
  if (v != 0) {
    vtc_log(band_vl, VTC_ERROR,
            "BANDEC_XXXXX: The adapter's DNS registration reads back as on after it was turned "
            "off");
    return -1;
  }
  r = wintun_ip.set_netbios(guid, WINTUN_NETBIOS_DISABLED);
  if (r != NO_ERROR) {
    wintun_call_failed("Turning NetBIOS over TCP/IP off for the adapter", "", r);
    return -1;
  }
  r = wintun_ip.get_netbios(guid, &v);
  if (r != NO_ERROR) {
    wintun_call_failed("Reading the adapter's NetBIOS option", "", r);
    return -1;
  }
  if (v != WINTUN_NETBIOS_DISABLED) {
    vtc_log(band_vl, VTC_ERROR,
            "BANDEC_XXXXX: The adapter's NetBIOS option reads back as %lu after it was set to %lu "
            "(off)",
            static_cast<unsigned long>(v), static_cast<unsigned long>(WINTUN_NETBIOS_DISABLED));
    return -1;
  }
  return 0;
}

}  // namespace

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
  GUID guid;
  const DWORD rg = wintun_ip.luid_to_guid(&row.InterfaceLuid, &guid);
  if (rg != NO_ERROR) {
    wintun_call_failed("ConvertInterfaceLuidToGuid", "", rg);
    return -1;
  }
  row.Address.Ipv4.sin_family = AF_INET;
  row.Address.Ipv4.sin_addr.s_addr = inet_addr(ip);
  row.OnLinkPrefixLength = static_cast<UINT8>(mask_prefix_length(mask));
  row.DadState = IpDadStatePreferred;
  if (wintun_set_ipv4(&row) != 0) return -1;
  const ULONG mtu4 = static_cast<ULONG>(mtu);
  const ULONG mtu6 = mtu < WINTUN_IPV6_MIN_MTU ? WINTUN_IPV6_MIN_MTU : mtu4;
  if (wintun_set_mtu(&row.InterfaceLuid, AF_INET, mtu4) != 0 ||
      wintun_set_mtu(&row.InterfaceLuid, AF_INET6, mtu6) != 0)
    return -1;
  if (wintun_set_name_services(&guid) != 0) return -1;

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
