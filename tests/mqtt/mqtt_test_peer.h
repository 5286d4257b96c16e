// mqtt_test_peer.h: helpers of the MQTT client's tests: a hand-driven clock
// for the client's seconds, and a scripted TCP peer on loopback that plays
// the broker byte by byte.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kor_test.h"
#include "mqtt.h"

namespace mqtt_test {

// Installs itself as the client's clock while it lives.
class manual_clock {
 public:
  explicit manual_clock(time_t start = 1'000'000) {
    now_ = start;
    mqtt_set_time_source([] { return now_; });
  }
  ~manual_clock() { mqtt_set_time_source(nullptr); }
  manual_clock(const manual_clock &) = delete;
  manual_clock &operator=(const manual_clock &) = delete;
  void set(time_t t) { now_ = t; }
  void advance(time_t s) { now_ += s; }
  time_t now() const { return now_; }

 private:
  static inline time_t now_ = 0;
};

// Listens on a loopback port of its own; accept() takes the client's
// connection. Its socket blocks; reads wait with a deadline.
class scripted_peer {
 public:
  scripted_peer() {
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(lfd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(lfd_, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~scripted_peer() {
    join_flood();
    close();
    if (lfd_ >= 0) ::close(lfd_);
  }
  scripted_peer(const scripted_peer &) = delete;
  scripted_peer &operator=(const scripted_peer &) = delete;

  uint16_t port() const { return port_; }
  std::string service() const { return std::to_string(port_); }

  bool accept() {
    pollfd p{lfd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return false;
    fd_ = ::accept(lfd_, nullptr, nullptr);
    return fd_ >= 0;
  }

  void send(const std::vector<uint8_t> &bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << "peer send failed";
      off += size_t(n);
    }
  }
  void send_hex(const std::string &hex) { send(kor_test::from_hex(hex)); }

  // flood sends `bytes` from a thread of its own, as fast as the client's
  // side of the connection takes them, while the test goes on; join_flood
  // waits for the end and tells whether everything went out.
  void flood(std::vector<uint8_t> bytes) {
    flooder_ = std::thread([this, b = std::move(bytes)] {
      size_t off = 0;
      while (off < b.size()) {
        const ssize_t n = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += size_t(n);
      }
      flood_done_ = true;
    });
  }
  bool join_flood() {
    if (flooder_.joinable()) flooder_.join();
    return flood_done_;
  }

  // recv_exact reads `n` bytes, waiting at most `limit` in all; what arrived
  // (short when the time ran out).
  std::vector<uint8_t> recv_exact(size_t n,
                                  std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::vector<uint8_t> out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (out.size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) != 1) break;
      uint8_t buf[4096];
      const ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.insert(out.end(), buf, buf + got);
    }
    return out;
  }
  std::string recv_hex(size_t n) { return kor_test::to_hex(recv_exact(n)); }

  // pending tells whether the client has sent anything not yet read. The
  // client's sends finish inside its service call and loopback delivers at
  // once, so "nothing now" after a call means nothing was sent.
  bool pending() {
    uint8_t b;
    return ::recv(fd_, &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int lfd_ = -1;
  int fd_ = -1;
  std::thread flooder_;
  bool flood_done_ = false;
  uint16_t port_ = 0;
};

// What the publish callback saw.
struct received {
  std::string topic;
  std::string message;
  int qos = 0;
  uint16_t packet_id = 0;
  bool dup = false;
};

inline void record_publish(void *state, const mqtt_response_publish *p) {
  auto *v = static_cast<std::vector<received> *>(state);
  v->push_back({std::string(static_cast<const char *>(p->topic_name), p->topic_name_size),
                std::string(static_cast<const char *>(p->application_message),
                            p->application_message_size),
                p->qos_level, p->packet_id, p->dup_flag != 0});
}

}  // namespace mqtt_test
