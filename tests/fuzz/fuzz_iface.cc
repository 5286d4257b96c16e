// Datagrams into a WireGuard device that holds live keys with one peer,
// which it knows on a direct path and through a relay. The first byte
// chooses how the rest arrives:
//   bit 0: from the relay of the configuration (its address and port 82),
//          through the relay header rule;
//   bit 1: with the device's live receiver index written at the receiver
//          offsets (4, and 8 for responses), so the opening paths are reached
//          (with bit 4, the index of the pending handshake instead; with
//          bit 1 of the second byte, that of the answered one);
//   bit 2: sealed by the peer as the inner packet of an authentic transport
//          message, so the checks after opening see arbitrary plaintext;
//   bit 3: with a valid mac1 for the device (initiations and responses), so
//          the flood defence and the handshake past mac1 are reached;
//   bit 4: with a handshake of the device's own pending, so responses and
//          cookie replies find it;
//   bit 5: a cookie reply sealed as the peer would, around the fuzzed
//          cookie, for that pending handshake (with bit 4) or for the
//          device's response to an initiation of the peer's (with bit 1 of
//          the second byte);
//   bit 6: the device under load (a mac2 demanded);
//   bit 7: with the valid mac2 of the source's cookie (with bit 3).
// The second byte:
//   bit 0: from port 82 of the peer's address, which is no relay of the
//          device's (a relay header in front, with bit 0, is then only bytes);
//   bit 1: the device has just answered an initiation of the peer's: its
//          keypair waits for the peer's first message, and its response's
//          mac1 is what a cookie reply is sealed to;
//   bit 2: the relay header names the peer's band address (a configured
//          peer's: a bucket of its own), not the fuzzed one;
//   bit 3: the datagram arrives eight times at once, so that a proven
//          source's allowance runs out.
// Time moves on 50 ms per input, so the source's allowance refills.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "chacha20poly1305.h"
#include "iface_harness.h"
#include "korvane.h"
#include "korvane_iface.h"
#include "vtc_log.h"
#include "wireguard.h"
#include "wireguard_cookie.h"
#include "wireguard_kdf.h"

using namespace iface_harness;

namespace {

// The relay of a's configuration for b; nothing listens there.
const wireguard_endpoint kRelay{true, iface_harness::ip("127.0.0.3"), WIREGUARD_IFACE_PROXY_PORT};

struct fuzz_env {
  world w;
  node *a = nullptr, *b = nullptr;
  uint8_t cookie_key[32];  // opens cookie replies from b: HASH("cookie--" || b's key)
  fuzz_env() {
    vtc_loginit();
    band_vl = vtc_logopen("band", nullptr);
    memset(&w.band_uuid, 0x11, sizeof(w.band_uuid));  // the seeds carry it
    a = &w.add_node("10.7.0.1", false);
    b = &w.add_node("10.7.0.2", false);
    w.connect(*a, *b, {b->endpoint(), kRelay});
    w.connect(*b, *a);
    wireguard_iface_start_handshake(a->dev, &a->dev->peers[0]);
    w.pump();
    static const char label[] = "cookie--";
    kor::wireguard_hash(cookie_key, reinterpret_cast<const uint8_t *>(label), 8, b->pub, 32);
  }
  // Keys again when the input wore them out (cleared or used up).
  void keep_keys() {
    if (a->dev->peers[0].curr_keypair.valid && b->dev->peers[0].curr_keypair.valid) return;
    w.advance(1000);
    wireguard_iface_start_handshake(a->dev, &a->dev->peers[0]);
    w.pump();
  }
  // An initiation of a's to b that b never sees: a waits for its response.
  void pend() {
    struct wireguard_peer *peer = &a->dev->peers[0];
    uint8_t msg[WIREGUARD_INITIATION_LEN];
    struct pbuf *p = wireguard_iface_initiate_handshake(a->dev, peer, msg);
    if (p == nullptr) return;
    pbuf_free(p);
    memcpy(peer->handshake_mac1, msg + WG_INIT_MAC1_OFF, WIREGUARD_MAC_LEN);
    peer->handshake_mac1_valid = true;
  }
  // An initiation of b's that a answers; b never sees the response, so a's
  // keypair waits in next.
  void answer() {
    uint8_t msg[WIREGUARD_INITIATION_LEN];
    struct pbuf *p = wireguard_iface_initiate_handshake(b->dev, &b->dev->peers[0], msg);
    if (p == nullptr) return;
    pbuf_free(p);
    w.set_filter([](const datagram &) { return false; });
    w.inject(*a, msg, sizeof msg, b->endpoint());
    w.pump();
    w.set_filter(nullptr);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static fuzz_env *env = new fuzz_env();
  if (size < 2 || size > 2050) return 0;
  const uint8_t mode = data[0], mode2 = data[1];
  std::vector<uint8_t> d(data + 2, data + size);
  env->w.jump(50);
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
  struct wireguard_peer *peer = &env->a->dev->peers[0];
  if (mode2 & 0x02) env->answer();
  if (mode & 0x10) env->pend();
  wireguard_cookie_set_load(env->a->dev, (mode & 0x40) ? 0 : WIREGUARD_HANDSHAKE_LOAD_DEFAULT);
  const size_t off = (mode & 0x01) ? WIREGUARD_IFACE_PKTHDR_LEN : 0;
  if (mode & 0x02) {
    const uint32_t index = (mode & 0x10)    ? peer->handshake.local_index
                           : (mode2 & 0x02) ? peer->next_keypair.local_index
                                            : peer->curr_keypair.local_index;
    if (d.size() >= off + 8) wireguard_put_u32le(&d[off + 4], index);
    if (d.size() >= off + 12) wireguard_put_u32le(&d[off + 8], index);
  }
  wireguard_endpoint src = env->b->endpoint();
  if (mode & 0x01) src = kRelay;
  if (mode2 & 0x01) src.port = WIREGUARD_IFACE_PROXY_PORT;
  const bool relayed = (mode & 0x01) && !(mode2 & 0x01);
  if ((mode & 0x01) && (mode2 & 0x04) && d.size() >= 24) memcpy(&d[20], &env->b->private_ip, 4);
  const size_t len = d.size() > off ? d.size() - off : 0;
  uint8_t *msg = len > 0 ? d.data() + off : nullptr;
  if ((mode & 0x08) && (len == WIREGUARD_INITIATION_LEN || len == WIREGUARD_RESPONSE_LEN)) {
    const size_t mac1_off = len == WIREGUARD_INITIATION_LEN ? WG_INIT_MAC1_OFF : WG_RESP_MAC1_OFF;
    put_mac1(msg, mac1_off, env->a->pub);
    if (mode & 0x80) {
      // The cookie a gives this source; for a relayed one the header's
      // sender counts too.
      wireguard_source from{};
      from.addr = src.addr;
      from.port = src.port;
      from.relayed = relayed;
      if (relayed) memcpy(&from.relayed_from, d.data() + 20, 4);
      uint8_t cookie[16];
      wireguard_cookie_of(env->a->dev, &from, cookie);
      kor::wireguard_mac(msg + mac1_off + 16, cookie, 16, msg, mac1_off + 16);
    }
  }
  if ((mode & 0x20) && ((mode & 0x10) || (mode2 & 0x02)) && len == WIREGUARD_COOKIE_REPLY_LEN &&
      peer->handshake_mac1_valid) {
    uint8_t cookie[16];
    memcpy(cookie, msg + WG_COOKIE_SEALED_OFF, sizeof(cookie));
    xchacha20poly1305_seal(msg + WG_COOKIE_SEALED_OFF, cookie, sizeof(cookie), peer->handshake_mac1,
                           WIREGUARD_MAC_LEN, msg + WG_COOKIE_NONCE_OFF, env->cookie_key);
  }
  for (int i = (mode2 & 0x08) ? 8 : 1; i > 0; i--) env->w.inject(*env->a, d.data(), d.size(), src);
  return 0;
}
