// tasks_test_util.h: helpers of the event-channel and task-thread tests: a
// mosquitto broker with a password file, and this process's log in a file.
#pragma once

#include <chrono>
#include <string>

#include "kor_test.h"

namespace tasks_test {

inline constexpr const char *kBrokerUser = "korvane";
inline constexpr const char *kBrokerPassword = "27182818";

// A mosquitto broker on a loopback port, refusing anonymous clients. It can
// be stopped and started again on the same port.
class broker {
 public:
  // port 0: a free one.
  explicit broker(uint16_t port = 0);
  ~broker();
  broker(const broker &) = delete;
  broker &operator=(const broker &) = delete;

  static bool available();
  // start runs the broker and waits until it accepts connections.
  bool start();
  void stop();
  uint16_t port() const { return port_; }
  std::string log() const { return kor_test::read_file(dir_ / "broker.log"); }
  // publish sends `payload` on `topic` at QoS 0 with the right password.
  bool publish(const std::string &topic, const std::string &payload);

 private:
  kor_test::temp_dir dir_;
  uint16_t port_;
  kor_test::child proc_;
};

// This process's standard output (where the log goes) redirected into a
// file while the object lives, readable at any time; copied to standard
// error at the end when the test has failed.
class log_file {
 public:
  log_file();
  ~log_file();
  log_file(const log_file &) = delete;
  log_file &operator=(const log_file &) = delete;
  std::string text() const;
  int count(const std::string &needle) const;
  // wait_count waits up to `limit` until `needle` is on at least `n` lines.
  bool wait_count(const std::string &needle, int n, std::chrono::milliseconds limit) const;

 private:
  kor_test::temp_dir dir_;
  int saved_ = -1;
};

// set_env sets one environment variable of this process.
void set_env(const std::string &name, const std::string &value);

}  // namespace tasks_test
