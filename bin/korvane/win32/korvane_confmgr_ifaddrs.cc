// The local address list of the configuration fetch, from the IP Helper
// adapter list.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <vector>

#include "kor_json.h"
#include "korvane_confmgr.h"
#include "korvane_ifaddrs_list.h"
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
  std::vector<uint32_t> addrs;
  if (cnf_win32_ipv4_addrs(&addrs) != 0) return nullptr;
  kor::json_ref arr{json_array()};
  KOR_NONNULL(arr);
  for (const uint32_t a : addrs) {
    if (!cnf_ifaddr_wanted(a)) continue;
    struct in_addr in;
    in.s_addr = a;
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &in, text, sizeof text) == nullptr) continue;
    KOR_ZERO(json_array_append_new(arr.get(), json_string(text)));
  }
  // Always last, even when it is one of the local addresses: the service
  // tells the mapped address by its place.
  char mapped[64];
  cnf_stun_mapped_addr(mapped, sizeof mapped);
  KOR_ZERO(json_array_append_new(arr.get(), json_string(mapped)));
  return arr.release();
}
