// The tunnel: start-up, then the main loop over the adapter's bridge and the
// UDP socket, until a stop request (korvane_stop.h: SIGINT, SIGTERM, the
// console's control events) ends it in order.
//
// Everything of the data plane runs on this thread: the packet paths, the
// peer timer and the statistics (callouts of this thread's wheel) and the
// peer-set update. The task thread reaches it only through
// band_conf_changed, band_net_changed and the reference-counted
// configuration; the stop request only through the stop flag. With two
// data-plane threads (the data_threads setting) the adapter's output thread
// makes the UDP sends and the adapter writes of each pass; it is handed
// their places and destinations, and the pass's buffers come back to this
// thread once they are sent.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "korvane.h"
#include "korvane_callout.h"
#include "korvane_confmgr.h"
#include "korvane_connmgr.h"
#include "korvane_enroll.h"
#include "korvane_iface.h"
#include "korvane_pbuf.h"
#include "korvane_stop.h"
#include "korvane_status.h"
#include "korvane_tasks.h"
#include "korvane_tunnel_iface.h"
#include "odr.h"
#include "vset.h"
#include "vtc_log.h"
#include "wireguard.h"
#include "wireguard_platform.h"

namespace {

inline constexpr int TUNNEL_WAIT_MS = 300;
inline constexpr int TUNNEL_STAT_FIRST_TICKS = 6000;   // 60 s
inline constexpr int TUNNEL_CONF_RETRY_TICKS = 3000;   // 30 s
// Packets taken from one readable socket per pass, the two sockets served
// in turn. A burst is drained with one wait instead of one wait per packet;
// the bound keeps the callouts and the other direction on time.
inline constexpr int TUNNEL_BATCH_MAX = 32;
// Packets taken from one socket per turn: the datagrams of a turn come in
// one receive call, and the bridge then gets as many reads, so neither
// direction waits behind a whole pass of the other.
inline constexpr int TUNNEL_TURN_MAX = 8;
static_assert(TUNNEL_BATCH_MAX % TUNNEL_TURN_MAX == 0);
// Receive records a turn may offer a socket that takes coalesced datagrams
// (korvane_tunnel_iface_recv_run): one such turn may take a pass past
// TUNNEL_BATCH_MAX.
inline constexpr int TUNNEL_RX_RUN_MAX = 64;

// Set by the stop request, tested by the loops; nothing else writes it.
std::atomic<int> tunnel_stop{0};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler writes it");
static_assert(BAND_NET_SLEPT_UNKNOWN == WIREGUARD_IFACE_SLEPT_UNKNOWN);

// Set after a failed receive on the UDP socket, cleared by the next good
// one: one warning per run of failures, however long it lasts.
bool tunnel_udp_failing = false;

void tunnel_request_stop(void) {
  tunnel_stop.store(1, std::memory_order_relaxed);
}

// tunnel_data_threads is the count of data-plane threads the settings ask
// for: data_threads, or 0 for the adapter's own choice.
int tunnel_data_threads(void) {
  const std::string &n = VSET().data_threads;
  if (n.empty()) return 0;
  return n == "2" ? 2 : 1;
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
// flush, or, with the output thread, until that has sent them; they are
// freed only then. Each read takes one.
struct tunnel_pass {
  void *bufs[2 * TUNNEL_BATCH_MAX + TUNNEL_RX_RUN_MAX];  // struct pbuf
  int count = 0;
};

void tunnel_pass_keep(tunnel_pass *pass, struct pbuf *p) {
  KOR_ASSERT(pass->count < int(sizeof pass->bufs / sizeof pass->bufs[0]));
  pass->bufs[pass->count++] = p;
}

void tunnel_pbuf_release(void *p) {
  pbuf_free(static_cast<struct pbuf *>(p));
}

// tunnel_pass_end hands over what the adapter holds; the buffers go back to
// the cache once nothing handed over points into them.
void tunnel_pass_end(tunnel_pass *pass) {
  korvane_tunnel_iface_flush_release(pass->bufs, pass->count, tunnel_pbuf_release);
  pass->count = 0;
}

// Buffers offered to the UDP socket's receives, kept from one turn to the
// next: a socket that takes coalesced datagrams is offered a run of them
// each turn, and most come back unused.
struct tunnel_rx_run {
  struct pbuf *bufs[TUNNEL_RX_RUN_MAX];
  int count = 0;
  ~tunnel_rx_run() {
    for (int i = 0; i < count; i++) pbuf_free(bufs[i]);
  }
};

// tunnel_bridge_one reads one packet from the adapter and hands it to the
// device.
tunnel_rx tunnel_bridge_one(struct wireguard_iface *device, odr_socket_t bridge,
                            tunnel_pass *pass) {
  struct pbuf *p = pbuf_alloc(WIREGUARD_IFACE_PKT_LEN);
  const long n = korvane_tunnel_iface_read(bridge, p->payload, WIREGUARD_IFACE_PKT_LEN);
  if (n <= 0) {
    pbuf_free(p);
    return n == KORVANE_TUNNEL_READ_GONE ? tunnel_rx::gone : tunnel_rx::none;
  }
  p->len = p->tot_len = uint64_t(n);  // n <= WIREGUARD_IFACE_PKT_LEN
  (void)wireguard_iface_dispatch_tun_kept(device, p);  // a drop is counted there
  tunnel_pass_keep(pass, p);
  return tunnel_rx::packet;
}

// tunnel_udp_turn receives up to `want` (<= TUNNEL_RX_RUN_MAX) datagrams in
// one call and hands them to the device: their count, 0 when none was
// waiting, -1 after a failed receive.
long tunnel_udp_turn(struct wireguard_iface *device, odr_socket_t udp, tunnel_pass *pass,
                     tunnel_rx_run *run, int want) {
  struct korvane_udp_rx rx[TUNNEL_RX_RUN_MAX];
  while (run->count < want) run->bufs[run->count++] = pbuf_alloc(WIREGUARD_IFACE_PKT_LEN);
  struct pbuf **bufs = run->bufs;
  for (int i = 0; i < want; i++) {
    rx[i].buf = bufs[i]->payload;
    rx[i].cap = WIREGUARD_IFACE_UDP_RX_LEN;
  }
  const long got = korvane_tunnel_iface_recv(udp, rx, want);
  if (got < 0) {
    const int err = ODR_sockerrno();
    if (!tunnel_udp_failing) {
      vtc_log(band_vl, VTC_WARN, "BANDEC_XXXXX: recvfrom(2) error: read %d error %ld", -1,
              long(err));
      tunnel_udp_failing = true;
    }
  } else if (got > 0) {
    tunnel_udp_failing = false;
  }
  const int used = got > 0 ? int(got) : 0;
  for (int i = 0; i < used; i++) {
    if (wireguard_iface_dispatch_udp_kept(device, bufs[i], &rx[i]) == 0)
      tunnel_pass_keep(pass, bufs[i]);
    else
      pbuf_free(bufs[i]);  // dropped there
  }
  // The unused ones wait for the next turn, untouched but for bytes the
  // receive may have left in them.
  run->count -= used;
  for (int i = 0; i < run->count; i++) bufs[i] = bufs[used + i];
  return got;
}

// tunnel_loop serves the tunnel until a stop request (0) or until the
// adapter is gone or the wait for packets fails (1).
int tunnel_loop(struct wireguard_iface *device, odr_socket_t bridge, struct callout_block *cb) {
  const odr_socket_t udp = device->udp_fd;
  tunnel_pass pass;
  tunnel_rx_run rx_run;
  while (tunnel_stop.load(std::memory_order_relaxed) == 0) {
    // The device's own network changed (or the machine woke): its peers are
    // sought anew before the NAT test and the fetch are in.
    if (const int net = band_net_changed.exchange(0); net != 0)
      wireguard_iface_network_changed(device, (net & BAND_NET_RESUMED) != 0,
                                      band_net_slept_ms.exchange(0));
    if (band_conf_changed.exchange(0) != 0)
      wireguard_iface_peers_update(device);
    else
      wireguard_iface_peers_update_step(device);
    // A large update goes on in the next pass: nothing to wait for meanwhile.
    int ready = korvane_tunnel_iface_wait(
        bridge, udp, wireguard_iface_peers_update_pending(device) ? 0 : TUNNEL_WAIT_MS);
    if (ready == KORVANE_TUNNEL_WAIT_FAILED) {
      // Nothing more can be served; end in order rather than spin.
      vtc_log(band_vl, VTC_ERROR,
              "BANDEC_XXXXX: Waiting for packets failed: %s; closing the tunnel.",
              ODR_strerror(ODR_sockerrno()));
      return 1;
    }
    // Turns of up to TUNNEL_TURN_MAX packets from each readable socket,
    // until each has given TUNNEL_BATCH_MAX or has nothing more. The packets
    // of the pass share one reading of the clock.
    int bridge_left = TUNNEL_BATCH_MAX, udp_left = TUNNEL_BATCH_MAX;
    if (ready != 0) wireguard_sys_hold_clock();
    while (ready != 0) {
      for (int k = 0; k < TUNNEL_TURN_MAX && (ready & KORVANE_TUNNEL_WAIT_BRIDGE); k++) {
        const tunnel_rx rx = tunnel_bridge_one(device, bridge, &pass);
        if (rx == tunnel_rx::gone) {
          tunnel_pass_end(&pass);
          wireguard_sys_release_clock();
          return 1;
        }
        if (rx == tunnel_rx::none || --bridge_left == 0) ready &= ~KORVANE_TUNNEL_WAIT_BRIDGE;
      }
      if (ready & KORVANE_TUNNEL_WAIT_UDP) {
        // A socket that takes coalesced datagrams gives one datagram of the
        // system per turn, however many records it fills: it is offered the
        // whole run, and has nothing more waiting only when a turn is empty.
        const int coalesced = korvane_tunnel_iface_recv_run(udp);
        const int want = coalesced > 1 ? (coalesced < TUNNEL_RX_RUN_MAX ? coalesced
                                                                         : TUNNEL_RX_RUN_MAX)
                         : udp_left < TUNNEL_TURN_MAX ? udp_left
                                                      : TUNNEL_TURN_MAX;
        const long got = tunnel_udp_turn(device, udp, &pass, &rx_run, want);
        // Fewer than asked for: the socket has nothing more waiting.
        if (coalesced > 1 ? got <= 0 : got < want) ready &= ~KORVANE_TUNNEL_WAIT_UDP;
        if (got > 0) udp_left -= int(got);
        if (udp_left <= 0) ready &= ~KORVANE_TUNNEL_WAIT_UDP;
      }
    }
    tunnel_pass_end(&pass);
    wireguard_sys_release_clock();
    callout_clock(cb);
    callout_run(cb);
    korvane_tunnel_iface_flush_release(nullptr, 0, tunnel_pbuf_release);  // what the timer sent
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

namespace {

// What a run of the tunnel has set up once its start-up succeeded. Every end
// goes through tunnel_end, which takes down what is there, in the reverse
// order of the set-up.
struct tunnel_run {
  struct callout_block cb;                   // this thread's wheel
  struct wireguard_iface *device = nullptr;  // owns the adapter once made
  bool adapter = false;                      // made, and not owned by a device
};

// tunnel_end ends the run with `status`: the statistics once more when the
// device was serving, the device (with the adapter and the UDP socket), the
// wheel and the modules, then "Exited.".
int tunnel_end(tunnel_run *run, int status) {
  if (run->device != nullptr) {
    KST_tunnel_end();
    wireguard_iface_print_stat(nullptr);
  }
  wireguard_iface_stat_fini();
  if (run->device != nullptr)
    wireguard_iface_free(run->device);
  else if (run->adapter)
    korvane_tunnel_iface_close();
  callout_block_free(&run->cb);
  korvane_tunnel_fini();
  vtc_log(band_vl, VTC_INFO, "Exited.");
  korvane_stop_done();
  return status;
}

}  // namespace

int korvane_tunnel(void) {
  const int r = korvane_tunnel_init();
  if (r != 0) return r;
  korvane_stop_install(tunnel_request_stop);

  tunnel_run run;
  callout_block_init(&run.cb);
  wireguard_iface_stat_init(&run.cb, TUNNEL_STAT_FIRST_TICKS);
  wireguard_protocol_init();

  struct cnf *c = nullptr;
  if (tunnel_wait_conf(&run.cb, &c) != 0) return tunnel_end(&run, 0);  // asked to stop
  const char *private_ip = CNF_get_interface_private_ip(c->conf);
  KOR_NONNULL(private_ip);
  const char *private_mask = CNF_get_interface_private_mask(c->conf);
  KOR_NONNULL(private_mask);
  const int mtu = CNF_get_interface_mtu(c->conf);
  KOR_ASSERT(mtu > 0);
  const odr_socket_t bridge = korvane_tunnel_iface_init(private_ip, private_mask, mtu);
  if (bridge < 0) {
    CNF_rel(&c);
    return tunnel_end(&run, 1);  // the adapter said why
  }
  run.adapter = true;
  vtc_log(band_vl, VTC_INFO, "My private IP is %s", private_ip);
  struct init_data init;
  init.private_key = KVE_get_private_key();
  init.udp_fd = KCM_listen_fd();
  init.private_ip = private_ip;
  init.wheel = &run.cb;
  init.timer_fn = wireguard_iface_timer;
  init.band_uuid = KVE_get_band_uuid();
  run.device = wireguard_iface_init(&init);
  CNF_rel(&c);
  if (run.device == nullptr) return tunnel_end(&run, 1);  // the device said why
  struct wireguard_iface *device = run.device;
  KOR_ASSERT(device->udp_fd >= 0);
  if (!VSET().handshake_load.empty())
    wireguard_cookie_set_load(device,
                              uint32_t(strtoul(VSET().handshake_load.c_str(), nullptr, 10)));
  // Drained without blocking: the loop reads until nothing is left.
  odr_set_nonblock(device->udp_fd, true);
  korvane_tunnel_iface_tune_udp(device->udp_fd);
  const int threads = korvane_tunnel_iface_set_threads(tunnel_data_threads());
  vtc_log(band_vl, VTC_DEBUG, "The data plane runs on %d thread%s.", threads,
          threads == 1 ? "" : "s");

  KST_tunnel_start(device, &run.cb);  // its callout runs between passes
  return tunnel_end(&run, tunnel_loop(device, bridge, &run.cb));
}
