// The MQTT client against a real mosquitto broker on a loopback port of its
// own, with a password file; messages come from mosquitto_pub. The broker's
// own log shows that the acknowledgement flows finish on its side.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kor_test.h"
#include "mqtt.h"
#include "mqtt_int.h"
#include "mqtt_test_peer.h"

namespace {

using namespace std::chrono_literals;
using mqtt_test::manual_clock;
using mqtt_test::received;

const char *const kUser = "korvane";
const char *const kPassword = "31415926";
const char *const kTopic = "/band/6ba7b810-9dad-11d1-80b4-00c04fd430c8";

class MqttBroker : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char *p : {"mosquitto", "mosquitto_passwd", "mosquitto_pub"})
      if (!kor_test::have_program(p)) GTEST_SKIP() << p << " is not installed";
    port_ = kor_test::free_tcp_port();
    const std::string passwd = dir_ / "passwd";
    ASSERT_EQ(kor_test::run({"mosquitto_passwd", "-b", "-c", passwd, kUser, kPassword}).status, 0);
    std::string conf = "listener " + std::to_string(port_) + " 127.0.0.1\n" +
                       "allow_anonymous false\n" + "password_file " + passwd + "\n" +
                       "persistence false\n" + "log_dest stderr\n" + "log_type all\n";
    // Started as root the broker would drop to its own user and then fail
    // to read the root-owned password file.
    if (kor_test::is_root()) conf += "user root\n";
    kor_test::write_file(dir_ / "mosquitto.conf", conf);
    broker_ = kor_test::spawn({"mosquitto", "-c", dir_ / "mosquitto.conf"}, "", log_path());
    ASSERT_TRUE(kor_test::wait_until(5s, [&] { return kor_test::can_connect("127.0.0.1", port_); }))
        << kor_test::read_file(log_path());
  }

  std::string log_path() const { return dir_ / "broker.log"; }
  std::string broker_log() const { return kor_test::read_file(log_path()); }
  bool log_has(const std::string &needle) {
    return broker_log().find(needle) != std::string::npos;
  }

  // Connects a client, queues its CONNECT and runs service calls until the
  // broker has answered it (or the client stopped).
  void connect(const char *password) {
    const odr_socket_t s = mqtt_tcp_connect("127.0.0.1", std::to_string(port_).c_str());
    ASSERT_NE(s, ODR_BAD_SOCKET);
    fd_.reset(s);
    ASSERT_EQ(mqtt_client_init(&c_, s, sendbuf_, sizeof sendbuf_, recvbuf_, sizeof recvbuf_,
                               mqtt_test::record_publish),
              MQTT_OK);
    c_.publish_response_callback_state = &got_;
    ASSERT_EQ(mqtt_client_connect(&c_, nullptr, nullptr, nullptr, 0, kUser, password,
                                  MQTT_CONNECT_CLEAN_SESSION, 400),
              MQTT_OK);
    ASSERT_TRUE(sync_until([&] {
      return c_.error < 0 || mqtt_queue_item(&c_.mq, 0)->state == PKT_COMPLETE;
    }));
  }

  bool sync_until(const std::function<bool()> &cond) {
    return kor_test::wait_until(5s, [&] {
      last_ = mqtt_client_sync(&c_);
      return cond();
    });
  }

  void publish(int qos, const std::string &msg) {
    const auto r = kor_test::run({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(port_),
                                  "-u", kUser, "-P", kPassword, "-i", "pubber", "-t", kTopic,
                                  "-q", std::to_string(qos), "-m", msg},
                                 {}, 10s);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  kor_test::temp_dir dir_;
  uint16_t port_ = 0;
  kor_test::child broker_;
  manual_clock clock_;
  kor::unique_socket fd_;
  uint8_t sendbuf_[2048];
  uint8_t recvbuf_[1024];
  mqtt_client c_{};
  std::vector<received> got_;
  int last_ = MQTT_OK;
};

TEST_F(MqttBroker, SessionSubscribeAndAllQosLevels) {
  connect(kPassword);
  ASSERT_EQ(c_.error, MQTT_OK) << mqtt_error_name(c_.error);
  ASSERT_TRUE(log_has("u'korvane'")) << broker_log();

  ASSERT_EQ(mqtt_client_subscribe(&c_, kTopic, 2), MQTT_OK);
  mqtt_queued_packet *sub = mqtt_queue_item(&c_.mq, 1);
  ASSERT_TRUE(sync_until([&] { return sub->state == PKT_COMPLETE; }));
  ASSERT_EQ(c_.error, MQTT_OK) << mqtt_error_name(c_.error);

  for (int qos = 0; qos <= 2; qos++) {
    SCOPED_TRACE(qos);
    const std::string msg = R"({"event": "conf", "qos": )" + std::to_string(qos) + "}";
    publish(qos, msg);
    ASSERT_TRUE(sync_until([&] { return got_.size() == size_t(qos) + 1; }));
    EXPECT_EQ(got_.back().topic, kTopic);
    EXPECT_EQ(got_.back().message, msg);
    EXPECT_EQ(got_.back().qos, qos);
  }
  // Our PUBACK and, after the broker's PUBREL, our PUBCOMP reached it.
  EXPECT_TRUE(sync_until([&] {
    return log_has("Received PUBACK from auto-") && log_has("Received PUBCOMP from auto-");
  })) << broker_log();
  EXPECT_EQ(c_.error, MQTT_OK) << mqtt_error_name(c_.error);
}

TEST_F(MqttBroker, KeepAlivePingIsAnswered) {
  connect(kPassword);
  ASSERT_EQ(c_.error, MQTT_OK);
  clock_.advance(401);
  ASSERT_EQ(mqtt_client_sync(&c_), MQTT_OK);  // queues the PINGREQ
  mqtt_queued_packet *ping = mqtt_queue_find(&c_.mq, MQTT_CONTROL_PINGREQ, nullptr);
  ASSERT_NE(ping, nullptr);
  ASSERT_TRUE(sync_until([&] { return ping->state == PKT_COMPLETE; }));
  EXPECT_EQ(c_.error, MQTT_OK);
  EXPECT_TRUE(log_has("Received PINGREQ from auto-")) << broker_log();
  EXPECT_EQ(c_.number_of_timeouts, 0);
}

TEST_F(MqttBroker, WrongPasswordIsRefused) {
  connect("00000000");
  EXPECT_EQ(c_.error, MQTT_ERROR_CONNECTION_REFUSED);
  EXPECT_STREQ(mqtt_error_name(last_), "MQTT_ERROR_CONNECTION_REFUSED");
  EXPECT_EQ(mqtt_client_sync(&c_), MQTT_ERROR_CONNECTION_REFUSED);
}

TEST_F(MqttBroker, BrokerGoneIsASocketError) {
  connect(kPassword);
  ASSERT_EQ(c_.error, MQTT_OK);
  broker_.stop();
  // At the latest the keep-alive ping (and its resends) finds the closed
  // connection; a send there must fail, never raise SIGPIPE.
  ASSERT_TRUE(kor_test::wait_until(5s, [&] {
    clock_.advance(401);
    last_ = mqtt_client_sync(&c_);
    return c_.error == MQTT_ERROR_SOCKET_ERROR;
  })) << mqtt_error_name(c_.error);
  EXPECT_STREQ(mqtt_error_name(last_), "MQTT_ERROR_SOCKET_ERROR");
  EXPECT_EQ(mqtt_client_sync(&c_), MQTT_ERROR_SOCKET_ERROR);
}

}  // namespace
