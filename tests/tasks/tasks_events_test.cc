// Band events end to end, and the tunnel start-up as a user meets it.
//
// A mosquitto broker with a password file and the control service of the
// test tree run for the whole program (the TLS context trusts one CA per
// process). In-process: this device enrolls through the service, runs the
// real start-up with its task thread, and its subscription and each
// {"event": "conf"} published on its topic must lead to one configuration
// fetch 3 to 5 s later, seen in the service's request log. Then the built
// program: no enrollment, the service down with and without a cached
// configuration; a start-up that fails while the task thread is inside a
// fetch (tests/tasks/held_service.py holds the requests); a name server
// that never answers; the secret-holding modes run as an ordinary user.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "band_test_util.h"
#include "korvane.h"
#include "korvane_confmgr.h"
#include "korvane_connmgr.h"
#include "korvane_enroll.h"
#include "korvane_tasks.h"
#include "kor_test.h"
#include "tasks_test_util.h"
#include "vset.h"
#include "vssl.h"

namespace {

using namespace std::chrono_literals;
using clk = std::chrono::steady_clock;

tasks_test::broker *g_broker;
band_test::controlsvc *g_svc;
uint16_t g_stun_port;  // a UDP port where nothing answers

// The settings of every run: the service, the broker, a silent STUN server.
std::vector<std::string> test_env() {
  std::vector<std::string> env = g_svc->env();
  env.push_back("KORVANE_MQTT_HOST=127.0.0.1");
  env.push_back("KORVANE_MQTT_PORT=" + std::to_string(g_broker->port()));
  env.push_back(std::string("KORVANE_MQTT_USER=") + tasks_test::kBrokerUser);
  env.push_back(std::string("KORVANE_MQTT_PASSWORD=") + tasks_test::kBrokerPassword);
  env.push_back("KORVANE_STUN_SERVER=127.0.0.1");
  env.push_back("KORVANE_STUN_PORT=" + std::to_string(g_stun_port));
  return env;
}

class EventsEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!tasks_test::broker::available()) return;
    g_broker = new tasks_test::broker();
    ASSERT_TRUE(g_broker->start()) << g_broker->log();
    g_svc = new band_test::controlsvc(
        {"--verbose", "--token", "tok-inproc", "--token", "tok-cli", "--mqtt-host", "127.0.0.1",
         "--mqtt-port", std::to_string(g_broker->port()), "--mqtt-user", tasks_test::kBrokerUser,
         "--mqtt-password", tasks_test::kBrokerPassword});
    ASSERT_TRUE(g_svc->ok());
    g_stun_port = kor_test::free_udp_port();
    for (const std::string &kv : test_env()) putenv(strdup(kv.c_str()));
    kor_test::temp_dir none;
    std::string err;
    ASSERT_EQ(VSET_load(none.path().c_str(), &err), 0) << err;
    VSSL_init();
  }
  void TearDown() override {
    delete g_svc;
    delete g_broker;
  }
};
[[maybe_unused]] const auto *g_env = ::testing::AddGlobalTestEnvironment(new EventsEnv);

// conf_requests counts the configuration requests the service has logged.
int conf_requests() {
  return band_test::count_lines(kor_test::read_file(g_svc->dir() + "/stderr.log"),
                                "controlsvc: POST /api/band/conf");
}

// wait_fetch waits for the request count to pass `n` and returns when that
// was seen, polled every 10 ms (the request log has no clock of its own).
bool wait_fetch(int n, clk::time_point *at, std::chrono::milliseconds limit = 8s) {
  const bool ok = kor_test::wait_until(limit, [&] { return conf_requests() > n; });
  *at = clk::now();
  return ok;
}

double seconds(clk::duration d) { return std::chrono::duration<double>(d).count(); }

class BandEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    if (g_broker == nullptr) GTEST_SKIP() << "needs mosquitto";
  }
};

TEST_F(BandEvents, ConfEventsLeadToOneSpreadFetch) {
  kor_test::temp_dir enroll;
  std::string dir = enroll.path();
  band_test::enter_enroll_dir(dir);
  KVE_init();
  KCM_init();
  CNF_init();
  ASSERT_EQ(KVE_enroll("tok-inproc", "inproc"), 0);
  const std::string topic = std::string("/band/") + g_svc->band();

  tasks_test::log_file log;
  ASSERT_EQ(korvane_tunnel_init(), 0) << log.text();
  // No main loop runs here: clear what the start-up left, so that each
  // fetch below shows its own.
  band_conf_changed.exchange(0);
  // The start-up fetched once and the service has taken the subscription.
  EXPECT_EQ(conf_requests(), 1);
  ASSERT_TRUE(log.wait_count("mqtt [INFO] Subscribed to " + topic + " topic.", 1, 10s))
      << log.text();
  // (The broker logs each subscription's topic with its QoS.)
  ASSERT_TRUE(kor_test::wait_until(10s, [&] {
    return g_broker->log().find(topic + " (QoS 0)") != std::string::npos;
  })) << g_broker->log();
  // The subscription brings a fetch of its own (what was announced before it
  // is lost), so the event below is not taken for it. The configuration is
  // unchanged (304): read back, and the flag set again.
  clk::time_point fetched;
  ASSERT_TRUE(wait_fetch(1, &fetched)) << log.text();
  EXPECT_EQ(conf_requests(), 2);
  EXPECT_TRUE(kor_test::wait_until(5s, [] { return band_conf_changed.exchange(0) == 1; }));

  // One event: one fetch 3 to 5 s after the round that got it, which is at
  // most one round (0.5 s) after the publish, however soon after the
  // subscription's fetch it comes (that one served no announcement); the
  // rest of the bound is room for a loaded machine. The device is alone in
  // its band, so the configuration has no peers; it still reaches the main
  // loop.
  int base = conf_requests();
  clk::time_point before = fetched;
  ASSERT_TRUE(g_broker->publish(topic, "{\"event\": \"conf\"}"));
  const auto published = clk::now();
  ASSERT_TRUE(wait_fetch(base, &fetched, 13s)) << g_broker->log();
  fprintf(stderr, "one event: fetch %.2f s after the publish, %.2f s after the fetch before\n",
          seconds(fetched - published), seconds(fetched - before));
  EXPECT_GE(fetched - published, 2900ms);
  EXPECT_LE(fetched - published, 6500ms);
  EXPECT_TRUE(kor_test::wait_until(5s, [] { return band_conf_changed.exchange(0) == 1; }));

  // Five events a second apart: one fetch, 3 s or more after the last,
  // within 10 s of the first, and at least 5 s after the fetch that served
  // the event before. The configuration is unchanged (304): read back, and
  // the flag set again.
  base = conf_requests();
  before = fetched;
  clk::time_point first, last;
  for (int i = 0; i < 5; i++) {
    if (i > 0) std::this_thread::sleep_for(1s);  // the spacing of the burst
    ASSERT_TRUE(g_broker->publish(topic, "{\"event\": \"conf\"}"));
    last = clk::now();
    if (i == 0) first = last;
  }
  EXPECT_EQ(conf_requests(), base) << "fetched within the burst";
  ASSERT_TRUE(wait_fetch(base, &fetched, 13s)) << log.text();
  fprintf(stderr, "burst of five: fetch %.2f s after the last publish\n", seconds(fetched - last));
  EXPECT_GE(fetched - last, 2900ms);
  EXPECT_GE(fetched - before, 4900ms);
  EXPECT_LE(fetched - first, 11s);
  EXPECT_TRUE(kor_test::wait_until(5s, [] { return band_conf_changed.exchange(0) == 1; }));
  EXPECT_GE(log.count("conf [INFO] No config changed for the band ID " + g_svc->band()), 1)
      << log.text();
  EXPECT_EQ(log.count("Failed to fetch the configuration."), 0) << log.text();

  // Another event text, a JSON array and plain text: logged, no fetch.
  base = conf_requests();
  const int dropped = log.count("mqtt [ERROR] Dropped a message");
  const int unparsed = log.count("mqtt [ERROR] Failed to parse JSON: ");
  ASSERT_TRUE(g_broker->publish(topic, "{\"event\": \"reboot\"}"));
  ASSERT_TRUE(g_broker->publish(topic, "[\"conf\"]"));
  ASSERT_TRUE(g_broker->publish(topic, "conf"));
  EXPECT_TRUE(log.wait_count("mqtt [INFO] Received publish('" + topic + "'): conf", 1, 5s));
  EXPECT_EQ(log.count("mqtt [INFO] Received publish('" + topic + "'): {\"event\": \"reboot\"}"), 1);
  EXPECT_EQ(log.count("mqtt [ERROR] Dropped a message"), dropped + 1);
  EXPECT_EQ(log.count("mqtt [ERROR] Failed to parse JSON: "), unparsed + 1);
  clk::time_point none;
  EXPECT_FALSE(wait_fetch(base, &none, 3600ms)) << "fetched without a conf event";
  EXPECT_EQ(log.count("MQTT_sync failed"), 0) << log.text();

  korvane_tunnel_fini();
  EXPECT_TRUE(kvt_wait_stopped(0));
  band_enroll_dir = nullptr;
}

// The start-up of the built program, as a user meets it.
class TunnelStartUp : public BandEvents {
 protected:
  std::vector<std::string> env(const std::string &api_port = "") const {
    std::vector<std::string> e = test_env();
    e.push_back("XDG_DATA_HOME=" + home_.path());
    if (!api_port.empty()) {
      for (std::string &kv : e)
        if (kv.rfind("KORVANE_API_PORT=", 0) == 0) kv = "KORVANE_API_PORT=" + api_port;
    }
    return e;
  }
  std::string enroll_dir() const { return home_.path() + "/Pelgrin Networks/Korvane/enroll"; }
  kor_test::temp_dir home_;
};

// pos finds `needle` in `text` (npos fails the order checks below).
size_t pos(const std::string &text, const std::string &needle) {
  const size_t p = text.find(needle);
  EXPECT_NE(p, std::string::npos) << "missing: " << needle << "\n" << text;
  return p;
}

TEST_F(TunnelStartUp, OrderAndFailures) {
  const std::string korvane = kor_test::korvane_path();
  // No enrollment.
  kor_test::run_result r = kor_test::run({korvane}, env(), 30s);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("band [ERROR] BANDEC_XXXXX: Enrollment check failed."), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("stunc"), std::string::npos) << "went on after the enrollment check";

  r = kor_test::run({korvane, "-e", "tok-cli", "-n", "cli"}, env(), 30s);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string uuid = g_svc->band();
  const std::string topic = "/band/" + uuid;
  const std::string cache = enroll_dir() + "/conf_" + uuid + ".json";
  // The subscription's line ends the start-up: "Subscribed to <topic>
  // topic." or, before the broker has answered, "Will subscribe to <topic>
  // topic once ...".
  const std::string subscribed = " to " + topic + " topic";

  // The service up: a fresh configuration is cached, start-up completes.
  {
    kor_test::child k = kor_test::spawn({korvane}, home_ / "up.out", "", env());
    EXPECT_TRUE(kor_test::wait_until(30s, [&] {
      return kor_test::read_file(home_ / "up.out").find(subscribed) != std::string::npos;
    })) << kor_test::read_file(home_ / "up.out");
    k.stop();
    ASSERT_TRUE(kor_test::file_exists(cache));
  }

  // The service down, the cache there: the warning, then start-up goes on
  // from the cache, in its order.
  const std::string down = std::to_string(kor_test::free_tcp_port());
  {
    kor_test::child k = kor_test::spawn({korvane}, home_ / "cached.out", "", env(down));
    EXPECT_TRUE(kor_test::wait_until(30s, [&] {
      return kor_test::read_file(home_ / "cached.out").find(subscribed) != std::string::npos;
    })) << kor_test::read_file(home_ / "cached.out");
    k.stop();
    const std::string out = kor_test::read_file(home_ / "cached.out");
    const size_t selected = pos(out, "enroll [INFO] Selected the enrollment for band uuid");
    const size_t stun = pos(out, "stunc [INFO] STUN client test completed.");
    const size_t mqtt = pos(out, "mqtt [INFO] Connected to MQTT broker.");
    const size_t warned = pos(out,
        "band [WARN] BANDEC_XXXXX: Failed to fetch the config. Try to use the cache if it exists");
    const size_t sub = pos(out, subscribed);
    EXPECT_LT(selected, stun);
    EXPECT_LT(stun, mqtt);
    EXPECT_LT(mqtt, warned);
    EXPECT_LT(warned, sub);
    EXPECT_EQ(out.find("Failed to read the config from the disk."), std::string::npos) << out;
  }

  // The service down and no cache: start-up ends.
  ASSERT_EQ(unlink(cache.c_str()), 0);
  r = kor_test::run({korvane}, env(down), 30s);
  EXPECT_EQ(r.status, 1);
  const size_t warned = pos(r.out, "BANDEC_XXXXX: Failed to fetch the config.");
  const size_t failed =
      pos(r.out, "band [INFO] BANDEC_XXXXX: Failed to read the config from the disk.");
  EXPECT_LT(warned, failed);
  EXPECT_EQ(r.out.find(subscribed), std::string::npos) << r.out;
}


// A start-up that fails while the task thread is inside a fetch, many runs at
// once: a service holds the start-up's fetch until the thread's own (asked
// for by an event the broker sends at once) is in too, then closes both a
// few milliseconds apart, so that the thread works on its failed request
// while the process ends. The status and the last line are the same in
// every run: nothing runs the exit handlers under the thread, and none of
// its records comes after the reason.
TEST_F(TunnelStartUp, FailedStartEndsAlikeWhileAFetchRuns) {
  const std::string korvane = kor_test::korvane_path();
  const std::string script = kor_test::source_dir() + "/tests/tasks/held_service.py";
  const char *const kUuid = "3f2a9c4e-1b7d-4e8a-9c6f-0a1b2c3d4e5f";
  constexpr int kRuns = 12;
  struct one {
    kor_test::temp_dir dir;
    kor_test::child svc, k;
  };
  std::vector<std::unique_ptr<one>> runs;
  for (int i = 0; i < kRuns; i++) {
    auto r = std::make_unique<one>();
    const std::string enroll = r->dir.path() + "/Pelgrin Networks/Korvane/enroll";
    ASSERT_EQ(kor_test::sh("mkdir -p '" + enroll + "'"), 0);
    band_test::write_band_file(enroll, kUuid, "band");
    r->svc = kor_test::spawn({"python3", script, "--dir", r->dir.path(), "--port-file",
                              r->dir / "ports", "--topic", std::string("/band/") + kUuid,
                              "--lag-ms", std::to_string(i % 4)},
                             r->dir / "svc.out", r->dir / "svc.err");
    runs.push_back(std::move(r));
  }
  for (auto &r : runs) {
    ASSERT_TRUE(kor_test::wait_until(20s, [&] { return kor_test::file_exists(r->dir / "ports"); }))
        << kor_test::read_file(r->dir / "svc.err");
    unsigned api = 0, mqtt = 0;
    ASSERT_EQ(sscanf(kor_test::read_file(r->dir / "ports").c_str(), "%u %u", &api, &mqtt), 2);
    r->k = kor_test::spawn(
        {korvane}, r->dir / "k.out", r->dir / "k.err",
        {"XDG_DATA_HOME=" + r->dir.path(), "KORVANE_API_HOST=127.0.0.1",
         "KORVANE_API_PORT=" + std::to_string(api), "KORVANE_CA_BUNDLE=" + r->dir / "cert.pem",
         "KORVANE_MQTT_HOST=127.0.0.1", "KORVANE_MQTT_PORT=" + std::to_string(mqtt),
         "KORVANE_STUN_SERVER=127.0.0.1",
         "KORVANE_STUN_PORT=" + std::to_string(g_stun_port)});
  }
  const std::string reason = "band [INFO] BANDEC_XXXXX: Failed to read the config from the disk.";
  for (int i = 0; i < kRuns; i++) {
    SCOPED_TRACE("run " + std::to_string(i));
    one &r = *runs[size_t(i)];
    EXPECT_EQ(r.k.wait(60s), 1);
    const std::string out = kor_test::read_file(r.dir / "k.out");
    EXPECT_NE(out.find("tasks [INFO] Trigger the conf fetcher."), std::string::npos) << out;
    ASSERT_FALSE(out.empty());
    const size_t start = out.rfind('\n', out.size() - 2);
    const std::string last = out.substr(start == std::string::npos ? 0 : start + 1);
    EXPECT_NE(last.find(reason), std::string::npos) << out << kor_test::read_file(r.dir / "k.err");
    EXPECT_EQ(kor_test::read_file(r.dir / "k.err"), "");
  }
}


// A name server that swallows every query (in a namespace whose resolv.conf
// points at its own loopback, where the queries are dropped, and whose
// resolver would wait 30 s for each): the broker's and the control service's
// names are given up after a few seconds each, so the start-up reaches its
// end (no cache: status 1) in seconds instead of minutes.
TEST_F(TunnelStartUp, SilentNameServerHoldsTheStartUpSecondsOnly) {
  if (!kor_test::is_root() || !kor_test::have_program("ip") || !kor_test::have_program("nft"))
    GTEST_SKIP() << "needs root, ip and nft";
  kor_test::netns ns("kres");
  const std::string etc = "/etc/netns/" + ns.name();
  struct etc_guard {
    std::string dir;
    ~etc_guard() { kor_test::sh("rm -rf '" + dir + "'"); }
  } guard{etc};
  ASSERT_EQ(kor_test::sh("mkdir -p '" + etc + "' && printf 'nameserver 127.0.0.1\\noptions "
                         "timeout:30 attempts:1\\n' > '" + etc + "/resolv.conf'"),
            0);
  ASSERT_EQ(ns.exec("ip link set lo up && nft add table inet kt && "
                    "nft add chain inet kt in \"{ type filter hook input priority 0; }\" && "
                    "nft add rule inet kt in udp dport 53 drop && "
                    "nft add rule inet kt in tcp dport 53 drop"),
            0);
  const std::string enroll = home_.path() + "/Pelgrin Networks/Korvane/enroll";
  ASSERT_EQ(kor_test::sh("mkdir -p '" + enroll + "'"), 0);
  band_test::write_band_file(enroll, "5d4c3b2a-1f0e-4d9c-8b7a-6f5e4d3c2b1a", "band");
  const auto t0 = clk::now();
  const kor_test::run_result r = kor_test::run(
      ns.wrap({kor_test::korvane_path()}),
      {"XDG_DATA_HOME=" + home_.path(), "KORVANE_API_HOST=svc.korvane.test",
       "KORVANE_MQTT_HOST=broker.korvane.test", "KORVANE_STUN_SERVER=127.0.0.1",
       "KORVANE_STUN_PORT=3478"},
      120s);
  const double took = seconds(clk::now() - t0);
  fprintf(stderr, "silent name server: start-up ended after %.1f s\n", took);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("mqtt [WARN] BANDEC_XXXXX: Failed to connect to MQTT broker "
                       "broker.korvane.test:"),
            std::string::npos)
      << r.out;
  const size_t warned = pos(r.out, "BANDEC_XXXXX: Failed to fetch the config.");
  const size_t failed =
      pos(r.out, "band [INFO] BANDEC_XXXXX: Failed to read the config from the disk.");
  EXPECT_LT(warned, failed);
  // Two names, a few seconds each, and the NAT test; the resolver alone
  // would have taken a minute.
  EXPECT_LT(took, 30.0) << r.out;
}


// The modes that hold the private key and the access token make themselves
// non-dumpable: run as an ordinary user, their /proc entries then belong to
// root (so no other process of that user reads their memory, and no core
// file is written). Each is caught while its request to a service that
// never answers is under way; a plain program run the same way shows the
// user's ownership, so the check tells the two apart.
TEST_F(TunnelStartUp, SecretHoldingModesAreNotDumpable) {
  if (!kor_test::is_root() || !kor_test::have_program("setpriv"))
    GTEST_SKIP() << "needs root and setpriv";
  kor_test::temp_dir dir;
  const char *const kUuid = "7a6b5c4d-3e2f-4a1b-9c8d-7e6f5a4b3c2d";
  kor_test::child svc = kor_test::spawn(
      {"python3", kor_test::source_dir() + "/tests/tasks/held_service.py", "--dir", dir.path(),
       "--port-file", dir / "ports", "--topic", std::string("/band/") + kUuid, "--hold", "1000"},
      dir / "svc.out", dir / "svc.err");
  ASSERT_TRUE(kor_test::wait_until(20s, [&] { return kor_test::file_exists(dir / "ports"); }))
      << kor_test::read_file(dir / "svc.err");
  unsigned api = 0, mqtt = 0;
  ASSERT_EQ(sscanf(kor_test::read_file(dir / "ports").c_str(), "%u %u", &api, &mqtt), 2);
  const std::string enroll = dir.path() + "/home/Pelgrin Networks/Korvane/enroll";
  ASSERT_EQ(kor_test::sh("mkdir -p '" + enroll + "'"), 0);
  band_test::write_band_file(enroll, kUuid, "band");
  ASSERT_EQ(kor_test::sh("chown -R 65534:65534 '" + dir.path() + "/home' && chmod 755 '" +
                         dir.path() + "' && chmod 644 '" + dir.path() + "/cert.pem'"),
            0);
  const std::vector<std::string> env = {
      "XDG_DATA_HOME=" + dir.path() + "/home", "KORVANE_API_HOST=127.0.0.1",
      "KORVANE_API_PORT=" + std::to_string(api), "KORVANE_CA_BUNDLE=" + dir / "cert.pem",
      "KORVANE_MQTT_HOST=127.0.0.1", "KORVANE_MQTT_PORT=" + std::to_string(mqtt),
      "KORVANE_STUN_SERVER=127.0.0.1", "KORVANE_STUN_PORT=" + std::to_string(g_stun_port)};
  struct Case {
    const char *what;
    std::vector<std::string> argv;
    const char *under_way;  // the line that shows its request has gone out
    uid_t owner;
  };
  const std::string korvane = kor_test::korvane_path();
  const Case kCases[] = {
      {"enrollment", {korvane, "-e", "tok-held", "-n", "dev"}, "enroll [INFO] Enrolling with token",
       0},
      {"tunnel", {korvane}, "conf [INFO] Fetching the config", 0},
      {"a dumpable program", {"sleep", "30"}, nullptr, 65534},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534",
                                     "--clear-groups"};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    const std::string out = dir / (std::string(c.what) + ".out");
    kor_test::child k = kor_test::spawn(argv, out, out + ".err", env);
    const std::string status = "/proc/" + std::to_string(k.pid()) + "/status";
    if (c.under_way != nullptr) {
      ASSERT_TRUE(kor_test::wait_until(30s, [&] {
        return kor_test::read_file(out).find(c.under_way) != std::string::npos;
      })) << kor_test::read_file(out) << kor_test::read_file(out + ".err");
    } else {
      ASSERT_TRUE(kor_test::wait_until(10s, [&] {
        return kor_test::read_file(status).find("Name:\tsleep") != std::string::npos;
      }));
    }
    struct stat st {};
    ASSERT_EQ(stat(status.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.owner) << kor_test::read_file(out);
    EXPECT_EQ(kor_test::read_file(out).find("Failed to keep the process from being dumped"),
              std::string::npos);
    k.stop();
  }
}

}  // namespace
