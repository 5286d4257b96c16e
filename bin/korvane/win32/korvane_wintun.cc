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

struct wintun_api wintun;
wintun_adapter_t band_wintun_adapter;
wintun_session_t band_wintun_session;

struct wintun_ip_ops wintun_ip = {InitializeUnicastIpAddressEntry, ConvertInterfaceLuidToIndex,
                                  CreateUnicastIpAddressEntry};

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
  band_wintun_adapter = wintun.create_adapter(name.c_str(), type.c_str(), &WINTUN_ADAPTER_GUID);
  if (band_wintun_adapter == nullptr) {
    vtc_log(band_vl, VTC_ERROR, "BANDEC_XXXXX: Failed to create Korvane Wintun adapter %d",
            static_cast<int>(GetLastError()));
    return -1;
  }
  const DWORD v = wintun.get_running_driver_version();
  vtc_log(band_vl, VTC_INFO, "wintun v%u.%u loaded.", static_cast<unsigned>((v >> 16) & 0xFF),
          static_cast<unsigned>(v & 0xFF));
  return 0;
}

int mask_prefix_length(const char *mask) {
  const uint32_t m = inet_addr(mask);
  return __builtin_popcount(m);
}

void wintun_cmd(const char *program, const char *cmdline) {
  // CreateProcessA may write into the command line.
  char *cmd = ODR_strdup(cmdline);
  KOR_NONNULL(cmd);
  STARTUPINFOA si;
  memset(&si, 0, sizeof si);
  si.cb = sizeof si;
  PROCESS_INFORMATION pi;
  memset(&pi, 0, sizeof pi);
  // The program is named, not looked for: no search of the current
  // directory or PATH, and no guessing where a path with blanks ends.
  if (CreateProcessA(program, cmd, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                     &si, &pi)) {
    WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
  } else {
    vtc_log(band_vl, VTC_ERROR, "BANDEC_XXXXX: CreateProcess() failed: %d",
            static_cast<int>(GetLastError()));
  }
  free(cmd);
}

int wintun_set_address(const char *ip, const char *mask, int mtu) {
  KOR_NONNULL(band_wintun_adapter);
  MIB_UNICASTIPADDRESS_ROW row;
  wintun_ip.init_row(&row);
  wintun.get_adapter_luid(band_wintun_adapter, &row.InterfaceLuid);
  NET_IFINDEX ifindex = static_cast<NET_IFINDEX>(-1);
  const DWORD rv = wintun_ip.luid_to_index(&row.InterfaceLuid, &ifindex);
  KOR_ASSERT(rv == NO_ERROR);
  KOR_ASSERT(ifindex != static_cast<NET_IFINDEX>(-1));
  row.Address.Ipv4.sin_family = AF_INET;
  row.Address.Ipv4.sin_addr.s_addr = inet_addr(ip);
  row.OnLinkPrefixLength = static_cast<UINT8>(mask_prefix_length(mask));
  row.DadState = IpDadStatePreferred;
  const DWORD r = wintun_ip.create_row(&row);
  if (r != NO_ERROR && r != ERROR_OBJECT_ALREADY_EXISTS) {
    vtc_log(band_vl, VTC_ERROR, "BANDEC_XXXXX: Failed to set IP address: %d",
            static_cast<int>(r));
    return -1;
  }

  char root[512];
  const DWORD status = GetEnvironmentVariableA("SystemRoot", root, sizeof root);
  KOR_ASSERT(status != 0);
  KOR_ASSERT(status < sizeof root);
  char program[1024], cmd[1024];
  ODR_snprintf(program, sizeof program, "%s\\system32\\netsh.exe", root);
  ODR_snprintf(cmd, sizeof cmd, "%s\\system32\\netsh.exe interface ipv4 set interface %d mtu=%d",
               root, static_cast<int>(ifindex), mtu);
  wintun_cmd(program, cmd);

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
