// Network changes from IP Helper's change notifications (unicast IPv4
// addresses and IP interfaces), and the time asleep from the tick count
// against the unbiased interrupt time.
//
// The notification functions are looked up in iphlpapi.dll at run time:
// a system without them (wine has some of them as stubs that fail) keeps
// the periodic behaviour, after one line on the log.
#include "korvane_netwatch.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <atomic>
#include <string>

#include "korvane_confmgr.h"
#include "odr.h"
#include "odr_win32.h"
#include "vset.h"
#include "vtc_log.h"

struct vtc_handle *knw_vl;

namespace {

using knw_notify_addr_fn = DWORD(WINAPI *)(ADDRESS_FAMILY, PUNICAST_IPADDRESS_CHANGE_CALLBACK,
                                           PVOID, BOOLEAN, HANDLE *);
using knw_notify_iface_fn = DWORD(WINAPI *)(ADDRESS_FAMILY, PIPINTERFACE_CHANGE_CALLBACK, PVOID,
                                            BOOLEAN, HANDLE *);
using knw_cancel_fn = DWORD(WINAPI *)(HANDLE);
using knw_alias_fn = DWORD(WINAPI *)(const NET_LUID *, PWSTR, SIZE_T);

// Set by the callbacks (the system's threads) and KNW_resumed; taken by
// KNW_wait.
std::atomic<unsigned> knw_pending{0};

// Written by KNW_open before the callbacks are registered, read by them.
std::wstring knw_own_alias;
knw_alias_fn knw_luid_to_alias;

// The task thread's.
HANDLE knw_addr_handle;
HANDLE knw_iface_handle;
knw_cancel_fn knw_cancel;
bool knw_open_done;
bool knw_logged_open;

// knw_proc looks `name` up in `dll` as a function of type F, or null.
template <class F>
F knw_proc(HMODULE dll, const char *name) {
  return reinterpret_cast<F>(reinterpret_cast<void *>(GetProcAddress(dll, name)));
}

void knw_log_open(void) {
  if (knw_vl == nullptr) knw_vl = vtc_logopen("netwatch", nullptr);
  KOR_NONNULL(knw_vl);
}

bool knw_own_adapter(const NET_LUID *luid) {
  if (knw_luid_to_alias == nullptr || knw_own_alias.empty()) return false;
  wchar_t alias[NDIS_IF_MAX_STRING_SIZE + 1];
  if (knw_luid_to_alias(luid, alias, NDIS_IF_MAX_STRING_SIZE + 1) != NO_ERROR) return false;
  return knw_own_alias == alias;
}

void WINAPI knw_addr_changed(PVOID, PMIB_UNICASTIPADDRESS_ROW row, MIB_NOTIFICATION_TYPE type) {
  // A changed parameter of an address (its lifetime, a lease renewed) moves
  // nothing a peer sees.
  if (row == nullptr || (type != MibAddInstance && type != MibDeleteInstance)) return;
  if (row->Address.si_family != AF_INET) return;
  if (!cnf_ifaddr_wanted(row->Address.Ipv4.sin_addr.s_addr)) return;
  if (knw_own_adapter(&row->InterfaceLuid)) return;
  knw_pending.fetch_or(KNW_ADDR);
}

void WINAPI knw_iface_changed(PVOID, PMIB_IPINTERFACE_ROW row, MIB_NOTIFICATION_TYPE type) {
  if (row == nullptr || type == MibInitialNotification) return;
  if (knw_own_adapter(&row->InterfaceLuid)) return;
  knw_pending.fetch_or(KNW_LINK);
}

void knw_cancel_all(void) {
  if (knw_cancel != nullptr) {
    if (knw_addr_handle != nullptr) (void)knw_cancel(knw_addr_handle);
    if (knw_iface_handle != nullptr) (void)knw_cancel(knw_iface_handle);
  }
  knw_addr_handle = knw_iface_handle = nullptr;
}

void knw_not_watched(const char *why) {
  if (knw_logged_open) return;
  vtc_log(knw_vl, VTC_WARN,
          "BANDEC_XXXXX: Network changes are not watched (%s); the periodic NAT tests and "
          "fetches notice them.",
          why);
  knw_logged_open = true;
}

}  // namespace

int KNW_open(void) {
  knw_log_open();
  if (knw_open_done) return 0;
  HMODULE ip = GetModuleHandleW(L"iphlpapi.dll");
  if (ip == nullptr) ip = LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (ip == nullptr) {
    knw_not_watched(odr_win32_strerror(GetLastError()));
    return -1;
  }
  const auto notify_addr = knw_proc<knw_notify_addr_fn>(ip, "NotifyUnicastIpAddressChange");
  const auto notify_iface = knw_proc<knw_notify_iface_fn>(ip, "NotifyIpInterfaceChange");
  knw_cancel = knw_proc<knw_cancel_fn>(ip, "CancelMibChangeNotify2");
  knw_luid_to_alias = knw_proc<knw_alias_fn>(ip, "ConvertInterfaceLuidToAlias");
  if (notify_addr == nullptr || notify_iface == nullptr || knw_cancel == nullptr) {
    knw_not_watched("iphlpapi.dll lacks the change notifications");
    return -1;
  }
  if (!odr_wide(VSET().adapter_name.c_str(), &knw_own_alias)) knw_own_alias.clear();
  DWORD r = notify_addr(AF_INET, knw_addr_changed, nullptr, FALSE, &knw_addr_handle);
  if (r != NO_ERROR) {
    knw_addr_handle = nullptr;
    std::string why = "NotifyUnicastIpAddressChange failed: ";
    why += odr_win32_strerror(r);
    knw_not_watched(why.c_str());
    return -1;
  }
  r = notify_iface(AF_INET, knw_iface_changed, nullptr, FALSE, &knw_iface_handle);
  if (r != NO_ERROR) {
    knw_iface_handle = nullptr;
    knw_cancel_all();
    std::string why = "NotifyIpInterfaceChange failed: ";
    why += odr_win32_strerror(r);
    knw_not_watched(why.c_str());
    return -1;
  }
  knw_open_done = true;
  return 0;
}

unsigned KNW_wait(int ms) {
  // The callbacks only gather bits; the wait never ends early, so a storm
  // of notifications cannot make the task thread spin.
  if (ms > 0) Sleep(DWORD(ms));
  return knw_pending.exchange(0);
}

void KNW_close(void) {
  // CancelMibChangeNotify2 waits for callbacks that are running.
  knw_cancel_all();
  knw_open_done = false;
}

int64_t KNW_slept_ms(void) {
  // The tick count goes on while the machine sleeps; the unbiased interrupt
  // time (100 ns units) does not.
  ULONGLONG unbiased = 0;
  if (!QueryUnbiasedInterruptTime(&unbiased)) return -1;
  const int64_t d = int64_t(GetTickCount64()) - int64_t(unbiased / 10000);
  return d > 0 ? d : 0;
}

void KNW_resumed(void) { knw_pending.fetch_or(KNW_RESUMED); }
