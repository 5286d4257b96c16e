#include "korvane_connmgr.h"

#include <gtest/gtest.h>

#include <string>

#include "band_test_util.h"
#include "korvane.h"
#include "korvane_confmgr.h"
#include "korvane_enroll.h"

namespace {

constexpr const char *kUuid = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
// Asks the system rather than the manager, so a wrongly remembered port would show.
int bound_port(odr_socket_t fd) {
  struct sockaddr_in sin;
  socklen_t len = sizeof sin;
  if (getsockname(int(fd), reinterpret_cast<struct sockaddr *>(&sin), &len) != 0) return -1;
  return ntohs(sin.sin_port);
}

class Kcm : public ::testing::Test {
 protected:
  void SetUp() override {
    enroll_dir_ = dir_.path();
    band_test::enter_enroll_dir(enroll_dir_);
    ASSERT_TRUE(band_test::select_band(enroll_dir_, kUuid));
    static const bool kcm_ready = (KCM_init(), true);  // the handle lives for the process
    (void)kcm_ready;
    band_test::stun_stub(2, "192.0.2.1");
  }
  void TearDown() override {
    kor::kcm_test::reset();
    CNF_fini();
    KVE_fini();
    band_test::stun_stub_off();
  }
  // Installs a configuration whose listen port is `port`.
  void install(int port) {
    kor_test::write_file(
        enroll_dir_ + "/conf_" + kUuid + ".json",
        "{\"interface\": {\"private_ip\": \"10.77.0.1\", \"private_mask\": \"255.255.255.0\", "
        "\"mtu\": 1420, \"listen_port\": " +
            std::to_string(port) +
            ", \"nat_type\": 2, \"remote_addr\": \"192.0.2.1\"}, \"peers\": []}");
    ASSERT_EQ(CNF_check_and_read(), CNF_READ_NO_PEERS);
  }
  kor_test::temp_dir dir_;
  std::string enroll_dir_;
};

TEST_F(Kcm, WithoutConfigurationTheSystemChooses) {
  band_test::stdout_capture cap;
  const int port = KCM_listen_port();
  ASSERT_GT(port, 0);
  EXPECT_EQ(bound_port(KCM_listen_fd()), port);
  EXPECT_EQ(KCM_listen_port(), port);
  EXPECT_NE(cap.text().find("Listening on UDP 0.0.0.0:" + std::to_string(port)), std::string::npos)
      << cap.text();
  // Three uses, one log line: only the first opened a socket.
  EXPECT_EQ(band_test::count_lines(cap.text(), "Listening on UDP"), 1);
}

TEST_F(Kcm, ConfiguredPortIsBoundAndStays) {
  const int want = kor_test::free_udp_port();
  install(want);
  EXPECT_EQ(KCM_listen_port(), want);
  EXPECT_EQ(bound_port(KCM_listen_fd()), want);
  // A later configuration naming another port does not move the socket.
  install(want == 65535 ? want - 1 : want + 1);
  EXPECT_EQ(KCM_listen_port(), want);
  EXPECT_EQ(bound_port(KCM_listen_fd()), want);
}

TEST_F(Kcm, TakenPortFallsBackToASystemPort) {
  // Keeps the port occupied until the test ends.
  kor::unique_socket holder{kcm_open_port(0)};
  ASSERT_NE(holder.get(), ODR_BAD_SOCKET);
  const int taken = bound_port(holder.get());
  EXPECT_EQ(kcm_open_port(taken), ODR_BAD_SOCKET);
  install(taken);
  band_test::stdout_capture cap;
  const int port = KCM_listen_port();
  EXPECT_GT(port, 0);
  EXPECT_NE(port, taken);
  EXPECT_EQ(bound_port(KCM_listen_fd()), port);
  EXPECT_NE(cap.text().find("Failed to bind UDP port " + std::to_string(taken)), std::string::npos)
      << cap.text();
}

}  // namespace
