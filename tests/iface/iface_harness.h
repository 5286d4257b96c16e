// iface_harness.h: WireGuard devices on real loopback UDP sockets, driven
// the way the tunnel main loop drives them, for tests and benchmarks.
//
// - The adapter is a stand-in that captures every packet the data plane
//   writes (korvane_tunnel_iface_write) together with the node that was
//   being served, and counts korvane_tunnel_iface_close. It keeps the
//   adapter's contract: what the _kept calls hand it is held by pointer and
//   only copied (or sent) at korvane_tunnel_iface_flush.
// - A node is one device on its own socket; pump() receives every waiting
//   datagram on every node (and relay) socket into a buffer of its own and
//   hands it on as the main loop does, through
//   wireguard_iface_dispatch_udp_kept, then flushes and frees the buffers.
//   route() and inject() do the same for one packet or datagram.
// - Time is driven: the data-plane clock and the callout ticks move only
//   through advance(), which then runs the shared wheel (the peer timers).
// - A relay forwards datagrams by the destination address of their relay
//   header, sending from port 82 (binding it needs root).
//
// Single-threaded, like the data plane.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "korvane_callout.h"
#include "korvane_iface.h"
#include "korvane_pbuf.h"
#include "vuuid.h"

namespace iface_harness {

// What the adapter stand-in received.
struct delivered {
  int node;  // id of the node being served when the packet was written
  std::vector<uint8_t> bytes;
};
std::vector<delivered> &deliveries();
int adapter_closes();
// With capture off the stand-in only counts (benchmarks).
void set_capture(bool on);
uint64_t delivered_count();

// A datagram as pump() sees it, before it is handed on.
struct datagram {
  int to_node;        // receiving node id, or -1 for a relay
  uint32_t src_addr;  // network order
  uint16_t src_port;  // host order
  const uint8_t *data;
  size_t len;
};
// A filter returns false to drop the datagram (a cut path).
using filter_fn = std::function<bool(const datagram &)>;

uint32_t ip(const char *dotted);  // network order
std::string key_text(const uint8_t key[32]);
// An IPv4 packet of `len` bytes (>= 20) from `src` to `dst` whose total
// length field says `len`; the rest is a pattern from `seed`.
std::vector<uint8_t> ipv4_packet(size_t len, uint32_t src, uint32_t dst, uint8_t seed = 0);
// put_mac1 writes the mac1 of the first `mac1_off` bytes of `msg` for the
// device whose public key is `pub`: what anyone who knows the key can do.
void put_mac1(uint8_t *msg, size_t mac1_off, const uint8_t pub[32]);
// forged_initiation is an initiation of random content from `rng_seed`
// with a valid mac1 for the device whose key is `pub`.
std::vector<uint8_t> forged_initiation(const uint8_t pub[32], uint32_t rng_seed);
// A UDP socket bound to `addr`:`port` (0: any port), non-blocking; -1 when
// it cannot be bound.
odr_socket_t udp_socket(uint32_t addr, uint16_t port);
uint16_t local_port(odr_socket_t s);

struct node {
  int id = 0;
  struct wireguard_iface *dev = nullptr;
  uint32_t private_ip = 0;  // network order
  uint32_t addr = 0;        // the socket's address, network order
  uint16_t port = 0;        // the socket's port
  uint8_t priv[32] = {};
  uint8_t pub[32] = {};
  std::string pub_text;
  // This node's direct endpoint, as a peer configures it.
  struct wireguard_endpoint endpoint() const {
    return {false, addr, port};
  }
};

class world {
 public:
  // Sets the clocks to `start_ms` (not 0) and installs the tick source.
  explicit world(uint64_t start_ms = 1000000);
  ~world();
  world(const world &) = delete;
  world &operator=(const world &) = delete;

  // add_node makes a device with a fresh key on 127.0.0.1 (or `addr`) and
  // the band UUID of the world; its timer runs on the shared wheel when
  // `timer` is set.
  // `priv` gives the private key instead (a device started again).
  node &add_node(const char *private_ip, bool timer = true, uint32_t addr = 0,
                 const uint8_t *priv = nullptr);
  // connect gives `a` a table slot for `b` with the endpoints given (empty:
  // b's direct endpoint), a /32 allowed network of b's address, keepalive
  // `keepalive` (0xFFFF: default), and activates it. The peer record.
  struct wireguard_peer *connect(node &a, const node &b,
                                 std::vector<struct wireguard_endpoint> endpoints = {},
                                 uint16_t keepalive = 0xFFFF);
  // add_relay binds a relay on `addr`:82: false when that is not possible.
  bool add_relay(uint32_t addr);
  struct wireguard_endpoint relay_endpoint() const {
    return {true, relay_addr_, WIREGUARD_IFACE_PROXY_PORT};
  }
  // Relay routing: datagrams for band address `private_ip` go to `n`.
  void relay_route(const node &n);
  uint64_t relayed() const { return relayed_; }

  // pump serves every socket until none has anything waiting; the count of
  // datagrams handled.
  int pump();
  // advance moves the clocks by `ms` in steps of at most 100 ms, running
  // the wheel and pump() at each step.
  void advance(uint64_t ms);
  uint64_t now() const;
  // jump moves the clocks without running anything (a stalled loop).
  void jump(uint64_t ms);
  // set_now puts the clocks at `ms`, also backwards (a restarted host).
  void set_now(uint64_t ms);
  void set_filter(filter_fn f) { filter_ = std::move(f); }
  // Serves one datagram to `n` as the main loop would, from src.addr and
  // src.port (a relay endpoint of n's configuration makes it a relayed one;
  // src.proxy is not looked at), and flushes.
  void inject(node &n, const uint8_t *data, size_t len, struct wireguard_endpoint src);
  // route sends an inner packet from node `n` the way the main loop does
  // (into a buffer of WIREGUARD_IFACE_PKT_LEN, then
  // wireguard_iface_dispatch_tun_kept) and flushes: the dispatch's result.
  int route(node &n, const std::vector<uint8_t> &pkt);

  struct callout_block *wheel() {
    return &wheel_;
  }
  vuuid_t band_uuid{};
  std::vector<std::unique_ptr<node>> nodes;

 private:
  void serve(int node_index, odr_socket_t s);
  void serve_relay();

  struct callout_block wheel_ {};
  filter_fn filter_;
  odr_socket_t relay_fd_ = -1;
  uint32_t relay_addr_ = 0;
  std::vector<std::pair<uint32_t, const node *>> relay_routes_;
  uint64_t relayed_ = 0;
};

// genuine_answered: `a` makes 20 genuine handshakes with `b`, 600 ms
// apart, while initiations spoofed in a's name (from `spoofed`; behind a
// relay header naming a's band address when `relayed`) reach b at `rate` a
// second. The count of a's that b answered.
int genuine_answered(world &w, node &a, node &b, int rate, struct wireguard_endpoint spoofed,
                     bool relayed);

// Sockets that only count what arrives (endpoints without a device).
struct sink {
  odr_socket_t fd = -1;
  uint16_t port = 0;
  explicit sink(uint32_t addr);
  ~sink();
  // drain reads everything waiting.
  std::vector<std::vector<uint8_t>> drain();
  struct wireguard_endpoint endpoint(bool proxy = false) const;
};

}  // namespace iface_harness
