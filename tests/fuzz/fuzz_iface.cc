// Datagrams into a WireGuard device that holds live keys with one peer.
// The first byte chooses how the rest arrives:
//   bit 0: from source port 82, through the relay header rule;
//   bit 1: with the device's live receiver index written at the receiver
//          offsets (4, and 8 for responses), so the opening paths are reached;
//   bit 2: sealed by the peer as the inner packet of an authentic transport
//          message, so the checks after opening see arbitrary plaintext.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "iface_harness.h"
#include "korvane.h"
#include "korvane_iface.h"
#include "vtc_log.h"
#include "wireguard.h"

using namespace iface_harness;

namespace {

struct fuzz_env {
  world w;
  node *a = nullptr, *b = nullptr;
  fuzz_env() {
    vtc_loginit();
    band_vl = vtc_logopen("band", nullptr);
    memset(&w.band_uuid, 0x11, sizeof(w.band_uuid));  // the seeds carry it
    a = &w.add_node("10.7.0.1", false);
    b = &w.add_node("10.7.0.2", false);
    w.connect(*a, *b);
    w.connect(*b, *a);
    wireguard_iface_start_handshake(a->dev, &a->dev->peers[0]);
    w.pump();
  }
  // Keys again when the input wore them out (cleared or used up).
  void keep_keys() {
    if (a->dev->peers[0].curr_keypair.valid && b->dev->peers[0].curr_keypair.valid) return;
    w.advance(1000);
    wireguard_iface_start_handshake(a->dev, &a->dev->peers[0]);
    w.pump();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static fuzz_env *env = new fuzz_env();
  if (size < 1 || size > 2049) return 0;
  const uint8_t mode = data[0];
  std::vector<uint8_t> d(data + 1, data + size);
  env->keep_keys();
  deliveries().clear();
  if (mode & 0x04) {
    if (d.empty() || d.size() > WIREGUARD_IFACE_MAX_INNER + 1) return 0;
    struct pbuf *p = pbuf_alloc(2048);
    memcpy(p->payload, d.data(), d.size());
    p->len = p->tot_len = d.size();
    wireguard_iface_output_to_peer(env->b->dev, p, &env->b->dev->peers[0]);
    pbuf_free(p);
    env->w.pump();
    return 0;
  }
  const size_t off = (mode & 0x01) ? WIREGUARD_IFACE_PKTHDR_LEN : 0;
  if (mode & 0x02) {
    const uint32_t index = env->a->dev->peers[0].curr_keypair.local_index;
    if (d.size() >= off + 8) wireguard_put_u32le(&d[off + 4], index);
    if (d.size() >= off + 12) wireguard_put_u32le(&d[off + 8], index);
  }
  wireguard_endpoint src = env->b->endpoint();
  if (mode & 0x01) src.port = WIREGUARD_IFACE_PROXY_PORT;
  env->w.inject(*env->a, d.data(), d.size(), src);
  return 0;
}
