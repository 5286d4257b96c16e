// korvane_tunnel_test.cc: the built program's tunnel as a process, in a
// network namespace of its own with the control service of the test tree
// beside it (root; skipped otherwise). No broker and no STUN server answer
// there: the tunnel must come up without them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "kor_test.h"

namespace {

using namespace std::chrono_literals;

const char *kUp = "Completed to update the wireguard peers information.";
const char *kWaiting =
    "BANDEC_XXXXX: No configuration is installed yet; waiting for the next fetch.";

class TunnelProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kor_test::can_make_tun()) GTEST_SKIP() << "needs root, ip and /dev/net/tun";
    ns_ = std::make_unique<kor_test::netns>("tnl");
    adapter_ = "kvt" + std::to_string(getpid() % 100000);
    ASSERT_NO_FATAL_FAILURE(start_service());
    const std::string token = "tnl-token-" + std::to_string(getpid());
    ASSERT_EQ(ctl({"add-token", "token=" + token}).status, 0);
    kor_test::run_result r =
        kor_test::run(ns_->wrap({kor_test::korvane_path(), "-e", token, "-n", "tnl"}), env(), 30s);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  void TearDown() override {
    if (proc_.pid() > 0) proc_.stop();
    svc_.stop();
    ns_.reset();
  }

  // start_service runs the control service in the namespace, its registry
  // kept in a file so that a restart knows the enrolled device.
  void start_service() {
    kor_test::sh("rm -f '" + svc_dir_ / "port" + "'");
    svc_ =
        kor_test::spawn(ns_->wrap({kor_test::python3(), script(), "serve", "--dir", svc_dir_.path(),
                                   "--port", "0", "--state", svc_dir_ / "state.json"}),
                        svc_dir_ / "out.log", svc_dir_ / "err.log");
    ASSERT_TRUE(kor_test::wait_until(20s, [&] { return kor_test::file_exists(svc_dir_ / "port"); }))
        << kor_test::read_file(svc_dir_ / "err.log");
    port_ = kor_test::read_file(svc_dir_ / "port");
    while (!port_.empty() && (port_.back() == '\n' || port_.back() == ' ')) port_.pop_back();
  }
  static std::string script() {
    return kor_test::source_dir() + "/tests/controlsvc/korvane_controlsvc.py";
  }
  kor_test::run_result ctl(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {kor_test::python3(), script(), "ctl", "--dir",
                                     svc_dir_.path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return kor_test::run(ns_->wrap(argv), {}, 20s);
  }
  std::vector<std::string> env() const {
    return {"XDG_DATA_HOME=" + data_.path(), "KORVANE_API_HOST=localhost",
            "KORVANE_API_PORT=" + port_, "KORVANE_CA_BUNDLE=" + svc_dir_ / "ca.pem",
            "KORVANE_ADAPTER_NAME=" + adapter_,
            // Nothing listens on either: refused at once on loopback.
            "KORVANE_STUN_SERVER=127.0.0.1", "KORVANE_MQTT_HOST=127.0.0.1",
            "KORVANE_MQTT_PORT=" + std::to_string(kor_test::free_tcp_port())};
  }
  // start runs the tunnel; its log (standard output) goes to run<N>.log.
  void start() {
    log_ = data_ / ("run" + std::to_string(++runs_) + ".log");
    proc_ = kor_test::spawn(ns_->wrap({kor_test::korvane_path()}), log_, log_ + ".err", env());
  }
  std::string log() const { return kor_test::read_file(log_); }
  bool logged(const std::string &text) { return log().find(text) != std::string::npos; }
  // wait_log waits for `text` in the log while the process runs.
  bool wait_log(const std::string &text, std::chrono::milliseconds limit = 30s) {
    return kor_test::wait_until(limit, [&] { return logged(text) || !proc_.running(); }) &&
           logged(text);
  }
  // expect_orderly_end checks the end the log `out` shows: `reason`, then
  // the statistics line, then "Exited." as the last line.
  static void expect_orderly_end(const std::string &out, const std::string &reason) {
    const size_t why = out.find(reason);
    const size_t stats = out.rfind("n_udp_rx_pkts ");
    const size_t exited = out.rfind("Exited.");
    ASSERT_NE(why, std::string::npos) << out;
    ASSERT_NE(stats, std::string::npos) << out;
    ASSERT_NE(exited, std::string::npos) << out;
    EXPECT_LT(why, stats);
    EXPECT_LT(stats, exited);
    EXPECT_EQ(out.find('\n', exited), out.size() - 1) << "not the last line:\n" << out;
  }
  // end sends `sig` and returns the exit status (-2 when it did not end).
  int end(int sig) {
    kill(proc_.pid(), sig);
    const int st = proc_.wait(15s);
    return st;
  }
  std::string cache_file() const {
    const std::string dir = data_.path() + "/Pelgrin Networks/Korvane/enroll";
    kor_test::run_result r = kor_test::run({"sh", "-c", "ls '" + dir + "' | grep '^conf_'"});
    std::string name = r.out;
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return name.empty() ? "" : dir + "/" + name;
  }
  // udp_queue returns the bytes waiting on the UDP socket bound to `port`
  // in the namespace, or -1 when there is none.
  long udp_queue(const std::string &port) {
    kor_test::run_result r = kor_test::run(ns_->wrap({"ss", "-Huan", "sport = :" + port}), {}, 10s);
    std::smatch m;
    if (!std::regex_search(r.out, m, std::regex("^\\S+\\s+([0-9]+)"))) return -1;
    return std::stol(m[1]);
  }
  bool adapter_exists() {
    return ns_->exec("ip link show dev " + adapter_ + " >/dev/null 2>&1") == 0;
  }

  std::unique_ptr<kor_test::netns> ns_;
  kor_test::temp_dir svc_dir_, data_;
  kor_test::child svc_, proc_;
  std::string port_, adapter_, log_;
  int runs_ = 0;
};

// The value of counter `name` in the last statistics line of `log`.
long counter(const std::string &log, const std::string &name) {
  const size_t stats = log.rfind("n_udp_rx_pkts ");
  if (stats == std::string::npos) return -1;
  std::smatch m;
  const std::string line = log.substr(stats, log.find('\n', stats) - stats);
  if (!std::regex_search(line, m, std::regex(" ?" + name + " ([0-9]+)"))) return -1;
  return std::stol(m[1]);
}

// SIGTERM and SIGINT end the loop in order: statistics, then "Exited." as
// the last line, status 0, the TUN device gone. What the loop handed to the
// data plane on the way shows in the counters of that last line.
TEST_F(TunnelProcess, EndsInOrderOnSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    start();
    ASSERT_TRUE(wait_log(kUp)) << log();
    EXPECT_TRUE(adapter_exists());
    // What tunnel_traffic.py sends: a packet into the band's network (no
    // peer there), an IPv6 header and a packet too short for IPv4 on the
    // device, a datagram and one from port 82 (no relay of this band's).
    std::smatch m;
    const std::string l = log();
    ASSERT_TRUE(std::regex_search(l, m, std::regex("Listening on UDP [0-9.]+:([0-9]+)"))) << l;
    const std::string udp_port = m[1];
    ASSERT_EQ(ns_->exec(kor_test::python3() + " " + kor_test::source_dir() +
                        "/tests/tunnel/tunnel_traffic.py " + adapter_ + " " + udp_port),
              0);
    // Signalled only once the loop has taken them off the socket (and the
    // packet, queued before them, off the device).
    EXPECT_TRUE(kor_test::wait_until(10s, [&] { return udp_queue(udp_port) == 0; }));
    EXPECT_EQ(end(sig), 0) << log();
    const std::string out = log();
    ASSERT_NO_FATAL_FAILURE(expect_orderly_end(out, "Stop requested; closing the tunnel."));
    EXPECT_EQ(counter(out, "n_tun_rx_pkts"), 1) << out;
    EXPECT_EQ(counter(out, "no_peer_found"), 1) << out;
    EXPECT_EQ(counter(out, "n_no_ipv4_hdr"), 2) << out;
    EXPECT_EQ(counter(out, "n_udp_rx_pkts"), 2) << out;
    EXPECT_EQ(counter(out, "n_udp_proxy_rx_pkts"), 0) << out;
    EXPECT_FALSE(adapter_exists());
  }
}

// Start-up may succeed from a cache that installs nothing (written behind
// another NAT). The tunnel then waits, asks for a fetch, honours a stop
// request meanwhile, and comes up once a fetch installs a configuration.
TEST_F(TunnelProcess, WaitsForAConfiguration) {
  start();
  ASSERT_TRUE(wait_log(kUp)) << log();
  ASSERT_EQ(end(SIGTERM), 0);
  const std::string cache = cache_file();
  ASSERT_FALSE(cache.empty());
  auto spoil_cache = [&] {
    ASSERT_EQ(kor_test::sh(kor_test::python3() +
                           " -c \"import json,sys\np=sys.argv[1]\n"
                           "j=json.load(open(p))\n"
                           "j['interface']['nat_type']=99\n"
                           "json.dump(j,open(p,'w'))\" '" +
                           cache + "'"),
              0);
  };

  // No service to fetch from: it waits until stopped.
  spoil_cache();
  svc_.stop();
  start();
  ASSERT_TRUE(wait_log(kWaiting)) << log();
  EXPECT_TRUE(wait_log("Trigger the conf fetcher.", 10s)) << log();
  EXPECT_EQ(end(SIGTERM), 0) << log();
  EXPECT_TRUE(logged("Exited.")) << log();
  EXPECT_FALSE(logged("My private IP is")) << log();
  EXPECT_FALSE(adapter_exists());

  // The first fetch refused, the one it asks for answered: it comes up.
  ASSERT_NO_FATAL_FAILURE(start_service());
  spoil_cache();
  ASSERT_EQ(ctl({"inject", "path=/api/band/conf", "http_status=500", "count=1"}).status, 0);
  start();
  ASSERT_TRUE(wait_log(kWaiting)) << log();
  EXPECT_TRUE(wait_log(kUp)) << log();
  EXPECT_TRUE(logged("My private IP is 10.77.0.")) << log();
  EXPECT_TRUE(adapter_exists());
  EXPECT_EQ(end(SIGTERM), 0) << log();
}

// An adapter deleted from outside ends the tunnel in the same order, with
// status 1, instead of spinning on a dead descriptor.
TEST_F(TunnelProcess, EndsWhenTheAdapterIsDeleted) {
  start();
  ASSERT_TRUE(wait_log(kUp)) << log();
  ASSERT_EQ(ns_->exec("ip link del dev " + adapter_), 0);
  EXPECT_EQ(proc_.wait(15s), 1) << log();
  expect_orderly_end(log(), "BANDEC_XXXXX: The TUN device " + adapter_ + " is gone");
}

// A wait that fails ends the tunnel as a signal does, but with status 1:
// the reason, then the statistics, the device and the modules freed and
// "Exited." last. The kernel refuses a poll over more descriptors than the
// process may have open, so a limit of one makes the running tunnel's next
// wait fail for real.
TEST_F(TunnelProcess, EndsInOrderWhenTheWaitFails) {
  start();
  ASSERT_TRUE(wait_log(kUp)) << log();
  EXPECT_TRUE(adapter_exists());
  struct rlimit lim;  // `ip netns exec` became the tunnel: the PID is its own
  ASSERT_EQ(prlimit(proc_.pid(), RLIMIT_NOFILE, nullptr, &lim), 0);
  lim.rlim_cur = 1;
  ASSERT_EQ(prlimit(proc_.pid(), RLIMIT_NOFILE, &lim, nullptr), 0);
  EXPECT_EQ(proc_.wait(15s), 1) << log();
  const std::string out = log();
  ASSERT_NO_FATAL_FAILURE(expect_orderly_end(
      out,
      "[ERROR] BANDEC_XXXXX: Waiting for packets failed: Invalid argument; closing the tunnel."));
  // Logged once: the loop ended at the first failure instead of retrying.
  const size_t first = out.find("Waiting for packets failed");
  EXPECT_EQ(out.find("Waiting for packets failed", first + 1), std::string::npos) << out;
  EXPECT_FALSE(logged("Stop requested")) << out;
  EXPECT_FALSE(logged("The task thread did not stop in time")) << out;
  EXPECT_FALSE(adapter_exists());
}

// A second tunnel of the same band, while the first runs, is refused before
// it reaches the network: the first keeps its device, its cache is not
// fetched again, and the second says why.
TEST_F(TunnelProcess, ASecondTunnelOfTheBandIsRefused) {
  start();
  ASSERT_TRUE(wait_log(kUp)) << log();
  const std::string cache = cache_file();
  ASSERT_FALSE(cache.empty());
  struct stat before;
  ASSERT_EQ(stat(cache.c_str(), &before), 0);
  const std::string text = kor_test::read_file(cache);
  kor_test::run_result r = kor_test::run(ns_->wrap({kor_test::korvane_path()}), env(), 30s);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("band [ERROR] BANDEC_XXXXX: Another tunnel runs for band "),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("stunc"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Fetching the config"), std::string::npos) << r.out;
  struct stat after;
  ASSERT_EQ(stat(cache.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(kor_test::read_file(cache), text);
  EXPECT_TRUE(adapter_exists());
  EXPECT_TRUE(proc_.running());
  EXPECT_EQ(end(SIGTERM), 0) << log();
}

// A taken adapter name ends the start with the adapter's reason, status 1,
// and leaves the other interface alone.
TEST_F(TunnelProcess, RefusesATakenAdapterName) {
  ASSERT_EQ(ns_->exec("ip link add " + adapter_ + " type veth peer name " + adapter_ + "p"), 0);
  start();
  EXPECT_EQ(proc_.wait(60s), 1) << log();
  EXPECT_TRUE(logged("A network interface named " + adapter_ + " already exists")) << log();
  EXPECT_TRUE(adapter_exists());
}

}  // namespace
