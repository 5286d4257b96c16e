// This host's IPv4 addresses from the IP Helper adapter list: those of the
// adapters a peer may reach it on.
#include "korvane_ifaddrs_list.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cstdlib>

#include <string>

#include "korvane_wintun.h"
#include "odr_win32.h"

int cnf_local_ipv4_addrs(std::vector<uint32_t> *out) {
  out->clear();
  const ULONG flags = GAA_FLAG_INCLUDE_PREFIX;
  ULONG size = 0;
  if (GetAdaptersAddresses(AF_INET, flags, nullptr, nullptr, &size) != ERROR_BUFFER_OVERFLOW)
    return -1;
  // The list can grow between the two calls; ask again a few times.
  IP_ADAPTER_ADDRESSES *list = nullptr;
  ULONG r = ERROR_BUFFER_OVERFLOW;
  for (int tries = 0; tries < 3 && r == ERROR_BUFFER_OVERFLOW; tries++) {
    free(list);
    list = static_cast<IP_ADAPTER_ADDRESSES *>(malloc(size));
    if (list == nullptr) return -1;
    r = GetAdaptersAddresses(AF_INET, flags, nullptr, list, &size);
  }
  if (r != NO_ERROR) {
    free(list);
    return -1;
  }
  cnf_win32_collect_addrs(list, out);
  free(list);
  return 0;
}

namespace {

// Whether adapter `a` is korvane's own: the GUID it asks for (as the
// adapter's name, "{...}" in either case) or the adapter name of the
// settings. A run before this one may have left it with its address.
bool cnf_win32_is_ours(const IP_ADAPTER_ADDRESSES *a) {
  const std::string guid = std::string("{") + wintun_adapter_guid() + "}";
  if (a->AdapterName != nullptr && _stricmp(a->AdapterName, guid.c_str()) == 0) return true;
  std::string friendly;
  return a->FriendlyName != nullptr && odr_utf8(a->FriendlyName, &friendly) &&
         friendly == wintun_adapter_name();
}

bool cnf_win32_counts(const IP_ADAPTER_ADDRESSES *a) {
  if (a->OperStatus != IfOperStatusUp) return false;  // a peer cannot reach it now
  if (a->IfType == IF_TYPE_SOFTWARE_LOOPBACK || a->IfType == IF_TYPE_TUNNEL) return false;
  return !cnf_win32_is_ours(a);
}

}  // namespace

void cnf_win32_collect_addrs(const IP_ADAPTER_ADDRESSES *list, std::vector<uint32_t> *out) {
  for (const IP_ADAPTER_ADDRESSES *a = list; a != nullptr; a = a->Next) {
    if (!cnf_win32_counts(a)) continue;
    for (IP_ADAPTER_UNICAST_ADDRESS *u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const struct sockaddr *sa = u->Address.lpSockaddr;
      if (sa == nullptr || sa->sa_family != AF_INET) continue;
      out->push_back(reinterpret_cast<const struct sockaddr_in *>(sa)->sin_addr.s_addr);
    }
  }
}
