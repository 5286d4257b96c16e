// The tunnel's UDP socket on Windows with the system's offloads, which wine
// refuses, answered by the Winsock double as Windows answers them: which
// kept datagrams leave together in one segmented send, and the fallbacks,
// for a socket whose probe found no segmentation and for a destination
// whose segmented sends the system refuses. Real sockets on loopback get
// the datagrams, so their order and bytes are checked as the peer sees
// them.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kor_test.h"
#include "korvane.h"
#include "korvane_tunnel_iface.h"
#include "korvane_winsock.h"
#include "odr.h"
#include "vsock.h"
#include "vtc_log.h"
#include "wsa_double.h"

namespace {

uint64_t fake_now = 1000;
uint64_t fake_clock(void) { return fake_now; }

class UdpWin32 : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ODR_libinit();
    vtc_loginit();
  }

  void SetUp() override {
    saved_vl_ = band_vl;
    band_vl = vtc_logopen("band", nullptr);
    fp_ = tmpfile();
    band_vl->fp = fp_;
    for (peer &p : peers_) {
      p.sock = open(&p.addr);
      ASSERT_NE(p.sock.get(), ODR_BAD_SOCKET);
    }
    udp_ = open(&udp_addr_);
    ASSERT_EQ(odr_set_nonblock(udp_.get(), true), 0);
    fake_now = 1000;
    kor::wintun_test::set_clock(fake_clock);
  }

  void TearDown() override {
    korvane_tunnel_iface_close();  // forgets the socket
    kor::wintun_test::set_clock(nullptr);
    vtc_logclose(band_vl);
    band_vl = saved_vl_;
    fclose(fp_);
  }

  static kor::unique_socket open(sockaddr_in *addr) {
    kor::unique_socket s{odr_socket(AF_INET, SOCK_DGRAM, 0)};
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(SOCKET(s.get()), reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    int len = sizeof *addr;
    EXPECT_EQ(getsockname(SOCKET(s.get()), reinterpret_cast<sockaddr *>(addr), &len), 0);
    return s;
  }

  // The datagram numbered `seq`, of `len` bytes.
  static std::vector<char> datagram(int seq, size_t len) {
    std::vector<char> d(len, char(seq));
    d[0] = char(seq >> 8);
    return d;
  }

  // A kept send of datagram `seq` to peer `to`, from a buffer that lives
  // until the flush.
  void kept(int to, int seq, size_t len) {
    held_.push_back(datagram(seq, len));
    ASSERT_EQ(korvane_tunnel_iface_send_kept(udp_.get(), held_.back().data(), len,
                                             &peers_[to].addr),
              long(len));
    peers_[to].want.push_back(held_.back());
  }
  void plain(int to, int seq, size_t len) {
    const std::vector<char> d = datagram(seq, len);
    ASSERT_EQ(korvane_tunnel_iface_send(udp_.get(), d.data(), len, &peers_[to].addr), long(len));
    peers_[to].want.push_back(d);
  }
  void flush() {
    korvane_tunnel_iface_flush();
    held_.clear();
  }

  // Each peer got what was sent to it, in order, and nothing else.
  void expect_received() {
    for (size_t i = 0; i < peers_.size(); i++) {
      peer &p = peers_[i];
      for (size_t k = 0; k < p.want.size(); k++) {
        ASSERT_EQ(vsock_wait_readable(p.sock.get(), 5000), VSOCK_WAIT_READY) << i << " " << k;
        char b[65536];
        const int n = recv(SOCKET(p.sock.get()), b, sizeof b, 0);
        ASSERT_EQ(n, int(p.want[k].size())) << i << " " << k;
        EXPECT_EQ(memcmp(b, p.want[k].data(), size_t(n)), 0) << i << " " << k;
      }
      EXPECT_EQ(vsock_wait_readable(p.sock.get(), 0), VSOCK_WAIT_TIMEOUT) << i;
      p.want.clear();
    }
  }

  std::string log_text() { return kor_test::read_stream(fp_); }

  struct peer {
    kor::unique_socket sock;
    sockaddr_in addr{};
    std::vector<std::vector<char>> want;
  };
  std::vector<peer> peers_ = std::vector<peer>(2);
  kor::unique_socket udp_;
  sockaddr_in udp_addr_{};
  std::vector<std::vector<char>> held_;
  struct vtc_handle *saved_vl_ = nullptr;
  FILE *fp_ = nullptr;
};

}  // namespace

// Runs of datagrams to one destination leave as one segmented send while
// each is as long as the first (the last may be shorter), up to 64
// datagrams or 65,000 bytes; anything else ends the run, and a run of one
// leaves with a plain send. A plain send in between keeps the order.
TEST_F(UdpWin32, RunsLeaveAsSegmentedSends) {
  struct send_step {
    int to;  // peer 0 or 1; -1: a plain send to peer 0
    size_t len;
    int times;
  };
  struct Case {
    const char *name;
    std::vector<send_step> steps;
    std::vector<std::string> controls;
    int sendtos;
  };
  const Case cases[] = {
      {"one run", {{0, 1400, 4}}, {"UDP_SEND_MSG_SIZE 1400, 4 buffers, 5600 bytes"}, 0},
      {"a shorter one ends the run",
       {{0, 1400, 2}, {0, 700, 1}, {0, 1400, 1}},
       {"UDP_SEND_MSG_SIZE 1400, 3 buffers, 3500 bytes"},
       1},
      {"a longer one starts anew", {{0, 700, 1}, {0, 1400, 1}}, {}, 2},
      {"another destination starts anew",
       {{0, 1400, 2}, {1, 1400, 2}, {0, 1400, 1}},
       {"UDP_SEND_MSG_SIZE 1400, 2 buffers, 2800 bytes",
        "UDP_SEND_MSG_SIZE 1400, 2 buffers, 2800 bytes"},
       1},
      {"a plain send keeps the order",
       {{0, 1400, 2}, {-1, 1400, 1}, {0, 1400, 1}},
       {"UDP_SEND_MSG_SIZE 1400, 2 buffers, 2800 bytes"},
       2},
      {"64 datagrams at most",
       {{0, 100, 70}},
       {"UDP_SEND_MSG_SIZE 100, 64 buffers, 6400 bytes",
        "UDP_SEND_MSG_SIZE 100, 6 buffers, 600 bytes"},
       0},
      {"65,000 bytes at most",
       {{0, 1400, 50}},
       {"UDP_SEND_MSG_SIZE 1400, 46 buffers, 64400 bytes",
        "UDP_SEND_MSG_SIZE 1400, 4 buffers, 5600 bytes"},
       0},
  };
  kor_wintest::wsa_double wsa;
  wsa.offer_segmentation(true);
  korvane_tunnel_iface_tune_udp(udp_.get());
  EXPECT_NE(log_text().find("band [INFO] UDP offloads: send segmentation on"), std::string::npos)
      << log_text();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    wsa.reset();
    int seq = 0;
    for (const send_step &s : c.steps)
      for (int i = 0; i < s.times; i++) {
        if (s.to < 0)
          plain(0, seq++, s.len);
        else
          kept(s.to, seq++, s.len);
      }
    flush();
    EXPECT_EQ(wsa.controls(), c.controls);
    EXPECT_EQ(wsa.calls()["sendto"], c.sendtos);
    expect_received();
  }
}

// Where the probe finds no segmentation (wine, older systems), a kept
// datagram leaves at once with its own send: nothing is held for a flush.
TEST_F(UdpWin32, WithoutSegmentationEachLeavesAtOnce) {
  kor_wintest::wsa_double wsa;
  korvane_tunnel_iface_tune_udp(udp_.get());
  EXPECT_NE(log_text().find("band [INFO] UDP offloads: send segmentation off "
                            "(getsockopt(UDP_SEND_MSG_SIZE): "),
            std::string::npos)
      << log_text();
  wsa.reset();
  for (int i = 0; i < 3; i++) {
    kept(0, i, 1400);
    EXPECT_EQ(wsa.calls()["sendto"], i + 1);
  }
  flush();
  EXPECT_EQ(wsa.calls().count("WSASendMsg"), 0u);
  expect_received();
}

// A destination whose segmented send the system refuses gets its runs one
// datagram per send for 30 s, said once; the others keep theirs; then a
// segmented send is tried again. A full buffer loses that run only, as it
// would single sends, and is no refusal.
TEST_F(UdpWin32, RefusedDestinationFallsBackForAWhile) {
  kor_wintest::wsa_double wsa;
  wsa.offer_segmentation(true);
  korvane_tunnel_iface_tune_udp(udp_.get());
  wsa.refuse_segments_to(ntohs(peers_[1].addr.sin_port), WSAEINVAL);
  auto run = [&](int to) {
    wsa.reset();
    for (int i = 0; i < 3; i++) kept(to, i, 1400);
    flush();
    return std::make_pair(wsa.calls()["WSASendMsg"], wsa.calls()["sendto"]);
  };
  auto refusals = [&] {
    const std::string t = log_text();
    int n = 0;
    for (size_t at = t.find("Segmented UDP sends to"); at != std::string::npos;
         at = t.find("Segmented UDP sends to", at + 1))
      n++;
    return n;
  };
  EXPECT_EQ(run(0), std::make_pair(1, 0));
  EXPECT_EQ(run(1), std::make_pair(1, 3));  // refused, then one by one
  char a[32];
  snprintf(a, sizeof a, "127.0.0.1:%u refused (", ntohs(peers_[1].addr.sin_port));
  EXPECT_NE(log_text().find(std::string("band [WARN] BANDEC_XXXXX: Segmented UDP sends to ") + a),
            std::string::npos)
      << log_text();
  fake_now += 29000;
  EXPECT_EQ(run(1), std::make_pair(0, 3));
  EXPECT_EQ(run(0), std::make_pair(1, 0));
  expect_received();
  fake_now += 1000;
  wsa.refuse_segments_to(0, 0);
  EXPECT_EQ(run(1), std::make_pair(1, 0));  // tried again, and taken
  EXPECT_EQ(run(1), std::make_pair(1, 0));
  EXPECT_EQ(refusals(), 1);
  expect_received();

  // A full buffer: the run is lost, the next one is segmented again.
  wsa.refuse_segments_to(ntohs(peers_[0].addr.sin_port), WSAEWOULDBLOCK);
  EXPECT_EQ(run(0), std::make_pair(1, 0));
  peers_[0].want.clear();
  wsa.refuse_segments_to(0, 0);
  EXPECT_EQ(run(0), std::make_pair(1, 0));
  EXPECT_EQ(refusals(), 1);
  expect_received();
}
