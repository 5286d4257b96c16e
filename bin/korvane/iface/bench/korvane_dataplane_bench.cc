// korvane_dataplane_bench: the data plane's packet paths for 1420-byte inner
// packets through two devices in this process on loopback sockets:
//   tx: route -> seal in place -> sendto (wireguard_iface_route_output),
//   rx: recvfrom -> open in place -> deliver (the main loop's receive and
//       wireguard_iface_udp_input; the adapter stand-in only counts),
// against OpenSSL's EVP ChaCha20-Poly1305 sealing and opening the same
// padded 1424 bytes, measured in the same run. It prints packets per second
// and MB/s of each, then
//   RATIO <case> <ours / the anchor>
// Then the cost of one forged initiation, with the flood defence and
// without it, and their RATIO; and the peer timer's cost per run with
// 10,000 silent peers after the back-off, against one initiation build. Best of several rounds;
// figures, not pass/fail.
#include <arpa/inet.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "iface_harness.h"
#include "korvane.h"
#include "korvane_iface.h"
#include "korvane_pbuf.h"
#include "vtc_log.h"
#include "wireguard.h"

using namespace iface_harness;
using bench_clock = std::chrono::steady_clock;

namespace {

constexpr size_t INNER = 1420;
constexpr size_t PADDED = 1424;
constexpr int BATCH = 1000;  // datagrams that fit a socket's receive buffer
constexpr int ROUNDS = 7;

double seconds_since(bench_clock::time_point t0) {
  return std::chrono::duration<double>(bench_clock::now() - t0).count();
}

struct rate {
  double pps = 0;
  double mbs() const { return pps * double(INNER) / 1e6; }
};

// Best packets per second of `run`, which handles `n` packets per call.
template <class F>
rate best_of(int n, F run) {
  rate best;
  for (int r = 0; r < ROUNDS; r++) {
    const double s = run();
    best.pps = std::max(best.pps, double(n) / s);
  }
  return best;
}

// The anchor: OpenSSL sealing (in place, a fresh nonce each time) or
// opening (a real message, its tag verified) the same padded payload.
rate evp_rate(bool seal) {
  std::vector<uint8_t> key(32, 7), nonce(12, 0), buf(PADDED, 0x5A), ct(PADDED), out(PADDED),
      tag(16);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  auto run = [&](bool enc, uint64_t counter, const uint8_t *in, uint8_t *to) {
    memcpy(nonce.data() + 4, &counter, 8);
    int len = 0;
    EVP_CipherInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data(), enc ? 1 : 0);
    if (!enc) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag.data());
    EVP_CipherUpdate(ctx, to, &len, in, int(PADDED));
    const int ok = EVP_CipherFinal_ex(ctx, to + len, &len);
    if (enc) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag.data());
    return ok == 1;
  };
  run(true, 0, buf.data(), ct.data());
  const int n = 20000;
  bool ok = true;
  const rate r = best_of(n, [&] {
    const auto t0 = bench_clock::now();
    for (int i = 0; i < n; i++) {
      if (seal)
        run(true, uint64_t(i), buf.data(), buf.data());
      else
        ok &= run(false, 0, ct.data(), out.data());
    }
    return seconds_since(t0);
  });
  if (!ok) std::fprintf(stderr, "evp open failed\n");
  EVP_CIPHER_CTX_free(ctx);
  return r;
}

void print(const char *name, const rate &r) {
  std::printf("%-28s %10.0f pkt/s %9.1f MB/s\n", name, r.pps, r.mbs());
}

// Forged initiations with a valid mac1 at device `b`: what each costs the
// loop with the defence (from 8 ports of one address: the allowance drops
// them; from a new address each, under load: a cookie reply each), and
// without it (mac1, then the Diffie-Hellman and the failed open of the
// static key, as every one cost before). Microseconds per message.
void flood_costs(world &w, node &b) {
  constexpr int N = 20000;
  std::vector<std::vector<uint8_t>> forged;
  for (uint32_t i = 0; i < 1000; i++) forged.push_back(forged_initiation(b.pub, i));
  sink replies(0);  // every 127/8 address: where the cookie replies go
  struct pbuf *p = pbuf_alloc(2048);
  auto one = [&](const std::vector<uint8_t> &m, const wireguard_endpoint &src) {
    p->payload = p->ptr + PBUF_HEADROOM;
    memcpy(p->payload, m.data(), m.size());
    p->len = p->tot_len = m.size();
    wireguard_iface_udp_input(b.dev, p, &src);
  };
  auto per_msg = [&](auto body) {
    double best = 1e9;
    for (int r = 0; r < 3; r++) {
      const auto t0 = bench_clock::now();
      for (int i = 0; i < N; i++) body(i);
      best = std::min(best, seconds_since(t0) * 1e6 / N);
      replies.drain();
    }
    return best;
  };
  // Under load from the first second on (the clock stands still here): one
  // address's flood past its share of cookie replies costs the checks of
  // mac1 and mac2 and a look at its allowance of replies.
  const double limited = per_msg([&](int i) {
    one(forged[size_t(i) % forged.size()],
        {false, ip("127.0.0.1"), uint16_t(replies.port + (i & 7))});
  });
  // A fresh address each, a second on every half cap, so that each one
  // costs a cookie reply made and sent.
  uint32_t spoofed = 0;
  const double cookies = per_msg([&](int i) {
    spoofed++;  // 127.1.0.0/16 and on
    if (spoofed % (WIREGUARD_COOKIE_REPLIES_PER_S / 2) == 0) w.jump(1000);
    const uint32_t a = htonl(0x7f010000u + (spoofed & 0xffffffu));
    one(forged[size_t(i) % forged.size()], {false, a, replies.port});
    if ((i & 255) == 255) replies.drain();
  });
  const double undefended = per_msg([&](int i) {
    const auto &m = forged[size_t(i) % forged.size()];
    if (wireguard_mac1_check(b.dev, m.data(), WG_INIT_MAC1_OFF, m.data() + WG_INIT_MAC1_OFF))
      (void)wireguard_initiation_accept(b.dev, m.data());
  });
  pbuf_free(p);
  std::printf("%-28s %10.2f us/msg\n", "flood one address (8 ports)", limited);
  std::printf("%-28s %10.2f us/msg\n", "flood cookie replies", cookies);
  std::printf("%-28s %10.2f us/msg\n", "flood undefended (DH each)", undefended);
  std::printf("RATIO flood_one_address_vs_undefended %.3f\n", limited / undefended);
  std::printf("RATIO flood_cookie_vs_undefended %.3f\n", cookies / undefended);
}

// The peer timer of a device with `n` peers that never answer (one
// endpoint each, a sink that only drains): microseconds per run and the
// datagrams per second over the tenth minute, after the back-off.
struct timer_cost {
  double us_per_run = 0;
  double datagrams_per_s = 0;
};

timer_cost silent_peers_timer(world &w, node &a, int n) {
  sink silent(ip("127.0.0.1"));
  struct wireguard_iface *dev = a.dev;
  dev->wheel = nullptr;  // run by hand here
  dev->peers = static_cast<struct wireguard_peer *>(calloc(size_t(n), sizeof(wireguard_peer)));
  dev->peers_count = n;
  for (int i = 0; i < n; i++) {
    uint8_t priv[32], pub[32];
    wireguard_key_generate(priv);
    wireguard_key_public(pub, priv);
    struct wireguard_peer *peer = &dev->peers[i];
    wireguard_peer_keys_init(dev, peer, pub, nullptr);
    peer->endpoints[0] = silent.endpoint();
    peer->n_endpoints = 1;
    peer->endpoint = peer->endpoints[0];
    peer->keepalive_interval = WIREGUARD_KEEPALIVE_DEFAULT;
    peer->private_ip = htonl(0x0a070000u + uint32_t(i) + 2);
    wireguard_iface_allowed_ip_add(peer, peer->private_ip, 0xFFFFFFFFu);
    peer->active = true;
  }
  const uint64_t sent0 = n_udp_tx_pkts + n_udp_tx_failed;
  uint64_t sent_late = 0;
  double late_s = 0;
  for (int run = 0; run < 1500; run++) {  // ten minutes of 400 ms runs
    w.jump(400);
    const uint64_t before = n_udp_tx_pkts + n_udp_tx_failed;
    const auto t0 = bench_clock::now();
    wireguard_iface_timer(dev);
    const double s = seconds_since(t0);
    if (run >= 1350) {
      late_s += s;
      sent_late += n_udp_tx_pkts + n_udp_tx_failed - before;
    }
    if ((run & 15) == 0) silent.drain();
  }
  (void)sent0;
  timer_cost c;
  c.us_per_run = late_s * 1e6 / 150;
  c.datagrams_per_s = double(sent_late) / 60.0;
  return c;
}

}  // namespace

int main() {
  vtc_loginit();
  band_vl = vtc_logopen("band", nullptr);
  pbuf_cache_init();
  set_capture(false);
  world w;
  node &a = w.add_node("10.7.0.1", false);
  node &b = w.add_node("10.7.0.2", false);
  w.connect(a, b);
  w.connect(b, a);
  wireguard_iface_start_handshake(a.dev, &a.dev->peers[0]);
  w.pump();
  if (!a.dev->peers[0].curr_keypair.valid || !b.dev->peers[0].curr_keypair.valid) {
    std::fprintf(stderr, "no session\n");
    return 1;
  }
  const auto pkt = ipv4_packet(INNER, a.private_ip, b.private_ip, 1);
  uint32_t dst;
  memcpy(&dst, &pkt[16], 4);

  // tx: a's packets go to b's socket, which is drained (untimed) between
  // rounds so that no send meets a full buffer.
  struct pbuf *p = pbuf_alloc(2048);
  const rate tx = best_of(BATCH, [&] {
    double s = 0;
    const auto t0 = bench_clock::now();
    for (int i = 0; i < BATCH; i++) {
      p->payload = p->ptr + PBUF_HEADROOM;
      memcpy(p->payload, pkt.data(), INNER);  // the adapter read
      p->len = p->tot_len = INNER;
      wireguard_iface_route_output(a.dev, p, dst);
    }
    s = seconds_since(t0);
    uint8_t sink[2048];
    while (recv(int(b.dev->udp_fd), sink, sizeof(sink), MSG_DONTWAIT) > 0) {
    }
    return s;
  });
  pbuf_free(p);

  // rx: b's packets queued in a's socket, then received and delivered.
  const rate rx = best_of(BATCH, [&] {
    p = pbuf_alloc(2048);
    for (int i = 0; i < BATCH; i++) {
      p->payload = p->ptr + PBUF_HEADROOM;
      memcpy(p->payload, pkt.data(), INNER);
      memcpy(p->payload + 12, &b.private_ip, 4);
      memcpy(p->payload + 16, &a.private_ip, 4);
      p->len = p->tot_len = INNER;
      wireguard_iface_route_output(b.dev, p, a.private_ip);
    }
    pbuf_free(p);
    const uint64_t before = delivered_count();
    const auto t0 = bench_clock::now();
    w.pump();
    const double s = seconds_since(t0);
    if (delivered_count() - before != uint64_t(BATCH))
      std::fprintf(stderr, "rx: %llu of %d delivered\n",
                   (unsigned long long)(delivered_count() - before), BATCH);
    return s;
  });

  const rate evp_seal = evp_rate(true), evp_open = evp_rate(false);
  print("tx route_seal_send", tx);
  print("rx recv_open_deliver", rx);
  print("openssl evp seal 1424", evp_seal);
  print("openssl evp open 1424", evp_open);
  std::printf("RATIO dataplane_tx_1420 %.2f\n", tx.pps / evp_seal.pps);
  std::printf("RATIO dataplane_rx_1420 %.2f\n", rx.pps / evp_open.pps);
  flood_costs(w, b);

  // The anchor: building one initiation (its two X25519).
  uint8_t init_msg[WIREGUARD_INITIATION_LEN];
  double build_us = 1e9;
  for (int r = 0; r < ROUNDS; r++) {
    const auto t0 = bench_clock::now();
    for (int i = 0; i < 200; i++) wireguard_initiation_build(a.dev, &a.dev->peers[0], init_msg);
    build_us = std::min(build_us, seconds_since(t0) * 1e6 / 200);
  }
  node &big = w.add_node("10.7.0.4", false);
  const timer_cost many = silent_peers_timer(w, big, 10000);
  std::printf("%-28s %10.1f us\n", "initiation build", build_us);
  std::printf("%-28s %10.1f us/run %6.1f datagrams/s (%.3f %% of a core)\n",
              "timer 10000 silent peers", many.us_per_run, many.datagrams_per_s,
              many.us_per_run / 4000.0);
  std::printf("RATIO timer_run_10000_silent_vs_initiation_build %.1f\n",
              many.us_per_run / build_us);
  return 0;
}
