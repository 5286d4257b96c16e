// korvane_wintun.h: the Wintun adapter (wintun.dll, loaded at run time) as
// this program uses it, and the adapter's start-up steps.
//
// The declarations of the DLL's entry points are our own, written from the
// calls we make. There is one adapter per process; its handles and the entry
// points are written on the main thread during start-up, before the reader
// thread exists, and only read afterwards. Everything logs on band_vl.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct wintun_adapter;
struct wintun_session;
using wintun_adapter_t = struct wintun_adapter *;
using wintun_session_t = struct wintun_session *;

// Levels of the DLL's log callback.
enum : int {
  WINTUN_LOG_INFO = 0,
  WINTUN_LOG_WARN = 1,
  WINTUN_LOG_ERR = 2,
};

using wintun_log_fn = void(WINAPI *)(int level, DWORD64 timestamp, const WCHAR *message);

// The DLL's entry points, in the order wintun_init resolves them.
struct wintun_api {
  wintun_adapter_t(WINAPI *create_adapter)(const WCHAR *name, const WCHAR *tunnel_type,
                                           const GUID *requested_guid);
  void(WINAPI *close_adapter)(wintun_adapter_t adapter);
  wintun_adapter_t(WINAPI *open_adapter)(const WCHAR *name);
  void(WINAPI *get_adapter_luid)(wintun_adapter_t adapter, NET_LUID *luid);
  DWORD(WINAPI *get_running_driver_version)(void);
  BOOL(WINAPI *delete_driver)(void);
  void(WINAPI *set_logger)(wintun_log_fn logger);
  wintun_session_t(WINAPI *start_session)(wintun_adapter_t adapter, DWORD capacity);
  void(WINAPI *end_session)(wintun_session_t session);
  HANDLE(WINAPI *get_read_wait_event)(wintun_session_t session);
  BYTE *(WINAPI *receive_packet)(wintun_session_t session, DWORD *size);
  void(WINAPI *release_receive_packet)(wintun_session_t session, const BYTE *packet);
  BYTE *(WINAPI *allocate_send_packet)(wintun_session_t session, DWORD size);
  void(WINAPI *send_packet)(wintun_session_t session, const BYTE *packet);
};

extern struct wintun_api wintun;
extern wintun_adapter_t band_wintun_adapter;
extern wintun_session_t band_wintun_session;

inline constexpr DWORD WINTUN_RING_CAPACITY = 0x400000;  // 4 MiB
inline constexpr const char *WINTUN_TUNNEL_TYPE = "Korvane Wintun";
// The adapter's requested GUID unless the settings name another: the same
// on every run and every machine (the text form is the settings' default,
// VSET_ADAPTER_GUID_DEFAULT).
inline constexpr GUID WINTUN_ADAPTER_GUID = {
    0x6f1c3e2a, 0x8b4d, 0x4f57, {0x9a, 0x0e, 0x3d, 0x2b, 0x7c, 0x91, 0x5e, 0x48}};

// wintun_init loads "wintun.dll" from the program's own directory or the
// system directory (never the current directory or PATH), resolves the
// fourteen entry points and registers wintun_logger: 0, or -1 after an error
// (a DLL that lacks an entry point is unloaded again).
// Each refusal is followed by a line that names the file or the folders
// looked in and the Wintun needed (WINTUN_NEEDED). Once loaded, later calls
// return 0 at once.
int wintun_init(void);
// The Wintun a user must install, as the messages name it.
inline constexpr const char *WINTUN_NEEDED = "Wintun 0.14 or later (amd64)";
inline constexpr unsigned WINTUN_MIN_MAJOR = 0, WINTUN_MIN_MINOR = 14;
// wintun_is_admin tells whether the process holds an administrator's full
// rights (an elevated token in the Administrators group); replaceable for
// tests.
extern bool (*wintun_is_admin)(void);
// wintun_logger takes the DLL's messages (any thread) onto band_vl.
void WINAPI wintun_logger(int level, DWORD64 timestamp, const WCHAR *message);
// wintun_alloc creates the adapter afresh (never opens an existing one) with
// the GUID of wintun_adapter_guid() and logs the driver's version: 0, or -1
// after an error (also for GUID text that does not parse, and for a running
// driver older than WINTUN_MIN_MAJOR.WINTUN_MIN_MINOR; a version of 0, which
// the driver cannot tell, is only warned about).
int wintun_alloc(void);
// wintun_set_address sets the adapter up through IP Helper and starts the
// session: `ip` with the prefix of `mask` (dotted quads) as its only IPv4
// address (any other is removed), `mtu` as the MTU of IPv4 and, where the
// interface has it, of IPv6 (at least 1280 there), DNS registration and
// NetBIOS over TCP/IP off. Each step is read back: one that fails, or that
// "succeeds" and reads back otherwise, is logged with the call's name and
// ends the step. 0, or -1 after an error. No program is run.
int wintun_set_address(const char *ip, const char *mask, int mtu);
// wintun_close ends the session and closes the adapter; each only once.
void wintun_close(void);
// mask_prefix_length counts the one bits of `mask` as inet_addr parses it
// (unparsable text counts as 32).
int mask_prefix_length(const char *mask);
// wintun_parse_guid reads GUID text of the settings' form (8-4-4-4-12 hex
// digits, no braces) into `*guid`: false when it is not such text.
bool wintun_parse_guid(const char *text, GUID *guid);

// The adapter's set-up through the IP Helper API and the registry,
// replaceable for tests (the system calls need a real adapter, and wine
// lacks several). init_row sets the defaults that
// InitializeUnicastIpAddressEntry documents (our own code: wine lacks that
// call). list_rows puts the interface's IPv4 unicast rows into `*out`.
// get_interface and set_interface are GetIpInterfaceEntry and
// SetIpInterfaceEntry (Family and InterfaceLuid set by the caller). The DNS
// registration (RegistrationEnabled, RegisterAdapterName) and the NetBIOS
// option of the interface `guid` are set and read back through
// SetInterfaceDnsSettings where the system has it, else through the
// interface's registry values. Each returns a Win32 error code.
struct wintun_ip_ops {
  void(WINAPI *init_row)(MIB_UNICASTIPADDRESS_ROW *row);
  DWORD(WINAPI *luid_to_index)(const NET_LUID *luid, NET_IFINDEX *index);
  DWORD(WINAPI *luid_to_guid)(const NET_LUID *luid, GUID *guid);
  DWORD(WINAPI *create_row)(const MIB_UNICASTIPADDRESS_ROW *row);
  DWORD(WINAPI *delete_row)(const MIB_UNICASTIPADDRESS_ROW *row);
  DWORD (*list_rows)(const NET_LUID *luid, std::vector<MIB_UNICASTIPADDRESS_ROW> *out);
  DWORD(WINAPI *get_interface)(MIB_IPINTERFACE_ROW *row);
  DWORD(WINAPI *set_interface)(MIB_IPINTERFACE_ROW *row);
  DWORD (*set_dns_registration)(const GUID *guid, DWORD enabled);
  DWORD (*get_dns_registration)(const GUID *guid, DWORD *enabled);
  DWORD (*set_netbios)(const GUID *guid, DWORD options);
  DWORD (*get_netbios)(const GUID *guid, DWORD *options);
};
extern struct wintun_ip_ops wintun_ip;

// The NetBIOS option of an interface that turns NetBIOS over TCP/IP off.
inline constexpr DWORD WINTUN_NETBIOS_DISABLED = 2;
// The smallest MTU IPv6 allows on a link.
inline constexpr int WINTUN_IPV6_MIN_MTU = 1280;

// cnf_win32_collect_addrs appends to `out` the IPv4 addresses (network
// order) of the adapters in `list` that count for the band: those that are
// up, other than loopback, tunnel interfaces and korvane's own adapter
// (the GUID it asks for, wintun_adapter_guid, or its name). Virtual
// switches (Hyper-V, VMware, VirtualBox) present themselves as Ethernet
// and are kept: no interface type tells them apart reliably.
// (korvane_ifaddrs_list.cc; cnf_local_ipv4_addrs reads the list.)
void cnf_win32_collect_addrs(const IP_ADAPTER_ADDRESSES *list, std::vector<uint32_t> *out);

// The adapter name from the settings (korvane_wintun_settings.cc), as UTF-8.
const char *wintun_adapter_name(void);
// The adapter's requested GUID from the settings, as text.
const char *wintun_adapter_guid(void);
