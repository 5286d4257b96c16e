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
