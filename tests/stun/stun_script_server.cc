/*
 * Answers STUN Binding Requests on loopback from a background thread and misbehaves as a script
 * tells it. The constructor binds both ports on both addresses and starts the thread; loop() polls
 * the sockets and hands each datagram to answer(), which records the request, takes a copy of the
 * script and picks the socket the reply leaves from. One mutex guards the script and the recorded
 * requests, which the test's thread reaches too, while the flood state stays with the server
 * thread.
 */
#include "stun_script_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "kor_test.h"

namespace stun_test {
namespace {

void put16(std::vector<uint8_t> &v, uint16_t x) {
  v.push_back(uint8_t(x >> 8));
  v.push_back(uint8_t(x));
}
void put32(std::vector<uint8_t> &v, uint32_t x) {
  put16(v, uint16_t(x >> 16));
  put16(v, uint16_t(x));
}
// Appends 12 bytes: the type, a value length of 8, then a zero byte, family 1 for IPv4, the port
// and the address.
void put_addr(std::vector<uint8_t> &v, uint16_t type, const endpoint &e) {
  put16(v, type);
  put16(v, 8);
  v.push_back(0);
  v.push_back(1);
  put16(v, e.port);
  put32(v, e.addr);
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int bind_udp(uint32_t addr, uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(addr);
  sin.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0) {
    close(fd);
    return -1;
  }
  // poll() may report a datagram that is gone by the time it is read; a blocking read would then
  // hold up the loop, and with it the join in the destructor.
  fcntl(fd, F_SETFL, O_NONBLOCK);
  return fd;
}

void send_to(int fd, const std::vector<uint8_t> &d, const endpoint &to) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(to.addr);
  sin.sin_port = htons(to.port);
  (void)sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
}

}  // namespace

std::vector<uint8_t> binding_response(const uint8_t id[16], const endpoint &mapped,
                                      const endpoint &source, const endpoint *changed,
                                      bool xor_mapped_std) {
  std::vector<uint8_t> v;
  put16(v, 0x0101);
  put16(v, 0);
  v.insert(v.end(), id, id + 16);
  put_addr(v, 0x0001, mapped);
  put_addr(v, 0x0004, source);
  if (changed != nullptr) put_addr(v, 0x0005, *changed);
  if (xor_mapped_std)
    put_addr(v, 0x0020, {mapped.addr ^ 0x2112A442u, uint16_t(mapped.port ^ 0x2112)});
  // The length counts the attributes without the 20-byte header and is known only now: 24 for the
  // two fixed ones, 48 with both optional ones.
  const size_t body = v.size() - 20;
  v[2] = uint8_t(body >> 8);
  v[3] = uint8_t(body);
  return v;
}

std::vector<std::vector<uint8_t>> stray_datagrams(const uint8_t id[16]) {
  std::vector<std::vector<uint8_t>> out;
  out.push_back({id[0], 0x01, 0x02});  // too short for an ID
  out.push_back(kor_test::random_bytes(40, id[1]));
  const endpoint forged{0x0A090909, 9};  // 10.9.9.9:9: taken, it would change the mapping
  uint8_t other[16];
  memcpy(other, id, 16);
  other[0] = uint8_t(id[0] == 1 ? 2 : 1);  // a reply to another test
  out.push_back(binding_response(other, forged, forged, nullptr, false));
  memcpy(other, id, 16);
  other[15] ^= 0xFF;  // right test number, wrong rest of the ID
  out.push_back(binding_response(other, forged, forged, nullptr, false));
  return out;
}

script_server::script_server() {
  addr1_ = 0x7F000001;
  addr2_ = 0x7F000002;
  // fds_[3] is the mark of success: it is bound last and put back to -1 if another socket failed.
  // Each new attempt first closes what the last one left open, since both ports must be free on
  // both addresses.
  for (int attempt = 0; attempt < 20 && fds_[3] < 0; attempt++) {
    for (int &fd : fds_) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
    port1_ = kor_test::free_udp_port();
    port2_ = kor_test::free_udp_port();
    if (port1_ == port2_) continue;
    fds_[0] = bind_udp(addr1_, port1_);
    fds_[1] = bind_udp(addr1_, port2_);
    fds_[2] = bind_udp(addr2_, port1_);
    fds_[3] = bind_udp(addr2_, port2_);
    if (fds_[0] < 0 || fds_[1] < 0 || fds_[2] < 0) {
      if (fds_[3] >= 0) close(fds_[3]);
      fds_[3] = -1;
    }
  }
  if (fds_[3] < 0) ADD_FAILURE() << "the scripted STUN server found no ports";
  // Started last, because loop() reads the descriptors and ports without a lock.
  thread_ = std::thread([this] { loop(); });
}

// An idle thread notices stop_ after one poll timeout of 10 ms; the sockets are closed only once
// it has ended.
script_server::~script_server() {
  stop_ = true;
  thread_.join();
  for (int fd : fds_)
    if (fd >= 0) close(fd);
}

void script_server::set_script(const script &s) {
  std::lock_guard<std::mutex> g(mtx_);
  script_ = s;
}

std::vector<seen_request> script_server::requests() {
  std::lock_guard<std::mutex> g(mtx_);
  return seen_;
}

void script_server::clear_requests() {
  std::lock_guard<std::mutex> g(mtx_);
  seen_.clear();
}

void script_server::loop() {
  while (!stop_) {
    pollfd p[4];
    for (int i = 0; i < 4; i++) p[i] = {fds_[i], POLLIN, 0};
    (void)poll(p, 4, 10);
    // The poll timeout also paces the flood: with no traffic, one batch of four strays goes out
    // about every 10 ms.
    if (flood_fd_ >= 0) {
      if (now_ms() < flood_until_ms_) {
        uint8_t id[16] = {1};
        for (const auto &d : stray_datagrams(id)) send_to(flood_fd_, d, flood_to_);
      } else {
        flood_fd_ = -1;
      }
    }
    for (int i = 0; i < 4; i++) {
      if (!(p[i].revents & POLLIN)) continue;
      uint8_t buf[2048];
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      const ssize_t n =
          recvfrom(fds_[i], buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl);
      if (n <= 0) continue;
      answer(i, buf, size_t(n), {ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)});
    }
  }
}

void script_server::answer(int sock_index, const uint8_t *req, size_t len, const endpoint &from) {
  if (len < 20) return;
  uint32_t flags = 0;
  for (size_t off = 20; off + 4 <= len;) {
    const uint16_t t = uint16_t(req[off] << 8 | req[off + 1]);
    const uint16_t l = uint16_t(req[off + 2] << 8 | req[off + 3]);
    // An attribute that claims more bytes than are left ends the walk; flags found before it still
    // count.
    if (off + 4 + l > len) break;
    if (t == 0x0003 && l == 4)
      flags = uint32_t(req[off + 4]) << 24 | uint32_t(req[off + 5]) << 16 |
              uint32_t(req[off + 6]) << 8 | req[off + 7];
    off += 4 + l;
  }
  const bool to_alt_addr = sock_index >= 2;
  const bool to_alt_port = sock_index % 2 == 1;
  script s;
  {
    // Recorded before silence or a flood is decided, so tests can see unanswered requests too. The
    // copy of the script lets the sends below run without the lock.
    std::lock_guard<std::mutex> g(mtx_);
    s = script_;
    seen_.push_back(
        {req[4], from, {to_alt_addr ? addr2_ : addr1_, to_alt_port ? port2_ : port1_}, flags});
  }
  const int test_num = req[4];
  if (test_num == 1 && s.flood_test1_ms > 0) {
    flood_fd_ = fds_[sock_index];
    flood_to_ = from;
    flood_until_ms_ = now_ms() + s.flood_test1_ms;
    return;
  }
  if (s.silent_tests.count(test_num)) return;

  int reply_index = sock_index;
  if (s.honour_change) {
    // Flag 4 flips the address and flag 2 the port, relative to the socket that received: flags 6
    // on socket 0 answer from socket 3, and on socket 3 from socket 0.
    const bool alt_addr = (flags & 4) ? !to_alt_addr : to_alt_addr;
    const bool alt_port = (flags & 2) ? !to_alt_port : to_alt_port;
    reply_index = (alt_addr ? 2 : 0) + (alt_port ? 1 : 0);
  }
  endpoint mapped = s.has_mapped_override ? s.mapped_override : from;
  if (to_alt_addr) mapped.port = uint16_t(mapped.port + s.alt_addr_port_shift);
  const endpoint source{reply_index >= 2 ? addr2_ : addr1_, reply_index % 2 ? port2_ : port1_};
  const endpoint changed = alternate();
  const uint8_t *id = req + 4;
  if (s.strays)
    for (const auto &d : stray_datagrams(id)) send_to(fds_[reply_index], d, from);
  send_to(fds_[reply_index],
          binding_response(id, mapped, source, s.changed_address ? &changed : nullptr,
                           s.xor_mapped_std),
          from);
}

}  // namespace stun_test
