// The Windows adapter's data path as a program: brings the adapter up over
// the wintun.dll beside it (the test double, joined to a network through
// KORTEST_WINTUN_NET) and answers every ICMP echo request that reaches the
// bridge, through korvane_tunnel_iface_write, until `limit_s` seconds pass
// or `count` requests were answered.
//
//   net_probe.exe <address> <mask> <mtu> <count> <limit_s>
//
// The address step goes to the system's IP Helper as in the program: the
// double names the TUN device as the adapter's interface
// (KORTEST_WINTUN_NET_IF), which has the address already.
// Prints "ready" once the adapter is up, "echoed N" at the end; the status
// is 0 when `count` requests were answered.
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "korvane.h"
#include "korvane_tunnel_iface.h"
#include "korvane_wintun.h"
#include "odr.h"
#include "vset.h"
#include "vtc_log.h"

const char *wintun_adapter_name(void) { return "Korvane"; }
const char *wintun_adapter_guid(void) { return VSET_ADAPTER_GUID_DEFAULT; }

namespace {

// probe_echo turns an ICMP echo request into its reply in place: true, or
// false when `pkt` is no such request.
bool probe_echo(unsigned char *pkt, long len) {
  if (len < 28 || (pkt[0] >> 4) != 4 || pkt[9] != 1) return false;
  const long ihl = (pkt[0] & 0x0f) * 4;
  if (ihl < 20 || len < ihl + 8 || pkt[ihl] != 8) return false;
  unsigned char a[4];
  memcpy(a, pkt + 12, 4);
  memcpy(pkt + 12, pkt + 16, 4);  // the header's sum stays: the same words
  memcpy(pkt + 16, a, 4);
  pkt[ihl] = 0;
  // Type 8 to 0 lowers the first word by 0x0800: the sum rises by as much.
  unsigned sum = unsigned(pkt[ihl + 2] << 8 | pkt[ihl + 3]) + 0x0800;
  sum = (sum & 0xffff) + (sum >> 16);
  pkt[ihl + 2] = static_cast<unsigned char>(sum >> 8);
  pkt[ihl + 3] = static_cast<unsigned char>(sum);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: net_probe <address> <mask> <mtu> <count> <limit_s>\n");
    return 2;
  }
  setvbuf(stdout, nullptr, _IONBF, 0);
  ODR_libinit();
  vtc_loginit();
  band_vl = vtc_logopen("band", nullptr);
  const odr_socket_t bridge = korvane_tunnel_iface_init(argv[1], argv[2], atoi(argv[3]));
  if (bridge == ODR_BAD_SOCKET) {
    printf("adapter failed\n");
    return 1;
  }
  kor::unique_socket idle{odr_socket(AF_INET, SOCK_DGRAM, 0)};
  printf("ready\n");
  const long want = atol(argv[4]);
  const ULONGLONG end = GetTickCount64() + 1000ULL * strtoull(argv[5], nullptr, 10);
  long echoed = 0;
  static unsigned char pkt[65536];
  while (echoed < want && GetTickCount64() < end) {
    if (korvane_tunnel_iface_wait(bridge, idle.get(), 300) <= 0) continue;
    long n;
    while ((n = korvane_tunnel_iface_read(bridge, pkt, sizeof pkt)) > 0) {
      if (!probe_echo(pkt, n)) continue;
      korvane_tunnel_iface_write(pkt, size_t(n));
      echoed++;
    }
  }
  printf("echoed %ld\n", echoed);
  korvane_tunnel_iface_close();
  return echoed >= want ? 0 : 1;
}
