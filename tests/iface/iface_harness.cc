#include "iface_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <random>

#include "korvane_tunnel_iface.h"
#include "odr.h"
#include "wireguard.h"
#include "wireguard_kdf.h"
#include "wireguard_platform.h"

namespace iface_harness {
namespace {

std::vector<delivered> g_deliveries;
int g_closes = 0;
// It is -1 outside a dispatch, so a packet written by a timer callback during advance is recorded
// under -1.
int g_serving = -1;  // node id being served
bool g_capture = true;
// Grows even with capture off, and a new world does not reset it, so measure by the difference of
// two readings.
uint64_t g_delivered = 0;

// What the _kept calls hold until the next flush: pointers into buffers
// that the caller keeps alive and untouched until then, as the adapter's
// contract says. Copied only at the flush, so a path that broke the
// contract shows as wrong bytes delivered.
struct held_write {
  // Taken when the packet is held, so the flush credits the right node whatever g_serving is by
  // then.
  int node;
  const uint8_t *pkt;
  size_t len;
};
struct held_send {
  odr_socket_t udp;
  const void *msg;
  size_t len;
  // A copy, unlike msg: the caller's address may go out of scope before the flush.
  struct sockaddr_in to;
};
std::vector<held_write> g_held_writes;
std::vector<held_send> g_held_sends;

// Copies the bytes, so a recorded packet outlives the pbuf it was written from.
void hand_over(int node, const void *pkt, size_t len) {
  g_delivered++;
  if (!g_capture) return;
  const auto *b = static_cast<const uint8_t *>(pkt);
  g_deliveries.push_back({node, {b, b + len}});
}
void flush_writes() {
  for (const held_write &w : g_held_writes) hand_over(w.node, w.pkt, w.len);
  g_held_writes.clear();
}
long send_now(odr_socket_t udp, const void *msg, size_t len, const struct sockaddr_in *to) {
  return odr_sendto(udp, msg, len, 0, reinterpret_cast<const struct sockaddr *>(to), sizeof(*to));
}
// Results are dropped here because korvane_tunnel_iface_send_kept has already reported each
// datagram as sent.
void flush_sends() {
  for (const held_send &h : g_held_sends) (void)send_now(h.udp, h.msg, h.len, &h.to);
  g_held_sends.clear();
}

uint64_t g_now_ms = 0;
uint64_t harness_clock() {
  return g_now_ms;
}
// One tick is 10 ms: at 1250 ms this gives 125. Both clocks derive from g_now_ms, so they cannot
// drift apart.
uint64_t harness_ticks() {
  return g_now_ms / 10;
}

}  // namespace
}  // namespace iface_harness

// The adapter stand-in. Plain calls hand over at once, after what is held,
// so the order is kept; the _kept ones hold until the flush.
void korvane_tunnel_iface_write(const void *pkt, size_t len) {
  iface_harness::flush_writes();
  iface_harness::hand_over(iface_harness::g_serving, pkt, len);
}
void korvane_tunnel_iface_write_kept(const void *pkt, size_t len) {
  iface_harness::g_held_writes.push_back(
      {iface_harness::g_serving, static_cast<const uint8_t *>(pkt), len});
}
void korvane_tunnel_iface_close(void) {
  // Held packets are delivered before the close is counted, so a test that sees the close also
  // sees them.
  korvane_tunnel_iface_flush();
  iface_harness::g_closes++;
}
long korvane_tunnel_iface_send(odr_socket_t udp, const void *msg, size_t len,
                               const struct sockaddr_in *to) {
  // Only held datagrams go first; held tunnel writes stay queued, as order matters within each
  // queue and not between the two.
  iface_harness::flush_sends();
  return iface_harness::send_now(udp, msg, len, to);
}
long korvane_tunnel_iface_send_kept(odr_socket_t udp, const void *msg, size_t len,
                                    const struct sockaddr_in *to) {
  iface_harness::g_held_sends.push_back({udp, msg, len, *to});
  return long(len);  // a held datagram counts as sent
}
void korvane_tunnel_iface_flush(void) {
  iface_harness::flush_writes();
  iface_harness::flush_sends();
}
uint64_t korvane_tunnel_iface_dropped(void) {
  return 0;  // the stand-in has no bridge
}
uint64_t korvane_tunnel_iface_send_lost(void) {
  return 0;  // the stand-in sends each datagram itself, and tells its result
}

namespace iface_harness {

std::vector<delivered> &deliveries() {
  return g_deliveries;
}
int adapter_closes() {
  return g_closes;
}
void set_capture(bool on) {
  g_capture = on;
}
uint64_t delivered_count() {
  return g_delivered;
}

// The result is in network byte order, as in_addr and the IPv4 header have it. Text that does not
// parse aborts the test.
uint32_t ip(const char *dotted) {
  in_addr a{};
  if (inet_pton(AF_INET, dotted, &a) != 1) abort();
  return a.s_addr;
}

std::string key_text(const uint8_t key[32]) {
  char text[WIREGUARD_KEY_B64_LEN + 1];
  // Goes in as the buffer's capacity, which has one byte beyond the encoded text for the
  // terminator that the return relies on.
  size_t len = sizeof(text);
  if (!wireguard_base64_encode(key, WIREGUARD_KEY_LEN, text, &len)) abort();
  return text;
}

// Byte i after the header is seed + 7 * i modulo 256, so a receiver can recompute what it should
// see: with seed 1, byte 20 is 141. The header checksum is not computed; its bytes keep the
// pattern.
std::vector<uint8_t> ipv4_packet(size_t len, uint32_t src, uint32_t dst, uint8_t seed) {
  std::vector<uint8_t> p(len < WIREGUARD_IFACE_IPV4_HDR_LEN ? WIREGUARD_IFACE_IPV4_HDR_LEN : len);
  for (size_t i = 0; i < p.size(); i++) p[i] = uint8_t(seed + i * 7);
  p[0] = 0x45;
  p[1] = 0;
  // The length field takes the len asked for, big-endian: 300 gives 1 and 44. With a len below the
  // header's size the buffer is still a whole header, so the field then states less than the
  // buffer holds.
  p[2] = uint8_t(len >> 8);
  p[3] = uint8_t(len);
  memcpy(&p[12], &src, 4);
  memcpy(&p[16], &dst, 4);
  return p;
}

// The key is the hash of the 8 label bytes, without their terminator, and the receiver's public
// key. The MAC covers everything before mac1_off, so those bytes must be final before this call.
void put_mac1(uint8_t *msg, size_t mac1_off, const uint8_t pub[32]) {
  static const char label[] = "mac1----";
  uint8_t key[32];
  kor::wireguard_hash(key, reinterpret_cast<const uint8_t *>(label), 8, pub, 32);
  kor::wireguard_mac(msg + mac1_off, key, sizeof(key), msg, mac1_off);
}

// Random contents under a valid mac1, so the message gets as far as the handshake's own
// cryptography before it can be refused. The same seed gives the same message.
std::vector<uint8_t> forged_initiation(const uint8_t pub[32], uint32_t rng_seed) {
  std::mt19937 rng{rng_seed};
  std::vector<uint8_t> m(WIREGUARD_INITIATION_LEN);
  for (auto &b : m) b = uint8_t(rng());
  m[0] = WIREGUARD_MSG_INITIATION;
  m[1] = m[2] = m[3] = 0;
  memset(&m[WG_INIT_MAC2_OFF], 0, WIREGUARD_MAC_LEN);
  put_mac1(m.data(), WG_INIT_MAC1_OFF, pub);
  return m;
}

// addr is in network byte order and port in host order; port 0 lets the kernel choose, and
// local_port then tells which. Returns -1 on failure.
odr_socket_t udp_socket(uint32_t addr, uint16_t port) {
  odr_socket_t s = odr_socket(AF_INET, SOCK_DGRAM, 0);
  if (s == ODR_BAD_SOCKET) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = addr;
  a.sin_port = htons(port);
  if (bind(int(s), reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
    close(int(s));
    return -1;
  }
  // The serve loops stop when a receive fails for want of data; on a blocking socket they would
  // hang there.
  fcntl(int(s), F_SETFL, fcntl(int(s), F_GETFL) | O_NONBLOCK);
  // Asks for 2 MiB, so that a burst sent before the next pump is less likely to overflow the
  // queue. The kernel may grant less.
  int big = 1 << 21;
  setsockopt(int(s), SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
  return s;
}

uint16_t local_port(odr_socket_t s) {
  sockaddr_in a{};
  socklen_t l = sizeof(a);
  getsockname(int(s), reinterpret_cast<sockaddr *>(&a), &l);
  return ntohs(a.sin_port);
}

world::world(uint64_t start_ms) {
  g_now_ms = start_ms;
  // Anything still held points into an earlier world's buffers and must not reach a flush in this
  // one.
  g_held_writes.clear();
  g_held_sends.clear();
  g_deliveries.clear();
  g_closes = 0;
  // Both clock sources are in place before the wheel and the protocol are initialised, so any time
  // read there is already the harness's.
  wireguard_sys_set_clock(harness_clock);
  callout_set_tick_source(harness_ticks);
  callout_block_init(&wheel_);
  wireguard_protocol_init();
  std::mt19937 rng{uint32_t(getpid())};
  auto *b = reinterpret_cast<uint8_t *>(&band_uuid);
  for (size_t i = 0; i < sizeof(band_uuid); i++) b[i] = uint8_t(rng());
}

world::~world() {
  // Devices go before the wheel they were given, and the clock sources are put back last. A test
  // that freed a device itself must have set dev to null.
  for (auto &n : nodes)
    if (n->dev != nullptr) wireguard_iface_free(n->dev);
  nodes.clear();
  if (relay_fd_ >= 0) close(int(relay_fd_));
  callout_block_free(&wheel_);
  callout_set_tick_source(nullptr);
  wireguard_sys_set_clock(nullptr);
}

uint64_t world::now() const {
  return g_now_ms;
}
// Moves the time alone: no timer runs and no socket is served until a later advance or pump.
void world::jump(uint64_t ms) {
  g_now_ms += ms;
}
void world::set_now(uint64_t ms) {
  g_now_ms = ms;
  callout_clock(&wheel_);
}

node &world::add_node(const char *private_ip, bool timer, uint32_t addr, const uint8_t *priv) {
  auto n = std::make_unique<node>();
  // The id is the node's index in nodes, which serve relies on; nodes are not removed before the
  // world ends.
  n->id = int(nodes.size());
  n->private_ip = ip(private_ip);
  n->addr = addr != 0 ? addr : ip("127.0.0.1");
  odr_socket_t s = udp_socket(n->addr, 0);
  if (s < 0) abort();
  n->port = local_port(s);
  if (priv != nullptr)
    memcpy(n->priv, priv, sizeof(n->priv));
  else
    wireguard_key_generate(n->priv);
  if (!wireguard_key_public(n->pub, n->priv)) abort();
  n->pub_text = key_text(n->pub);
  // Lives until this function returns, so d.private_key is good only for the init call below.
  const std::string priv_text = key_text(n->priv);
  init_data d{};
  d.private_key = priv_text.c_str();
  d.udp_fd = s;
  d.private_ip = private_ip;
  d.wheel = &wheel_;
  d.timer_fn = timer ? wireguard_iface_timer : nullptr;
  d.band_uuid = &band_uuid;
  n->dev = wireguard_iface_init(&d);
  if (n->dev == nullptr) abort();
  nodes.push_back(std::move(n));
  // The reference stays valid as more nodes are added, because the vector holds pointers and the
  // node itself does not move.
  return *nodes.back();
}

// Makes b a peer of a, not the reverse; a test that needs both directions calls it twice. The peer
// table is reallocated, so a peer pointer from an earlier connect on the same node is no longer
// valid afterwards.
struct wireguard_peer *world::connect(node &a, const node &b,
                                      std::vector<struct wireguard_endpoint> endpoints,
                                      uint16_t keepalive) {
  if (endpoints.empty()) endpoints.push_back(b.endpoint());
  struct wireguard_iface *dev = a.dev;
  const int count = dev->peers_count + 1;
  // One slot more than before: with two peers, both are copied over and the third slot stays
  // zeroed for wireguard_iface_add_peer, which reports its index in idx.
  auto *table = static_cast<struct wireguard_peer *>(calloc(size_t(count), sizeof(wireguard_peer)));
  if (dev->peers != nullptr) {
    memcpy(table, dev->peers, sizeof(wireguard_peer) * size_t(dev->peers_count));
    free(dev->peers);
  }
  dev->peers = table;
  dev->peers_count = count;
  wireguard_iface_peer p;
  wireguard_iface_peer_init(&p);
  p.public_key = b.pub_text.c_str();
  p.private_ip = b.private_ip;
  p.allowed_ip = b.private_ip;
  p.allowed_mask = 0xFFFFFFFFu;
  for (size_t i = 0; i < endpoints.size(); i++) p.endpoints[i] = endpoints[i];
  p.n_endpoints = uint8_t(endpoints.size());
  p.keepalive = keepalive;
  int idx = -1;
  if (wireguard_iface_add_peer(dev, &p, &idx) != 0) abort();
  if (wireguard_iface_peer_activate(dev, idx) != 0) abort();
  return &dev->peers[idx];
}

// The port is fixed, so the relay needs an address on which no other socket holds it; otherwise
// the bind fails and this returns false.
bool world::add_relay(uint32_t addr) {
  relay_fd_ = udp_socket(addr, WIREGUARD_IFACE_PROXY_PORT);
  relay_addr_ = addr;
  return relay_fd_ >= 0;
}

void world::relay_route(const node &n) {
  relay_routes_.push_back({n.private_ip, &n});
}

// Hands the datagram straight to the device, past the sockets and the filter, so src can be any
// address at all. An oversized one is cut to the receive buffer and marked truncated, as serve
// does.
void world::inject(node &n, const uint8_t *data, size_t len, struct wireguard_endpoint src) {
  struct korvane_udp_rx rx {};
  rx.from.sin_family = AF_INET;
  rx.from.sin_addr.s_addr = src.addr;
  rx.from.sin_port = htons(src.port);
  rx.from_ipv4 = true;
  rx.cap = WIREGUARD_IFACE_UDP_RX_LEN;
  rx.truncated = len > rx.cap;
  rx.len = rx.truncated ? rx.cap : len;
  struct pbuf *p = pbuf_alloc(WIREGUARD_IFACE_PKT_LEN);
  rx.buf = p->payload;
  if (rx.len > 0) memcpy(p->payload, data, rx.len);
  g_serving = n.id;
  (void)wireguard_iface_dispatch_udp_kept(n.dev, p, &rx);
  // The kept calls may still point into p, so the flush has to come before pbuf_free. It also has
  // to come while g_serving names this node.
  korvane_tunnel_iface_flush();
  g_serving = -1;
  pbuf_free(p);
}

int world::route(node &n, const std::vector<uint8_t> &pkt) {
  struct pbuf *p = pbuf_alloc(WIREGUARD_IFACE_PKT_LEN);
  if (!pkt.empty()) memcpy(p->payload, pkt.data(), pkt.size());
  p->len = p->tot_len = pkt.size();
  g_serving = n.id;
  const int r = wireguard_iface_dispatch_tun_kept(n.dev, p);
  korvane_tunnel_iface_flush();
  g_serving = -1;
  pbuf_free(p);
  return r;
}

// Takes everything waiting on one node's socket before flushing once, so packets held from many
// datagrams are pending together.
void world::serve(int i, odr_socket_t s) {
  // As a pass of the main loop: each datagram into a buffer of its own,
  // handed on, and the buffers freed after the flush.
  std::vector<struct pbuf *> pass;
  g_serving = nodes[size_t(i)]->id;
  for (;;) {
    struct pbuf *p = pbuf_alloc(WIREGUARD_IFACE_PKT_LEN);
    struct korvane_udp_rx rx {};
    rx.buf = p->payload;
    rx.cap = WIREGUARD_IFACE_UDP_RX_LEN;
    socklen_t fl = sizeof(rx.from);
    // With MSG_TRUNC the kernel returns the datagram's full length even when it exceeds rx.cap,
    // which is how truncation is noticed below.
    const ssize_t n = recvfrom(int(s), rx.buf, rx.cap, MSG_TRUNC,
                               reinterpret_cast<sockaddr *>(&rx.from), &fl);
    if (n < 0) {
      pbuf_free(p);
      break;
    }
    rx.truncated = size_t(n) > rx.cap;
    rx.len = rx.truncated ? rx.cap : size_t(n);
    rx.from_ipv4 = rx.from.sin_family == AF_INET;
    const datagram d{i, rx.from.sin_addr.s_addr, ntohs(rx.from.sin_port), p->payload, rx.len};
    // A datagram the filter refuses never reaches the device. A non-zero result from the dispatch
    // frees the buffer at once, so it must mean that nothing held points into it.
    if ((filter_ && !filter_(d)) || wireguard_iface_dispatch_udp_kept(nodes[size_t(i)]->dev, p,
                                                                       &rx) != 0) {
      pbuf_free(p);
      continue;
    }
    pass.push_back(p);
  }
  korvane_tunnel_iface_flush();
  g_serving = -1;
  for (struct pbuf *p : pass) pbuf_free(p);
}

// Forwards each datagram unchanged, header included, to the node whose private address is the
// header's dst_ip. One with no route, or with nothing after the header, is dropped silently.
void world::serve_relay() {
  uint8_t buf[2 * WIREGUARD_IFACE_UDP_RX_LEN];
  for (;;) {
    sockaddr_in from{};
    socklen_t fl = sizeof(from);
    const ssize_t n =
        recvfrom(int(relay_fd_), buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &fl);
    if (n < 0) return;
    // The filter tells the relay from a node by the index -1.
    datagram d{-1, from.sin_addr.s_addr, ntohs(from.sin_port), buf, size_t(n)};
    if (filter_ && !filter_(d)) continue;
    if (size_t(n) <= WIREGUARD_IFACE_PKTHDR_LEN) continue;
    uint32_t dst;
    memcpy(&dst, buf + offsetof(wireguard_iface_pkthdr, dst_ip), sizeof(dst));
    for (const auto &r : relay_routes_) {
      if (r.first != dst) continue;
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = r.second->addr;
      to.sin_port = htons(r.second->port);
      sendto(int(relay_fd_), buf, size_t(n), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
      relayed_++;
    }
  }
}

// Returns how many times a socket was found ready, not the number of datagrams: three waiting at
// one node count as one.
int world::pump() {
  int total = 0;
  // The bound ends the loop even if two devices keep answering each other without pause.
  for (int round = 0; round < 1000; round++) {
    int handled = 0;
    for (size_t i = 0; i < nodes.size(); i++) {
      if (nodes[i]->dev == nullptr) continue;  // freed by the test
      uint8_t peek;
      // Peeking leaves the datagram queued for serve. An empty datagram gives 0, not an error, so
      // it is served as well.
      if (recv(int(nodes[i]->dev->udp_fd), &peek, 1, MSG_PEEK | MSG_DONTWAIT) < 0) continue;
      handled++;
      serve(int(i), nodes[i]->dev->udp_fd);
    }
    if (relay_fd_ >= 0) {
      uint8_t peek;
      if (recv(int(relay_fd_), &peek, 1, MSG_PEEK | MSG_DONTWAIT) >= 0) {
        handled++;
        serve_relay();
      }
    }
    if (handled == 0) return total;
    total += handled;
  }
  return total;
}

void world::advance(uint64_t ms) {
  while (ms > 0) {
    // Small steps let answers arrive near the simulated time they were sent: 250 ms runs as 100,
    // 100 and 50, with timers and a pump after each.
    const uint64_t step = ms < 100 ? ms : 100;
    g_now_ms += step;
    ms -= step;
    callout_clock(&wheel_);
    callout_run(&wheel_);
    korvane_tunnel_iface_flush();  // what the timers sent
    pump();
  }
}

sink::sink(uint32_t addr) {
  fd = udp_socket(addr, 0);
  if (fd < 0) abort();
  port = local_port(fd);
}
sink::~sink() {
  if (fd >= 0) close(int(fd));
}
// An empty datagram appears as an empty vector; anything past 4096 bytes is cut off.
std::vector<std::vector<uint8_t>> sink::drain() {
  std::vector<std::vector<uint8_t>> out;
  uint8_t buf[4096];
  for (;;) {
    const ssize_t n = recv(int(fd), buf, sizeof(buf), MSG_DONTWAIT);
    if (n < 0) return out;
    out.emplace_back(buf, buf + n);
  }
}
struct wireguard_endpoint sink::endpoint(bool proxy) const {
  sockaddr_in a{};
  socklen_t l = sizeof(a);
  getsockname(int(fd), reinterpret_cast<sockaddr *>(&a), &l);
  return {proxy, a.sin_addr.s_addr, port};
}

// Measures how many of 20 genuine handshakes from a succeed while b is flooded with forged
// initiations, rate per second, from the spoofed source. a must already have b as a peer.
int genuine_answered(world &w, node &a, node &b, int rate, struct wireguard_endpoint spoofed,
                     bool relayed) {
  struct wireguard_peer *pa = wireguard_iface_peer_by_key(a.dev->peers, a.dev->peers_count, b.pub);
  int answered = 0;
  uint32_t seed = 1;
  for (int k = 0; k < 20; k++) {
    // Forgeries per 600 ms interval: a rate of 100 gives 60, sent 10 ms apart. A rate of 1 rounds
    // down to none, and the clock then moves the whole interval at once.
    const int n = rate * 600 / 1000;
    if (n == 0) w.jump(600);
    for (int i = 0; i < n; i++) {
      w.jump(600 / uint64_t(n));
      const auto m = forged_initiation(b.pub, seed++);
      const size_t hdr_len = relayed ? WIREGUARD_IFACE_PKTHDR_LEN : 0;
      // Room for the proxy header is left in front, since the prepend call writes it just before
      // the pointer it is given.
      std::vector<uint8_t> d(hdr_len + m.size());
      memcpy(d.data() + hdr_len, m.data(), m.size());
      if (relayed) {
        size_t len = 0;  // the header goes in front of the message
        wireguard_iface_prepend_proxy_pkthdr(a.dev, d.data() + hdr_len, &len, a.private_ip,
                                             b.private_ip);
      }
      w.inject(b, d.data(), d.size(), spoofed);
    }
    w.pump();
    // A handshake counts only if it leaves a valid keypair with another local index; a session
    // from an earlier round would otherwise pass for a new answer.
    const uint32_t before = pa->curr_keypair.valid ? pa->curr_keypair.local_index : 0;
    if (wireguard_iface_start_handshake(a.dev, pa) != 0) continue;
    w.pump();
    if (pa->curr_keypair.valid && pa->curr_keypair.local_index != before) answered++;
  }
  return answered;
}

}  // namespace iface_harness
