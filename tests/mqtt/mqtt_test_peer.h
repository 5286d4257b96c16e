// mqtt_test_peer.h: helpers of the MQTT client's tests: a hand-driven clock
// for the client's seconds, a scripted TCP peer on loopback that plays the
// broker byte by byte (or floods the client from a thread of its own), and
// the PUBLISH packets such a broker sends.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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
    stop_flood();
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
  // side of the connection takes them, while the test goes on; with
  // `repeat` it starts over at each end, as a broker that never stops.
  // stop_flood ends it early (the destructor does too); join_flood waits for
  // the end and tells whether everything went out, which a repeating flood
  // never does. flood_sent counts the bytes sent so far.
  void flood(std::vector<uint8_t> bytes, bool repeat = false) {
    flooder_ = std::thread([this, b = std::move(bytes), repeat] {
      size_t off = 0;
      while (!flood_stop_.load()) {
        if (off == b.size()) {
          if (!repeat || b.empty()) {
            flood_done_ = true;
            return;
          }
          off = 0;
        }
        // Short waits, so that stop_flood is seen while the client's side
        // is full.
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, 50) == 0) continue;
        const ssize_t n =
            ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (n <= 0) return;
        off += size_t(n);
        flood_sent_ += size_t(n);
      }
    });
  }
  void stop_flood() { flood_stop_ = true; }
  bool join_flood() {
    if (flooder_.joinable()) flooder_.join();
    return flood_done_;
  }
  size_t flood_sent() const { return flood_sent_.load(); }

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

  // recv_packet reads one whole packet of the client (its first byte, the
  // remaining length and that many bytes), waiting at most `limit` for each
  // part; empty when it is not all there in time or its length is malformed.
  std::vector<uint8_t> recv_packet(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::vector<uint8_t> out = recv_exact(1, limit);
    if (out.size() != 1) return {};
    size_t len = 0;
    for (int i = 0;; i++) {
      if (i == 4) return {};  // a fifth length byte
      const std::vector<uint8_t> b = recv_exact(1, limit);
      if (b.size() != 1) return {};
      out.push_back(b[0]);
      len |= size_t(b[0] & 0x7f) << (7 * i);
      if ((b[0] & 0x80) == 0) break;
    }
    const std::vector<uint8_t> body = recv_exact(len, limit);
    if (body.size() != len) return {};
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }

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
  std::atomic<bool> flood_stop_{false};
  std::atomic<size_t> flood_sent_{0};
  bool flood_done_ = false;  // written by the flooder, read after the join
  uint16_t port_ = 0;
};

// publish_packet is a PUBLISH as the broker sends it: `flags` (QoS and
// duplicate bits), the topic, the identifier (only for QoS above 0) and the
// message, behind a remaining length of as many bytes as it needs.
inline std::vector<uint8_t> publish_packet(uint8_t flags, const std::string &topic,
                                           uint16_t id, const std::string &msg) {
  std::vector<uint8_t> body;
  body.push_back(uint8_t(topic.size() >> 8));
  body.push_back(uint8_t(topic.size()));
  body.insert(body.end(), topic.begin(), topic.end());
  if (flags & 0x06) {
    body.push_back(uint8_t(id >> 8));
    body.push_back(uint8_t(id));
  }
  body.insert(body.end(), msg.begin(), msg.end());
  std::vector<uint8_t> out{uint8_t(0x30 | (flags & 0x0f))};
  size_t left = body.size();
  do {
    uint8_t b = uint8_t(left & 0x7f);
    left >>= 7;
    if (left != 0) b |= 0x80;
    out.push_back(b);
  } while (left != 0);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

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
