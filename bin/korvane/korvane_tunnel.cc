// The tunnel: start-up, then the main loop over the adapter's bridge and the
// UDP socket, until a stop request (SIGINT, SIGTERM) ends it in order.
//
// Everything of the data plane runs on this thread: the packet paths, the
// peer timer and the statistics (callouts of this thread's wheel) and the
// peer-set update. The task thread reaches it only through
// band_conf_changed and the reference-counted configuration; the signal
// handler only through the stop flag.

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "korvane.h"
#include "korvane_callout.h"
#include "korvane_confmgr.h"
#include "korvane_connmgr.h"
#include "korvane_enroll.h"
#include "korvane_iface.h"
#include "korvane_pbuf.h"
#include "korvane_tasks.h"
#include "korvane_tunnel_iface.h"
#include "odr.h"
#include "vset.h"
#include "vtc_log.h"
#include "wireguard.h"

namespace {

inline constexpr int TUNNEL_WAIT_MS = 300;
inline constexpr size_t TUNNEL_PKT_LEN = 2048;
inline constexpr uint16_t TUNNEL_PROXY_SRC_PORT = 82;  // relay proxies send from here
inline constexpr int TUNNEL_STAT_FIRST_TICKS = 6000;   // 60 s
inline constexpr int TUNNEL_CONF_RETRY_TICKS = 3000;   // 30 s
inline constexpr size_t TUNNEL_IPV4_HDR_LEN = 20;
// Packets taken from one readable socket per pass, the two sockets served
// in turn. A burst is drained with one wait instead of one wait per packet;
// the bound keeps the callouts and the other direction on time.
inline constexpr int TUNNEL_BATCH_MAX = 32;

// Set by the signal handler, tested by the loops; nothing else writes it.
std::atomic<int> tunnel_stop{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler writes it");

// Set after a failed receive on the UDP socket, cleared by the next good
// one: one warning per run of failures, however long it lasts.
bool tunnel_udp_failing = false;

void tunnel_on_signal(int) {
  tunnel_stop.store(1, std::memory_order_relaxed);
}

// The pause between two looks for a configuration; tests replace it.
void (*tunnel_sleep_fn)(int ms) = nullptr;

void tunnel_sleep(int ms) {
  if (tunnel_sleep_fn != nullptr)
    tunnel_sleep_fn(ms);
  else
    (void)ODR_msleep(ms);
}

// The fetch requests while no configuration is installed.
struct tunnel_conf_wait {
  struct callout_block *cb;
  struct callout retry;
};

void tunnel_conf_retry(void *arg) {
  auto *w = static_cast<tunnel_conf_wait *>(arg);
  KVT_trigger_conf_fetcher();
  callout_arm(w->cb, &w->retry, TUNNEL_CONF_RETRY_TICKS, tunnel_conf_retry, w);
}

// tunnel_wait_conf holds the current configuration in *out: 0, or -1 when a
// stop request came first. Start-up may succeed from a cache file that
// installs nothing (written behind another NAT or address); then the task
// thread is asked for a fetch now and every 30 s until one is installed.
int tunnel_wait_conf(struct callout_block *cb, struct cnf **out) {
  if (CNF_get(out) == 0) return 0;
  vtc_log(band_vl, VTC_WARN,
          "BANDEC_XXXXX: No configuration is installed yet; waiting for the next fetch.");
  tunnel_conf_wait w;
  w.cb = cb;
  callout_init(&w.retry);
  KVT_trigger_conf_fetcher();
  callout_arm(cb, &w.retry, TUNNEL_CONF_RETRY_TICKS, tunnel_conf_retry, &w);
  int rv = -1;
  while (tunnel_stop.load(std::memory_order_relaxed) == 0) {
    tunnel_sleep(TUNNEL_WAIT_MS);  // a signal cuts it short
    if (CNF_get(out) == 0) {
      rv = 0;
      break;
    }
    callout_clock(cb);
    callout_run(cb);
  }
  callout_disarm(cb, &w.retry);
  return rv;
}

// What one read from a socket gave.
enum class tunnel_rx { none, packet, gone };

// The buffers of one pass. The packets are sealed and opened in place, and
// the adapter may hold what it was handed from them by reference until its
// flush; they are freed only after it. Each read takes one.
struct tunnel_pass {
  struct pbuf *bufs[2 * TUNNEL_BATCH_MAX];
  int count = 0;
};

void tunnel_pass_keep(tunnel_pass *pass, struct pbuf *p) {
  KOR_ASSERT(pass->count < int(sizeof pass->bufs / sizeof pass->bufs[0]));
  pass->bufs[pass->count++] = p;
}

// tunnel_pass_end hands over what the adapter holds, then frees the buffers
// it may have held.
void tunnel_pass_end(tunnel_pass *pass) {
  korvane_tunnel_iface_flush();
  for (int i = 0; i < pass->count; i++) pbuf_free(pass->bufs[i]);
  pass->count = 0;
}

// tunnel_bridge_one reads one packet from the adapter and routes it.
tunnel_rx tunnel_bridge_one(struct wireguard_iface *device, odr_socket_t bridge,
                            tunnel_pass *pass) {
  struct pbuf *p = pbuf_alloc(TUNNEL_PKT_LEN);
  const long n = korvane_tunnel_iface_read(bridge, p->payload, TUNNEL_PKT_LEN);
  if (n <= 0) {
    pbuf_free(p);
    return n == KORVANE_TUNNEL_READ_GONE ? tunnel_rx::gone : tunnel_rx::none;
  }
  p->len = p->tot_len = uint64_t(n);  // n <= 2048
  const uint8_t *ip = p->payload;
  // Shorter than a header, the destination would be stale bytes.
  if ((ip[0] >> 4) == 4 && size_t(n) >= TUNNEL_IPV4_HDR_LEN) {
    n_tun_rx_pkts++;
    n_tun_rx_bytes += uint64_t(n);
    uint32_t dst;
    memcpy(&dst, ip + 16, 4);
    wireguard_iface_route_output_kept(device, p, dst);
  } else {
    n_no_ipv4_hdr++;
  }
  tunnel_pass_keep(pass, p);
  return tunnel_rx::packet;
}

// tunnel_udp_one receives one datagram and hands it to the device.
tunnel_rx tunnel_udp_one(struct wireguard_iface *device, odr_socket_t udp, tunnel_pass *pass) {
  struct pbuf *p = pbuf_alloc(TUNNEL_PKT_LEN);
  struct sockaddr_in from;
  odr_socklen_t fromlen = sizeof from;
  long n;
  do {
    n = long(recvfrom(udp, reinterpret_cast<char *>(p->payload), TUNNEL_PKT_LEN, 0,
                      reinterpret_cast<struct sockaddr *>(&from), &fromlen));
  } while (n < 0 && ODR_sockerrno() == EINTR);
  if (n < 0) {
    const int err = ODR_sockerrno();
    if (!odr_would_block(err) && !tunnel_udp_failing) {
      vtc_log(band_vl, VTC_WARN, "BANDEC_XXXXX: recvfrom(2) error: read %d error %ld", -1,
              long(err));
      tunnel_udp_failing = true;
    }
    pbuf_free(p);
    return tunnel_rx::none;
  }
  tunnel_udp_failing = false;
  if (n == 0 || fromlen < odr_socklen_t(sizeof from) || from.sin_family != AF_INET) {
    pbuf_free(p);  // nothing the data plane could use
    return tunnel_rx::packet;
  }
  p->len = p->tot_len = uint64_t(n);  // n <= 2048
  n_udp_rx_pkts++;
  n_udp_rx_bytes += uint64_t(n);
  struct wireguard_endpoint src;
  src.proxy = false;
  src.addr = from.sin_addr.s_addr;
  src.port = ntohs(from.sin_port);
  if (src.port == TUNNEL_PROXY_SRC_PORT) {
    if (wireguard_iface_proxy_input(device, p) != 0) {  // counted there
      pbuf_free(p);
      return tunnel_rx::packet;
    }
    src.proxy = true;
  }
  wireguard_iface_udp_input_kept(device, p, &src);
  tunnel_pass_keep(pass, p);
  return tunnel_rx::packet;
}

// tunnel_loop serves the tunnel until a stop request (0) or until the
// adapter is gone or the wait for packets fails (1).
int tunnel_loop(struct wireguard_iface *device, odr_socket_t bridge, struct callout_block *cb) {
  const odr_socket_t udp = device->udp_fd;
  tunnel_pass pass;
  while (tunnel_stop.load(std::memory_order_relaxed) == 0) {
    if (band_conf_changed.exchange(0) != 0) wireguard_iface_peers_update(device);
    int ready = korvane_tunnel_iface_wait(bridge, udp, TUNNEL_WAIT_MS);
    if (ready == KORVANE_TUNNEL_WAIT_FAILED) {
      // Nothing more can be served; end in order rather than spin.
      vtc_log(band_vl, VTC_ERROR,
              "BANDEC_XXXXX: Waiting for packets failed: %s; closing the tunnel.",
              ODR_strerror(ODR_sockerrno()));
      return 1;
    }
    for (int i = 0; i < TUNNEL_BATCH_MAX && ready != 0; i++) {
      if (ready & KORVANE_TUNNEL_WAIT_BRIDGE) {
        const tunnel_rx rx = tunnel_bridge_one(device, bridge, &pass);
        if (rx == tunnel_rx::gone) {
          tunnel_pass_end(&pass);
          return 1;
        }
        if (rx == tunnel_rx::none) ready &= ~KORVANE_TUNNEL_WAIT_BRIDGE;
      }
      if ((ready & KORVANE_TUNNEL_WAIT_UDP) &&
          tunnel_udp_one(device, udp, &pass) == tunnel_rx::none)
        ready &= ~KORVANE_TUNNEL_WAIT_UDP;
    }
    tunnel_pass_end(&pass);
    callout_clock(cb);
    callout_run(cb);
    korvane_tunnel_iface_flush();  // what the timer sent
  }
  vtc_log(band_vl, VTC_INFO, "Stop requested; closing the tunnel.");
  return 0;
}

}  // namespace

namespace kor::tunnel_test {

void set_sleep(void (*fn)(int ms)) {
  tunnel_sleep_fn = fn;
}
void set_stop(bool on) {
  tunnel_stop.store(on ? 1 : 0);
}
int wait_conf(struct callout_block *cb, struct cnf **out) {
  return tunnel_wait_conf(cb, out);
}
int loop(struct wireguard_iface *device, odr_socket_t bridge, struct callout_block *cb) {
  return tunnel_loop(device, bridge, cb);
}

}  // namespace kor::tunnel_test

int korvane_tunnel(void) {
  const int r = korvane_tunnel_init();
  if (r != 0) return r;
  std::signal(SIGINT, tunnel_on_signal);
  std::signal(SIGTERM, tunnel_on_signal);

  struct callout_block cb;
  callout_block_init(&cb);
  wireguard_iface_stat_init(&cb, TUNNEL_STAT_FIRST_TICKS);
  wireguard_protocol_init();

  struct cnf *c = nullptr;
  if (tunnel_wait_conf(&cb, &c) != 0) {
    wireguard_iface_stat_fini();
    callout_block_free(&cb);
    korvane_tunnel_fini();
    vtc_log(band_vl, VTC_INFO, "Exited.");
    return 0;
  }
  const char *private_ip = CNF_get_interface_private_ip(c->conf);
  KOR_NONNULL(private_ip);
  const char *private_mask = CNF_get_interface_private_mask(c->conf);
  KOR_NONNULL(private_mask);
  const int mtu = CNF_get_interface_mtu(c->conf);
  KOR_ASSERT(mtu > 0);
  const odr_socket_t bridge = korvane_tunnel_iface_init(private_ip, private_mask, mtu);
  if (bridge < 0) {
    CNF_rel(&c);
    return 1;  // the adapter said why
  }
  vtc_log(band_vl, VTC_INFO, "My private IP is %s", private_ip);
  struct init_data init;
  init.private_key = KVE_get_private_key();
  init.udp_fd = KCM_listen_fd();
  init.private_ip = private_ip;
  init.wheel = &cb;
  init.timer_fn = wireguard_iface_timer;
  init.band_uuid = KVE_get_band_uuid();
  struct wireguard_iface *device = wireguard_iface_init(&init);
  CNF_rel(&c);
  if (device == nullptr) {
    korvane_tunnel_iface_close();
    return 1;  // the device said why
  }
  KOR_ASSERT(device->udp_fd >= 0);
  if (!VSET().handshake_load.empty())
    wireguard_cookie_set_load(device,
                              uint32_t(strtoul(VSET().handshake_load.c_str(), nullptr, 10)));
  // Drained without blocking: the loop reads until nothing is left.
  odr_set_nonblock(device->udp_fd, true);
  korvane_tunnel_iface_tune_udp(device->udp_fd);

  const int status = tunnel_loop(device, bridge, &cb);

  wireguard_iface_print_stat(nullptr);
  wireguard_iface_stat_fini();
  wireguard_iface_free(device);
  callout_block_free(&cb);
  korvane_tunnel_fini();
  vtc_log(band_vl, VTC_INFO, "Exited.");
  return status;
}
