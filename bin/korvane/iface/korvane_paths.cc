// The packet paths: what the main loop hands over (a datagram, a packet
// from the adapter), routing and sealing towards peers, relay headers,
// multipath handshake sending, inbound dispatch, and delivery to the
// adapter; and the traffic counters.
#include <cstdlib>
#include <cstring>

#include "crypto_mem.h"
#include "korvane.h"
#include "korvane_iface.h"
#include "korvane_iface_int.h"
#include "korvane_pbuf.h"
#include "korvane_peer_index.h"
#include "korvane_tunnel_iface.h"
#include "odr.h"
#include "vtc_log.h"
#include "vuuid.h"
#include "wireguard.h"

uint64_t n_udp_rx_pkts, n_udp_rx_bytes;
uint64_t n_udp_tx_pkts, n_udp_tx_bytes;
uint64_t n_udp_proxy_rx_pkts, n_udp_proxy_rx_bytes;
uint64_t n_udp_proxy_tx_pkts, n_udp_proxy_tx_bytes;
uint64_t n_tun_rx_pkts, n_tun_rx_bytes;
uint64_t n_tun_tx_pkts, n_tun_tx_bytes;
uint64_t no_peer_found;
uint64_t n_no_ipv4_hdr;
uint64_t n_udp_proxy_rx_dropped;
uint64_t n_udp_rx_too_long;
uint64_t n_udp_tx_failed;
uint64_t n_inner_too_long;

namespace {

// Where an IPv4 header keeps its total length and its addresses.
inline constexpr size_t WG_IPV4_TOTAL_LEN_OFF = 2;
inline constexpr size_t WG_IPV4_SRC_OFF = 12;
inline constexpr size_t WG_IPV4_DST_OFF = 16;
// A sealed message needs its 16-byte header and a relay header in front of
// the inner packet.
inline constexpr size_t WG_PATH_HEADROOM = WIREGUARD_TRANSPORT_HDR_LEN + WIREGUARD_IFACE_PKTHDR_LEN;

// One datagram to one endpoint; a relay header, when the endpoint is a
// relay, names `dst_ip` as the receiver. A failed send loses the datagram
// and nothing else: the device goes on. With `kept`, `msg` lies in a buffer
// that lives until the next adapter flush, and the adapter may hold it
// there; every other datagram leaves at once.
bool wg_iface_send_to(struct wireguard_iface *device, uint32_t dst_ip, uint8_t *msg, size_t len,
                      const struct wireguard_endpoint &ep, bool kept) {
  // An endpoint without an address would be this host itself.
  if (ep.addr == 0 || ep.port == 0) return false;
  if (ep.proxy) {
    msg = wireguard_iface_prepend_proxy_pkthdr(device, msg, &len, device->ip, dst_ip);
    n_udp_proxy_tx_pkts++;
    n_udp_proxy_tx_bytes += len;
  }
  struct sockaddr_in to;
  memset(&to, 0, sizeof(to));
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = ep.addr;
  to.sin_port = htons(ep.port);
  const long n = kept ? korvane_tunnel_iface_send_kept(device->udp_fd, msg, len, &to)
                      : korvane_tunnel_iface_send(device->udp_fd, msg, len, &to);
  if (n != long(len)) {
    n_udp_tx_failed++;
    return false;
  }
  n_udp_tx_pkts++;
  n_udp_tx_bytes += len;
  return true;
}

void wg_iface_send_one(struct wireguard_iface *device, struct wireguard_peer *peer, uint8_t *msg,
                       size_t len, const struct wireguard_endpoint &ep, bool kept) {
  // The relay header counts with the datagram.
  const size_t sent = len + (ep.proxy ? WIREGUARD_IFACE_PKTHDR_LEN : 0);
  if (wg_iface_send_to(device, peer->private_ip, msg, len, ep, kept)) peer->tx_bytes += sent;
}

// The source of a handshake message as the flood defence sees it. A
// relayed one still has its relay header in front of the payload (the
// receive rule only moved the payload on); the band address it names has a
// bucket of its own only when a configured peer has it, so that names made
// up for the purpose all share the relay's.
struct wireguard_source wg_iface_source(struct wireguard_iface *device, const struct pbuf *p,
                                        const struct wireguard_endpoint *src) {
  struct wireguard_source s{};
  s.addr = src->addr;
  s.port = src->port;
  s.relayed = src->proxy;
  if (src->proxy && size_t(p->payload - p->ptr) >= WIREGUARD_IFACE_PKTHDR_LEN) {
    struct wireguard_iface_pkthdr hdr;
    memcpy(&hdr, p->payload - WIREGUARD_IFACE_PKTHDR_LEN, sizeof(hdr));
    s.relayed_from = hdr.src_ip;
    const struct wireguard_peer *named = wireguard_iface_peer_by_addr(device, hdr.src_ip);
    s.relayed_peer = named != nullptr && named->private_ip == hdr.src_ip;
  }
  return s;
}

// A handshake message (mac1 at `mac1_off`, already checked) passes the
// flood defence: true to go on to the Diffie-Hellman. Under load one
// without a good mac2 is answered with a cookie reply, within the cap.
bool wg_iface_admit(struct wireguard_iface *device, const struct pbuf *p, size_t mac1_off,
                    const struct wireguard_endpoint *src) {
  const uint8_t *msg = p->payload;
  const struct wireguard_source from = wg_iface_source(device, p, src);
  switch (wireguard_cookie_admit(device, msg, mac1_off, &from)) {
    case wireguard_admit::pass:
      return true;
    case wireguard_admit::drop:
      return false;
    case wireguard_admit::cookie:
      break;
  }
  uint8_t buf[WIREGUARD_IFACE_PKTHDR_LEN + WIREGUARD_COOKIE_REPLY_LEN];
  uint8_t *reply = buf + WIREGUARD_IFACE_PKTHDR_LEN;
  wireguard_cookie_reply_build(device, msg, mac1_off, &from, reply);
  wg_iface_send_to(device, from.relayed_from, reply, WIREGUARD_COOKIE_REPLY_LEN, *src, false);
  return false;
}

// The peer that a cookie reply is for: its receiver is the sender index of
// our initiation (a handshake we started) or of our response (the keypair
// that the response started, waiting in next until the initiator's first
// message). The reply opens only with the mac1 of what we sent last.
struct wireguard_peer *wg_iface_cookie_peer(struct wireguard_iface *device, uint32_t receiver) {
  struct wireguard_peer *peer = wireguard_iface_peer_by_handshake(device, receiver);
  if (peer != nullptr) return peer;
  peer = wireguard_iface_peer_by_receiver(device, receiver);
  if (peer == nullptr || !peer->next_keypair.valid || peer->next_keypair.initiator ||
      peer->next_keypair.local_index != receiver)
    return nullptr;
  return peer;
}

// The keypair that outbound packets use: the current one, unless that is a
// responder's that nothing has arrived through yet.
struct wireguard_keypair *wg_iface_sending_keypair(struct wireguard_peer *peer) {
  struct wireguard_keypair *kp = &peer->curr_keypair;
  if (kp->valid && !kp->initiator && kp->last_rx == 0) kp = &peer->prev_keypair;
  if (!kp->valid || !kp->sending_valid || (!kp->initiator && kp->last_rx == 0)) return nullptr;
  return kp;
}

// Seals the `n` inner bytes at `inner` (n <= 2016; the 16 bytes in front and
// the padding and tag behind are writable) and sends the message. The
// keypair is usable and not expired. `kept` as for wg_iface_send_one.
void wg_iface_seal_and_send(struct wireguard_iface *device, struct wireguard_peer *peer,
                            struct wireguard_keypair *kp, uint8_t *inner, size_t n, bool kept) {
  const size_t padded = (n + 15) & ~size_t(15);
  uint8_t *msg = inner - WIREGUARD_TRANSPORT_HDR_LEN;
  msg[0] = WIREGUARD_MSG_TRANSPORT;
  msg[1] = msg[2] = msg[3] = 0;
  wireguard_put_u32le(msg + WG_DATA_RECEIVER_OFF, kp->remote_index);
  wireguard_put_u64le(msg + WG_DATA_COUNTER_OFF, kp->sending_counter);
  memset(inner + n, 0, padded - n);
  wireguard_transport_seal(inner, padded, kp);
  wg_iface_send_one(device, peer, msg,
                    WIREGUARD_TRANSPORT_HDR_LEN + padded + WIREGUARD_AUTHTAG_LEN, peer->endpoint,
                    kept);
}

int wg_iface_output(struct wireguard_iface *device, struct pbuf *p, struct wireguard_peer *peer,
                    bool kept);

// The inner packet in `p` goes to the adapter; `kept` as for
// wg_iface_send_one.
void wg_iface_deliver(struct wireguard_iface *device, struct pbuf *p, bool kept) {
  KOR_NONNULL(device);
  KOR_NONNULL(p);
  n_tun_tx_pkts++;
  n_tun_tx_bytes += p->len;
  if (kept)
    korvane_tunnel_iface_write_kept(p->payload, size_t(p->len));
  else
    korvane_tunnel_iface_write(p->payload, size_t(p->len));
}
void wg_iface_udp_input(struct wireguard_iface *device, struct pbuf *p,
                        const struct wireguard_endpoint *src, bool kept);

}  // namespace

namespace {

int wg_iface_route(struct wireguard_iface *device, struct pbuf *p, uint32_t dst_addr, bool kept) {
  KOR_NONNULL(device);
  KOR_NONNULL(p);
  struct wireguard_peer *peer = wireguard_iface_peer_by_addr(device, dst_addr);
  if (peer == nullptr) {
    no_peer_found++;
    return -1;
  }
  return wg_iface_output(device, p, peer, kept);
}

// wireguard_iface_output_to_peer; `kept` as for wg_iface_send_one (never
// for a keepalive, which is built on the stack here).
int wg_iface_output(struct wireguard_iface *device, struct pbuf *p, struct wireguard_peer *peer,
                    bool kept) {
  KOR_NONNULL(device);
  KOR_NONNULL(peer);
  const size_t n = p != nullptr ? size_t(p->len) : 0;
  // The adapter's bridge is a local socket anyone on the host can write to:
  // an oversized packet is outside input, not a caller bug.
  if (n > WIREGUARD_IFACE_MAX_INNER) {
    n_inner_too_long++;
    return -1;
  }
  struct wireguard_keypair *kp = wg_iface_sending_keypair(peer);
  if (kp == nullptr) {
    // A packet waits for keys: the peer is wanted now, whatever its back-off.
    if (n > 0) {
      peer->wanted_by_traffic = true;
      peer->backoff_ms = 0;
      peer->initiations_unanswered_since = 0;
    }
    return -1;
  }
  if (wireguard_elapsed(kp->created, REJECT_AFTER_TIME) ||
      kp->sending_counter >= REJECT_AFTER_MESSAGES) {
    wireguard_keypair_clear(kp);
    return -1;
  }
  if (p != nullptr) {
    // Buffers come from pbuf_alloc with 128 bytes of head- and tailroom and
    // len within their size: the headers fit in front, padding and tag
    // (at most 31 bytes) behind.
    KOR_ASSERT(size_t(p->payload - p->ptr) >= WG_PATH_HEADROOM);
    wg_iface_seal_and_send(device, peer, kp, p->payload, n, kept);
  } else {
    // A keepalive: header and tag, and room in front for a relay header.
    uint8_t buf[WG_PATH_HEADROOM + WIREGUARD_AUTHTAG_LEN];
    wg_iface_seal_and_send(device, peer, kp, buf + WG_PATH_HEADROOM, 0, false);
  }
  const uint32_t now = wg_iface_now();
  peer->last_tx = now;
  kp->last_tx = now;
  // Inner packets wait for an answer; a silent peer is then sought over
  // every path (the timer).
  if (n > 0 && peer->unanswered_since == 0) peer->unanswered_since = now;
  if (kp->sending_counter >= REKEY_AFTER_MESSAGES ||
      (kp->initiator && wireguard_elapsed(kp->created, REKEY_AFTER_TIME)))
    peer->send_handshake = true;
  return 0;
}

}  // namespace

int wireguard_iface_dispatch_udp_kept(struct wireguard_iface *device, struct pbuf *p,
                                      const struct korvane_udp_rx *rx) {
  KOR_NONNULL(device);
  KOR_NONNULL(p);
  KOR_NONNULL(rx);
  KOR_ASSERT(rx->buf == p->payload && rx->len <= WIREGUARD_IFACE_UDP_RX_LEN);
  if (rx->truncated) {
    n_udp_rx_too_long++;
    return -1;
  }
  if (rx->len == 0 || !rx->from_ipv4) return -1;  // nothing the data plane could use
  p->len = p->tot_len = uint64_t(rx->len);
  n_udp_rx_pkts++;
  n_udp_rx_bytes += uint64_t(rx->len);
  struct wireguard_endpoint src;
  src.addr = rx->from.sin_addr.s_addr;
  src.port = ntohs(rx->from.sin_port);
  // Relayed is what comes from a relay of the configuration, nothing else:
  // any other sender, whatever its port, is a direct one, its datagram a
  // bare message.
  src.proxy = wireguard_peer_index_relay(device, src.addr, src.port);
  if (src.proxy && wireguard_iface_proxy_input(device, p) != 0) return -1;  // counted there
  // Only the relay header may take a datagram past a message's length.
  if (p->len > WIREGUARD_IFACE_PKT_LEN) {
    n_udp_rx_too_long++;
    return -1;
  }
  wg_iface_udp_input(device, p, &src, true);
  return 0;
}

int wireguard_iface_dispatch_tun_kept(struct wireguard_iface *device, struct pbuf *p) {
  KOR_NONNULL(device);
  KOR_NONNULL(p);
  const uint8_t *ip = p->payload;
  // Shorter than a header, the destination would be stale bytes.
  if (p->len < WIREGUARD_IFACE_IPV4_HDR_LEN || (ip[0] >> 4) != 4) {
    n_no_ipv4_hdr++;
    return -1;
  }
  n_tun_rx_pkts++;
  n_tun_rx_bytes += p->len;
  uint32_t dst;
  memcpy(&dst, ip + WG_IPV4_DST_OFF, sizeof(dst));
  return wg_iface_route(device, p, dst, true);
}

int wireguard_iface_route_output(struct wireguard_iface *device, struct pbuf *p,
                                 uint32_t dst_addr) {
  return wg_iface_route(device, p, dst_addr, false);
}

int wireguard_iface_route_output_kept(struct wireguard_iface *device, struct pbuf *p,
                                      uint32_t dst_addr) {
  return wg_iface_route(device, p, dst_addr, true);
}

int wireguard_iface_output_to_peer(struct wireguard_iface *device, struct pbuf *p,
                                   struct wireguard_peer *peer) {
  return wg_iface_output(device, p, peer, false);
}

int wireguard_iface_keepalive(struct wireguard_iface *device, struct wireguard_peer *peer) {
  return wireguard_iface_output_to_peer(device, nullptr, peer);
}

void wg_iface_send(struct wireguard_iface *device, struct wireguard_peer *peer, uint8_t *msg,
                   size_t len, bool multipath) {
  bool current_sent = false;
  if (multipath) {
    for (int i = 0; i < peer->n_endpoints && i < WIREGUARD_MAX_ENDPOINTS; i++) {
      if (wireguard_endpoint_equal(peer->endpoints[i], peer->endpoint)) current_sent = true;
      wg_iface_send_one(device, peer, msg, len, peer->endpoints[i], false);
    }
  }
  if (!current_sent) wg_iface_send_one(device, peer, msg, len, peer->endpoint, false);
}

int wg_iface_send_direct(struct wireguard_iface *device, struct wireguard_peer *peer, uint8_t *msg,
                         size_t len) {
  int sent = 0;
  for (int i = 0; i < peer->n_endpoints && i < WIREGUARD_MAX_ENDPOINTS; i++) {
    if (peer->endpoints[i].proxy) continue;
    wg_iface_send_one(device, peer, msg, len, peer->endpoints[i], false);
    sent++;
  }
  return sent;
}

int wireguard_iface_peer_output(struct wireguard_iface *device, struct pbuf *p,
                                struct wireguard_peer *peer, bool multipath) {
  KOR_NONNULL(device);
  KOR_NONNULL(p);
  KOR_NONNULL(peer);
  KOR_ASSERT(size_t(p->payload - p->ptr) >= WIREGUARD_IFACE_PKTHDR_LEN);
  wg_iface_send(device, peer, p->payload, size_t(p->len), multipath);
  return 0;
}

int wireguard_iface_peer_output_multipath(struct wireguard_iface *device, struct pbuf *p,
                                          struct wireguard_peer *peer) {
  KOR_NONNULL(device);
  KOR_NONNULL(p);
  KOR_NONNULL(peer);
  KOR_ASSERT(size_t(p->payload - p->ptr) >= WIREGUARD_IFACE_PKTHDR_LEN);
  int current = 0;
  for (int i = 0; i < peer->n_endpoints && i < WIREGUARD_MAX_ENDPOINTS; i++) {
    if (wireguard_endpoint_equal(peer->endpoints[i], peer->endpoint)) current = 1;
    wg_iface_send_one(device, peer, p->payload, size_t(p->len), peer->endpoints[i], false);
  }
  return current;
}

uint8_t *wireguard_iface_prepend_proxy_pkthdr(const struct wireguard_iface *device, uint8_t *buf,
                                              size_t *buflen, uint32_t src_ip, uint32_t dst_ip) {
  KOR_NONNULL(device);
  KOR_NONNULL(buf);
  KOR_NONNULL(buflen);
  struct wireguard_iface_pkthdr hdr;
  memset(&hdr, 0, sizeof(hdr));
  hdr.flags = WIREGUARD_IFACE_PKTHDR_VERSION;
  memcpy(hdr.band_uuid, device->band_uuid, sizeof(hdr.band_uuid));
  hdr.src_ip = src_ip;
  hdr.dst_ip = dst_ip;
  uint8_t *start = buf - WIREGUARD_IFACE_PKTHDR_LEN;
  memcpy(start, &hdr, sizeof(hdr));
  *buflen += WIREGUARD_IFACE_PKTHDR_LEN;
  return start;
}

int wireguard_iface_proxy_input(struct wireguard_iface *device, struct pbuf *p) {
  KOR_NONNULL(device);
  KOR_NONNULL(p);
  if (p->len <= WIREGUARD_IFACE_PKTHDR_LEN) {
    n_udp_proxy_rx_dropped++;
    return -1;
  }
  struct wireguard_iface_pkthdr hdr;
  memcpy(&hdr, p->payload, sizeof(hdr));
  vuuid_t theirs, ours;
  memcpy(&theirs, hdr.band_uuid, sizeof(theirs));
  memcpy(&ours, device->band_uuid, sizeof(ours));
  if ((hdr.flags & 0x0F) != WIREGUARD_IFACE_PKTHDR_VERSION || VUUID_compare(&theirs, &ours) != 0) {
    n_udp_proxy_rx_dropped++;
    return -1;
  }
  p->payload += WIREGUARD_IFACE_PKTHDR_LEN;
  p->len -= WIREGUARD_IFACE_PKTHDR_LEN;
  p->tot_len = p->len;
  n_udp_proxy_rx_pkts++;
  n_udp_proxy_rx_bytes += p->len;
  return 0;
}

void wireguard_iface_udp_input(struct wireguard_iface *device, struct pbuf *p,
                               const struct wireguard_endpoint *src) {
  wg_iface_udp_input(device, p, src, false);
}

void wireguard_iface_udp_input_kept(struct wireguard_iface *device, struct pbuf *p,
                                    const struct wireguard_endpoint *src) {
  wg_iface_udp_input(device, p, src, true);
}

namespace {

void wg_iface_udp_input(struct wireguard_iface *device, struct pbuf *p,
                        const struct wireguard_endpoint *src, bool kept) {
  KOR_NONNULL(device);
  KOR_NONNULL(p);
  KOR_NONNULL(src);
  const uint8_t *msg = p->payload;
  const size_t len = size_t(p->len);
  switch (wireguard_message_classify(msg, len)) {
    case WIREGUARD_MSG_INITIATION: {
      if (!wireguard_mac1_check(device, msg, WG_INIT_MAC1_OFF, msg + WG_INIT_MAC1_OFF)) return;
      if (!wg_iface_admit(device, p, WG_INIT_MAC1_OFF, src)) return;
      struct wireguard_peer *peer = wireguard_initiation_accept(device, msg);
      if (peer == nullptr) return;
      wireguard_iface_peer_set_endpoint(peer, src);
      peer->unanswered_since = 0;  // the peer is there
      wg_iface_peer_heard(peer);
      wireguard_iface_send_handshake_response(device, peer);
      return;
    }
    case WIREGUARD_MSG_RESPONSE: {
      if (!wireguard_mac1_check(device, msg, WG_RESP_MAC1_OFF, msg + WG_RESP_MAC1_OFF)) return;
      struct wireguard_peer *peer = wireguard_iface_peer_by_handshake(
          device, wireguard_get_u32le(msg + WG_RESP_RECEIVER_OFF));
      // Anyone who saw the index of our initiation could send responses:
      // they pass the same defence before their Diffie-Hellman.
      if (peer == nullptr || !wg_iface_admit(device, p, WG_RESP_MAC1_OFF, src)) return;
      wireguard_iface_response_input(device, peer, msg, src);
      return;
    }
    case WIREGUARD_MSG_COOKIE_REPLY: {
      struct wireguard_peer *peer =
          wg_iface_cookie_peer(device, wireguard_get_u32le(msg + WG_COOKIE_RECEIVER_OFF));
      // Anyone who saw what we sent and knows the peer's key can make a
      // reply that opens: it feeds the next handshake message and moves
      // nothing.
      if (peer != nullptr) wireguard_cookie_reply_accept(device, peer, msg);
      return;
    }
    case WIREGUARD_MSG_TRANSPORT: {
      struct wireguard_peer *peer =
          wireguard_iface_peer_by_receiver(device, wireguard_get_u32le(msg + WG_DATA_RECEIVER_OFF));
      if (peer != nullptr) wireguard_iface_process_data_message(device, peer, p, src, kept);
      return;
    }
    default:
      return;
  }
}

}  // namespace

void wireguard_iface_send_handshake_response(struct wireguard_iface *device,
                                             struct wireguard_peer *peer) {
  struct pbuf *p = pbuf_alloc(WIREGUARD_RESPONSE_LEN);
  if (wireguard_response_build(device, peer, p->payload)) {
    wireguard_keypair_start(peer, false);
    wireguard_iface_peer_output(device, p, peer, true);
    // A peer under load answers with a cookie reply sealed to this mac1.
    memcpy(peer->handshake_mac1, p->payload + WG_RESP_MAC1_OFF, WIREGUARD_MAC_LEN);
    peer->handshake_mac1_valid = true;
  }
  crypto_mem_wipe(p->payload, WIREGUARD_RESPONSE_LEN);
  pbuf_free(p);
}

void wireguard_iface_response_input(struct wireguard_iface *device, struct wireguard_peer *peer,
                                    const uint8_t *msg, const struct wireguard_endpoint *src) {
  if (!wireguard_response_accept(device, peer, msg)) return;
  wireguard_iface_peer_set_endpoint(peer, src);
  peer->unanswered_since = 0;
  wg_iface_peer_heard(peer);
  wireguard_keypair_start(peer, true);
  wireguard_iface_keepalive(device, peer);  // lets the responder confirm its keypair
}

void wireguard_iface_process_data_message(struct wireguard_iface *device,
                                          struct wireguard_peer *peer, struct pbuf *p,
                                          const struct wireguard_endpoint *src, bool kept) {
  uint8_t *msg = p->payload;
  const size_t sealed_len = size_t(p->len) - WIREGUARD_TRANSPORT_HDR_LEN;  // >= 16: classified
  struct wireguard_keypair *kp =
      wireguard_keypair_for_index(peer, wireguard_get_u32le(msg + WG_DATA_RECEIVER_OFF));
  // The receiver lookup found the peer by a valid keypair with this index,
  // so there is one; were there not, the datagram would go like any other
  // that does not open: without a word.
  if (kp == nullptr) return;
  if (!kp->receiving_valid || wireguard_elapsed(kp->created, REJECT_AFTER_TIME) ||
      kp->sending_counter >= REJECT_AFTER_MESSAGES) {
    wireguard_keypair_clear(kp);
    return;
  }
  const uint64_t counter = wireguard_get_u64le(msg + WG_DATA_COUNTER_OFF);
  uint8_t *plain = msg + WG_DATA_PAYLOAD_OFF;
  if (!wireguard_transport_open(plain, plain, sealed_len, counter, kp)) return;
  // Only a counter not seen before may move the peer or refresh its keys:
  // a captured datagram replayed from another address must not redirect
  // the peer's traffic. Keepalives are checked like any other message.
  if (!wireguard_replay_accept(kp, counter)) return;
  wireguard_iface_peer_set_endpoint(peer, src);
  peer->rx_bytes += p->len;
  const uint32_t now = wg_iface_now();
  // Messages at least once per keepalive interval arm the timer's check for
  // a silence (a path that died towards the peer).
  peer->rx_since_seek =
      peer->last_rx != 0 && !wireguard_elapsed(peer->last_rx, wg_iface_silence_keepalive(peer) + 1);
  const uint32_t k = wg_iface_margin_keepalive(peer);
  kp->last_rx = now;
  peer->last_rx = now;
  peer->unanswered_since = 0;
  wg_iface_peer_heard(peer);
  kp = wireguard_keypair_confirm(peer, kp);
  if (kp->initiator && wireguard_elapsed(kp->created, REJECT_AFTER_TIME - k - REKEY_TIMEOUT))
    peer->send_handshake = true;

  const size_t plain_len = sealed_len - WIREGUARD_AUTHTAG_LEN;
  if (plain_len == 0) return;  // a keepalive
  if (plain_len < WIREGUARD_IFACE_IPV4_HDR_LEN || (plain[0] >> 4) != 4) return;
  const size_t total =
      size_t(plain[WG_IPV4_TOTAL_LEN_OFF]) << 8 | plain[WG_IPV4_TOTAL_LEN_OFF + 1];
  if (total > plain_len) return;
  uint32_t src_ip;
  memcpy(&src_ip, plain + WG_IPV4_SRC_OFF, sizeof(src_ip));
  bool allowed = false;
  for (const auto &a : peer->allowed_source_ips)
    if (a.valid && (src_ip & a.mask) == (a.ip & a.mask)) {
      allowed = true;
      break;
    }
  if (!allowed) return;
  p->payload = plain;
  p->len = p->tot_len = plain_len;
  wg_iface_deliver(device, p, kept);
}

void wireguard_iface_peer_set_endpoint(struct wireguard_peer *peer,
                                       const struct wireguard_endpoint *src) {
  KOR_NONNULL(peer);
  KOR_NONNULL(src);
  if (wireguard_endpoint_equal(peer->endpoint, *src)) return;
  peer->endpoint = *src;
  peer->endpoint_since = wg_iface_now();
}

void wireguard_iface_deliver(struct wireguard_iface *device, struct pbuf *p) {
  wg_iface_deliver(device, p, false);
}
