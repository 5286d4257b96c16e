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
#include <ostream>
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
      p.sock = kor_wintest::loopback_udp(&p.addr);
      ASSERT_NE(p.sock.get(), ODR_BAD_SOCKET);
    }
    udp_ = kor_wintest::loopback_udp(&udp_addr_);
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
  EXPECT_NE(log_text().find(", receive coalescing off ("), std::string::npos) << log_text();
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

namespace {

// What a receive handed over: the datagram's number and length, whether it
// was cut, and the sender's port.
struct handed {
  int seq;
  size_t len;
  bool truncated;
  unsigned short from;
  bool operator==(const handed &) const = default;
};
std::ostream &operator<<(std::ostream &o, const handed &h) {
  return o << "{" << h.seq << ", " << h.len << (h.truncated ? ", cut" : "") << ", from "
           << h.from << "}";
}

class UdpCoalescing : public UdpWin32 {
 protected:
  // Datagram `seq` of `len` bytes from peer `from` to the tunnel's socket;
  // what the data plane should be handed for it.
  handed send_from(int from, int seq, size_t len) {
    const std::vector<char> d = datagram(seq, len);
    EXPECT_EQ(sendto(SOCKET(peers_[from].sock.get()), d.data(), int(len), 0,
                     reinterpret_cast<const sockaddr *>(&udp_addr_), sizeof udp_addr_),
              int(len));
    const size_t cap = kRoom;
    return {seq, len < cap ? len : cap, len > cap, ntohs(peers_[from].addr.sin_port)};
  }
  std::vector<handed> send_run(int from, int first_seq, size_t len, int times) {
    std::vector<handed> out;
    for (int i = 0; i < times; i++) out.push_back(send_from(from, first_seq + i, len));
    return out;
  }

  // One receive of up to `n` datagrams into records of the loop's size.
  std::vector<handed> recv(int n) {
    std::vector<handed> out;
    korvane_udp_rx rx[8];
    for (int i = 0; i < n; i++) {
      rx[i].buf = records_[i].data();
      rx[i].cap = records_[i].size();
    }
    const long got = korvane_tunnel_iface_recv(udp_.get(), rx, n);
    for (long i = 0; i < got; i++) {
      const auto *b = static_cast<const unsigned char *>(rx[i].buf);
      const int seq = rx[i].len >= 2 ? (b[0] << 8 | b[1]) : -1;
      // Every byte of what was handed over is the datagram's own.
      const std::vector<char> want = datagram(seq, rx[i].len);
      EXPECT_EQ(memcmp(b, want.data(), rx[i].len), 0) << seq;
      EXPECT_TRUE(rx[i].from_ipv4);
      out.push_back({seq, rx[i].len, rx[i].truncated, ntohs(rx[i].from.sin_port)});
    }
    return out;
  }
  // Receives in turns of `n` until a turn comes back short.
  std::vector<handed> recv_all(int n) {
    std::vector<handed> out;
    for (int turns = 0; turns < 64; turns++) {
      const std::vector<handed> got = recv(n);
      out.insert(out.end(), got.begin(), got.end());
      if (int(got.size()) < n) break;
    }
    return out;
  }

  static constexpr size_t kRoom = 2080;  // the loop's receive buffer
  std::vector<std::vector<char>> records_ =
      std::vector<std::vector<char>>(8, std::vector<char>(kRoom));
};

std::vector<handed> operator+(std::vector<handed> a, const std::vector<handed> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

// A coalesced receive is split into the records, one whole datagram each,
// in order and with its sender: a run where it lands (once the receive is
// laid out for its size), a run of another size or a datagram longer than
// the layout moved into place, what does not fit the records handed out by
// the next calls (the wait meanwhile does not sleep), a shorter datagram
// ending a run, two senders never joined. What is longer than a record, or
// cut by the receive, is handed over marked truncated, never as whole.
TEST_F(UdpCoalescing, SplitIntoWholeDatagrams) {
  kor_wintest::wsa_double wsa;
  wsa.offer_segmentation(true);
  wsa.offer_coalescing(true);
  korvane_tunnel_iface_tune_udp(udp_.get());
  EXPECT_NE(log_text().find("band [INFO] UDP offloads: send segmentation on, receive "
                            "coalescing on."),
            std::string::npos)
      << log_text();
  EXPECT_EQ(wsa.coalesce_max, 65527u);
  const unsigned short p0 = ntohs(peers_[0].addr.sin_port);
  auto receives = [&] {
    std::vector<std::string> r = wsa.receives();
    wsa.reset();
    return r;
  };

  std::vector<handed> want = send_run(0, 0, 1400, 8);
  EXPECT_EQ(recv_all(8), want);
  EXPECT_EQ(receives(), (std::vector<std::string>{
                            "UDP_COALESCED_INFO 1400, 8 datagrams, 11200 bytes; offered "
                            "8x2080 65536"}));
  want = send_run(0, 8, 1400, 8);
  EXPECT_EQ(recv_all(8), want);
  EXPECT_EQ(receives(), (std::vector<std::string>{
                            "UDP_COALESCED_INFO 1400, 8 datagrams, 11200 bytes; offered "
                            "8x1400 65536"}));

  // More than the records: the next calls hand out the rest without a
  // receive, and the wait looks again at once.
  want = send_run(0, 16, 1400, 20);
  std::vector<handed> got = recv(8);
  const int wait_ready = korvane_tunnel_iface_wait(ODR_BAD_SOCKET, udp_.get(), 5000);
  EXPECT_EQ(wait_ready, KORVANE_TUNNEL_WAIT_UDP);
  ASSERT_EQ(wsa.waits().size(), 1u);
  EXPECT_EQ(wsa.waits()[0].ms, 0u);
  got = got + recv_all(8);
  EXPECT_EQ(got, want);
  EXPECT_EQ(wsa.calls()["WSARecvMsg"], 2);  // the run, and the one that found nothing more
  receives();

  // A shorter one ends the run; the next run is received on its own, into
  // the records left.
  want = send_run(0, 36, 1400, 5);  // (one statement each: sent in this order)
  want = want + send_run(0, 41, 700, 1);
  want = want + send_run(0, 42, 1400, 2);
  EXPECT_EQ(recv_all(8), want);
  EXPECT_EQ(receives(), (std::vector<std::string>{
                            "UDP_COALESCED_INFO 1400, 6 datagrams, 7700 bytes; offered "
                            "8x1400 65536",
                            "UDP_COALESCED_INFO 1400, 2 datagrams, 2800 bytes; offered "
                            "2x1400 65536"}));

  // Cut by the receive: the whole ones as they are, the cut one marked.
  send_run(0, 44, 1400, 5);
  wsa.cut_next_receive(3 * 1400 + 500);
  EXPECT_EQ(recv_all(8), (std::vector<handed>{{44, 1400, false, p0},
                                              {45, 1400, false, p0},
                                              {46, 1400, false, p0},
                                              {47, 500, true, p0}}));
  receives();

  // Another size, moved into place; then laid out for it.
  want = send_run(0, 49, 1000, 8);
  want = want + send_run(0, 57, 1000, 8);
  wsa.coalesce_at_most(8);
  EXPECT_EQ(recv_all(8), want);
  EXPECT_EQ(receives(), (std::vector<std::string>{
                            "UDP_COALESCED_INFO 1000, 8 datagrams, 8000 bytes; offered "
                            "8x1400 65536",
                            "UDP_COALESCED_INFO 1000, 8 datagrams, 8000 bytes; offered "
                            "8x1000 65536"}));
  wsa.coalesce_at_most(0);

  // Single datagrams longer than the layout: whole up to a record's size,
  // marked beyond it; two senders never joined.
  want = {send_from(0, 65, 1488), send_from(1, 66, 3000), send_from(0, 67, 100),
          send_from(1, 68, 100), send_from(0, 69, 100)};  // a braced list: in order
  EXPECT_EQ(recv_all(8), want);

  // Datagrams longer than a record, coalesced: each marked.
  want = send_run(0, 70, 2500, 3);
  EXPECT_EQ(recv_all(8), want);
  for (const handed &h : want) EXPECT_TRUE(h.truncated);
}

// A system that refuses the coalesced receive when it comes (the probe
// said yes) has coalescing turned off for the socket, once, said once, and
// the datagrams are received one per call from then on; none is lost.
TEST_F(UdpCoalescing, RefusedReceiveFallsBackToOneDatagramPerCall) {
  kor_wintest::wsa_double wsa;
  wsa.offer_coalescing(true);
  korvane_tunnel_iface_tune_udp(udp_.get());
  wsa.refuse_receives(WSAEOPNOTSUPP);
  wsa.reset();
  std::vector<handed> want = send_run(0, 0, 1400, 10);
  EXPECT_EQ(recv_all(8), want);
  EXPECT_EQ(wsa.calls()["WSARecvMsg"], 1);
  EXPECT_EQ(wsa.calls()["setsockopt(UDP_RECV_MAX_COALESCED_SIZE)"], 1);
  EXPECT_EQ(wsa.coalesce_max, 0u);  // off on the socket too
  EXPECT_EQ(wsa.calls()["recvfrom"], 11);
  wsa.reset();
  want = send_run(0, 10, 1400, 3);
  EXPECT_EQ(recv_all(8), want);
  EXPECT_EQ(wsa.calls().count("WSARecvMsg"), 0u);
  const std::string t = log_text();
  EXPECT_NE(t.find("band [WARN] BANDEC_XXXXX: Coalesced UDP receives failed ("), std::string::npos)
      << t;
  EXPECT_EQ(t.find("Coalesced UDP receives failed"), t.rfind("Coalesced UDP receives failed"));
}
