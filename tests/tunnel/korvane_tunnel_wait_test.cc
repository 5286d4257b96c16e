// korvane_tunnel_wait_test.cc: the tunnel main loop in process. The wait for
// a first configuration, driven through the tick seam and the pause seam
// instead of real time; and reads that fail, on a real TUN device and a
// real UDP socket in a namespace of their own (root; skipped otherwise),
// driven by a callout on the loop's wheel between two passes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kor_test.h"
#include "korvane.h"
#include "korvane_callout.h"
#include "korvane_confmgr.h"
#include "korvane_iface.h"
#include "korvane_status.h"
#include "korvane_tasks.h"
#include "korvane_tunnel_iface.h"
#include "odr.h"
#include "odr_sock.h"
#include "tunnel_test_seams.h"
#include "vset.h"
#include "vtc_log.h"
#include "wireguard_platform.h"

namespace {

using namespace std::chrono_literals;
using kor_test::sin_of;

// Log records of band_vl, one per line, instead of standard output.
std::string &test_log = kor_test::captured_log();

size_t count_of(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

kor_test::manual_ticks *wait_ticks;
std::vector<uint64_t> fetch_asked_at;  // ticks at which a fetch was asked for
uint64_t stop_at_ticks;

// Stands in for the 300 ms pause: notes a pending fetch request (as the
// task thread would take it), lets 300 ms pass, and asks to stop at the end.
void fake_sleep(int ms) {
  if (kvt_trigger.exchange(0) != 0) fetch_asked_at.push_back(wait_ticks->now());
  wait_ticks->advance(uint64_t(ms / 10));
  if (wait_ticks->now() >= stop_at_ticks) kor::tunnel_test::set_stop(true);
}

// With nothing installed it says so once, asks for a fetch at once and
// every 30 s, and gives up only when asked to stop.
TEST(TunnelWaitConf, AsksEvery30sUntilStopped) {
  kor_test::capture_log(&band_vl, "band");
  CNF_init();
  kor_test::manual_ticks ticks;
  wait_ticks = &ticks;
  const uint64_t t0 = ticks.now();
  stop_at_ticks = t0 + 9500;  // 95 s
  kvt_trigger.store(0);
  kor::tunnel_test::set_sleep(fake_sleep);
  kor::tunnel_test::set_stop(false);

  struct callout_block cb;
  callout_block_init(&cb);
  struct cnf *c = nullptr;
  EXPECT_EQ(kor::tunnel_test::wait_conf(&cb, &c), -1);
  EXPECT_EQ(c, nullptr);
  std::vector<uint64_t> since;
  for (uint64_t t : fetch_asked_at) since.push_back(t - t0);
  EXPECT_EQ(since, (std::vector<uint64_t>{0, 3000, 6000, 9000}));
  EXPECT_EQ(test_log,
            "BANDEC_XXXXX: No configuration is installed yet; waiting for the next fetch.\n");
  // The retry callout is off the wheel again: nothing runs later.
  fetch_asked_at.clear();
  ticks.advance(10000);
  callout_clock(&cb);
  callout_run(&cb);
  EXPECT_EQ(kvt_trigger.load(), 0);
  callout_block_free(&cb);
  kor::tunnel_test::set_sleep(nullptr);
  kor::tunnel_test::set_stop(false);
}

using counters = std::map<std::string, uint64_t>;

// The counters of the data plane's table that are not zero (the buffer
// cache's level aside: it is not a count of what was served).
bool is_count(const struct wireguard_iface_counter &c) { return c.value != &n_pbuf_cache_count; }
counters moved_counters() {
  counters m;
  for (const struct wireguard_iface_counter &c : wireguard_iface_counters)
    if (is_count(c) && wireguard_iface_counter_read(c) != 0)
      m[c.name] = wireguard_iface_counter_read(c);
  return m;
}

// ready_within waits until `fd` reports one of `events`.
bool ready_within(odr_socket_t fd, short events) {
  return kor_test::wait_until(5s, [&] {
    struct pollfd p = {int(fd), events, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & events) != 0;
  });
}

// What one pass is given, and what the loop must have made of it (all of
// the script so far) by the next.
struct step {
  bool good;        // a packet the data plane can take, else a failing read
  size_t warnings;  // warnings logged so far
  uint64_t served;  // good packets handed to the data plane so far
};
// Three failures are one run: one warning. A good packet ends the run, so
// the next failure warns again.
const step kScript[] = {
    {false, 1, 0}, {false, 1, 0}, {false, 1, 0}, {true, 1, 1}, {false, 2, 1}, {true, 2, 2},
};

// The loop runs on the test's thread, in a namespace of its own, over a real
// adapter and a device on a loopback socket with no peers. A callout on the
// loop's wheel plays the script: after each pass it checks what the loop
// made of the last step and readies the next one on the descriptors, so the
// next wait returns at once; after the last it asks the loop to stop.
class TunnelLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kor_test::can_make_tun()) GTEST_SKIP() << "needs root, ip and /dev/net/tun";
    kor_test::capture_log(&band_vl, "band");
    for (const struct wireguard_iface_counter &c : wireguard_iface_counters)
      if (is_count(c)) *c.value = 0;
    setenv("KORVANE_ADAPTER_NAME", ("kvl" + std::to_string(getpid() % 100000)).c_str(), 1);
    std::string err;
    ASSERT_EQ(VSET_load(dir_.path().c_str(), &err), 0) << err;
    ns_ = std::make_unique<kor_test::netns>("loop");
    home_ns_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(home_ns_, 0);
    ASSERT_TRUE(ns_->enter());

    bridge_ = korvane_tunnel_iface_init("10.77.0.1", "255.255.255.0", 1420);
    ASSERT_GE(bridge_, 0) << test_log;
    const odr_socket_t udp = odr_socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_NE(udp, ODR_BAD_SOCKET);
    // A port of its own, not one the system picks: the socket keeps it when
    // a test dissolves a connect.
    udp_addr_ = sin_of("127.0.0.1", WIREGUARD_IFACE_DEFAULT_PORT);
    ASSERT_EQ(bind(int(udp), reinterpret_cast<const sockaddr *>(&udp_addr_), sizeof udp_addr_), 0);
    ASSERT_EQ(odr_set_nonblock(udp, true), 0);  // as korvane_tunnel leaves it
    auto key = kor_test::random_array<32>(7);
    char key_text[WIREGUARD_KEY_B64_LEN + 1];
    size_t key_len = sizeof key_text;
    ASSERT_TRUE(wireguard_base64_encode(key.data(), key.size(), key_text, &key_len));
    callout_block_init(&cb_);
    wheel_ready_ = true;
    struct init_data init{};
    init.private_key = key_text;
    init.udp_fd = udp;
    init.private_ip = "10.77.0.1";
    init.wheel = &cb_;
    device_ = wireguard_iface_init(&init);
    if (device_ == nullptr) ODR_closesocket(udp);
    ASSERT_NE(device_, nullptr) << test_log;
    callout_init(&driver_);
    band_conf_changed.store(0);  // no peer-set update: no configuration here
    kor::tunnel_test::set_stop(false);
  }
  void TearDown() override {
    kor::tunnel_test::set_stop(false);
    if (device_ != nullptr) wireguard_iface_free(device_);  // the adapter with it
    korvane_tunnel_iface_close();
    if (wheel_ready_) {
      callout_disarm(&cb_, &driver_);
      callout_block_free(&cb_);
    }
    if (home_ns_ >= 0) {
      EXPECT_EQ(setns(home_ns_, CLONE_NEWNET), 0);
      close(home_ns_);
    }
    ns_.reset();
  }

  // add_relay_peer gives the device one peer whose only endpoint is the
  // relay at `relay`: datagrams from there are relayed ones. A device that
  // has its peer already keeps it (a test may run its script more than once).
  void add_relay_peer(const sockaddr_in &relay) {
    if (device_->peers != nullptr) {
      ASSERT_EQ(device_->peers_count, 1);
      ASSERT_EQ(device_->peers[0].endpoints[0].addr, relay.sin_addr.s_addr);
      return;
    }
    device_->peers = static_cast<struct wireguard_peer *>(calloc(1, sizeof(wireguard_peer)));
    ASSERT_NE(device_->peers, nullptr);
    device_->peers_count = 1;
    uint8_t priv[32], pub[32];
    wireguard_key_generate(priv);
    ASSERT_TRUE(wireguard_key_public(pub, priv));
    char pub_text[WIREGUARD_KEY_B64_LEN + 1];
    size_t len = sizeof pub_text;
    ASSERT_TRUE(wireguard_base64_encode(pub, sizeof pub, pub_text, &len));
    struct wireguard_iface_peer p;
    wireguard_iface_peer_init(&p);
    p.public_key = pub_text;
    p.private_ip = inet_addr("10.77.0.2");
    p.endpoints[0] = {true, relay.sin_addr.s_addr, ntohs(relay.sin_port)};
    p.n_endpoints = 1;
    int slot = -1;
    ASSERT_EQ(wireguard_iface_add_peer(device_, &p, &slot), 0);
  }

  // run_script runs the loop over kScript. `ready` readies a good packet or
  // a failing read on its descriptor; `warning` is the line a run of
  // failures logs; `served` gives the counters after `n` good packets.
  void run_script(const std::function<void(bool good)> &ready, const std::string &warning,
                  const std::function<counters(uint64_t n)> &served) {
    ready_ = ready;
    warning_ = warning;
    served_ = served;
    next_ = 0;
    drive(this);  // the first step, ready for the first pass
    EXPECT_EQ(kor::tunnel_test::loop(device_, bridge_, &cb_), 0) << test_log;
    EXPECT_EQ(next_, std::size(kScript) + 1) << "the loop ended before the script";
    EXPECT_EQ(count_of(test_log, "Stop requested; closing the tunnel."), 1u) << test_log;
  }

  // drive runs between two passes of the loop, on its thread.
  static void drive(void *arg) {
    auto *t = static_cast<TunnelLoop *>(arg);
    const size_t i = t->next_++;
    if (i > 0) {
      const step &done = kScript[i - 1];
      SCOPED_TRACE("after step " + std::to_string(i - 1));
      EXPECT_EQ(count_of(test_log, t->warning_), done.warnings) << test_log;
      EXPECT_EQ(moved_counters(), t->served_(done.served));
    }
    if (i == std::size(kScript)) {
      kor::tunnel_test::set_stop(true);
      return;
    }
    t->ready_(kScript[i].good);
    t->ticks_.advance(1);
    callout_arm(&t->cb_, &t->driver_, 1, drive, t);
  }

  void take_largest_relayed();

  kor_test::temp_dir dir_;
  kor_test::manual_ticks ticks_;
  std::unique_ptr<kor_test::netns> ns_;
  int home_ns_ = -1;
  odr_socket_t bridge_ = -1;
  sockaddr_in udp_addr_{};  // the device's socket
  bool wheel_ready_ = false;
  struct callout_block cb_{};
  struct callout driver_{};
  struct wireguard_iface *device_ = nullptr;
  std::function<void(bool)> ready_;
  std::string warning_;
  std::function<counters(uint64_t)> served_;
  size_t next_ = 0;
};

// A read the adapter refuses hands nothing to the data plane, warns once
// per run of failures, and the next good packet is routed as usual. The
// device takes a virtio-net header in front of every packet; asked for a
// header longer than any read, it fails each read of a waiting packet with
// EINVAL and drops that packet.
TEST_F(TunnelLoop, DropsFailedAdapterReads) {
  kor::unique_socket app{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  ASSERT_NE(app.get(), ODR_BAD_SOCKET);
  const sockaddr_in peer = sin_of("10.77.0.2", 9);  // routed into the adapter; no peer has it
  int own_hdr_len = 0;  // the adapter's own, for the good packets
  ASSERT_EQ(ioctl(int(bridge_), TUNGETVNETHDRSZ, &own_hdr_len), 0);
  auto ready = [&](bool good) {
    int hdr_len = good ? own_hdr_len : INT_MAX;
    ASSERT_EQ(ioctl(int(bridge_), TUNSETVNETHDRSZ, &hdr_len), 0);
    ASSERT_EQ(sendto(int(app.get()), "x", 1, 0, reinterpret_cast<const sockaddr *>(&peer),
                     sizeof peer),
              1);
    ASSERT_TRUE(ready_within(bridge_, POLLIN));
  };
  const size_t pkt_len = 20 + 8 + 1;  // IPv4, UDP, "x"
  run_script(ready, "BANDEC_XXXXX: read(2) from the TUN device failed: 22 ", [&](uint64_t n) {
    return n == 0 ? counters{}
                  : counters{{"n_tun_rx_pkts", n},
                             {"n_tun_rx_bytes", n * pkt_len},
                             {"no_peer_found", n}};
  });
}

// A receive that fails on the UDP socket hands nothing to the data plane,
// warns once per run of failures, and the next datagram is taken as usual.
// Connected to a loopback port where nothing listens, the socket gets the
// port-unreachable answer to each send as its pending error, which the next
// receive returns (ECONNREFUSED) instead of a datagram.
TEST_F(TunnelLoop, DropsFailedUdpReceives) {
  const int udp = int(device_->udp_fd);
  kor::unique_socket relay{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  ASSERT_NE(relay.get(), ODR_BAD_SOCKET);
  const sockaddr_in relay_addr = sin_of("127.0.0.1", WIREGUARD_IFACE_PROXY_PORT);
  ASSERT_EQ(bind(int(relay.get()), reinterpret_cast<const sockaddr *>(&relay_addr),
                 sizeof relay_addr),
            0);
  add_relay_peer(relay_addr);
  const sockaddr_in nobody = sin_of("127.0.0.1", 9);
  auto ready = [&](bool good) {
    if (good) {
      sockaddr none{};
      none.sa_family = AF_UNSPEC;
      ASSERT_EQ(connect(udp, &none, sizeof none), 0);
      // Too short for a relay header: the device's input counts and drops it.
      ASSERT_EQ(sendto(int(relay.get()), "0123456789", 10, 0,
                       reinterpret_cast<const sockaddr *>(&udp_addr_), sizeof udp_addr_),
                10);
      ASSERT_TRUE(ready_within(device_->udp_fd, POLLIN));
      return;
    }
    ASSERT_EQ(connect(udp, reinterpret_cast<const sockaddr *>(&nobody), sizeof nobody), 0);
    ASSERT_EQ(send(udp, "x", 1, 0), 1);
    ASSERT_TRUE(ready_within(device_->udp_fd, POLLERR));
  };
  run_script(ready, "BANDEC_XXXXX: recvfrom(2) error: read -1 error 111", [&](uint64_t n) {
    return n == 0 ? counters{}
                  : counters{{"n_udp_rx_pkts", n},
                             {"n_udp_rx_bytes", n * 10},
                             {"n_udp_proxy_rx_dropped", n}};
  });
}

// The loop takes the largest datagram the data plane can use whole: a
// 2048-byte message (the largest inner packet sealed) behind the relay
// header. One byte more is no datagram of ours and is dropped, and a burst
// of small ones around them is taken in the same pass. So it is on a socket
// that takes coalesced datagrams, with the output thread.
TEST_F(TunnelLoop, TakesTheLargestRelayedDatagramWhole) {
  for (bool coalescing : {false, true}) {
    SCOPED_TRACE(coalescing ? "coalescing, two threads" : "one datagram per record");
    if (coalescing) {
      korvane_tunnel_iface_tune_udp(device_->udp_fd);
      ASSERT_GT(korvane_tunnel_iface_recv_run(device_->udp_fd), 1);
      ASSERT_EQ(korvane_tunnel_iface_set_threads(2), 2);
    }
    for (const struct wireguard_iface_counter &c : wireguard_iface_counters)
      if (is_count(c)) *c.value = 0;
    kor::tunnel_test::set_stop(false);
    take_largest_relayed();
    korvane_tunnel_iface_set_threads(1);
  }
}

void TunnelLoop::take_largest_relayed() {
  kor::unique_socket relay{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  ASSERT_NE(relay.get(), ODR_BAD_SOCKET);
  const sockaddr_in relay_addr = sin_of("127.0.0.1", WIREGUARD_IFACE_PROXY_PORT);
  ASSERT_EQ(bind(int(relay.get()), reinterpret_cast<const sockaddr *>(&relay_addr),
                 sizeof relay_addr),
            0);
  add_relay_peer(relay_addr);
  // A relay header for this device (version 1, its all-zero band UUID),
  // then a transport message of `len` bytes for no known receiver.
  auto relayed = [](size_t len) {
    std::string d(WIREGUARD_IFACE_PKTHDR_LEN + len, '\0');
    d[0] = char(WIREGUARD_IFACE_PKTHDR_VERSION);
    d[WIREGUARD_IFACE_PKTHDR_LEN] = 4;
    return d;
  };
  const size_t kBig = 2048, kSmall = 64, kBurst = 10;
  std::vector<std::string> sends;
  for (size_t i = 0; i < kBurst; i++) sends.push_back(relayed(kSmall));
  sends.push_back(relayed(kBig));      // the largest: whole
  sends.push_back(relayed(kBig + 1));  // one byte more: dropped
  for (size_t i = 0; i < kBurst; i++) sends.push_back(relayed(kSmall));
  for (const std::string &d : sends)
    ASSERT_EQ(sendto(int(relay.get()), d.data(), d.size(), 0,
                     reinterpret_cast<const sockaddr *>(&udp_addr_), sizeof udp_addr_),
              long(d.size()));
  ASSERT_TRUE(ready_within(device_->udp_fd, POLLIN));
  ticks_.advance(1);
  callout_arm(&cb_, &driver_, 1, [](void *) { kor::tunnel_test::set_stop(true); }, nullptr);
  EXPECT_EQ(kor::tunnel_test::loop(device_, bridge_, &cb_), 0) << test_log;
  const uint64_t n = 2 * kBurst + 1;
  const uint64_t inner = 2 * kBurst * kSmall + kBig;
  const counters c = moved_counters();
  EXPECT_EQ(c.at("n_udp_rx_pkts"), n);
  EXPECT_EQ(c.at("n_udp_rx_bytes"), inner + n * WIREGUARD_IFACE_PKTHDR_LEN);
  EXPECT_EQ(c.at("n_udp_proxy_rx_pkts"), n);
  EXPECT_EQ(c.at("n_udp_proxy_rx_bytes"), inner);
  EXPECT_EQ(c.at("n_udp_rx_too_long"), 1u);
}

// The status file is written from the loop's own wheel, between passes:
// under a stream of datagrams, every write finds each burst served whole,
// and the writes keep 2 s apart however busy the loop is.
struct status_run {
  static constexpr int kBurst = 20;    // datagrams readied before each pass
  static constexpr int kPasses = 100;  // 10 s of ticks, 100 ms per pass
  odr_socket_t from = ODR_BAD_SOCKET;
  sockaddr_in to{};
  kor_test::manual_ticks *ticks = nullptr;
  struct callout_block *cb = nullptr;
  struct callout co{};
  int passes = 0;
  std::vector<uint64_t> write_ticks, write_served;
};
status_run *the_status_run;

int status_record_write(const char *, const std::string &) {
  the_status_run->write_ticks.push_back(callout_ticks());
  the_status_run->write_served.push_back(n_udp_rx_pkts);
  return 0;
}

void status_burst(void *arg) {
  auto *r = static_cast<status_run *>(arg);
  if (++r->passes > status_run::kPasses) {
    kor::tunnel_test::set_stop(true);
    return;
  }
  for (int i = 0; i < status_run::kBurst; i++)
    ASSERT_EQ(sendto(int(r->from), "0123456789", 10, 0, reinterpret_cast<const sockaddr *>(&r->to),
                     sizeof r->to),
              10);
  r->ticks->advance(10);
  callout_arm(r->cb, &r->co, 1, status_burst, r);
}

int status_nat(void) { return 2; }
const char *status_mapped(void) { return "192.0.2.1"; }

TEST_F(TunnelLoop, StatusIsWrittenBetweenPasses) {
  kor::unique_socket relay{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  ASSERT_NE(relay.get(), ODR_BAD_SOCKET);
  const sockaddr_in relay_addr = sin_of("127.0.0.1", WIREGUARD_IFACE_PROXY_PORT);
  ASSERT_EQ(bind(int(relay.get()), reinterpret_cast<const sockaddr *>(&relay_addr),
                 sizeof relay_addr),
            0);
  status_run r;
  the_status_run = &r;
  r.from = relay.get();
  r.to = udp_addr_;
  r.ticks = &ticks_;
  r.cb = &cb_;
  callout_init(&r.co);
  band_enroll_dir = strdup(dir_.path().c_str());
  kor::cnf_test::set_stun_source(status_nat, status_mapped);
  kor::kst_test::set_writer(status_record_write);
  KST_tunnel_start(device_, &cb_);
  status_burst(&r);
  EXPECT_EQ(kor::tunnel_test::loop(device_, bridge_, &cb_), 0) << test_log;
  KST_tunnel_end();
  callout_disarm(&cb_, &r.co);
  kor::kst_test::set_writer(nullptr);
  kor::cnf_test::set_stun_source(nullptr, nullptr);
  free(band_enroll_dir);
  band_enroll_dir = nullptr;

  EXPECT_EQ(n_udp_rx_pkts, uint64_t(status_run::kBurst) * status_run::kPasses);
  ASSERT_GE(r.write_ticks.size(), 4u);
  EXPECT_LE(r.write_ticks.size(), 6u);
  for (size_t i = 0; i < r.write_ticks.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r.write_served[i] % status_run::kBurst, 0u) << "a write within a pass";
    if (i > 0) {
      EXPECT_GE(r.write_ticks[i] - r.write_ticks[i - 1], 200u);
    }
  }
}

}  // namespace
