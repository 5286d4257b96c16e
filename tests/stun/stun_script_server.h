// stun_script_server.h: a small STUN server for tests, run on a thread of the
// test process, whose misbehaviour is chosen by the test.
//
// It listens on four loopback sockets (primary and alternate address, primary
// and alternate port) and answers Binding Requests the way a classic server
// does, built byte by byte here rather than with the client's encoder. The
// script can make it ignore CHANGE-REQUEST, stay silent for given tests (by
// the test number in the first ID byte), report a mapping of its choosing,
// and send stray or forged datagrams before its replies.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace stun_test {

struct endpoint {
  uint32_t addr = 0;  // host order
  uint16_t port = 0;
  bool operator==(const endpoint &) const = default;
};

struct script {
  bool honour_change = true;    // false: answer from the socket that received
  bool changed_address = true;  // put CHANGED-ADDRESS in replies
  bool xor_mapped_std = true;   // add XOR-MAPPED-ADDRESS (0x0020) as current servers do
  bool has_mapped_override = false;
  endpoint mapped_override;          // reported instead of the real source
  uint16_t alt_addr_port_shift = 0;  // added to the reported port for requests to the
                                     // alternate address (a mapping per destination)
  std::set<int> silent_tests;        // test numbers never answered
  bool strays = false;               // before each reply: 3 bytes, garbage, two forged replies
  int flood_test1_ms = 0;            // instead of answering test 1, send strays for this long
};

// A request as the server saw it.
struct seen_request {
  int test_num;
  endpoint from;
  endpoint to;
  uint32_t change_flags;
};

class script_server {
 public:
  // Binds 127.0.0.1 and 127.0.0.2 on two free ports; fails the test if it
  // cannot.
  script_server();
  ~script_server();
  script_server(const script_server &) = delete;
  script_server &operator=(const script_server &) = delete;

  endpoint primary() const { return {addr1_, port1_}; }
  endpoint alternate() const { return {addr2_, port2_}; }
  void set_script(const script &s);
  std::vector<seen_request> requests();
  void clear_requests();

 private:
  void loop();
  void answer(int sock_index, const uint8_t *req, size_t len, const endpoint &from);

  uint32_t addr1_ = 0, addr2_ = 0;
  uint16_t port1_ = 0, port2_ = 0;
  int fds_[4] = {-1, -1, -1, -1};  // (a1,p1) (a1,p2) (a2,p1) (a2,p2)
  std::mutex mtx_;
  script script_;
  std::vector<seen_request> seen_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // flood state, owned by the server thread
  int flood_fd_ = -1;
  endpoint flood_to_;
  int64_t flood_until_ms_ = 0;
};

// Forged datagrams the server sends when asked; the first ID byte of the
// forged replies is `test_num` (or another number) so only a full ID check
// tells them apart.
std::vector<std::vector<uint8_t>> stray_datagrams(const uint8_t id[16]);

// Builds a Binding Response with MAPPED-ADDRESS `mapped`, SOURCE-ADDRESS
// `source`, optionally CHANGED-ADDRESS `changed` and XOR-MAPPED-ADDRESS.
std::vector<uint8_t> binding_response(const uint8_t id[16], const endpoint &mapped,
                                      const endpoint &source, const endpoint *changed,
                                      bool xor_mapped_std);

}  // namespace stun_test
