// The adapter's set-up through IP Helper for runs under wine of the whole
// program (korvane_wine.exe) and of net_probe.exe: wine's IP Helper lacks
// InitializeUnicastIpAddressEntry, CreateUnicastIpAddressEntry,
// DeleteUnicastIpAddressEntry, GetIpInterfaceEntry and SetIpInterfaceEntry
// (the loader turns them into stubs that end the process), and the Wintun
// test double's adapter is no interface that its conversions could find.
// Those programs are linked with this file and --wrap for the calls below
// (kor_wine_iphlpapi in CMakeLists.txt); every other call is the system's.
//
// What the stand-ins keep (the double's addresses, each interface's MTU) is
// the process's own, so that the program's read-backs see its own steps.
#include <winsock2.h>
#include <windows.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>

#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace {

std::mutex wine_mtx;
std::vector<MIB_UNICASTIPADDRESS_ROW> wine_rows;  // given to interfaces the system lacks
std::map<std::pair<ULONG64, int>, ULONG> wine_mtu;  // by LUID and family
constexpr ULONG WINE_DEFAULT_MTU = 65535;           // what the driver starts with

}  // namespace

// The program's references land here (ld --wrap); __real_ is the import.
extern "C" {
DWORD WINAPI __real_ConvertInterfaceLuidToIndex(const NET_LUID *luid, NET_IFINDEX *index);
DWORD WINAPI __real_ConvertInterfaceLuidToGuid(const NET_LUID *luid, GUID *guid);
DWORD WINAPI __real_GetUnicastIpAddressTable(ADDRESS_FAMILY family,
                                             MIB_UNICASTIPADDRESS_TABLE **table);
void WINAPI __real_FreeMibTable(void *p);

// What InitializeUnicastIpAddressEntry documents: every field zero but
// the lifetimes (infinite), the prefix length (0xff) and the origins
// (unchanged).
void WINAPI __wrap_InitializeUnicastIpAddressEntry(MIB_UNICASTIPADDRESS_ROW *row) {
  memset(row, 0, sizeof *row);
  row->PrefixOrigin = IpPrefixOriginUnchanged;
  row->SuffixOrigin = IpSuffixOriginUnchanged;
  row->ValidLifetime = 0xffffffff;
  row->PreferredLifetime = 0xffffffff;
  row->OnLinkPrefixLength = 0xff;
}

// The double's adapter stands for an interface of an index of its own.
DWORD WINAPI __wrap_ConvertInterfaceLuidToIndex(const NET_LUID *luid, NET_IFINDEX *index) {
  if (__real_ConvertInterfaceLuidToIndex(luid, index) == NO_ERROR) return NO_ERROR;
  *index = 0x4b56;
  return NO_ERROR;
}

// ... and of a GUID of its own, made from the LUID.
DWORD WINAPI __wrap_ConvertInterfaceLuidToGuid(const NET_LUID *luid, GUID *guid) {
  if (__real_ConvertInterfaceLuidToGuid(luid, guid) == NO_ERROR) return NO_ERROR;
  memset(guid, 0, sizeof *guid);
  guid->Data1 = 0x4b56;
  memcpy(guid->Data4, &luid->Value, sizeof luid->Value);
  return NO_ERROR;
}

DWORD WINAPI __wrap_CreateUnicastIpAddressEntry(const MIB_UNICASTIPADDRESS_ROW *row) {
  if (row->Address.si_family != AF_INET) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> l(wine_mtx);
  for (const MIB_UNICASTIPADDRESS_ROW &r : wine_rows)
    if (r.InterfaceLuid.Value == row->InterfaceLuid.Value &&
        r.Address.Ipv4.sin_addr.s_addr == row->Address.Ipv4.sin_addr.s_addr)
      return ERROR_OBJECT_ALREADY_EXISTS;
  wine_rows.push_back(*row);
  return NO_ERROR;
}

DWORD WINAPI __wrap_DeleteUnicastIpAddressEntry(const MIB_UNICASTIPADDRESS_ROW *row) {
  std::lock_guard<std::mutex> l(wine_mtx);
  for (auto it = wine_rows.begin(); it != wine_rows.end(); ++it) {
    if (it->InterfaceLuid.Value == row->InterfaceLuid.Value &&
        it->Address.Ipv4.sin_addr.s_addr == row->Address.Ipv4.sin_addr.s_addr) {
      wine_rows.erase(it);
      return NO_ERROR;
    }
  }
  return ERROR_NOT_FOUND;
}

// The system's rows and the stand-in's, in one table of our own heap block
// (which __wrap_FreeMibTable frees).
DWORD WINAPI __wrap_GetUnicastIpAddressTable(ADDRESS_FAMILY family,
                                             MIB_UNICASTIPADDRESS_TABLE **table) {
  MIB_UNICASTIPADDRESS_TABLE *sys = nullptr;
  const DWORD r = __real_GetUnicastIpAddressTable(family, &sys);
  if (r != NO_ERROR && r != ERROR_NOT_FOUND) return r;
  std::vector<MIB_UNICASTIPADDRESS_ROW> all;
  if (sys != nullptr) {
    all.assign(sys->Table, sys->Table + sys->NumEntries);
    __real_FreeMibTable(sys);
  }
  {
    std::lock_guard<std::mutex> l(wine_mtx);
    for (const MIB_UNICASTIPADDRESS_ROW &row : wine_rows)
      if (family == AF_UNSPEC || row.Address.si_family == family) all.push_back(row);
  }
  const size_t size = offsetof(MIB_UNICASTIPADDRESS_TABLE, Table) +
                      (all.empty() ? 1 : all.size()) * sizeof(MIB_UNICASTIPADDRESS_ROW);
  auto *t = static_cast<MIB_UNICASTIPADDRESS_TABLE *>(HeapAlloc(GetProcessHeap(), 0, size));
  if (t == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  t->NumEntries = static_cast<ULONG>(all.size());
  if (!all.empty()) memcpy(t->Table, all.data(), all.size() * sizeof all[0]);
  *table = t;
  return NO_ERROR;
}

void WINAPI __wrap_FreeMibTable(void *p) { HeapFree(GetProcessHeap(), 0, p); }

DWORD WINAPI __wrap_GetIpInterfaceEntry(MIB_IPINTERFACE_ROW *row) {
  if (row->Family != AF_INET && row->Family != AF_INET6) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> l(wine_mtx);
  const auto it = wine_mtu.find({row->InterfaceLuid.Value, row->Family});
  row->NlMtu = it == wine_mtu.end() ? WINE_DEFAULT_MTU : it->second;
  row->SitePrefixLength = 64;
  return NO_ERROR;
}

DWORD WINAPI __wrap_SetIpInterfaceEntry(MIB_IPINTERFACE_ROW *row) {
  if (row->Family == AF_INET && row->SitePrefixLength != 0) return ERROR_INVALID_PARAMETER;
  if (row->Family == AF_INET6 && row->NlMtu < 1280) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> l(wine_mtx);
  wine_mtu[{row->InterfaceLuid.Value, row->Family}] = row->NlMtu;
  return NO_ERROR;
}
}
