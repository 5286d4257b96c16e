// `korvane -e TOKEN -n NAME` end to end against the control service of the
// test tree, with the data directory under a temporary XDG_DATA_HOME.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "band_test_util.h"

namespace {

using namespace std::chrono_literals;

using band_test::controlsvc;

class EnrollCli : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_ = std::make_unique<controlsvc>();
    ASSERT_TRUE(svc_->ok());
  }
  kor_test::run_result korvane(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {kor_test::korvane_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = svc_->env();
    env.push_back("XDG_DATA_HOME=" + data_.path());
    return kor_test::run(argv, env, 30s);
  }
  std::string enroll_dir() const { return data_.path() + "/Pelgrin Networks/Korvane/enroll"; }
  std::unique_ptr<controlsvc> svc_;
  kor_test::temp_dir data_;
};

TEST_F(EnrollCli, EnrollsAndRefusesAReusedToken) {
  kor::json_ref t = svc_->ctl("add-token", {"token=cli-token-1"});
  ASSERT_TRUE(t);
  kor_test::run_result r = korvane({"-e", "cli-token-1", "-n", "cli \"box\""});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string band_file = enroll_dir() + "/band_" + svc_->band() + ".json";
  struct stat st;
  ASSERT_EQ(stat(band_file.c_str(), &st), 0) << r.out;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(r.out.find("cli-token-1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Enrolled in the band: testband (uuid " + svc_->band() + ")"),
            std::string::npos)
      << r.out;

  const std::string before = kor_test::read_file(band_file);
  r = korvane({"-e", "cli-token-1", "-n", "again"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("BANDEC_XXXXX: Failed to enroll. (reason "), std::string::npos) << r.out;
  EXPECT_EQ(kor_test::read_file(band_file), before);
}

// The enroll requests the service received, in their order.
std::vector<kor::json_ref> enroll_requests(controlsvc &svc) {
  std::vector<kor::json_ref> out;
  kor::json_ref q = svc.ctl("requests");
  if (!q) return out;
  const json_t *all = json_object_get(q.get(), "requests");
  for (size_t i = 0; i < json_array_size(all); i++) {
    json_t *r = json_array_get(all, i);
    const char *path = json_string_value(json_object_get(r, "path"));
    if (path != nullptr && std::string(path) == "/api/band/enroll") out.emplace_back(json_incref(r));
  }
  return out;
}

// A device name outside ASCII reaches the service as the UTF-8 text given on
// the command line (in the C locale the tests run korvane with); a name that
// is not UTF-8 is refused before anything is sent, and the token stays unused.
TEST_F(EnrollCli, SendsANonAsciiNameAsTheSameUtf8Text) {
  // "Gerät Ω" in UTF-8, spelled in bytes so the source charset plays no part.
  const std::string name = "Ger\xC3\xA4t \xCE\xA9";
  ASSERT_TRUE(svc_->ctl("add-token", {"token=cli-token-utf8"}));

  kor_test::run_result r = korvane({"-e", "cli-token-utf8", "-n", "Ger\xE4t"});  // Latin-1
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("The token and the device name must be UTF-8 text."), std::string::npos)
      << r.out;
  EXPECT_TRUE(enroll_requests(*svc_).empty());

  r = korvane({"-e", "cli-token-utf8", "-n", name});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::vector<kor::json_ref> sent = enroll_requests(*svc_);
  ASSERT_EQ(sent.size(), 1u);
  const json_t *body = json_object_get(sent[0].get(), "body");
  const char *got = json_string_value(json_object_get(body, "name"));
  ASSERT_NE(got, nullptr) << "the body is not JSON with a name: " << band_test::dump(sent[0].get());
  EXPECT_EQ(std::string(got), name);
  // The bytes on the wire: the name's own UTF-8 bytes, nothing the service
  // had to replace (U+FFFD) while decoding them.
  const std::string raw = json_string_value(json_object_get(sent[0].get(), "body_text"));
  EXPECT_NE(raw.find("\"" + name + "\""), std::string::npos) << raw;
  EXPECT_EQ(raw.find("\xEF\xBF\xBD"), std::string::npos) << raw;

  // ... and it is the name the service keeps for the device.
  kor::json_ref st = svc_->ctl("state");
  ASSERT_TRUE(st);
  const json_t *devices = json_object_get(st.get(), "devices");
  ASSERT_EQ(json_array_size(devices), 1u);
  const char *kept = json_string_value(json_object_get(json_array_get(devices, 0), "name"));
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(std::string(kept), name);
}

}  // namespace

namespace {

// The service announces band changes on the band's topic, as the event
// channel expects them.
TEST(ControlService, AnnouncesBandChangesOnMqtt) {
  if (!kor_test::have_program("mosquitto") || !kor_test::have_program("mosquitto_sub"))
    GTEST_SKIP() << "needs mosquitto";
  kor_test::temp_dir d;
  const uint16_t port = kor_test::free_tcp_port();
  kor_test::write_file(d / "mosquitto.conf",
                       "listener " + std::to_string(port) + " 127.0.0.1\nallow_anonymous true\n");
  kor_test::child broker = kor_test::spawn({"mosquitto", "-c", d / "mosquitto.conf"});
  ASSERT_TRUE(kor_test::wait_until(10s, [&] { return kor_test::can_connect("127.0.0.1", port); }));

  band_test::controlsvc svc({"--mqtt-host", "127.0.0.1", "--mqtt-port", std::to_string(port)});
  ASSERT_TRUE(svc.ok());
  kor_test::child sub =
      kor_test::spawn({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port), "-t",
                       "/band/" + svc.band(), "-C", "1"},
                      d / "sub.out");
  kor::json_ref r =
      svc.ctl("add-device", {"name=late", "wireguard_pubkey=" + band_test::random_key_b64(9),
                             "endpoints=[\"192.0.2.1:1/local\"]"});
  ASSERT_TRUE(r);
  EXPECT_STREQ(json_string_value(json_object_get(r.get(), "notify")), "published");
  // The subscriber may not be subscribed yet when the first announcement
  // goes out: announce again until it has its one message and ends.
  bool got = false;
  for (int i = 0; i < 20 && !got; i++) {
    got = kor_test::wait_until(500ms, [&] { return !sub.running(); });
    if (!got) svc.ctl("notify");
  }
  EXPECT_TRUE(got);
  EXPECT_NE(kor_test::read_file(d / "sub.out").find("{\"event\": \"conf\"}"), std::string::npos)
      << kor_test::read_file(d / "sub.out");
  sub.stop();
  broker.stop();
}

}  // namespace
