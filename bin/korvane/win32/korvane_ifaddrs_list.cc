// This host's IPv4 addresses from the IP Helper adapter list.
#include "korvane_ifaddrs_list.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cstdlib>

// Asks Windows for the size of the adapter list, fetches it into one block and walks each
// adapter's unicast addresses. `out` is filled only after a successful fetch, so it is empty on
// -1.
int cnf_local_ipv4_addrs(std::vector<uint32_t> *out) {
  out->clear();
  const ULONG flags = GAA_FLAG_INCLUDE_PREFIX;
  ULONG size = 0;
  if (GetAdaptersAddresses(AF_INET, flags, nullptr, nullptr, &size) != ERROR_BUFFER_OVERFLOW)
    return -1;
  // The list can grow between the two calls; ask again a few times.
  IP_ADAPTER_ADDRESSES *list = nullptr;
  ULONG r = ERROR_BUFFER_OVERFLOW;
  // An overflow also updates `size`, so the next round allocates the larger block; after a third
  // one `r` still holds the error and -1 follows.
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
  for (IP_ADAPTER_ADDRESSES *a = list; a != nullptr; a = a->Next) {
    for (IP_ADAPTER_UNICAST_ADDRESS *u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const struct sockaddr *sa = u->Address.lpSockaddr;
      if (sa == nullptr || sa->sa_family != AF_INET) continue;
      // Kept in network order, as the socket address stores it.
      out->push_back(reinterpret_cast<const struct sockaddr_in *>(sa)->sin_addr.s_addr);
    }
  }
  free(list);
  return 0;
}
