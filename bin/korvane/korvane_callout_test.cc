/*
 * Checks the wheel's timing, ordering and cancelling against a clock that moves only when a test
 * advances it, so expectations are exact tick counts. Callbacks append their names to a log, and
 * the tests compare that log after each poll.
 */
#include "korvane_callout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kor_test.h"

namespace {

class CalloutWheel : public ::testing::Test {
 protected:
  void SetUp() override { callout_block_init(&cb_); }
  void TearDown() override { callout_block_free(&cb_); }
  // One poll: read the clock, run what is due.
  void poll(uint64_t advance) {
    ticks_.advance(advance);
    callout_clock(&cb_);
    callout_run(&cb_);
  }
  kor_test::manual_ticks ticks_;
  callout_block cb_;
};

// `cb` must be set when `when` or `period` is used, and `self` too for `period`, because record
// dereferences them unchecked.
struct Recorder {
  std::vector<std::string> *log;
  std::string name;
  callout_block *cb = nullptr;
  callout *self = nullptr;
  int period = 0;  // > 0: re-arm with this many ticks
  std::vector<int32_t> *when = nullptr;
};

// Notes the clock of the poll, not the tick the callout was due on; the two differ when a poll
// comes late.
void record(void *arg) {
  auto *r = static_cast<Recorder *>(arg);
  r->log->push_back(r->name);
  if (r->when) r->when->push_back(r->cb->cb_ticks);
  if (r->period > 0) callout_arm(r->cb, r->self, r->period, record, r);
}

}  // namespace

TEST_F(CalloutWheel, NeverEarlyAndZeroMeansOneTick) {
  std::vector<std::string> log;
  callout a, b, c;
  // callout_arm reads co_flags first, so an uninitialised callout could pass for a pending one and
  // be unlinked through stray pointers.
  callout_init(&a);
  callout_init(&b);
  callout_init(&c);
  Recorder ra{&log, "a"}, rb{&log, "b"}, rc{&log, "c"};
  EXPECT_EQ(callout_arm(&cb_, &a, 300, record, &ra), 0);
  callout_arm(&cb_, &b, 0, record, &rb);
  callout_arm(&cb_, &c, -5, record, &rc);
  callout_run(&cb_);  // the clock has not moved
  EXPECT_TRUE(log.empty());
  poll(1);
  EXPECT_EQ(log, (std::vector<std::string>{"b", "c"}));  // armed order
  poll(298);
  EXPECT_EQ(log.size(), 2u);
  poll(1);
  EXPECT_EQ(log.back(), "a");
  EXPECT_EQ(a.co_flags & CALLOUT_F_PENDING, 0u);
  EXPECT_NE(a.co_flags & CALLOUT_F_ACTIVE, 0u);  // stays set after running
  EXPECT_EQ(callout_disarm(&cb_, &a), 0);
  EXPECT_EQ(a.co_flags & CALLOUT_F_ACTIVE, 0u);
}

// The first poll passes both tick 5, where `b` was cancelled, and tick 10, the old due time of
// `a`; only tick 20 may run anything.
TEST_F(CalloutWheel, RearmMovesAndDisarmCancels) {
  std::vector<std::string> log;
  callout a, b;
  callout_init(&a);
  callout_init(&b);
  Recorder ra{&log, "a"}, rb{&log, "b"};
  callout_arm(&cb_, &a, 10, record, &ra);
  EXPECT_EQ(callout_arm(&cb_, &a, 20, record, &ra), 1);
  callout_arm(&cb_, &b, 5, record, &rb);
  EXPECT_EQ(callout_disarm(&cb_, &b), 1);
  poll(10);
  EXPECT_TRUE(log.empty());
  poll(10);
  EXPECT_EQ(log, std::vector<std::string>{"a"});
  poll(100);
  EXPECT_EQ(log.size(), 1u);  // ran once, at the new time only
}

TEST_F(CalloutWheel, CatchesUpInTickOrderAfterAStall) {
  std::vector<std::string> log;
  std::vector<callout> cs(40);
  std::vector<Recorder> rs;
  // Each armed callout keeps a pointer to its Recorder, so the vector must not reallocate while it
  // is being filled.
  rs.reserve(cs.size());
  // Due ticks in scrambled order, many landing in the same bucket.
  for (size_t i = 0; i < cs.size(); i++) {
    callout_init(&cs[i]);
    const int due = static_cast<int>((i * 37) % 3000) + 1;
    rs.push_back({&log, std::to_string(due)});
    callout_arm(&cb_, &cs[i], due, record, &rs[i]);
  }
  poll(3000);  // one poll after a 30 s stall
  ASSERT_EQ(log.size(), cs.size());
  for (size_t i = 1; i < log.size(); i++) EXPECT_LE(std::stoi(log[i - 1]), std::stoi(log[i]));
  poll(3000);
  EXPECT_EQ(log.size(), cs.size());  // none twice
}

// Polls fall at 40, 70, 100, 130 and 160. The run at 40 re-arms for 80, which the poll at 100
// serves; that re-arms for 140, served at 160. In the long stall the callout due at 200 runs at
// clock 1160 and re-arms for 1200, beyond that poll.
TEST_F(CalloutWheel, PeriodCountsFromThePoll) {
  std::vector<std::string> log;
  std::vector<int32_t> when;
  callout p;
  callout_init(&p);
  Recorder r{&log, "p", &cb_, &p, 40, &when};
  callout_arm(&cb_, &p, 40, record, &r);
  const int32_t start = cb_.cb_ticks;
  poll(40);
  poll(30);  // polls 30 ticks apart: the period stays 40 from each poll
  poll(30);
  poll(30);
  poll(30);
  EXPECT_EQ(when, (std::vector<int32_t>{start + 40, start + 100, start + 160}));
  // A stall of 1000 ticks runs the periodic callout once, not 25 times.
  poll(1000);
  EXPECT_EQ(when.size(), 4u);
}

// The callout's bucket comes round every 16 ticks, so it is passed over 3749 times before tick
// 60000 matches co_due.
TEST_F(CalloutWheel, TenMinuteCalloutOnSixteenBuckets) {
  std::vector<std::string> log;
  callout c;
  callout_init(&c);
  Recorder r{&log, "long"};
  callout_arm(&cb_, &c, 60000, record, &r);
  for (int i = 0; i < 1199; i++) poll(50);  // 59950 ticks in 500 ms polls
  EXPECT_TRUE(log.empty());
  poll(50);
  EXPECT_EQ(log, std::vector<std::string>{"long"});
}

namespace {
struct Chain {
  callout_block *cb;
  callout *next;
  std::vector<std::string> *log;
  std::string name;
  bool disarm_next;
};
void chain_fn(void *arg) {
  auto *c = static_cast<Chain *>(arg);
  c->log->push_back(c->name);
  if (c->disarm_next) callout_disarm(c->cb, c->next);
}
}  // namespace

// All three share one tick and one bucket. While `a` runs, cb_next already points at `b`;
// disarming `b` has to move it on to `d`, or the run would go on from an unlinked callout.
TEST_F(CalloutWheel, CallbackMayDisarmTheNextOne) {
  std::vector<std::string> log;
  callout a, b, d;
  callout_init(&a);
  callout_init(&b);
  callout_init(&d);
  Chain cb_b{&cb_, nullptr, &log, "b", false};
  Chain cb_d{&cb_, nullptr, &log, "d", false};
  Chain cb_a{&cb_, &b, &log, "a", true};
  callout_arm(&cb_, &a, 3, chain_fn, &cb_a);
  callout_arm(&cb_, &b, 3, chain_fn, &cb_b);
  callout_arm(&cb_, &d, 3, chain_fn, &cb_d);
  poll(3);
  EXPECT_EQ(log, (std::vector<std::string>{"a", "d"}));
}

TEST(CalloutTicks, WrapAroundIsHarmless) {
  kor_test::manual_ticks ticks;
  // Done before callout_block_init, which samples the clock. The low 32 bits start at 0xfffffffa,
  // so ten ticks later the due value is 4; nine single steps reach 3 and the tenth runs the
  // callout.
  ticks.advance(0xffffffffull - ticks.now() - 5);  // 32-bit wrap six ticks ahead
  callout_block cb;
  callout_block_init(&cb);
  std::vector<std::string> log;
  callout c;
  callout_init(&c);
  Recorder r{&log, "w"};
  callout_arm(&cb, &c, 10, record, &r);
  for (int i = 0; i < 9; i++) {
    ticks.advance(1);
    callout_clock(&cb);
    callout_run(&cb);
  }
  EXPECT_TRUE(log.empty());
  ticks.advance(1);
  callout_clock(&cb);
  callout_run(&cb);
  EXPECT_EQ(log.size(), 1u);
  callout_block_free(&cb);
}
