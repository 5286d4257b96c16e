// korvane_status_test.cc: the path-change lines, the writes of the status
// file through the tick seam, and the view of korvane -s on files made here.
#include "korvane_status.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "kor_json.h"
#include "iface_harness.h"
#include "kor_test.h"
#include "korvane.h"
#include "korvane_bandfile.h"
#include "korvane_callout.h"
#include "korvane_confmgr.h"
#include "korvane_iface.h"
#include "korvane_pbuf.h"
#include "odr.h"
#include "wireguard.h"
#include "wireguard_platform.h"

namespace {

uint64_t test_now_ms = 1000000;
uint64_t test_clock(void) { return test_now_ms; }

int nat_type(void) { return 6; }
const char *mapped_addr(void) { return "203.0.113.5"; }

uint32_t ip_be(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t x[4] = {a, b, c, d};
  uint32_t v;
  memcpy(&v, x, 4);
  return v;
}

struct wireguard_endpoint ep(bool proxy, uint32_t addr, uint16_t port) {
  struct wireguard_endpoint e;
  e.proxy = proxy;
  e.addr = addr;
  e.port = port;
  return e;
}

const struct wireguard_endpoint kDirect = ep(false, ip_be(192, 0, 2, 7), 51820);
const struct wireguard_endpoint kOther = ep(false, ip_be(192, 0, 2, 8), 51820);
const struct wireguard_endpoint kRelay = ep(true, ip_be(198, 51, 100, 1), 82);

// A device of its own with `n` peers, made by hand: the status side reads
// the records only.
struct test_device {
  explicit test_device(int n) {
    dev.peers = static_cast<struct wireguard_peer *>(calloc(size_t(n), sizeof(wireguard_peer)));
    dev.peers_count = n;
    for (int i = 0; i < n; i++) {
      struct wireguard_peer &p = dev.peers[i];
      p.valid = true;
      p.private_ip = ip_be(10, 0, 0, uint8_t(2 + i));
      p.keepalive_interval = 10;
      p.n_endpoints = 2;
      p.endpoints[0] = kDirect;
      p.endpoints[1] = kRelay;
      p.endpoint = kDirect;
      p.public_key[0] = uint8_t(i + 1);
    }
  }
  ~test_device() { free(dev.peers); }
  struct wireguard_iface dev {};
};

// The peer has just finished a handshake as the initiator.
void handshake(struct wireguard_peer *p) {
  p->curr_keypair.valid = true;
  p->curr_keypair.initiator = true;
  p->curr_keypair.created = uint32_t(test_now_ms);
}

class Status : public ::testing::Test {
 protected:
  void SetUp() override {
    kor_test::capture_log(&band_vl, "band");
    wireguard_sys_set_clock(test_clock);
    kor::cnf_test::set_stun_source(nat_type, mapped_addr);
    kor::kst_test::reset();
    band_enroll_dir = strdup(dir_.path().c_str());
  }
  void TearDown() override {
    kor::kst_test::reset();
    kor::kst_test::set_writer(nullptr);
    wireguard_sys_set_clock(nullptr);
    kor::cnf_test::set_stun_source(nullptr, nullptr);
    free(band_enroll_dir);
    band_enroll_dir = nullptr;
  }
  kor_test::temp_dir dir_;
};

// One line per change of path or session, none for a rekey or for time
// passing on a quiet, healthy session.
TEST_F(Status, PathChangesAreLoggedOncePerChange) {
  test_device d(1);
  struct wireguard_peer *p = &d.dev.peers[0];
  struct Step {
    const char *what;
    void (*act)(struct wireguard_peer *);
    const char *line;  // expected log text, "" for none
  };
  const Step kSteps[] = {
      {"no keys yet", [](struct wireguard_peer *) {}, ""},
      {"handshake", handshake, "Peer 10.0.0.2 is reached directly via 192.0.2.7:51820.\n"},
      {"same again", [](struct wireguard_peer *) {}, ""},
      {"traffic", [](struct wireguard_peer *q) {
         test_now_ms += 8000;
         q->last_rx = uint32_t(test_now_ms);
       }, ""},
      {"rekey", [](struct wireguard_peer *q) {
         test_now_ms += 8000;
         handshake(q);
       }, ""},
      {"to the relay", [](struct wireguard_peer *q) { q->endpoint = kRelay; },
       "Peer 10.0.0.2 is reached through the relay 198.51.100.1:82 (was directly via "
       "192.0.2.7:51820).\n"},
      {"to another address", [](struct wireguard_peer *q) { q->endpoint = kOther; },
       "Peer 10.0.0.2 is reached directly via 192.0.2.8:51820 (was through the relay "
       "198.51.100.1:82).\n"},
      {"quiet 60 s", [](struct wireguard_peer *) { test_now_ms += 60000; }, ""},
      {"unanswered 19 s", [](struct wireguard_peer *q) {
         q->unanswered_since = uint32_t(test_now_ms);
         test_now_ms += 19000;
       }, ""},
      {"unanswered 21 s", [](struct wireguard_peer *) { test_now_ms += 2000; }, ""},
      {"and 5 s more", [](struct wireguard_peer *) { test_now_ms += 5000; },
       "Peer 10.0.0.2 is no longer reached: its session has lapsed.\n"},
      {"still unanswered", [](struct wireguard_peer *) { test_now_ms += 60000; }, ""},
      {"keys retired", [](struct wireguard_peer *q) { q->curr_keypair = {}; }, ""},
      {"back through the relay", [](struct wireguard_peer *q) {
         q->endpoint = kRelay;
         q->unanswered_since = 0;
         handshake(q);
       }, "Peer 10.0.0.2 is reached through the relay 198.51.100.1:82.\n"},
      {"made afresh", [](struct wireguard_peer *q) {
         const struct wireguard_peer was = *q;
         *q = {};
         q->valid = true;
         memcpy(q->public_key, was.public_key, sizeof q->public_key);
         q->private_ip = was.private_ip;
         q->endpoint = kDirect;
         q->keepalive_interval = 10;
       }, ""},
      {"its first handshake, within 5 s", [](struct wireguard_peer *q) {
         test_now_ms += 300;
         handshake(q);
       }, "Peer 10.0.0.2 is reached directly via 192.0.2.7:51820 (was through the relay "
          "198.51.100.1:82).\n"},
  };
  for (const Step &s : kSteps) {
    SCOPED_TRACE(s.what);
    kor_test::captured_log().clear();
    s.act(p);
    EXPECT_EQ(kst_peer_check(p), s.line[0] != '\0');
    EXPECT_EQ(kor_test::captured_log(), s.line);
  }
}

// A responder's keys carry nothing until the initiator's first message;
// keys past REJECT_AFTER_TIME carry nothing at all.
TEST_F(Status, SessionUpNeedsAnsweredLiveKeys) {
  test_device d(1);
  struct wireguard_peer *p = &d.dev.peers[0];
  p->curr_keypair.valid = true;
  p->curr_keypair.initiator = false;
  p->curr_keypair.created = uint32_t(test_now_ms);
  EXPECT_FALSE(kst_session_up(p));
  p->curr_keypair.last_rx = p->last_rx = uint32_t(test_now_ms);
  EXPECT_TRUE(kst_session_up(p));
  test_now_ms += 179000;
  EXPECT_TRUE(kst_session_up(p));
  test_now_ms += 1000;
  EXPECT_FALSE(kst_session_up(p));
}

// A record made afresh keeps counting where its predecessor stopped.
TEST_F(Status, BytesCarryOverARecordMadeAfresh) {
  test_device d(1);
  struct wireguard_peer *p = &d.dev.peers[0];
  p->rx_bytes = 1000;
  p->tx_bytes = 2000;
  (void)kst_peer_check(p);
  p->status_seen = false;  // what a new record has
  p->rx_bytes = 10;
  p->tx_bytes = 20;
  kor::json_ref j{kst_build_json(&d.dev, 0)};
  const json_t *pj = json_array_get(json_object_get(j.get(), "peers"), 0);
  EXPECT_EQ(json_integer_value(json_object_get(pj, "rx_bytes")), 1010);
  EXPECT_EQ(json_integer_value(json_object_get(pj, "tx_bytes")), 2020);
  (void)kst_peer_check(p);
  p->rx_bytes += 5;
  j.reset(kst_build_json(&d.dev, 0));
  pj = json_array_get(json_object_get(j.get(), "peers"), 0);
  EXPECT_EQ(json_integer_value(json_object_get(pj, "rx_bytes")), 1015);
}

struct write_log {
  std::vector<uint64_t> at;  // ticks of each write
  std::vector<std::string> bodies;
};
write_log *writes;
int record_write(const char *, const std::string &text) {
  writes->at.push_back(callout_ticks());
  writes->bodies.push_back(text);
  return 0;
}

// Runs the wheel in 100 ms steps for `ticks`, calling `step` before each.
void drive(kor_test::manual_ticks &ticks, struct callout_block *cb, uint64_t n_ticks,
           const std::function<void()> &step) {
  for (uint64_t t = 0; t < n_ticks; t += 10) {
    step();
    ticks.advance(10);
    test_now_ms += 100;
    callout_clock(cb);
    callout_run(cb);
  }
}

// The data path pays nothing: the file is built and written only from the
// callout of the main loop's wheel, at most once per 2 s however busy the
// traffic is, and every 10 s when nothing changes. What a pass does between
// two runs of the wheel (here: the counters moving) writes nothing.
TEST_F(Status, WritesFromTheCalloutAtMostEvery2s) {
  write_log w;
  writes = &w;
  kor::kst_test::set_writer(record_write);
  kor_test::manual_ticks ticks;
  struct callout_block cb;
  callout_block_init(&cb);
  test_device d(2);
  handshake(&d.dev.peers[0]);
  KST_tunnel_start(&d.dev, &cb);

  // Busy: the counters move at every step.
  const uint64_t t0 = ticks.now();
  drive(ticks, &cb, 2000, [&] {
    d.dev.peers[0].rx_bytes += 1400;
    d.dev.peers[0].last_rx = uint32_t(test_now_ms);
    n_udp_rx_bytes += 1400;
  });
  ASSERT_GE(w.at.size(), 9u);
  EXPECT_LE(w.at.size(), 11u);
  for (size_t i = 1; i < w.at.size(); i++) EXPECT_GE(w.at[i] - w.at[i - 1], 200u) << i;

  // Quiet: the last change, then only the beat, every 10 s.
  const size_t busy = w.at.size();
  drive(ticks, &cb, 3000, [] {});
  ASSERT_GE(w.at.size() - busy, 3u);
  EXPECT_LE(w.at.size() - busy, 4u);
  for (size_t i = busy + 1; i < w.at.size(); i++) EXPECT_GE(w.at[i] - w.at[i - 1], 1000u) << i;

  // Traffic between two runs of the wheel writes nothing by itself.
  const size_t before = w.at.size();
  for (int i = 0; i < 1000; i++) {
    d.dev.peers[1].tx_bytes += 100;
    n_udp_tx_bytes += 100;
  }
  EXPECT_EQ(w.at.size(), before);
  EXPECT_GT(ticks.now() - t0, 0u);

  // The last write holds the peers as they are.
  kor::json_ref last{json_loads(w.bodies.back().c_str(), 0, nullptr)};
  ASSERT_TRUE(last);
  const json_t *p0 = json_array_get(json_object_get(last.get(), "peers"), 0);
  EXPECT_EQ(json_integer_value(json_object_get(p0, "rx_bytes")),
            static_cast<json_int_t>(d.dev.peers[0].rx_bytes));
  EXPECT_TRUE(json_is_true(json_object_get(p0, "session_up")));
  EXPECT_EQ(json_integer_value(json_object_get(last.get(), "pid")), getpid());

  KST_tunnel_end();
  callout_block_free(&cb);
}

// The callout writes the text of kst_build_json's object as the file's
// writer lays it out, made from pieces it keeps per peer; it writes only
// when something but the ages moved (or with the beat), and each write says
// the table as it is: peers changed in place, gone, back, made afresh.
TEST_F(Status, WrittenTextIsTheObjectsDumpAndChangesAreSeen) {
  write_log w;
  writes = &w;
  kor::kst_test::set_writer(record_write);
  kor_test::manual_ticks ticks;
  struct callout_block cb;
  callout_block_init(&cb);
  test_device d(4);
  d.dev.peers[1].endpoint = kRelay;
  d.dev.peers[2].endpoint = {};  // no endpoint yet
  d.dev.peers[3].rx_bytes = uint64_t(1) << 62;
  handshake(&d.dev.peers[0]);
  KST_tunnel_start(&d.dev, &cb);
  struct Step {
    const char *what;
    std::function<void()> act;
    bool writes;
  };
  const Step kSteps[] = {
      {"first", [] {}, true},
      {"nothing moved", [] {}, false},
      {"ages only", [&] {
         test_now_ms += 3000;
         d.dev.peers[0].last_rx = uint32_t(test_now_ms - 1000);
       }, false},  // an age, even from null, moves by itself
      {"ages move on", [&] { test_now_ms += 5000; }, false},
      {"bytes of a silent peer", [&] { d.dev.peers[2].tx_bytes += 148; }, true},
      {"its endpoint", [&] { d.dev.peers[2].endpoint = kOther; }, true},
      {"a counter", [] { n_tun_rx_pkts++; }, true},
      {"a peer leaves", [&] { d.dev.peers[1].valid = false; }, true},
      {"and comes back afresh", [&] {
         d.dev.peers[1].valid = true;
         d.dev.peers[1].status_seen = false;
         d.dev.peers[1].rx_bytes = 5;
       }, true},
      {"two records swap places, made afresh", [&] {
         std::swap(d.dev.peers[1], d.dev.peers[3]);
         d.dev.peers[1].status_seen = d.dev.peers[3].status_seen = false;
         d.dev.peers[1].rx_bytes = d.dev.peers[3].rx_bytes = 7;
       }, true},  // each keeps its own counts, by key, not by place
      {"session lapses", [&] { test_now_ms += 200000; }, true},
  };
  for (const Step &s : kSteps) {
    SCOPED_TRACE(s.what);
    s.act();
    kor::kst_test::look();
    const size_t before = w.bodies.size();
    EXPECT_EQ(kor::kst_test::build(false), s.writes ? 1 : 0);
    EXPECT_EQ(kor::kst_test::build(false), 0);  // nothing new
    ASSERT_EQ(kor::kst_test::build(true), 1);
    ASSERT_EQ(w.bodies.size(), before + (s.writes ? 2 : 1));
    const std::string &text = w.bodies.back();
    kor::json_ref got{json_loads(text.c_str(), 0, nullptr)};
    ASSERT_TRUE(got) << text;
    const int64_t written = json_integer_value(json_object_get(got.get(), "written"));
    kor::json_ref want{kst_build_json(&d.dev, written)};
    EXPECT_TRUE(json_equal(got.get(), want.get())) << text;
    EXPECT_EQ(text, kst_text_of(want.get()));
  }
  // The peer that left was forgotten: back afresh, it counted from 0, and
  // after the swap it is in the last place.
  kor::json_ref last{json_loads(w.bodies.back().c_str(), 0, nullptr)};
  const json_t *peers = json_object_get(last.get(), "peers");
  EXPECT_EQ(json_integer_value(json_object_get(json_array_get(peers, 3), "rx_bytes")), 12);
  EXPECT_EQ(json_integer_value(json_object_get(json_array_get(peers, 1), "rx_bytes")),
            static_cast<json_int_t>((uint64_t(1) << 62) + 7));
  // Ten seconds on, the beat writes what did not change.
  ticks.advance(uint64_t(KST_WRITE_BEAT_TICKS));
  EXPECT_EQ(kor::kst_test::build(false), 1);
  KST_tunnel_end();
  callout_block_free(&cb);
}

// Every string in the file is printable ASCII, whoever wrote it: here the
// control service's refusal message and a broker's error, with a terminal
// control sequence, a tab, a newline and UTF-8 in them. The view prints
// these strings as they are.
TEST_F(Status, EveryStringInTheFileIsPrintableAscii) {
  write_log w;
  writes = &w;
  kor::kst_test::set_writer(record_write);
  KST_init();
  KST_fetch_why("refused: \x1b[2Jdevice \xc3\xa9t\xc3\xa9\tgone\n");
  KST_fetch_done(CNF_FETCH_REFUSED);
  KST_events_down("broker says \x07\xe2\x80\x94 no");
  kor_test::manual_ticks ticks;
  struct callout_block cb;
  callout_block_init(&cb);
  test_device d(1);
  KST_tunnel_start(&d.dev, &cb);
  kor::kst_test::look();
  ASSERT_EQ(kor::kst_test::build(true), 1);
  kor::json_ref got{json_loads(w.bodies.back().c_str(), 0, nullptr)};
  ASSERT_TRUE(got) << w.bodies.back();
  std::vector<std::string> strings;
  std::function<void(const json_t *)> walk = [&](const json_t *j) {
    if (json_is_string(j)) strings.emplace_back(json_string_value(j), json_string_length(j));
    const char *key;
    json_t *v;
    json_object_foreach(const_cast<json_t *>(j), key, v) {
      strings.emplace_back(key);
      walk(v);
    }
    size_t i;
    json_array_foreach(j, i, v) walk(v);
  };
  walk(got.get());
  EXPECT_STREQ(json_string_value(json_object_get(json_object_get(got.get(), "fetch"), "error")),
               "refused: ?[2Jdevice ??t???gone?");
  for (const std::string &t : strings)
    for (const char c : t)
      EXPECT_TRUE(c >= 0x20 && c <= 0x7e) << "byte " << int(static_cast<unsigned char>(c))
                                           << " in \"" << t << "\"";
  KST_tunnel_end();
  callout_block_free(&cb);
}

// The real writer: mode 0600 in the enrollment directory, through a rename
// (no temporary file stays), removed at the orderly end.
TEST_F(Status, FileIsPrivateAndRemovedAtTheEnd) {
  kor_test::manual_ticks ticks;
  struct callout_block cb;
  callout_block_init(&cb);
  test_device d(1);
  KST_tunnel_start(&d.dev, &cb);
  drive(ticks, &cb, 100, [] {});
  const std::string path = kst_path("");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int entries = 0;
  for (const auto &e : std::filesystem::directory_iterator(dir_.path())) {
    (void)e;
    entries++;
  }
  EXPECT_EQ(entries, 1);
  KST_tunnel_end();
  EXPECT_FALSE(kor_test::file_exists(path));
  callout_block_free(&cb);
}

// Writes that keep failing say so once, and once more when they succeed
// again: a directory gone for a minute is two lines, not thirty.
TEST_F(Status, FailingWritesWarnOnce) {
  const std::string gone = dir_.path() + "/gone";
  free(band_enroll_dir);
  band_enroll_dir = strdup(gone.c_str());
  kor_test::manual_ticks ticks;
  struct callout_block cb;
  callout_block_init(&cb);
  test_device d(1);
  handshake(&d.dev.peers[0]);
  KST_tunnel_start(&d.dev, &cb);
  kor_test::captured_log().clear();
  drive(ticks, &cb, 6000, [&] { d.dev.peers[0].rx_bytes += 100; });
  const std::string log = kor_test::captured_log();
  EXPECT_EQ(log,
            "Peer 10.0.0.2 is reached directly via 192.0.2.7:51820.\n"
            "BANDEC_XXXXX: The status file cannot be written; trying again without further "
            "messages.\n")
      << log;
  ASSERT_EQ(mkdir(gone.c_str(), 0700), 0);
  kor_test::captured_log().clear();
  drive(ticks, &cb, 300, [] {});
  EXPECT_EQ(kor_test::captured_log(),
            "The status file " + kst_path("") + " is written again.\n");
  EXPECT_TRUE(kor_test::file_exists(kst_path("")));
  KST_tunnel_end();
  callout_block_free(&cb);
}

// A write that meets a reader holding the file (Windows refuses the
// rename then) is skipped without a word and without a wait, and made at
// the next write the limits allow rather than at the next beat.
int busy_writes_left;
int busy_then_record(const char *path, const std::string &text) {
  if (busy_writes_left > 0) {
    busy_writes_left--;
    writes->at.push_back(callout_ticks());
    writes->bodies.push_back("");  // skipped
    return KOR_BAND_WRITE_BUSY;
  }
  return record_write(path, text);
}

TEST_F(Status, WriteMeetingAHolderIsRetriedAtTheNextWrite) {
  write_log w;
  writes = &w;
  kor::kst_test::set_writer(busy_then_record);
  kor_test::manual_ticks ticks;
  struct callout_block cb;
  callout_block_init(&cb);
  test_device d(1);
  handshake(&d.dev.peers[0]);
  KST_tunnel_start(&d.dev, &cb);
  kor_test::captured_log().clear();
  drive(ticks, &cb, 300, [] {});  // the first write, quiet afterwards
  ASSERT_FALSE(w.at.empty());
  ASSERT_FALSE(w.bodies.back().empty());
  // Quiet: the next write is the beat's. Held at that moment, it is made
  // at the next write it may make (2 s on), not a beat later.
  busy_writes_left = 2;
  const size_t before = w.at.size();
  drive(ticks, &cb, uint64_t(KST_WRITE_BEAT_TICKS) + 1000, [] {});
  ASSERT_GE(w.at.size(), before + 3) << w.at.size();
  EXPECT_TRUE(w.bodies[before].empty());
  EXPECT_TRUE(w.bodies[before + 1].empty());
  EXPECT_FALSE(w.bodies[before + 2].empty());
  EXPECT_LE(w.at[before + 2] - w.at[before], uint64_t(2 * KST_WRITE_MIN_TICKS))
      << w.at[before + 2];
  // Nothing said about it: the file is only late.
  EXPECT_EQ(kor_test::captured_log().find("status file"), std::string::npos)
      << kor_test::captured_log();
  KST_tunnel_end();
  callout_block_free(&cb);
}

// The view: what it says and its exit status for each kind of file.
TEST_F(Status, ViewTellsRunningFromLeftBehind) {
  const std::string uuid = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  kor_test::write_file(dir_.path() + "/band_" + uuid + ".json", "{}", 0600);
  const pid_t dead = fork();
  if (dead == 0) _exit(0);
  ASSERT_GT(dead, 0);
  ASSERT_EQ(waitpid(dead, nullptr, 0), dead);

  test_device d(2);
  handshake(&d.dev.peers[0]);
  d.dev.peers[0].rx_bytes = 1536;
  handshake(&d.dev.peers[1]);
  d.dev.peers[1].endpoint = kRelay;
  const int64_t now = int64_t(ODR_real());
  kor::json_ref fresh{kst_build_json(&d.dev, now)};
  char *fresh_text = json_dumps(fresh.get(), 0);
  const std::string good = fresh_text;
  free(fresh_text);
  auto with = [&](const char *key, json_int_t v) {
    kor::json_ref o{json_deep_copy(fresh.get())};
    json_object_set_new(o.get(), key, json_integer(v));
    char *t = json_dumps(o.get(), 0);
    std::string r = t;
    free(t);
    return r;
  };
  struct Case {
    const char *what;
    std::string content;  // empty: no file
    int want;
    const char *says;     // on standard output
  };
  const Case kCases[] = {
      {"no file", "", KST_VIEW_NOT_RUNNING, "No tunnel is running for band"},
      {"fresh", good, KST_VIEW_RUNNING, "direct 192.0.2.7:51820"},
      {"relay", good, KST_VIEW_RUNNING, "relay 198.51.100.1:82"},
      {"sizes", good, KST_VIEW_RUNNING, "1.5 KiB"},
      {"stale", with("written", now - 60), KST_VIEW_NOT_RUNNING, "last written 60 s ago"},
      {"killed", with("pid", dead), KST_VIEW_NOT_RUNNING, "is gone"},
      {"not JSON", "{\"pid\": ", KST_VIEW_ERROR, ""},
      {"not a status", "[1, 2]", KST_VIEW_ERROR, ""},
  };
  const std::string path = kst_path(uuid.c_str());
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    if (c.content.empty())
      std::remove(path.c_str());
    else
      kor_test::write_file(path, c.content, 0600);
    testing::internal::CaptureStdout();
    const int r = KST_view(false);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, c.want);
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
  }
  // The machine form says the same in members of its own.
  kor_test::write_file(path, with("pid", dead), 0600);
  testing::internal::CaptureStdout();
  EXPECT_EQ(KST_view(true), KST_VIEW_NOT_RUNNING);
  kor::json_ref o{json_loads(testing::internal::GetCapturedStdout().c_str(), 0, nullptr)};
  ASSERT_TRUE(o);
  EXPECT_TRUE(json_is_false(json_object_get(o.get(), "running")));
  EXPECT_STREQ(json_string_value(json_object_get(o.get(), "state")), "gone");
}

// Text in the file reaches the terminal without a control character, C1
// ones (CSI, NEL in UTF-8) included; the machine form escapes them.
TEST_F(Status, ViewShowsNoControlCharacters) {
  test_device d(1);
  kor::json_ref root{kst_build_json(&d.dev, int64_t(ODR_real()))};
  json_t *band = json_object_get(root.get(), "band");
  ASSERT_TRUE(json_is_object(band));
  ASSERT_EQ(json_object_set_new(band, "name", json_string("a\x1b[2Jb\xc2\x9b" "2Jc\xc2\x85\xc3\xa9")),
            0);
  ASSERT_EQ(json_object_set_new(root.get(), "pid", json_integer(getpid())), 0);
  for (const bool as_json : {false, true}) {
    SCOPED_TRACE(as_json ? "json" : "table");
    testing::internal::CaptureStdout();
    EXPECT_EQ(kst_view_root(root.get(), "u", "p", as_json, int64_t(ODR_real())),
              KST_VIEW_RUNNING);
    const std::string out = testing::internal::GetCapturedStdout();
    for (const char *c : {"\x1b", "\xc2\x9b", "\xc2\x85"})
      EXPECT_EQ(out.find(c), std::string::npos) << out;
    EXPECT_NE(out.find(as_json ? "a\\u001B[2Jb\\u009B2Jc\\u0085\\u00E9" : "a?[2Jb?2Jc?\xc3\xa9"),
              std::string::npos)
        << out;
  }
}

// Two real devices on loopback: the first handshake gives one line with the
// endpoint in use, traffic moves the peer's byte counts both ways, and the
// rekeys of a long quiet run log nothing more.
TEST(StatusDevices, HandshakeTrafficAndRekeys) {
  kor_test::capture_log(&band_vl, "band");
  kor::cnf_test::set_stun_source(nat_type, mapped_addr);
  kor::kst_test::reset();
  kor_test::temp_dir dir;
  band_enroll_dir = strdup(dir.path().c_str());
  write_log w;
  writes = &w;
  kor::kst_test::set_writer(record_write);

  pbuf_cache_init();
  iface_harness::world world;
  iface_harness::node &a = world.add_node("10.0.0.1");
  iface_harness::node &b = world.add_node("10.0.0.2", false);
  struct wireguard_peer *ab = world.connect(a, b);
  struct wireguard_peer *ba = world.connect(b, a);
  KST_tunnel_start(a.dev, world.wheel());
  kor_test::captured_log().clear();
  world.advance(2000);
  const std::string reached =
      "Peer 10.0.0.2 is reached directly via 127.0.0.1:" + std::to_string(b.port) + ".\n";
  EXPECT_EQ(kor_test::captured_log(), reached);
  ab = &a.dev->peers[0];
  ba = &b.dev->peers[0];
  const uint64_t tx0 = ab->tx_bytes, rx0 = ba->rx_bytes;
  EXPECT_GT(tx0, 0u);  // the handshake and the first keepalive count too
  for (int i = 0; i < 20; i++)
    ASSERT_EQ(world.route(a, iface_harness::ipv4_packet(100, a.private_ip, b.private_ip)), 0);
  world.pump();
  // 20 transport messages of 16 + 112 + 16 bytes each way's count.
  EXPECT_EQ(ab->tx_bytes - tx0, 20u * 144u);
  EXPECT_EQ(ba->rx_bytes - rx0, 20u * 144u);
  // Ten minutes with keepalives and rekeys: nothing more to say.
  world.advance(600000);
  EXPECT_EQ(kor_test::captured_log(), reached);
  EXPECT_TRUE(kst_session_up(&a.dev->peers[0]));
  EXPECT_FALSE(w.at.empty());
  KST_tunnel_end();
  kor::kst_test::set_writer(nullptr);
  kor::cnf_test::set_stun_source(nullptr, nullptr);
  free(band_enroll_dir);
  band_enroll_dir = nullptr;
}

TEST(StatusAge, Text) {
  struct Case {
    int64_t age;
    const char *want;
  };
  const Case kCases[] = {{-1, "never"},        {0, "0 s ago"},     {38, "38 s ago"},
                         {119, "119 s ago"},   {120, "2 min ago"}, {7199, "119 min ago"},
                         {7200, "2 h ago"},    {172800, "2 d ago"}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.age);
    char b[32];
    EXPECT_STREQ(kst_age_text(c.age, b, sizeof b), c.want);
  }
}

}  // namespace
