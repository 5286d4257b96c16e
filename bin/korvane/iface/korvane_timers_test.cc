// The peer timer through the clock seam: first contact and retries to a
// silent peer, keepalives, rekeying in both roles, retirement and reset of
// old keys, and a silent peer sought over every path after data went
// unanswered.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "iface_harness.h"
#include "korvane.h"
#include "korvane_iface.h"
#include "korvane_iface_int.h"
#include "korvane_pbuf.h"
#include "vtc_log.h"
#include "wireguard.h"

using namespace iface_harness;

namespace {

struct wireguard_peer *peer_of(node &a, const node &b) {
  return wireguard_iface_peer_by_key(a.dev->peers, a.dev->peers_count, b.pub);
}

class Timers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    vtc_loginit();
    band_vl = vtc_logopen("band", nullptr);
  }
  void SetUp() override { pbuf_cache_init(); }

  // Moves time in 100 ms steps and records when each datagram of `len`
  // bytes arrived at `s` (ms since the start of the world).
  std::vector<uint64_t> watch(sink &s, size_t len, uint64_t ms) {
    std::vector<uint64_t> at;
    for (uint64_t t = 0; t < ms; t += 100) {
      w_.advance(100);
      for (const auto &d : s.drain())
        if (d.size() == len) at.push_back(w_.now() - start_);
    }
    return at;
  }
  // Two devices with keys: a the initiator. Their timers run at different
  // moments of the 400 ms period.
  void pair(uint16_t ka, uint16_t kb) {
    a_ = &w_.add_node("10.7.0.1");
    w_.advance(200);
    b_ = &w_.add_node("10.7.0.2");
    w_.connect(*a_, *b_, {}, ka);
    w_.connect(*b_, *a_, {}, kb);
    peer_of(*b_, *a_)->active = false;  // only a initiates first contact
    w_.advance(300);
    ASSERT_TRUE(peer_of(*a_, *b_)->curr_keypair.valid);
    ASSERT_TRUE(peer_of(*a_, *b_)->curr_keypair.initiator);
    ASSERT_TRUE(peer_of(*b_, *a_)->curr_keypair.valid);
    created_ = w_.now();
  }
  // Datagrams of one length from one node, counted by the filter.
  void count_from(const node &n, size_t len, std::vector<uint64_t> *at) {
    w_.set_filter([this, port = n.port, len, at](const datagram &d) {
      if (d.src_port == port && d.len == len) at->push_back(w_.now());
      return true;
    });
  }

  world w_;
  uint64_t start_ = w_.now();
  node *a_ = nullptr, *b_ = nullptr;
  uint64_t created_ = 0;
};

// A peer that never answers: every 5 s and a jitter (runs are 400 ms
// apart, so 5.2 or 5.6 s) for REKEY_ATTEMPT_TIME, then at spacings that
// double up to 2 minutes.
TEST_F(Timers, SilentPeerRetriesWithJitterThenBacksOff) {
  node &a = w_.add_node("10.7.0.1");
  sink silent(ip("127.0.0.1"));
  node fake;  // a peer that never answers: only its key and address
  wireguard_key_generate(fake.priv);
  ASSERT_TRUE(wireguard_key_public(fake.pub, fake.priv));
  fake.pub_text = key_text(fake.pub);
  fake.private_ip = ip("10.7.0.9");
  w_.connect(a, fake, {silent.endpoint()});
  const auto at = watch(silent, WIREGUARD_INITIATION_LEN, 600000);
  ASSERT_GE(at.size(), 20u);
  EXPECT_EQ(at[0], 400u);  // the first run
  size_t i = 1;
  for (; i < at.size() && at[i - 1] - at[0] < REKEY_ATTEMPT_TIME * 1000; i++) {
    const uint64_t gap = at[i] - at[i - 1];
    EXPECT_TRUE(gap == 5200 || gap == 5600) << i << ": " << gap;
  }
  // Backed off: 10 s, then twice the spacing each time, at most 2 minutes.
  uint64_t want = WIREGUARD_IFACE_BACKOFF_FIRST_MS;
  for (; i < at.size(); i++) {
    const uint64_t gap = at[i] - at[i - 1];
    EXPECT_GE(gap, want) << i;
    EXPECT_LT(gap, want + 400) << i;
    want = want * 2 < WIREGUARD_IFACE_BACKOFF_MAX_MS ? want * 2 : WIREGUARD_IFACE_BACKOFF_MAX_MS;
  }
  EXPECT_EQ(want, WIREGUARD_IFACE_BACKOFF_MAX_MS);
  // Ten minutes cost about 30 initiations instead of 115.
  EXPECT_LE(at.size(), 30u);

  // Traffic for the peer ends the back-off: an initiation at the next run,
  // then 5 s retries again.
  struct wireguard_peer *p = peer_of(a, fake);
  w_.advance(1000);
  silent.drain();
  EXPECT_EQ(w_.route(a, ipv4_packet(40, a.private_ip, fake.private_ip)), -1);
  const uint64_t routed = w_.now() - start_;
  const auto wanted = watch(silent, WIREGUARD_INITIATION_LEN, 12000);
  ASSERT_GE(wanted.size(), 2u);
  EXPECT_LE(wanted[0] - routed, 5600u);  // 5 s after the last one at the latest
  EXPECT_LE(wanted[1] - wanted[0], 5600u);
  EXPECT_EQ(p->backoff_ms, 0u);

  // An inactive peer without keys is left alone until a handshake is wanted.
  p->active = false;
  EXPECT_TRUE(watch(silent, WIREGUARD_INITIATION_LEN, 10000).empty());
  p->send_handshake = true;
  EXPECT_EQ(watch(silent, WIREGUARD_INITIATION_LEN, 500).size(), 1u);
  EXPECT_FALSE(p->send_handshake);
  EXPECT_TRUE(p->handshake_mac1_valid);

  // A build that fails (device keys unusable) changes neither the time of
  // the last initiation nor the wish; the next run tries again.
  w_.advance(6000);
  p->send_handshake = true;
  const uint32_t last = p->last_initiation_tx;
  a.dev->valid = false;
  EXPECT_TRUE(watch(silent, WIREGUARD_INITIATION_LEN, 1000).empty());
  EXPECT_EQ(p->last_initiation_tx, last);
  EXPECT_TRUE(p->send_handshake);
  a.dev->valid = true;
  EXPECT_EQ(watch(silent, WIREGUARD_INITIATION_LEN, 500).size(), 1u);
}

TEST_F(Timers, KeepalivesOnlyWhenNothingWasSent) {
  pair(10, 10);
  std::vector<uint64_t> keepalives;
  count_from(*a_, 32, &keepalives);
  // Traffic every second: no keepalive.
  for (int i = 0; i < 30; i++) {
    ASSERT_EQ(w_.route(*a_, ipv4_packet(40, a_->private_ip, b_->private_ip)), 0);
    w_.advance(1000);
  }
  EXPECT_TRUE(keepalives.empty());
  const uint64_t last_send = w_.now() - 1000;
  w_.advance(25000);
  ASSERT_EQ(keepalives.size(), 2u);
  // The first run 10 s or more after the last packet, then every interval.
  EXPECT_GE(keepalives[0] - last_send, 10000u);
  EXPECT_LT(keepalives[0] - last_send, 10400u);
  EXPECT_GE(keepalives[1] - keepalives[0], 10000u);
  EXPECT_LT(keepalives[1] - keepalives[0], 10400u);
  // With interval 0 on both sides none at all, nor anything else.
  peer_of(*a_, *b_)->keepalive_interval = 0;
  peer_of(*b_, *a_)->keepalive_interval = 0;
  std::vector<uint64_t> any;
  w_.set_filter([&](const datagram &) {
    any.push_back(w_.now());
    return true;
  });
  w_.advance(60000);
  EXPECT_TRUE(any.empty());
}

TEST_F(Timers, InitiatorRekeysOnSendAfter120s) {
  pair(0, 0);
  std::vector<uint64_t> inits;
  count_from(*a_, WIREGUARD_INITIATION_LEN, &inits);
  const uint32_t first = peer_of(*a_, *b_)->curr_keypair.local_index;
  w_.advance(REKEY_AFTER_TIME * 1000 - 600);
  ASSERT_EQ(w_.route(*a_, ipv4_packet(40, a_->private_ip, b_->private_ip)), 0);
  w_.advance(1000);
  EXPECT_TRUE(inits.empty());
  ASSERT_EQ(w_.route(*a_, ipv4_packet(40, a_->private_ip, b_->private_ip)), 0);
  w_.advance(400);
  ASSERT_EQ(inits.size(), 1u);
  EXPECT_NE(peer_of(*a_, *b_)->curr_keypair.local_index, first);
  EXPECT_EQ(peer_of(*a_, *b_)->prev_keypair.local_index, first);
}

// The responder starts a handshake of its own once its keys are
// REJECT_AFTER_TIME - keepalive old (the initiator, without keepalives of
// its own, would wait until REJECT_AFTER_TIME - REKEY_TIMEOUT on receipt).
TEST_F(Timers, ResponderRekeysAt180MinusKeepalive) {
  pair(0, 10);
  std::vector<uint64_t> inits;
  count_from(*b_, WIREGUARD_INITIATION_LEN, &inits);
  w_.advance((REJECT_AFTER_TIME - 10) * 1000 + 1000);
  ASSERT_EQ(inits.size(), 1u);
  const uint64_t age = inits[0] - created_;
  EXPECT_GE(age, (REJECT_AFTER_TIME - 10) * 1000u);
  EXPECT_LT(age, (REJECT_AFTER_TIME - 10) * 1000u + 400);
  EXPECT_TRUE(peer_of(*b_, *a_)->curr_keypair.initiator);
}

TEST_F(Timers, RetireAt180) {
  pair(0, 0);
  for (node *n : {a_, b_}) n->dev->peers[0].active = false;
  const uint32_t index = peer_of(*b_, *a_)->curr_keypair.local_index;
  // Taken at the first run 180 s or more after the keys were made.
  w_.advance(REJECT_AFTER_TIME * 1000 - 500);
  EXPECT_TRUE(peer_of(*b_, *a_)->curr_keypair.valid);
  EXPECT_EQ(peer_of(*b_, *a_)->curr_keypair.local_index, index);
  w_.advance(900);
  EXPECT_FALSE(peer_of(*a_, *b_)->curr_keypair.valid);
  EXPECT_FALSE(peer_of(*b_, *a_)->curr_keypair.valid);
  EXPECT_EQ(wireguard_iface_peer_by_receiver(b_->dev, index), nullptr);
}

// A loop that stalled for minutes finds keys 540 s old: everything goes,
// the peer is back at its first endpoint, and being active it gets an
// initiation in the same run.
TEST_F(Timers, ResetAt540) {
  pair(0, 0);
  struct wireguard_peer *pa = peer_of(*a_, *b_);
  w_.advance(1000);
  ASSERT_TRUE(wireguard_iface_start_handshake(a_->dev, pa) == 0);  // a second keypair
  w_.pump();
  ASSERT_TRUE(pa->prev_keypair.valid);
  sink roamed(ip("127.0.0.1"));
  pa->endpoint = roamed.endpoint();
  std::vector<uint64_t> inits;
  count_from(*a_, WIREGUARD_INITIATION_LEN, &inits);
  w_.jump(WIREGUARD_ZERO_EVERYTHING_TIME * 1000);
  w_.advance(400);
  ASSERT_EQ(inits.size(), 1u);
  EXPECT_EQ(pa->endpoint.port, b_->port);
  EXPECT_FALSE(pa->prev_keypair.valid);
  EXPECT_FALSE(pa->next_keypair.valid);
  // The new initiation was answered: fresh keys only.
  EXPECT_TRUE(pa->curr_keypair.valid);
  EXPECT_LT(w_.now() - pa->curr_keypair.created, 1000u);
}

// Data goes out, nothing comes back: after keepalive + REKEY_TIMEOUT an
// initiation leaves over every configured path (here a second, silent one
// shows it), once per silence rather than on every run.
TEST_F(Timers, UnansweredDataSeeksEveryPath) {
  a_ = &w_.add_node("10.7.0.1");
  w_.advance(200);
  b_ = &w_.add_node("10.7.0.2");
  sink other(ip("127.0.0.1"));
  w_.connect(*a_, *b_, {b_->endpoint(), other.endpoint()}, 10);
  w_.connect(*b_, *a_, {}, 10);
  peer_of(*b_, *a_)->active = false;
  w_.advance(300);
  ASSERT_TRUE(peer_of(*a_, *b_)->curr_keypair.valid);
  w_.advance(3000);
  other.drain();
  // Traffic both ways keeps the path: nothing extra for a minute.
  for (int i = 0; i < 60; i++) {
    ASSERT_EQ(w_.route(*a_, ipv4_packet(40, a_->private_ip, b_->private_ip)), 0);
    w_.advance(1000);
  }
  EXPECT_TRUE(other.drain().empty());
  // b goes silent.
  w_.set_filter(
      [this](const datagram &d) { return d.to_node != b_->id && d.src_port != b_->port; });
  const uint64_t cut = w_.now();
  std::vector<uint64_t> at;
  const uint64_t heard = peer_of(*a_, *b_)->last_rx;  // the last message before the cut
  for (int i = 0; i < 40; i++) {
    ASSERT_EQ(w_.route(*a_, ipv4_packet(40, a_->private_ip, b_->private_ip)), 0);
    for (int j = 0; j < 10; j++) {
      w_.advance(100);
      for (const auto &d : other.drain())
        if (d.size() == WIREGUARD_INITIATION_LEN) at.push_back(w_.now() - cut);
    }
  }
  ASSERT_GE(at.size(), 2u);
  // The first run 15 s after the peer was last heard: well within 20 s of
  // the cut.
  EXPECT_GE(at[0] + cut - heard, 15000u);
  EXPECT_LT(at[0] + cut - heard, 15400u);
  EXPECT_LT(at[0], 15400u);
  for (size_t i = 1; i < at.size(); i++) EXPECT_GE(at[i] - at[i - 1], 15000u) << i;
}

}  // namespace

namespace {

node fake_peer(const char *private_ip) {
  node fake;  // only its key and address: it never answers
  wireguard_key_generate(fake.priv);
  if (!wireguard_key_public(fake.pub, fake.priv)) abort();
  fake.pub_text = key_text(fake.pub);
  fake.private_ip = ip(private_ip);
  return fake;
}

// Two devices whose timers run in step both initiate at the same moment:
// each takes the other's initiation over its own pending one, so neither
// response completes anything. Retries at one fixed spacing would repeat
// that forever; with the jitter they drift apart.
TEST_F(Timers, InPhaseStartCompletesAHandshake) {
  a_ = &w_.add_node("10.7.0.1");
  b_ = &w_.add_node("10.7.0.2");
  w_.connect(*a_, *b_, {}, 10);
  w_.connect(*b_, *a_, {}, 10);
  std::vector<uint64_t> inits;
  w_.set_filter([&](const datagram &d) {
    if (d.len == WIREGUARD_INITIATION_LEN) inits.push_back(w_.now());
    return true;
  });
  w_.advance(400);
  ASSERT_EQ(inits.size(), 2u);  // both in the first run: they crossed
  EXPECT_FALSE(peer_of(*a_, *b_)->curr_keypair.valid);
  EXPECT_FALSE(peer_of(*b_, *a_)->curr_keypair.valid);
  uint64_t done = 0;
  for (int i = 0; i < 1200 && done == 0; i++) {
    w_.advance(100);
    if (peer_of(*a_, *b_)->curr_keypair.valid && peer_of(*b_, *a_)->curr_keypair.valid)
      done = w_.now() - start_;
  }
  ASSERT_NE(done, 0u) << "no handshake in 120 s after " << inits.size() << " initiations";
  std::printf("in-phase start: keys after %.1f s, %zu initiations\n", double(done) / 1000,
              inits.size());
  deliveries().clear();
  ASSERT_EQ(w_.route(*a_, ipv4_packet(40, a_->private_ip, b_->private_ip)), 0);
  ASSERT_EQ(w_.route(*b_, ipv4_packet(40, b_->private_ip, a_->private_ip)), 0);
  w_.pump();
  EXPECT_EQ(deliveries().size(), 2u);
}

// A device with many peers and no keys yet (a start, a large change) asks
// them in turns of a bounded size per run, each once, rather than all in
// one burst; a peer that a packet waits for goes first.
TEST_F(Timers, FirstHandshakesAreSpreadOverRuns) {
  node &a = w_.add_node("10.7.0.1");
  sink silent(ip("127.0.0.1"));
  constexpr int kSilent = 100;
  for (int i = 0; i < kSilent; i++) {
    const std::string addr = "10.7.1." + std::to_string(i + 1);
    w_.connect(a, fake_peer(addr.c_str()), {silent.endpoint()});
  }
  node &b = w_.add_node("10.7.0.2", false);
  w_.connect(a, b);
  w_.connect(b, a);
  peer_of(b, a)->active = false;
  EXPECT_EQ(w_.route(a, ipv4_packet(40, a.private_ip, b.private_ip)), -1);  // waits for keys
  std::vector<size_t> per_run;
  size_t total = 0;
  for (int run = 0; run < 8; run++) {
    w_.advance(400);
    const size_t n = silent.drain().size();
    per_run.push_back(n);
    total += n;
    if (run == 0) {
      EXPECT_TRUE(peer_of(a, b)->curr_keypair.valid);
    }
  }
  for (size_t i = 0; i < per_run.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_LE(per_run[i], size_t(WIREGUARD_IFACE_SPREAD_DATAGRAMS_PER_RUN));
  }
  EXPECT_EQ(total, size_t(kSilent));  // every one once, none twice
  EXPECT_EQ(per_run[0], size_t(WIREGUARD_IFACE_SPREAD_DATAGRAMS_PER_RUN));
}

}  // namespace

namespace {

// A pair with a session whose current endpoint at a is then moved to a
// relay (a sink that answers nothing): direct initiations go to b's node,
// where the filter drops and counts them.
class DirectOffers : public Timers {
 protected:
  void SetUp() override {
    Timers::SetUp();
    a_ = &w_.add_node("10.7.0.1");
    w_.advance(200);
    b_ = &w_.add_node("10.7.0.2");
    w_.connect(*a_, *b_, {b_->endpoint(), relay_.endpoint(true)}, 0);
    w_.connect(*b_, *a_, {}, 0);
    peer_of(*b_, *a_)->active = false;
    w_.advance(300);
    ASSERT_TRUE(peer_of(*a_, *b_)->curr_keypair.valid);
    w_.set_filter([this](const datagram &d) {
      if (!cut_) return true;
      if (d.to_node == b_->id && d.src_port == a_->port && d.len == WIREGUARD_INITIATION_LEN)
        offers_.push_back(w_.now());
      return d.to_node != b_->id;  // the direct path towards b is dead
    });
  }
  // Gives a a fresh session, then moves it to the relay as if that happened
  // `ago_ms` ago, with the direct path towards b dead.
  void on_relay_since(uint64_t ago_ms) {
    struct wireguard_peer *p = peer_of(*a_, *b_);
    cut_ = false;
    p->endpoint = b_->endpoint();
    const uint32_t keys = p->curr_keypair.local_index;
    p->send_handshake = true;
    // (Past the spacing of initiations, for the one just sent too.)
    w_.advance(12000);
    ASSERT_NE(p->curr_keypair.local_index, keys);
    cut_ = true;
    p->endpoint = relay_.endpoint(true);
    p->endpoint_since = wg_iface_now() - uint32_t(ago_ms);  // modulo 2^32, as stored
    if (p->endpoint_since == 0) p->endpoint_since = 1;
    p->direct_probe_tx = 0;
    offers_.clear();
  }
  sink relay_{ip("127.0.0.1")};
  std::vector<uint64_t> offers_;
  bool cut_ = false;
};

// A session that has been on the relay for long tries its direct paths at
// the slow cycle, however far the stored time of the move lies behind: a
// comparison of stamps across the 32-bit wrap took the 25-day-old one for
// the newest and offered every 5 s.
TEST_F(DirectOffers, LongOnTheRelayAcrossTheClockWrap) {
  struct Row {
    const char *what;
    uint64_t ago_ms;
  };
  const Row kRows[] = {
      {"1 h", 3600ull * 1000},
      {"25 days", 25ull * 86400 * 1000},
      {"50 days", 50ull * 86400 * 1000},
  };
  for (const Row &r : kRows) {
    SCOPED_TRACE(r.what);
    ASSERT_NO_FATAL_FAILURE(on_relay_since(r.ago_ms));
    w_.advance(60000);
    EXPECT_GE(offers_.size(), 2u);
    EXPECT_LE(offers_.size(), 3u);
    ASSERT_TRUE(peer_of(*a_, *b_)->curr_keypair.valid);
    ASSERT_TRUE(peer_of(*a_, *b_)->endpoint.proxy);
  }
}

// Just moved to the relay: a direct offer within a few seconds, then every
// 10 to 15 s for the first minute, then at the slow cycle; never two
// initiations within REKEY_TIMEOUT.
TEST_F(DirectOffers, SoonAfterTheMoveThenEveryTenToFifteenSeconds) {
  ASSERT_NO_FATAL_FAILURE(on_relay_since(0));
  const uint64_t moved = w_.now();
  w_.advance(120000);
  ASSERT_GE(offers_.size(), 5u);
  EXPECT_LE(offers_[0] - moved, WIREGUARD_IFACE_DIRECT_FIRST_MS + 400u);
  size_t i = 1;
  for (; i < offers_.size() && offers_[i] - moved < WIREGUARD_IFACE_DIRECT_FAST_MS; i++) {
    SCOPED_TRACE(i);
    EXPECT_GE(offers_[i] - offers_[i - 1], 10000u);
    EXPECT_LE(offers_[i] - offers_[i - 1], 15400u);
  }
  EXPECT_GE(i, 4u) << "too few offers in the first minute";
  for (i++; i < offers_.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_GE(offers_[i] - offers_[i - 1], WIREGUARD_IFACE_DIRECT_PROBE_MS);
  }
  // In all, a few a minute.
  EXPECT_LE(offers_.size(), 8u);
}

// One world per case: the clocks are the process's.
class Silence : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    vtc_loginit();
    if (band_vl == nullptr) band_vl = vtc_logopen("band", nullptr);
  }
  void SetUp() override { pbuf_cache_init(); }
};

// An idle session whose inbound direction dies is sought over every path
// within keepalive + REKEY_TIMEOUT (and one timer period) of the last
// message, also with a keepalive above the one the rekey margins cap.
TEST_F(Silence, SeeksEveryPathAlsoForLongKeepalives) {
  for (uint16_t k : {uint16_t(25), uint16_t(90)}) {
    SCOPED_TRACE(k);
    world w;
    node &a = w.add_node("10.7.0.1");
    w.advance(200);
    node &b = w.add_node("10.7.0.2");
    sink other(ip("127.0.0.1"));
    w.connect(a, b, {b.endpoint(), other.endpoint()}, k);
    w.connect(b, a, {}, k);
    wireguard_iface_peer_by_key(b.dev->peers, b.dev->peers_count, a.pub)->active = false;
    w.advance(300);
    struct wireguard_peer *p = wireguard_iface_peer_by_key(a.dev->peers, a.dev->peers_count, b.pub);
    ASSERT_TRUE(p->curr_keypair.valid);
    // Idle for three intervals; then a fresh rekey, so that no rekey of its
    // own falls into the window below, and b's next keepalive an interval
    // after its message before: an idle session's rhythm, set by hand as
    // rekeys cut it short.
    w.advance(3ull * k * 1000);
    const uint32_t keys = p->curr_keypair.local_index;
    for (int i = 0; i < 2000 && p->curr_keypair.local_index == keys; i++) w.advance(100);
    ASSERT_NE(p->curr_keypair.local_index, keys) << "no rekey";
    w.advance(1000);
    struct wireguard_peer *pb = wireguard_iface_peer_by_key(b.dev->peers, b.dev->peers_count, a.pub);
    pb->last_tx = wg_iface_now() - (uint32_t(k) - 2) * 1000;  // its keepalive in 2 s
    p->last_rx = wg_iface_now() - (uint32_t(k) - 3) * 1000;   // and its message before
    const uint32_t heard = p->last_rx;
    for (int i = 0; i < 10 * k && p->last_rx == heard; i++) w.advance(100);
    ASSERT_NE(p->last_rx, heard) << "b's keepalive did not come";
    other.drain();
    // Nothing from b reaches a any more.
    std::vector<uint64_t> to_b;
    w.set_filter([&](const datagram &d) {
      if (d.to_node == b.id && d.src_port == a.port && d.len == WIREGUARD_INITIATION_LEN)
        to_b.push_back(w.now());
      return d.to_node != a.id;
    });
    const uint64_t died = w.now();
    uint64_t to_other = 0;
    for (uint64_t t = 0; t < (k + 10) * 1000ull && to_other == 0; t += 100) {
      w.advance(100);
      for (const auto &d : other.drain())
        if (d.size() == WIREGUARD_INITIATION_LEN) to_other = w.now();
    }
    ASSERT_NE(to_other, 0u) << "no handshake over the other path";
    EXPECT_LE(to_other - died, k * 1000ull + 5400);
    ASSERT_FALSE(to_b.empty());
    EXPECT_EQ(to_b[0], to_other) << "not over every path at once";
  }
}

}  // namespace

namespace {

// This device's network changes: each peer with a session is offered a
// handshake over every path at the next timer run, its session carrying
// on meanwhile; a peer sought in vain is sought again at once.
TEST_F(Timers, NetworkChangeOffersEverySessionAHandshakeOverEveryPath) {
  a_ = &w_.add_node("10.7.0.1");
  w_.advance(200);
  b_ = &w_.add_node("10.7.0.2");
  sink other(ip("127.0.0.1")), silent(ip("127.0.0.1"));
  w_.connect(*a_, *b_, {b_->endpoint(), other.endpoint()}, 10);
  w_.connect(*b_, *a_, {}, 10);
  peer_of(*b_, *a_)->active = false;
  node fake = fake_peer("10.7.0.9");
  w_.connect(*a_, fake, {silent.endpoint()});
  w_.advance(300);
  struct wireguard_peer *p = peer_of(*a_, *b_);
  ASSERT_TRUE(p->curr_keypair.valid);
  w_.advance(200000);  // the silent one is backed off by now
  struct wireguard_peer *f = peer_of(*a_, fake);
  ASSERT_NE(f->backoff_ms, 0u);
  // A handshake two seconds ago does not hold this one back.
  p->send_handshake = true;
  w_.advance(2000);
  other.drain();
  silent.drain();
  std::vector<uint64_t> to_b;
  count_from(*a_, WIREGUARD_INITIATION_LEN, &to_b);
  const uint32_t keys = p->curr_keypair.local_index;

  wireguard_iface_network_changed(a_->dev, false, 0);
  EXPECT_TRUE(p->curr_keypair.valid) << "the session went before a new one was up";
  EXPECT_EQ(f->backoff_ms, 0u);
  w_.advance(400);
  EXPECT_EQ(other.drain().size(), 1u) << "not over every path";
  EXPECT_EQ(silent.drain().size(), 1u) << "the silent peer was not sought again";
  EXPECT_EQ(to_b.size(), 1u);
  EXPECT_NE(p->curr_keypair.local_index, keys) << "no new session";
  EXPECT_TRUE(p->curr_keypair.valid);
}

// After a resume the keys that slept through their lifetime are dropped
// and renegotiated at once; younger ones are offered a new handshake but
// kept until it is done.
TEST_F(Timers, ResumeRenegotiatesTheSessionsThatSleptThroughTheirLifetime) {
  struct Row {
    const char *what;
    uint32_t age_ms;    // of the keys by the clock that stood still
    uint32_t slept_ms;  // the time asleep
    bool dropped;
  };
  const Row kRows[] = {
      {"young keys, a short sleep", 10000, 60000, false},
      {"their lifetime reached asleep", 100000, 80000, true},
      {"a night", 10000, 8u * 3600 * 1000, true},
      {"how long is not known", 10000, WIREGUARD_IFACE_SLEPT_UNKNOWN, true},
  };
  pair(10, 10);
  for (const Row &r : kRows) {
    SCOPED_TRACE(r.what);
    struct wireguard_peer *p = peer_of(*a_, *b_);
    // Fresh keys (past the spacing of initiations), then as old as the row
    // says.
    p->send_handshake = true;
    w_.advance(12000);
    ASSERT_TRUE(p->curr_keypair.valid);
    p->curr_keypair.created = wg_iface_now() - r.age_ms;
    const uint32_t keys = p->curr_keypair.local_index;
    wireguard_iface_network_changed(a_->dev, true, r.slept_ms);
    EXPECT_EQ(!p->curr_keypair.valid, r.dropped);
    w_.advance(400);
    EXPECT_TRUE(p->curr_keypair.valid) << "not renegotiated at once";
    EXPECT_NE(p->curr_keypair.local_index, keys);
    EXPECT_TRUE(w_.route(*a_, ipv4_packet(40, a_->private_ip, b_->private_ip)) == 0);
  }
}

}  // namespace
