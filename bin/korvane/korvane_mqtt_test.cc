// The event channel against a real mosquitto broker with a password file:
// events and other payloads, brokers that refuse, are closed or drop SYNs,
// a broker that comes up late or goes away (the 30 s retry runs on the tick
// seam), and the main thread's subscription beside the task thread's
// service rounds (run under ThreadSanitizer in CI). A scripted peer plays a
// broker that floods the task thread.
#include "korvane_mqtt.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "band_test_util.h"
#include "korvane.h"
#include "korvane_confmgr.h"
#include "korvane_enroll.h"
#include "korvane_tasks.h"
#include "kor_test.h"
#include "mqtt_test_peer.h"
#include "odr_sock.h"
#include "tasks_test_util.h"
#include "vset.h"
#include "vtc_log.h"

namespace {

using namespace std::chrono_literals;
using clk = std::chrono::steady_clock;
using tasks_test::broker;

const char *const kUuid = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
const std::string kTopic = std::string("/band/") + kUuid;
const std::string kTriggered = "tasks [INFO] Trigger the conf fetcher.";
const std::string kConfEvent = "{\"event\": \"conf\"}";
const std::string kReceivedConf =
    "mqtt [INFO] Received publish('" + kTopic + "'): " + kConfEvent;

std::atomic<int> n_fetch;
int count_fetch(const char *) {
  n_fetch++;
  return CNF_FETCH_FAILED;
}

// When each round of the task thread serviced the client; written by the
// task thread, read by the test under the lock.
std::mutex rounds_mtx;
std::vector<clk::time_point> rounds_at;
void timed_sync(void) {
  {
    std::lock_guard<std::mutex> l(rounds_mtx);
    rounds_at.push_back(clk::now());
  }
  MQTT_sync();
}
std::vector<clk::time_point> rounds_so_far() {
  std::lock_guard<std::mutex> l(rounds_mtx);
  return rounds_at;
}

class MqttChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!broker::available()) GTEST_SKIP() << "needs mosquitto";
    band_test::enter_enroll_dir(enroll_);
    band_test::write_band_file(enroll_, kUuid, "band");
    KVE_init();
    ASSERT_EQ(KVE_check_and_read(), 0);
    kor::kvt_test::setup();  // the "tasks" log and a clear trigger, no thread
    n_fetch = 0;
  }
  void TearDown() override {
    KVT_fini();
    EXPECT_TRUE(kvt_wait_stopped(5000));
    kor::kvt_test::set_work(nullptr);
    kor::mqtt_test::reset();
    KVE_fini();
  }

  // settings points the channel at host:port with `password`.
  void settings(const std::string &host, const std::string &port,
                const std::string &password = tasks_test::kBrokerPassword) {
    tasks_test::set_env("KORVANE_MQTT_HOST", host);
    tasks_test::set_env("KORVANE_MQTT_PORT", port);
    tasks_test::set_env("KORVANE_MQTT_USER", tasks_test::kBrokerUser);
    tasks_test::set_env("KORVANE_MQTT_PASSWORD", password);
    std::string err;
    ASSERT_EQ(VSET_load(none_.path().c_str(), &err), 0) << err;
  }
  void settings(uint16_t port, const std::string &password = tasks_test::kBrokerPassword) {
    settings("127.0.0.1", std::to_string(port), password);
  }

  // sync_until runs service rounds until `cond` holds.
  bool sync_until(const std::function<bool()> &cond, std::chrono::milliseconds limit = 10s) {
    return kor_test::wait_until(limit, [&] {
      MQTT_sync();
      return cond();
    });
  }
  // broker_has_subscription runs service rounds until the broker's log
  // shows our subscription (its topic with the QoS) and its SUBACK is in.
  bool broker_has_subscription(const broker &b) {
    return sync_until([&] {
      return b.log().find(kTopic + " (QoS 0)") != std::string::npos &&
             kor::mqtt_test::subscribed();
    });
  }
  // deliver publishes `payload` until `done` holds after service rounds
  // (a broker drops what arrives before it has taken the subscription).
  bool deliver(broker &b, const std::string &payload, const std::function<bool()> &done,
               int tries = 10) {
    for (int i = 0; i < tries; i++) {
      if (!b.publish(kTopic, payload)) return false;
      if (sync_until(done, 1s)) return true;
    }
    return false;
  }
  // conf_event_triggers publishes {"event": "conf"} and tells whether the
  // channel received it and it set the trigger again, which the caller has
  // cleared. The trigger follows the line in the same service round.
  bool conf_event_triggers(broker &b) {
    const int received = log_.count(kReceivedConf);
    const int triggered = log_.count(kTriggered);
    if (!deliver(b, kConfEvent, [&] { return log_.count(kReceivedConf) > received; }))
      return false;
    return kvt_trigger.load() == 1 && log_.count(kTriggered) > triggered;
  }
  // fetches_reach moves the tick source on while the task thread runs,
  // until the replaced fetch has run `n` times.
  bool fetches_reach(int n) {
    return kor_test::wait_until(10s, [&] {
      ticks_.advance(10);
      return n_fetch.load() >= n;
    });
  }

  kor_test::temp_dir enroll_dir_;
  std::string enroll_ = enroll_dir_.path();
  kor_test::temp_dir none_;
  kor_test::manual_ticks ticks_;
  tasks_test::log_file log_;
};

TEST_F(MqttChannel, EventsAndOtherPayloads) {
  broker b;
  ASSERT_TRUE(b.start());
  settings(b.port());
  ASSERT_EQ(MQTT_init(), 0);
  MQTT_subscribe();
  EXPECT_EQ(log_.count("mqtt [INFO] Connected to MQTT broker."), 1);
  ASSERT_TRUE(broker_has_subscription(b)) << b.log();
  EXPECT_EQ(log_.count("mqtt [INFO] Subscribed to " + kTopic + " topic."), 1);

  struct Case {
    const char *payload;
    bool triggers;
    const char *line;  // the line that shows how it was handled, or null
  };
  const Case kCases[] = {
      {"{\"event\": \"conf\"}", true, "tasks [INFO] Trigger the conf fetcher."},
      {"{\"event\": \"other\"}", false, nullptr},
      {"{\"event\": \"Conf\"}", false, nullptr},
      {"[1, 2]", false,
       "mqtt [ERROR] Dropped a message that is not a JSON object with a string \"event\" member."},
      {"{\"event\": 5}", false,
       "mqtt [ERROR] Dropped a message that is not a JSON object with a string \"event\" member."},
      {"{}", false,
       "mqtt [ERROR] Dropped a message that is not a JSON object with a string \"event\" member."},
      {"hello", false, "mqtt [ERROR] Failed to parse JSON: "},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.payload);
    kvt_trigger = 0;
    const std::string received =
        "mqtt [INFO] Received publish('" + kTopic + "'): " + std::string(c.payload);
    const int lines = c.line != nullptr ? log_.count(c.line) : 0;
    const int before = log_.count(received);
    ASSERT_TRUE(deliver(b, c.payload, [&] { return log_.count(received) > before; }, 1))
        << log_.text();
    EXPECT_EQ(kvt_trigger.load(), c.triggers ? 1 : 0);
    if (c.line != nullptr) {
      EXPECT_EQ(log_.count(c.line), lines + 1) << log_.text();
    }
  }
  EXPECT_EQ(log_.count("MQTT_sync failed"), 0) << log_.text();
}

// A refused CONNECT ends the session with one line; every retry, 30 s apart,
// tries again and shows the refusal again. Start-up never waits for it.
TEST_F(MqttChannel, WrongPasswordIsRefusedOnEachTry) {
  broker b;
  ASSERT_TRUE(b.start());
  settings(b.port(), "99999999");
  ASSERT_EQ(MQTT_init(), 0);
  MQTT_subscribe();
  const std::string refused = "mqtt [ERROR] MQTT_sync failed: MQTT_ERROR_CONNECTION_REFUSED";
  ASSERT_TRUE(sync_until([&] { return log_.count(refused) == 1; })) << log_.text();
  EXPECT_FALSE(kor::mqtt_test::connected());
  for (int i = 0; i < 20; i++) MQTT_sync();
  EXPECT_EQ(log_.count(refused), 1) << "logged per round, not per try";
  ticks_.advance(MQTT_RETRY_TICKS);
  ASSERT_TRUE(sync_until([&] { return log_.count(refused) == 2; })) << log_.text();
  EXPECT_EQ(log_.count("BANDEC_XXXXX: Failed to connect to MQTT broker"), 0);
}

// Something that takes the connection and never answers the CONNECT: the
// session is given up 20 s later with one line, and the retry follows.
TEST_F(MqttChannel, UnansweredConnectIsGivenUp) {
  kor::unique_socket l{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(int(l.get()), reinterpret_cast<const sockaddr *>(&at), sizeof at), 0);
  ASSERT_EQ(listen(int(l.get()), 4), 0);  // the system completes each connect; nobody answers
  socklen_t len = sizeof at;
  ASSERT_EQ(getsockname(int(l.get()), reinterpret_cast<sockaddr *>(&at), &len), 0);
  settings(ntohs(at.sin_port));
  ASSERT_EQ(MQTT_init(), 0);
  MQTT_subscribe();
  ASSERT_TRUE(kor::mqtt_test::connected());
  const std::string given_up =
      "mqtt [ERROR] MQTT_sync failed: the MQTT broker has not accepted the session within 20 s";
  ticks_.advance(MQTT_CONNACK_TICKS - 1);
  MQTT_sync();
  EXPECT_TRUE(kor::mqtt_test::connected());
  ticks_.advance(1);
  MQTT_sync();
  EXPECT_FALSE(kor::mqtt_test::connected());
  EXPECT_EQ(log_.count(given_up), 1) << log_.text();
  ticks_.advance(MQTT_RETRY_TICKS);
  MQTT_sync();
  EXPECT_TRUE(kor::mqtt_test::connected()) << "the retry connects again";
  EXPECT_EQ(log_.count("mqtt [INFO] Connected to MQTT broker."), 2);
  EXPECT_FALSE(kor::mqtt_test::subscribed());
}

// A broker that cannot be reached holds start-up for at most the connect
// time-out and gives one warning that names it.
TEST_F(MqttChannel, UnreachableBrokersLeaveStartUpGoing) {
  const std::string closed = std::to_string(kor_test::free_tcp_port());
  struct Case {
    const char *host;
    std::string port;
  };
  const Case kCases[] = {
      {"no-such-host..invalid", "1883"},  // an empty label: the resolver refuses it locally
      {"127.0.0.1", closed},              // nothing listens
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::string(c.host) + ":" + c.port);
    kor::mqtt_test::reset();
    settings(c.host, c.port);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(MQTT_init(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    MQTT_subscribe();
    const std::string warn = "mqtt [WARN] BANDEC_XXXXX: Failed to connect to MQTT broker " +
                             std::string(c.host) + ":" + c.port + ".";
    EXPECT_EQ(log_.count(warn), 1) << log_.text();
    // Tries 30 s apart stay quiet while nothing changes.
    for (int i = 0; i < 3; i++) {
      ticks_.advance(MQTT_RETRY_TICKS);
      MQTT_sync();
    }
    EXPECT_EQ(log_.count(warn), 1) << log_.text();
    EXPECT_FALSE(kor::mqtt_test::connected());
  }
  EXPECT_EQ(log_.count("mqtt [INFO] Will subscribe to " + kTopic +
                       " topic once the MQTT broker has accepted the session."),
            2);
  kor::mqtt_test::reset();

  if (!kor_test::is_root() || !kor_test::have_program("ip") || !kor_test::have_program("nft"))
    GTEST_SKIP() << "the silent port needs root, ip and nft";
  kor_test::netns ns("kmqtt");
  ASSERT_EQ(ns.exec("ip link set lo up && nft add table inet kt && "
                    "nft add chain inet kt in \"{ type filter hook input priority 0; }\" && "
                    "nft add rule inet kt in tcp dport 1883 tcp flags syn drop"),
            0);
  settings(1883);
  // A namespace belongs to a thread: only this one enters it.
  bool entered = false;
  std::chrono::steady_clock::duration took{};
  std::thread t([&] {
    entered = ns.enter();
    if (!entered) return;
    const auto s = std::chrono::steady_clock::now();
    MQTT_init();
    took = std::chrono::steady_clock::now() - s;
  });
  t.join();
  ASSERT_TRUE(entered);
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 5s) << "a silent broker held start-up";
  EXPECT_EQ(log_.count("Failed to connect to MQTT broker 127.0.0.1:1883."), 1) << log_.text();
  EXPECT_FALSE(kor::mqtt_test::connected());
}

// Down at start, up later: the retry connects and subscribes, the
// subscription asks for a fetch of its own (whatever was announced while
// nobody listened is lost), and an event published after it asks again. A
// broker that goes away ends the session with one line; when it is back the
// next retry connects, subscribes and asks again, and events arrive again.
// Nothing consumes the trigger here but the test, as a round would.
TEST_F(MqttChannel, RetryConnectsAndSubscribesALateBroker) {
  broker b;  // not started yet
  settings(b.port());
  ASSERT_EQ(MQTT_init(), 0);
  MQTT_subscribe();
  ASSERT_TRUE(b.start());
  for (int i = 0; i < 5; i++) MQTT_sync();
  EXPECT_FALSE(kor::mqtt_test::connected()) << "tried again before 30 s";
  EXPECT_EQ(log_.count(kTriggered), 0) << "a fetch asked for without a subscription";
  ticks_.advance(MQTT_RETRY_TICKS);
  MQTT_sync();
  EXPECT_TRUE(kor::mqtt_test::connected());
  ASSERT_TRUE(sync_until([] { return kor::mqtt_test::subscribed(); }));
  EXPECT_EQ(log_.count("mqtt [INFO] Subscribed to " + kTopic + " topic."), 1);
  EXPECT_EQ(log_.count(kTriggered), 1) << log_.text();
  EXPECT_EQ(kvt_trigger.exchange(0), KVT_TRIGGER_CATCH_UP) << "the subscription asked for no fetch";
  ASSERT_TRUE(broker_has_subscription(b)) << b.log();
  ASSERT_TRUE(conf_event_triggers(b)) << log_.text();

  b.stop();
  ASSERT_TRUE(sync_until([] { return !kor::mqtt_test::connected(); })) << log_.text();
  EXPECT_EQ(log_.count("mqtt [ERROR] MQTT_sync failed: "), 1) << log_.text();
  for (int i = 0; i < 20; i++) MQTT_sync();
  EXPECT_EQ(log_.count("mqtt [ERROR] MQTT_sync failed: "), 1) << "the same failure again";

  ASSERT_TRUE(b.start());
  kvt_trigger = 0;
  const int triggered = log_.count(kTriggered);
  ticks_.advance(MQTT_RETRY_TICKS);
  MQTT_sync();
  EXPECT_TRUE(kor::mqtt_test::connected());
  ASSERT_TRUE(sync_until([] { return kor::mqtt_test::subscribed(); }));
  EXPECT_EQ(log_.count("mqtt [INFO] Subscribed to " + kTopic + " topic."), 2);
  EXPECT_EQ(log_.count(kTriggered), triggered + 1) << log_.text();
  EXPECT_EQ(kvt_trigger.exchange(0), KVT_TRIGGER_CATCH_UP) << "the new subscription asked for no fetch";
  ASSERT_TRUE(broker_has_subscription(b)) << b.log();
  ASSERT_TRUE(conf_event_triggers(b)) << log_.text();
}

// scripted_session takes the client's next connection on `peer`, accepts its
// CONNECT and reads its SUBSCRIBE of the band's topic, returning the
// SUBSCRIBE's packet identifier bytes (empty on failure).
std::vector<uint8_t> scripted_session(mqtt_test::scripted_peer &peer) {
  if (!peer.accept()) return {};
  std::vector<uint8_t> connect;
  for (int i = 0; i < 100 && connect.empty(); i++) {
    MQTT_sync();  // the CONNECT leaves with a service round
    connect = peer.recv_packet(50ms);
  }
  if (connect.empty() || connect[0] != 0x10) return {};
  peer.send_hex("20020000");
  std::vector<uint8_t> sub;
  for (int i = 0; i < 100 && sub.empty(); i++) {
    MQTT_sync();
    sub = peer.recv_packet(50ms);
  }
  if (sub.size() != 2 + 2 + 2 + kTopic.size() + 1 || sub[0] != 0x82) return {};
  return {sub[2], sub[3]};
}

// A broker that takes the session but refuses the topic (0x80 in its SUBACK,
// as its access rules answer): no "Subscribed" line and no fetch, the
// refusal logged as one, and the tries backing off from 30 s, doubling up
// to 10 minutes. An accepted subscription subscribes, fetches and starts
// the back-off over.
TEST_F(MqttChannel, RefusedSubscriptionBacksOffAndAsksForNoFetch) {
  mqtt_test::scripted_peer peer;
  settings(peer.port());
  ASSERT_EQ(MQTT_init(), 0);
  MQTT_subscribe();
  const std::string subscribed = "mqtt [INFO] Subscribed to " + kTopic + " topic.";
  const std::string refused =
      "mqtt [ERROR] BANDEC_XXXXX: The MQTT broker refused the subscription to " + kTopic +
      " topic. Trying again in ";
  const int kWaits[] = {3000, 6000, 12000, 24000, 48000, 60000, 60000};
  for (size_t i = 0; i <= std::size(kWaits); i++) {
    SCOPED_TRACE("session " + std::to_string(i));
    const std::vector<uint8_t> id = scripted_session(peer);
    ASSERT_EQ(id.size(), 2u) << log_.text();
    for (int r = 0; r < 5; r++) MQTT_sync();
    EXPECT_FALSE(kor::mqtt_test::subscribed()) << "subscribed before the broker's answer";
    if (i == std::size(kWaits)) {
      peer.send({0x90, 0x03, id[0], id[1], 0x00});
      ASSERT_TRUE(sync_until([] { return kor::mqtt_test::subscribed(); })) << log_.text();
      break;
    }
    peer.send({0x90, 0x03, id[0], id[1], 0x80});
    ASSERT_TRUE(sync_until([] { return !kor::mqtt_test::connected(); })) << log_.text();
    const int same = int(std::count(kWaits, kWaits + i + 1, kWaits[i]));  // 600 s twice
    EXPECT_EQ(log_.count(refused + std::to_string(kWaits[i] / 100) + " s."), same) << log_.text();
    peer.close();
    ticks_.advance(uint64_t(kWaits[i] - 1));
    MQTT_sync();
    EXPECT_FALSE(kor::mqtt_test::connected()) << "tried again before " << kWaits[i] / 100 << " s";
    ticks_.advance(1);
    MQTT_sync();
    ASSERT_TRUE(kor::mqtt_test::connected()) << log_.text();
  }
  EXPECT_EQ(log_.count(refused), int(std::size(kWaits))) << log_.text();
  EXPECT_EQ(log_.count(subscribed), 1) << log_.text();
  EXPECT_EQ(log_.count(kTriggered), 1) << "a fetch asked for by a refusal\n" << log_.text();
  EXPECT_EQ(log_.count("MQTT_sync failed"), 0) << log_.text();

  // Accepted, then refused again: the back-off starts over at 30 s.
  peer.close();
  ASSERT_TRUE(sync_until([] { return !kor::mqtt_test::connected(); })) << log_.text();
  ticks_.advance(MQTT_RETRY_TICKS);
  MQTT_sync();
  const std::vector<uint8_t> id = scripted_session(peer);
  ASSERT_EQ(id.size(), 2u) << log_.text();
  peer.send({0x90, 0x03, id[0], id[1], 0x80});
  ASSERT_TRUE(sync_until([] { return !kor::mqtt_test::connected(); })) << log_.text();
  EXPECT_EQ(log_.count(refused + "30 s."), 2) << log_.text();
}

// A broker that goes silent (the other end of a half-open connection): the
// keep-alive's PINGREQ goes out, and a session whose ping has no answer 30 s
// later is closed with one line and tried again 30 s after that. A broker
// that answers keeps its session.
TEST_F(MqttChannel, UnansweredPingEndsTheSession) {
  const std::string dead =
      "mqtt [ERROR] MQTT_sync failed: the MQTT broker has not answered the ping within 30 s";
  for (bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "answering broker" : "silent broker");
    kor::mqtt_test::reset();
    mqtt_test::manual_clock clock;
    mqtt_test::scripted_peer peer;
    settings(peer.port());
    ASSERT_EQ(MQTT_init(), 0);
    MQTT_subscribe();
    const std::vector<uint8_t> id = scripted_session(peer);
    ASSERT_EQ(id.size(), 2u) << log_.text();
    peer.send({0x90, 0x03, id[0], id[1], 0x00});
    ASSERT_TRUE(sync_until([] { return kor::mqtt_test::subscribed(); })) << log_.text();
    const int lines = log_.count(dead);

    clock.advance(MQTT_KEEP_ALIVE_S + 1);
    MQTT_sync();  // queues the PINGREQ
    MQTT_sync();  // sends it
    ASSERT_EQ(kor_test::to_hex(peer.recv_packet()), "c000");
    if (answers) peer.send_hex("d000");
    clock.advance(MQTT_PINGRESP_S - 1);
    for (int i = 0; i < 3; i++) MQTT_sync();
    EXPECT_TRUE(kor::mqtt_test::connected()) << "closed before 30 s";
    clock.advance(1);
    for (int i = 0; i < 3; i++) MQTT_sync();
    EXPECT_EQ(kor::mqtt_test::connected(), answers) << log_.text();
    EXPECT_EQ(log_.count(dead), lines + (answers ? 0 : 1)) << log_.text();
    if (answers) continue;
    peer.close();
    ticks_.advance(MQTT_RETRY_TICKS);
    MQTT_sync();
    EXPECT_TRUE(kor::mqtt_test::connected()) << "no retry after the dead session";
  }
}

// The real task thread: the broker is down at start, comes up, and the
// thread's retry connects and subscribes; the main thread subscribes again
// beside the thread's service rounds, which the standing subscription makes
// no-ops. The subscription leads to one fetch, and an event published after
// that fetch to another.
TEST_F(MqttChannel, TaskThreadRetriesSubscribesAndFetches) {
  broker b;  // not started yet
  settings(b.port());
  ASSERT_EQ(MQTT_init(), 0);
  kor::kvt_test::work w{};
  w.fetch = count_fetch;
  kor::kvt_test::set_work(&w);
  ASSERT_EQ(KVT_init(), 0);
  MQTT_subscribe();
  ASSERT_TRUE(b.start());
  ticks_.advance(MQTT_RETRY_TICKS);
  ASSERT_TRUE(kor_test::wait_until(10s, [&] { return kor::mqtt_test::subscribed(); }));
  for (int i = 0; i < 5; i++) MQTT_subscribe();  // beside the thread's rounds
  ASSERT_TRUE(kor_test::wait_until(10s, [&] {
    return b.log().find(kTopic + " (QoS 0)") != std::string::npos;
  })) << b.log();
  ASSERT_TRUE(fetches_reach(1)) << log_.text();
  EXPECT_EQ(log_.count("mqtt [INFO] Subscribed to " + kTopic + " topic."), 1);
  EXPECT_EQ(log_.count(kTriggered), 1) << log_.text();
  EXPECT_EQ(kvt_trigger.load(), 0) << "a trigger left after the fetch";

  ASSERT_TRUE(b.publish(kTopic, kConfEvent));
  ASSERT_TRUE(log_.wait_count(kReceivedConf, 1, 10s)) << log_.text();
  EXPECT_TRUE(fetches_reach(2)) << log_.text();
  EXPECT_EQ(log_.count(kTriggered), 2) << log_.text();
  EXPECT_EQ(n_fetch.load(), 2);
  EXPECT_EQ(log_.count("Failed to connect to MQTT broker"), 1);
  EXPECT_EQ(log_.count("MQTT_sync failed"), 0) << log_.text();
}

// A broker that floods the topic faster than the client takes it: each
// service round handles a bounded share and leaves the rest in the socket,
// so the task thread keeps its 500 ms rounds and a trigger from the main
// thread (as the tunnel gives while it waits for a configuration) still
// leads to its fetch.
TEST_F(MqttChannel, TaskThreadKeepsItsRoundsUnderAFlood) {
  mqtt_test::scripted_peer peer;
  settings(peer.port());
  ASSERT_EQ(MQTT_init(), 0);
  ASSERT_TRUE(peer.accept());
  {
    std::lock_guard<std::mutex> l(rounds_mtx);
    rounds_at.clear();
  }
  kor::kvt_test::work w{};
  w.fetch = count_fetch;
  w.sync = timed_sync;
  kor::kvt_test::set_work(&w);
  ASSERT_EQ(KVT_init(), 0);
  MQTT_subscribe();

  // The session as the broker sees it: CONNECT, then the SUBSCRIBE of the
  // topic once the CONNACK is in.
  const std::vector<uint8_t> connect = peer.recv_packet();
  ASSERT_FALSE(connect.empty());
  ASSERT_EQ(connect[0], 0x10);
  peer.send_hex("20020000");
  const std::vector<uint8_t> sub = peer.recv_packet();
  ASSERT_EQ(sub.size(), 2 + 2 + 2 + kTopic.size() + 1);
  ASSERT_EQ(sub[0], 0x82);
  EXPECT_EQ(std::string(sub.begin() + 6, sub.end() - 1), kTopic);
  peer.send({0x90, 0x03, sub[2], sub[3], 0x00});
  ASSERT_TRUE(fetches_reach(1)) << "the subscription's own fetch\n" << log_.text();

  // Events the channel logs and otherwise ignores, so that only the test's
  // trigger asks for a fetch.
  const std::string payload = "{\"event\": \"other\"}";
  const std::vector<uint8_t> pkt = mqtt_test::publish_packet(0x00, kTopic, 0, payload);
  std::vector<uint8_t> chunk;
  for (int i = 0; i < 64; i++) chunk.insert(chunk.end(), pkt.begin(), pkt.end());
  peer.flood(std::move(chunk), true);
  const std::string received = "mqtt [INFO] Received publish('" + kTopic + "'): " + payload;
  ASSERT_TRUE(log_.wait_count(received, 1, 10s)) << log_.text();

  const size_t first = rounds_so_far().size();  // the rounds from here on meet the flood
  KVT_trigger_conf_fetcher();
  EXPECT_TRUE(fetches_reach(2)) << "no fetch under the flood";
  ASSERT_TRUE(kor_test::wait_until(20s, [&] {
    const auto r = rounds_so_far();
    return r.size() > first && r.back() - r[first] >= 4s;
  })) << "the rounds stopped under the flood";
  const std::vector<clk::time_point> r = rounds_so_far();
  const int took = log_.count(received);
  const size_t sent = peer.flood_sent() / pkt.size();
  peer.stop_flood();
  EXPECT_FALSE(peer.join_flood());

  // Each gap is a 500 ms sleep and one round's work; the bounds leave room
  // for a loaded machine.
  clk::duration longest{};
  for (size_t i = first + 1; i < r.size(); i++) longest = std::max(longest, r[i] - r[i - 1]);
  EXPECT_LT(longest, 1500ms);
  const double span_s = std::chrono::duration<double>(r.back() - r[first]).count();
  const size_t gaps = r.size() - 1 - first;
  fprintf(stderr, "flood: %zu rounds in %.2f s, longest gap %.0f ms; %zu packets sent, %d taken\n",
          gaps, span_s, std::chrono::duration<double, std::milli>(longest).count(), sent, took);
  EXPECT_GE(double(gaps), span_s / 0.5 / 2) << gaps << " rounds in " << span_s << " s";
  EXPECT_LE(double(gaps), span_s / 0.5 + 1) << gaps << " rounds in " << span_s << " s";
  // The broker stayed ahead: what it sent was far more than the client took.
  EXPECT_GT(sent, 2 * size_t(took)) << sent << " sent, " << took << " taken";
  EXPECT_EQ(n_fetch.load(), 2);
  EXPECT_EQ(log_.count("MQTT_sync failed"), 0) << "the flood ended the session";
}

}  // namespace
