/*
 * Runs a real mosquitto as a child process and turns this process's standard output into a
 * searchable file. The broker's constructor only writes the password file and configuration; start
 * and stop reuse them, so a restart keeps port and users. The log half swaps file descriptor 1, so
 * code printing there needs no change.
 */
#include "tasks_test_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

namespace tasks_test {

using namespace std::chrono_literals;

broker::broker(uint16_t port) : port_(port != 0 ? port : kor_test::free_tcp_port()) {
  const std::string passwd = dir_ / "passwd";
  if (available())
    kor_test::run({"mosquitto_passwd", "-b", "-c", passwd, kBrokerUser, kBrokerPassword});
  std::string conf = "listener " + std::to_string(port_) + " 127.0.0.1\n" +
                     "allow_anonymous false\n" + "password_file " + passwd + "\n" +
                     "persistence false\n" + "log_dest stderr\n" + "log_type all\n";
  // Started as root the broker would drop to its own user and then fail to
  // read the root-owned password file.
  if (kor_test::is_root()) conf += "user root\n";
  kor_test::write_file(dir_ / "mosquitto.conf", conf);
}

broker::~broker() { stop(); }

bool broker::available() {
  for (const char *p : {"mosquitto", "mosquitto_passwd", "mosquitto_pub"})
    if (!kor_test::have_program(p)) return false;
  return true;
}

bool broker::start() {
  proc_ = kor_test::spawn({"mosquitto", "-c", dir_ / "mosquitto.conf"}, "", dir_ / "broker.log");
  // A spawned broker is not listening yet, so a successful connect is the sign of readiness; false
  // after 10 s.
  return kor_test::wait_until(10s, [&] { return kor_test::can_connect("127.0.0.1", port_); });
}

void broker::stop() {
  // The destructor also comes here when start was never called.
  if (proc_.pid() > 0) proc_.stop();
}

bool broker::publish(const std::string &topic, const std::string &payload) {
  const auto r = kor_test::run({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(port_),
                                "-u", kBrokerUser, "-P", kBrokerPassword, "-t", topic, "-q", "0",
                                "-m", payload},
                               {}, 10s);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.status == 0;
}

log_file::log_file() {
  // Text buffered so far belongs to the old output, so it must leave before descriptor 1 changes.
  fflush(stdout);
  saved_ = dup(1);
  const int fd = open((dir_ / "log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
  dup2(fd, 1);
  close(fd);
}

log_file::~log_file() {
  // Flushed while descriptor 1 is still the file, or the tail would miss the copy below.
  fflush(stdout);
  dup2(saved_, 1);
  close(saved_);
  // gtest's own reports went into the file too: show them with the log.
  if (::testing::Test::HasFailure()) fprintf(stderr, "%s", kor_test::read_file(dir_ / "log").c_str());
}

std::string log_file::text() const {
  fflush(stdout);
  return kor_test::read_file(dir_ / "log");
}

int log_file::count(const std::string &needle) const {
  std::istringstream in(text());
  std::string line;
  int n = 0;
  // Counts lines, not occurrences: "x x\ny\nx" holds "x" on 2 lines.
  while (std::getline(in, line))
    if (line.find(needle) != std::string::npos) n++;
  return n;
}

bool log_file::wait_count(const std::string &needle, int n, std::chrono::milliseconds limit) const {
  return kor_test::wait_until(limit, [&] { return count(needle) >= n; });
}

void set_env(const std::string &name, const std::string &value) {
  // The 1 replaces an existing value.
  setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace tasks_test
