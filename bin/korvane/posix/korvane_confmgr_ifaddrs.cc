// The local address list of the configuration fetch, from getifaddrs.
#include <ifaddrs.h>

#include "kor_json.h"
#include "korvane_confmgr.h"
#include "odr.h"
#include "vtc_log.h"

namespace {

struct cnf_ifnet {
  uint32_t net_be, mask_be;
};

}  // namespace

bool cnf_ifaddr_wanted(uint32_t addr_be) {
  // Loopback itself, the benchmarking range (where virtual adapters tend to
  // live) and link-local addresses never reach a peer.
  static constexpr cnf_ifnet kSkip[] = {
      {0x7f000001, 0xffffffff},  // 127.0.0.1/32
      {0xc6120000, 0xfffe0000},  // 198.18.0.0/15
      {0xa9fe0000, 0xffff0000},  // 169.254.0.0/16
  };
  for (const cnf_ifnet &n : kSkip)
    if ((addr_be & htonl(n.mask_be)) == htonl(n.net_be)) return false;
  return true;
}

json_t *cnf_getifaddrs(void) {
  struct ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return nullptr;
  kor::json_ref arr{json_array()};
  KOR_NONNULL(arr);
  for (struct ifaddrs *i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    const auto *sin = reinterpret_cast<const struct sockaddr_in *>(i->ifa_addr);
    if (!cnf_ifaddr_wanted(sin->sin_addr.s_addr)) continue;
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) == nullptr) continue;
    KOR_ZERO(json_array_append_new(arr.get(), json_string(text)));
  }
  freeifaddrs(list);
  // Always last, even when it is one of the local addresses: the service
  // tells the mapped address by its place.
  char mapped[64];
  cnf_stun_mapped_addr(mapped, sizeof mapped);
  KOR_ZERO(json_array_append_new(arr.get(), json_string(mapped)));
  return arr.release();
}
