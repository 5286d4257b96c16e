// This host's IPv4 addresses from getifaddrs.
#include "korvane_ifaddrs_list.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

// Replaces the contents of `out` with the addresses in network byte order, loopback included and
// repeats kept; a failed getifaddrs returns -1 and leaves `out` empty.
int cnf_local_ipv4_addrs(std::vector<uint32_t> *out) {
  out->clear();
  struct ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return -1;
  for (struct ifaddrs *i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    out->push_back(reinterpret_cast<const struct sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr);
  }
  freeifaddrs(list);
  return 0;
}
