// korvane_tun_test.cc: the Linux adapter, a real TUN device in a network
// namespace made for each test (root; skipped otherwise).
#include "korvane_tun.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "kor_test.h"
#include "korvane.h"
#include "korvane_tunnel_iface.h"
#include "vset.h"
#include "vtc_log.h"

namespace {

using namespace std::chrono_literals;
using kor_test::sin_of;

// What the adapter logs, one record per line.
std::string &tun_log = kor_test::captured_log();

size_t count_of(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

uint16_t ip_checksum(const uint8_t *p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += uint32_t(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}

// An IPv4/UDP packet (UDP checksum 0: none) from src:sport to dst:dport.
std::vector<uint8_t> udp_packet(const char *src, uint16_t sport, const char *dst, uint16_t dport,
                                const std::string &payload) {
  std::vector<uint8_t> p(28 + payload.size(), 0);
  p[0] = 0x45;
  p[2] = uint8_t(p.size() >> 8);
  p[3] = uint8_t(p.size());
  p[8] = 64;
  p[9] = IPPROTO_UDP;
  inet_pton(AF_INET, src, &p[12]);
  inet_pton(AF_INET, dst, &p[16]);
  const uint16_t c = ip_checksum(p.data(), 20);
  p[10] = uint8_t(c >> 8);
  p[11] = uint8_t(c);
  p[20] = uint8_t(sport >> 8);
  p[21] = uint8_t(sport);
  p[22] = uint8_t(dport >> 8);
  p[23] = uint8_t(dport);
  p[24] = uint8_t((8 + payload.size()) >> 8);
  p[25] = uint8_t(8 + payload.size());
  memcpy(&p[28], payload.data(), payload.size());
  return p;
}

// The one's-complement sum of TCP or UDP over the pseudo-header: 0 when the
// packet's checksum is right.
uint16_t l4_csum(const uint8_t *ip, size_t len) {
  const size_t ihl = size_t(ip[0] & 0x0f) * 4;
  const size_t tot = size_t(ip[2] << 8 | ip[3]);
  if (tot > len || tot < ihl) return 0xdead;
  std::vector<uint8_t> b(ip + 12, ip + 20);  // addresses
  b.push_back(0);
  b.push_back(ip[9]);
  b.push_back(uint8_t((tot - ihl) >> 8));
  b.push_back(uint8_t(tot - ihl));
  b.insert(b.end(), ip + ihl, ip + tot);
  return ip_checksum(b.data(), b.size());
}

// A TCP segment; `opts` are options (a multiple of 4 bytes).
std::vector<uint8_t> tcp_packet(const char *src, uint16_t sport, const char *dst, uint16_t dport,
                                uint32_t seq, uint32_t ack, uint8_t flags, uint16_t id,
                                const std::vector<uint8_t> &opts, const std::string &payload) {
  const size_t hl = 20 + opts.size();
  std::vector<uint8_t> p(20 + hl + payload.size(), 0);
  p[0] = 0x45;
  p[2] = uint8_t(p.size() >> 8);
  p[3] = uint8_t(p.size());
  p[4] = uint8_t(id >> 8);
  p[5] = uint8_t(id);
  p[6] = 0x40;  // DF
  p[8] = 64;
  p[9] = IPPROTO_TCP;
  inet_pton(AF_INET, src, &p[12]);
  inet_pton(AF_INET, dst, &p[16]);
  const uint16_t c = ip_checksum(p.data(), 20);
  p[10] = uint8_t(c >> 8);
  p[11] = uint8_t(c);
  uint8_t *t = &p[20];
  t[0] = uint8_t(sport >> 8);
  t[1] = uint8_t(sport);
  t[2] = uint8_t(dport >> 8);
  t[3] = uint8_t(dport);
  for (int i = 0; i < 4; i++) t[4 + i] = uint8_t(seq >> (24 - 8 * i));
  for (int i = 0; i < 4; i++) t[8 + i] = uint8_t(ack >> (24 - 8 * i));
  t[12] = uint8_t((hl / 4) << 4);
  t[13] = flags;
  t[14] = 0xff;  // window 65535
  t[15] = 0xff;
  if (!opts.empty()) memcpy(t + 20, opts.data(), opts.size());
  memcpy(t + hl, payload.data(), payload.size());
  const uint16_t tc = l4_csum(p.data(), p.size());  // over a zero field: the checksum itself
  t[16] = uint8_t(tc >> 8);
  t[17] = uint8_t(tc);
  return p;
}

uint32_t get32(const uint8_t *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

constexpr uint8_t kSyn = 0x02, kAck = 0x10, kPsh = 0x08;

// Each test runs on this thread inside a namespace of its own, with the
// adapter named by the setting as the program would see it.
class TunAdapter : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kor_test::can_make_tun()) GTEST_SKIP() << "needs root, ip and /dev/net/tun";
    kor_test::capture_log(&band_vl, "band");
    name_ = "kvt" + std::to_string(getpid() % 100000);
    set_adapter_name(name_);
    ns_ = std::make_unique<kor_test::netns>("tun");
    home_ns_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(home_ns_, 0);
    ASSERT_TRUE(ns_->enter());
  }
  void TearDown() override {
    korvane_tunnel_iface_close();
    kor::tun_test::set_device_path(nullptr);
    if (home_ns_ >= 0) {
      EXPECT_EQ(setns(home_ns_, CLONE_NEWNET), 0);
      close(home_ns_);
    }
    ns_.reset();
  }
  void set_adapter_name(const std::string &name) {
    setenv("KORVANE_ADAPTER_NAME", name.c_str(), 1);
    std::string err;
    ASSERT_EQ(VSET_load(dir_.path().c_str(), &err), 0) << err;
  }
  // sh runs a command line in the test's namespace; its standard output.
  std::string sh(const std::string &cmd) {
    auto r = kor_test::run({"sh", "-c", cmd});
    return r.out;
  }
  // rx_packets counts the packets the system took from the device (in this
  // thread's namespace): one per write.
  long rx_packets() {
    const std::string dev = kor_test::read_file("/proc/thread-self/net/dev");
    const size_t at = dev.find(name_ + ":");
    if (at == std::string::npos) return -1L;
    long bytes = 0, pkts = 0;
    sscanf(dev.c_str() + at + name_.size() + 1, "%ld %ld", &bytes, &pkts);
    return pkts;
  }
  bool link_exists(const std::string &name) {
    return kor_test::sh("ip link show dev " + name + " >/dev/null 2>&1") == 0;
  }

  kor_test::temp_dir dir_;
  std::unique_ptr<kor_test::netns> ns_;
  int home_ns_ = -1;
  std::string name_;
};

// The paths that carry output, with the main loop alone (1) and with the
// output thread (2): the same packets, datagrams and order either way.
class TunAdapterOutput : public TunAdapter, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    TunAdapter::SetUp();
    if (IsSkipped()) return;
    set_threads();
  }
  void TearDown() override {
    TunAdapter::TearDown();
    korvane_tunnel_iface_set_threads(1);
  }
  // The close ends the thread; a device made after it starts it again.
  void set_threads() { ASSERT_EQ(korvane_tunnel_iface_set_threads(GetParam()), GetParam()); }
  odr_socket_t init(const char *ip, const char *mask, int mtu) {
    const odr_socket_t fd = korvane_tunnel_iface_init(ip, mask, mtu);
    set_threads();
    return fd;
  }
};
INSTANTIATE_TEST_SUITE_P(Threads, TunAdapterOutput, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int> &i) {
                           return i.param == 1 ? std::string("MainLoop")
                                               : std::string("OutputThread");
                         });

// The setting's name, the address with the prefix counted from the mask's
// one bits, the MTU, the link up and IPv6 off; closing removes the device.
TEST_F(TunAdapter, ComesUpAsConfiguredAndGoesAway) {
  struct Case {
    const char *ip, *mask;
    int mtu;
    const char *want_inet;
  };
  static const Case kCases[] = {
      {"10.77.0.1", "255.255.255.0", 1420, "inet 10.77.0.1/24"},
      {"10.78.3.9", "255.255.0.0", 1280, "inet 10.78.3.9/16"},
      {"10.79.0.5", "255.0.255.0", 1500, "inet 10.79.0.5/16"},  // holes: 16 one bits
      {"10.80.0.7", "255.255.255.255", 9000, "inet 10.80.0.7/32"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.mask);
    const odr_socket_t fd = korvane_tunnel_iface_init(c.ip, c.mask, c.mtu);
    ASSERT_GE(fd, 0) << tun_log;
    const std::string link = sh("ip -o link show dev " + name_);
    EXPECT_NE(link.find("mtu " + std::to_string(c.mtu) + " "), std::string::npos) << link;
    EXPECT_NE(link.find(",UP"), std::string::npos) << link;
    EXPECT_NE(link.find("POINTOPOINT"), std::string::npos) << link;  // a TUN device
    const std::string inet = sh("ip -o -4 addr show dev " + name_);
    EXPECT_NE(inet.find(c.want_inet), std::string::npos) << inet;
    EXPECT_EQ(kor_test::read_file("/proc/sys/net/ipv6/conf/" + name_ + "/disable_ipv6"), "1\n");
    EXPECT_EQ(sh("ip -o -6 addr show dev " + name_), "");
    korvane_tunnel_iface_close();
    EXPECT_FALSE(link_exists(name_));
    korvane_tunnel_iface_close();  // a second close does nothing
  }
}

// A datagram the system sends into the band's network is read from the
// bridge as one bare IPv4 packet; a packet written goes up the system's
// stack to the socket it is addressed to.
TEST_P(TunAdapterOutput, CarriesPacketsBothWays) {
  for (bool offload : {true, false}) {
    SCOPED_TRACE(offload ? "offloads" : "no offloads");
    kor::tun_test::set_offload(offload);
    const odr_socket_t fd = init("10.77.0.1", "255.255.255.0", 1420);
    ASSERT_GE(fd, 0) << tun_log;
    kor::unique_socket udp{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    const sockaddr_in local = sin_of("10.77.0.1", 40000);
    ASSERT_EQ(bind(int(udp.get()), reinterpret_cast<const sockaddr *>(&local), sizeof local), 0);

    // Nothing waiting: the wait times out and a read reports nothing.
    uint8_t buf[2048];
    EXPECT_EQ(korvane_tunnel_iface_wait(fd, udp.get(), 20), 0);
    EXPECT_EQ(korvane_tunnel_iface_read(fd, buf, sizeof buf), 0);

    const sockaddr_in to = sin_of("10.77.0.2", 9999);
    ASSERT_EQ(
        sendto(int(udp.get()), "hello", 5, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to),
        5);
    ASSERT_EQ(korvane_tunnel_iface_wait(fd, udp.get(), 2000), KORVANE_TUNNEL_WAIT_BRIDGE);
    const long n = korvane_tunnel_iface_read(fd, buf, sizeof buf);
    ASSERT_EQ(n, 33);
    EXPECT_EQ(buf[0] >> 4, 4);
    EXPECT_EQ(buf[9], IPPROTO_UDP);
    EXPECT_EQ(kor_test::to_hex(buf + 12, 8), "0a4d00010a4d0002");
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf + 28), 5), "hello");
    EXPECT_EQ(ip_checksum(buf, 20), 0);
    EXPECT_NE(buf[26] | buf[27], 0);  // a UDP checksum, and a right one
    EXPECT_EQ(l4_csum(buf, size_t(n)), 0);
    EXPECT_EQ(korvane_tunnel_iface_read(fd, buf, sizeof buf), 0);

    const std::vector<uint8_t> in = udp_packet("10.77.0.2", 4000, "10.77.0.1", 40000, "world");
    korvane_tunnel_iface_write(in.data(), in.size());
    ASSERT_EQ(korvane_tunnel_iface_wait(fd, udp.get(), 2000), KORVANE_TUNNEL_WAIT_UDP);
    sockaddr_in from{};
    socklen_t fromlen = sizeof from;
    char got[16];
    ASSERT_EQ(
        recvfrom(int(udp.get()), got, sizeof got, 0, reinterpret_cast<sockaddr *>(&from), &fromlen),
        5);
    EXPECT_EQ(std::string(got, 5), "world");
    EXPECT_EQ(from.sin_addr.s_addr, sin_of("10.77.0.2", 0).sin_addr.s_addr);
    EXPECT_EQ(ntohs(from.sin_port), 4000);

    // After the close a write is dropped, not an error.
    korvane_tunnel_iface_close();
    korvane_tunnel_iface_write(in.data(), in.size());
  }
  kor::tun_test::set_offload(true);
}

// The system's TCP hands large packets to the device; every read gives one
// complete segment of at most the MTU, with the headers, sequence numbers
// and checksums the wire needs. The test plays the remote end of one
// connection through the device.
TEST_F(TunAdapter, CutsLargeTcpPacketsIntoSegments) {
  const odr_socket_t fd = korvane_tunnel_iface_init("10.77.0.1", "255.255.255.0", 1420);
  ASSERT_GE(fd, 0) << tun_log;
  kor::unique_socket none{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  kor::unique_socket c{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  const sockaddr_in to = sin_of("10.77.0.2", 7000);
  connect(int(c.get()), reinterpret_cast<const sockaddr *>(&to), sizeof to);
  uint8_t buf[2048];
  auto next = [&](long *n) {
    if (korvane_tunnel_iface_wait(fd, none.get(), 2000) != KORVANE_TUNNEL_WAIT_BRIDGE) return false;
    *n = korvane_tunnel_iface_read(fd, buf, sizeof buf);
    return *n > 0;
  };
  long n = 0;
  ASSERT_TRUE(next(&n));
  ASSERT_EQ(buf[33] & 0x3f, kSyn);
  EXPECT_EQ(l4_csum(buf, size_t(n)), 0);
  const uint16_t cport = uint16_t(buf[20] << 8 | buf[21]);
  const uint32_t isn = get32(buf + 24);
  const std::vector<uint8_t> mss1380 = {2, 4, 0x05, 0x64};
  const auto synack =
      tcp_packet("10.77.0.2", 7000, "10.77.0.1", cport, 5000, isn + 1, kSyn | kAck, 1, mss1380, "");
  korvane_tunnel_iface_write(synack.data(), synack.size());
  korvane_tunnel_iface_flush();
  ASSERT_TRUE(next(&n));  // the handshake's last ACK
  ASSERT_EQ(buf[33] & 0x3f, kAck);

  const int one = 1;
  setsockopt(int(c.get()), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  uint32_t want_seq = isn + 1;
  // Sends `size` bytes and reads them back segment by segment.
  auto carry = [&](size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < data.size(); i++) data[i] = char('a' + (i * 7 + size) % 26);
    ASSERT_EQ(send(int(c.get()), data.data(), data.size(), 0), long(data.size()));
    std::string got;
    while (got.size() < data.size()) {
      SCOPED_TRACE(got.size());
      ASSERT_TRUE(next(&n));
      ASSERT_LE(n, 1420);
      EXPECT_EQ(ip_checksum(buf, 20), 0);
      EXPECT_EQ(l4_csum(buf, size_t(n)), 0);
      EXPECT_EQ(size_t(buf[2] << 8 | buf[3]), size_t(n));
      EXPECT_EQ(get32(buf + 24), want_seq);
      const size_t hl = 20 + size_t(buf[32] >> 4) * 4;
      ASSERT_LE(size_t(n) - hl, 1380u);
      got.append(reinterpret_cast<char *>(buf + hl), size_t(n) - hl);
      want_seq += uint32_t(size_t(n) - hl);
    }
    EXPECT_EQ(got, data);
    const auto ack =
        tcp_packet("10.77.0.2", 7000, "10.77.0.1", cport, 5001, want_seq, kAck, 2, {}, "");
    korvane_tunnel_iface_write(ack.data(), ack.size());
    korvane_tunnel_iface_flush();
  };
  const uint64_t cut_before = kor::tun_test::large_reads();
  carry(12000);
  EXPECT_GT(kor::tun_test::large_reads(), cut_before);  // the kernel did hand over large ones
  // A large packet that fits the caller's buffer whole, and one that
  // overruns it by a little.
  carry(1500);
  carry(2100);
}

// Consecutive segments of one stream written in one pass reach the system
// as one packet once flushed, in order and whole; until then they are held.
TEST_P(TunAdapterOutput, JoinsConsecutiveSegments) {
  const odr_socket_t fd = init("10.77.0.1", "255.255.255.0", 1420);
  ASSERT_GE(fd, 0) << tun_log;
  kor::unique_socket none{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  kor::unique_socket l{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  const sockaddr_in at = sin_of("10.77.0.1", 7001);
  ASSERT_EQ(bind(int(l.get()), reinterpret_cast<const sockaddr *>(&at), sizeof at), 0);
  ASSERT_EQ(listen(int(l.get()), 1), 0);
  uint8_t buf[2048];
  const auto syn =
      tcp_packet("10.77.0.2", 5000, "10.77.0.1", 7001, 100, 0, kSyn, 1, {2, 4, 0x05, 0x64}, "");
  korvane_tunnel_iface_write(syn.data(), syn.size());
  korvane_tunnel_iface_flush();
  ASSERT_EQ(korvane_tunnel_iface_wait(fd, none.get(), 2000), KORVANE_TUNNEL_WAIT_BRIDGE);
  const long n = korvane_tunnel_iface_read(fd, buf, sizeof buf);
  ASSERT_GT(n, 40);
  ASSERT_EQ(buf[33] & 0x3f, kSyn | kAck);
  const uint32_t sisn = get32(buf + 24);
  const auto ack = tcp_packet("10.77.0.2", 5000, "10.77.0.1", 7001, 101, sisn + 1, kAck, 2, {}, "");
  korvane_tunnel_iface_write(ack.data(), ack.size());
  korvane_tunnel_iface_flush();
  kor::unique_socket s{accept(int(l.get()), nullptr, nullptr)};
  ASSERT_GE(s.get(), 0);

  const long rx_before = rx_packets();
  std::string data;
  uint32_t seq = 101;
  std::deque<std::vector<uint8_t>> segs;  // kept until the flush, as the loop keeps its buffers
  for (int i = 0; i < 8; i++) {
    const std::string chunk(i < 7 ? 1000 : 300, char('A' + i));
    const auto &seg =
        segs.emplace_back(tcp_packet("10.77.0.2", 5000, "10.77.0.1", 7001, seq, sisn + 1,
                                     uint8_t(kAck | (i == 7 ? kPsh : 0)), uint16_t(3 + i), {},
                                     chunk));
    korvane_tunnel_iface_write_kept(seg.data(), seg.size());
    seq += uint32_t(chunk.size());
    data += chunk;
  }
  char rbuf[16384];
  EXPECT_EQ(recv(int(s.get()), rbuf, sizeof rbuf, MSG_DONTWAIT), -1);  // held
  korvane_tunnel_iface_flush();
  std::string got;
  ASSERT_TRUE(kor_test::wait_until(2s, [&] {
    const long r = recv(int(s.get()), rbuf, sizeof rbuf, MSG_DONTWAIT);
    if (r > 0) got.append(rbuf, size_t(r));
    return got.size() >= data.size();
  }));
  EXPECT_EQ(got, data);
  EXPECT_EQ(rx_packets() - rx_before, 1);  // one packet for eight
}

// A UDP datagram as a peer's system sends it: identifier `id`, DF, a right
// checksum (`no_csum`: none), and `opts` for IP options.
struct dgram_spec {
  uint16_t id = 1;
  size_t payload = 1000;
  char fill = 'a';
  uint16_t sport = 4000;
  const char *src = "10.77.0.2";
  uint8_t tos = 0, ttl = 64;
  uint16_t frag = 0x4000;  // DF
  bool no_csum = false, opts = false;
};
std::vector<uint8_t> udp_dgram(const dgram_spec &s) {
  const size_t ihl = s.opts ? 24 : 20;
  std::string payload(s.payload, s.fill);
  for (size_t i = 0; i < payload.size(); i++) payload[i] = char(s.fill + i % 7);
  std::vector<uint8_t> p(ihl + 8 + payload.size(), 0);
  p[0] = uint8_t(0x40 | ihl / 4);
  p[1] = s.tos;
  p[2] = uint8_t(p.size() >> 8);
  p[3] = uint8_t(p.size());
  p[4] = uint8_t(s.id >> 8);
  p[5] = uint8_t(s.id);
  p[6] = uint8_t(s.frag >> 8);
  p[7] = uint8_t(s.frag);
  p[8] = s.ttl;
  p[9] = IPPROTO_UDP;
  inet_pton(AF_INET, s.src, &p[12]);
  inet_pton(AF_INET, "10.77.0.1", &p[16]);
  if (s.opts) p[20] = p[21] = p[22] = p[23] = 1;  // no-operation options
  const uint16_t c = ip_checksum(p.data(), ihl);
  p[10] = uint8_t(c >> 8);
  p[11] = uint8_t(c);
  uint8_t *u = &p[ihl];
  u[0] = uint8_t(s.sport >> 8);
  u[1] = uint8_t(s.sport);
  u[2] = 40000 >> 8;
  u[3] = 40000 & 0xff;
  u[4] = uint8_t((8 + payload.size()) >> 8);
  u[5] = uint8_t(8 + payload.size());
  memcpy(u + 8, payload.data(), payload.size());
  if (!s.no_csum) {
    uint16_t uc = l4_csum(p.data(), p.size());  // over a zero field: the checksum itself
    if (uc == 0) uc = 0xffff;
    u[6] = uint8_t(uc >> 8);
    u[7] = uint8_t(uc);
  }
  return p;
}

// The datagrams the system cuts the joined UDP packet `pkt` into, segment
// size `gso_size`: the first one's headers with the length, identifier and
// checksums of each, as the system makes them.
std::vector<std::vector<uint8_t>> cut_udp(const std::vector<uint8_t> &pkt, size_t gso_size) {
  std::vector<std::vector<uint8_t>> out;
  const uint16_t id0 = uint16_t(pkt[4] << 8 | pkt[5]);
  for (size_t off = 28; off < pkt.size(); off += gso_size) {
    const size_t take = std::min(gso_size, pkt.size() - off);
    std::vector<uint8_t> d(pkt.begin(), pkt.begin() + 28);
    d.insert(d.end(), pkt.begin() + long(off), pkt.begin() + long(off + take));
    d[2] = uint8_t(d.size() >> 8);
    d[3] = uint8_t(d.size());
    const uint16_t id = uint16_t(id0 + out.size());
    d[4] = uint8_t(id >> 8);
    d[5] = uint8_t(id);
    d[10] = d[11] = 0;
    const uint16_t c = ip_checksum(d.data(), 20);
    d[10] = uint8_t(c >> 8);
    d[11] = uint8_t(c);
    d[24] = uint8_t((8 + take) >> 8);
    d[25] = uint8_t(8 + take);
    d[26] = d[27] = 0;
    uint16_t uc = l4_csum(d.data(), d.size());
    if (uc == 0) uc = 0xffff;
    d[26] = uint8_t(uc >> 8);
    d[27] = uint8_t(uc);
    out.push_back(std::move(d));
  }
  return out;
}

// What one write to the device carried: its virtio-net header and packet.
struct dev_write {
  uint8_t flags, gso_type;
  uint16_t hdr_len, gso_size, csum_start, csum_offset;
  std::vector<uint8_t> pkt;
};
std::vector<dev_write> drain_writes(int fd) {
  std::vector<dev_write> got;
  uint8_t b[70000];
  long n;
  while ((n = recv(fd, b, sizeof b, MSG_DONTWAIT)) >= 10) {
    dev_write w;
    w.flags = b[0];
    w.gso_type = b[1];
    memcpy(&w.hdr_len, b + 2, 2);
    memcpy(&w.gso_size, b + 4, 2);
    memcpy(&w.csum_start, b + 6, 2);
    memcpy(&w.csum_offset, b + 8, 2);
    w.pkt.assign(b + 10, b + n);
    got.push_back(std::move(w));
  }
  return got;
}

// Consecutive datagrams of one flow written in one pass reach the system as
// one packet that it cuts into exactly these datagrams: equal payloads,
// the last one maybe shorter, the same headers but for consecutive
// identifiers. Anything else is written as it came, in order; TCP segments
// and plain writes between them keep their place. The device stands in as
// one end of a socket pair, so the test sees each write.
TEST_P(TunAdapterOutput, JoinsUdpDatagramsAsTheSystemCutsThem) {
  enum class mut { none, id_gap, tos, ttl, df, sport, src, no_csum, opts, frag, udp_len, padding };
  struct Dg {
    char kind;  // 'u' a held datagram, 'p' a plain write of one, 't' a held TCP segment
    size_t payload;
    mut m;
  };
  struct Case {
    const char *what;
    std::vector<Dg> dgs;
    std::vector<std::vector<int>> want;  // the datagrams of each write, in order
  };
  const Dg u{'u', 1000, mut::none};
  auto with = [](mut m) { return Dg{'u', 1000, m}; };
  auto many = [](int n, size_t payload) { return std::vector<Dg>(size_t(n), Dg{'u', payload, mut::none}); };
  auto range = [](int from, int to) {
    std::vector<int> r;
    for (int i = from; i < to; i++) r.push_back(i);
    return r;
  };
  const Case kCases[] = {
      {"a run", {u, u, u, u, u}, {{0, 1, 2, 3, 4}}},
      {"a shorter last one closes it", {u, u, {'u', 300, mut::none}, u}, {{0, 1, 2}, {3}}},
      {"a longer one does not follow", {u, {'u', 1200, mut::none}}, {{0}, {1}}},
      {"one alone", {u}, {{0}}},
      {"identifiers not consecutive", {u, with(mut::id_gap)}, {{0}, {1}}},
      {"another TOS", {u, with(mut::tos)}, {{0}, {1}}},
      {"another TTL", {u, with(mut::ttl)}, {{0}, {1}}},
      {"DF differs", {u, with(mut::df)}, {{0}, {1}}},
      {"another port", {u, with(mut::sport)}, {{0}, {1}}},
      {"another address", {u, with(mut::src)}, {{0}, {1}}},
      {"no checksum", {u, with(mut::no_csum), u}, {{0}, {1}, {2}}},
      {"IP options", {u, with(mut::opts), u}, {{0}, {1}, {2}}},
      {"a fragment", {u, with(mut::frag), u}, {{0}, {1}, {2}}},
      {"UDP length disagrees", {u, with(mut::udp_len), u}, {{0}, {1}, {2}}},
      {"the tunnel's padding is left out", {u, with(mut::padding), u}, {{0, 1, 2}}},
      {"empty payloads", {{'u', 0, mut::none}, {'u', 0, mut::none}}, {{0}, {1}}},
      {"64 at most", many(70, 1000), {range(0, 64), range(64, 70)}},
      {"the largest IPv4 packet at most", many(50, 1400), {range(0, 46), range(46, 50)}},
      {"a TCP segment between", {u, u, {'t', 500, mut::none}, u, u}, {{0, 1}, {2}, {3, 4}}},
      {"a plain write between", {u, u, {'p', 1000, mut::none}, u}, {{0, 1}, {2}, {3}}},
      {"after a TCP run", {{'t', 500, mut::none}, {'t', 500, mut::none}, u, u},
       {{0, 1}, {2, 3}}},
  };
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
  kor::unique_socket dev{sv[0]}, peer{sv[1]};
  const int big = 4 << 20;
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
  setsockopt(sv[1], SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  kor::tun_test::attach(sv[0], true);
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    std::deque<std::vector<uint8_t>> kept;  // alive until the flush
    std::vector<size_t> tots;               // each packet's IP total length
    uint16_t id = 100;
    uint32_t seq = 1;
    for (size_t i = 0; i < c.dgs.size(); i++) {
      const Dg &d = c.dgs[i];
      dgram_spec s;
      s.payload = d.payload;
      s.fill = char('a' + i % 20);
      if (d.m == mut::id_gap) id++;
      s.id = id++;
      if (d.m == mut::tos) s.tos = 0x10;
      if (d.m == mut::ttl) s.ttl = 63;
      if (d.m == mut::df) s.frag = 0;
      if (d.m == mut::sport) s.sport = 4001;
      if (d.m == mut::src) s.src = "10.77.0.3";
      if (d.m == mut::frag) s.frag = 0x2000;  // MF
      s.no_csum = d.m == mut::no_csum;
      s.opts = d.m == mut::opts;
      auto &p = kept.emplace_back(
          d.kind == 't' ? tcp_packet("10.77.0.2", 5000, "10.77.0.1", 7001, seq, 1, kAck, s.id, {},
                                     std::string(d.payload, s.fill))
                        : udp_dgram(s));
      seq += uint32_t(d.payload);
      tots.push_back(p.size());
      if (d.m == mut::udp_len) p[25] = uint8_t(p[25] - 1);
      if (d.m == mut::padding) p.resize(p.size() + 3, 0xee);
      if (d.kind == 'p')
        korvane_tunnel_iface_write(p.data(), p.size());
      else
        korvane_tunnel_iface_write_kept(p.data(), p.size());
    }
    korvane_tunnel_iface_flush();
    const std::vector<dev_write> got = drain_writes(sv[1]);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t w = 0; w < got.size(); w++) {
      SCOPED_TRACE(w);
      const dev_write &g = got[w];
      const std::vector<int> &want = c.want[w];
      const std::vector<uint8_t> &first = kept[size_t(want[0])];
      if (want.size() == 1) {
        EXPECT_EQ(g.gso_type, 0);
        EXPECT_EQ(g.flags, 2);  // checked
        EXPECT_EQ(g.pkt, std::vector<uint8_t>(first.begin(), first.begin() + long(tots[size_t(want[0])])));
        continue;
      }
      EXPECT_EQ(g.flags, 1);  // the system completes the checksum
      EXPECT_EQ(g.csum_start, 20);
      if (first[9] == IPPROTO_TCP) {
        EXPECT_EQ(g.gso_type, 1);
        continue;
      }
      EXPECT_EQ(g.gso_type, 5);
      EXPECT_EQ(g.hdr_len, 28);
      EXPECT_EQ(g.gso_size, first.size() - 28);
      EXPECT_EQ(g.csum_offset, 6);
      EXPECT_EQ(ip_checksum(g.pkt.data(), 20), 0);
      // Completed as the system does, the partial checksum is a right one.
      std::vector<uint8_t> done = g.pkt;
      const uint16_t full = ip_checksum(done.data() + 20, done.size() - 20);
      done[26] = uint8_t(full >> 8);
      done[27] = uint8_t(full);
      EXPECT_EQ(l4_csum(done.data(), done.size()), 0);
      const auto cut = cut_udp(g.pkt, g.gso_size);
      ASSERT_EQ(cut.size(), want.size());
      for (size_t k = 0; k < cut.size(); k++)
        EXPECT_EQ(cut[k], std::vector<uint8_t>(kept[size_t(want[k])].begin(),
                                                kept[size_t(want[k])].begin() + long(tots[size_t(want[k])])))
            << k;
    }
  }
  kor::tun_test::detach();
}

// A device that refuses joined datagrams (a system without UDP
// segmentation) loses none of them: the refused packet's datagrams go one by
// one, with one warning, and so do all later ones; TCP segments still join.
// A new device tries again.
TEST_P(TunAdapterOutput, WritesDatagramsOneByOneWhereJoinedAreRefused) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
  kor::unique_socket dev{sv[0]}, peer{sv[1]};
  kor::tun_test::attach(sv[0], true);
  kor::tun_test::set_refuse_udp_joins(true);
  tun_log.clear();
  uint16_t id = 1;
  // Writes a run of `n` datagrams and a run of two TCP segments; what the
  // device got, as (GSO type, datagrams or segments carried) per write.
  auto round = [&](int n) {
    std::deque<std::vector<uint8_t>> kept;
    for (int i = 0; i < n; i++) {
      dgram_spec s;
      s.id = id++;
      s.fill = char('a' + i);
      const auto &p = kept.emplace_back(udp_dgram(s));
      korvane_tunnel_iface_write_kept(p.data(), p.size());
    }
    for (uint32_t i = 0; i < 2; i++) {
      const auto &p = kept.emplace_back(tcp_packet("10.77.0.2", 5000, "10.77.0.1", 7001,
                                                   1 + 500 * i, 1, kAck, uint16_t(900 + i), {},
                                                   std::string(500, 'x')));
      korvane_tunnel_iface_write_kept(p.data(), p.size());
    }
    korvane_tunnel_iface_flush();
    std::vector<std::pair<int, size_t>> got;
    size_t k = 0;
    for (const dev_write &w : drain_writes(sv[1])) {
      if (w.gso_type == 0 && k < kept.size()) {
        EXPECT_EQ(w.pkt, kept[k]) << k;
      }
      const size_t carried = w.gso_type == 0 ? 1 : (w.pkt.size() - w.hdr_len) / w.gso_size;
      got.emplace_back(w.gso_type, carried);
      k += carried;
    }
    return got;
  };
  using W = std::vector<std::pair<int, size_t>>;
  EXPECT_EQ(round(3), (W{{0, 1}, {0, 1}, {0, 1}, {1, 2}}));
  kor::tun_test::set_refuse_udp_joins(false);
  EXPECT_EQ(round(3), (W{{0, 1}, {0, 1}, {0, 1}, {1, 2}}));  // for good
  EXPECT_EQ(count_of(tun_log, "BANDEC_XXXXX: The TUN device attached takes no joined UDP "
                              "datagrams: 22 Invalid argument. Writing them one by one."),
            1u)
      << tun_log;
  kor::tun_test::attach(sv[0], true);
  EXPECT_EQ(round(3), (W{{5, 3}, {1, 2}}));
  kor::tun_test::detach();
}

// Through a real device: a receiving socket gets exactly the datagrams
// written, byte for byte and in order, whether they were joined (one
// packet per run) or the device refused that and took them one by one.
TEST_P(TunAdapterOutput, DeliversJoinedDatagramsWhole) {
  for (bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "refused" : "joined");
    kor::tun_test::set_refuse_udp_joins(refuse);
    const odr_socket_t fd = init("10.77.0.1", "255.255.255.0", 1420);
    ASSERT_GE(fd, 0) << tun_log;
    kor::unique_socket udp{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    const sockaddr_in local = sin_of("10.77.0.1", 40000);
    ASSERT_EQ(bind(int(udp.get()), reinterpret_cast<const sockaddr *>(&local), sizeof local), 0);
    const int big = 4 << 20;
    setsockopt(int(udp.get()), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    struct Run {
      int count;
      size_t payload, last;  // every datagram's payload but the last's
      uint16_t sport;
      bool no_csum;
    };
    static const Run kRuns[] = {
        {10, 1392, 1392, 4000, false},  // as large as the MTU lets them
        {5, 500, 200, 4000, false},     // a shorter last one
        {1, 300, 300, 4000, true},      // no checksum: alone
        {3, 800, 800, 4001, false},     // another flow
    };
    const long rx_before = rx_packets();
    tun_log.clear();
    std::deque<std::vector<uint8_t>> kept;
    uint16_t id = 7;
    for (const Run &r : kRuns)
      for (int i = 0; i < r.count; i++) {
        dgram_spec s;
        s.id = id++;
        s.payload = i + 1 < r.count ? r.payload : r.last;
        s.fill = char('a' + kept.size() % 26);
        s.sport = r.sport;
        s.no_csum = r.no_csum;
        const auto &p = kept.emplace_back(udp_dgram(s));
        korvane_tunnel_iface_write_kept(p.data(), p.size());
      }
    korvane_tunnel_iface_flush();
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> got;  // source port, payload
    uint8_t b[70000];
    ASSERT_TRUE(kor_test::wait_until(2s, [&] {
      sockaddr_in from{};
      socklen_t fromlen = sizeof from;
      long n;
      while ((n = recvfrom(int(udp.get()), b, sizeof b, MSG_DONTWAIT,
                           reinterpret_cast<sockaddr *>(&from), &fromlen)) >= 0) {
        got.emplace_back(ntohs(from.sin_port), std::vector<uint8_t>(b, b + n));
      }
      return got.size() >= kept.size();
    }));
    ASSERT_EQ(got.size(), kept.size());
    for (size_t i = 0; i < kept.size(); i++) {
      EXPECT_EQ(got[i].first, kept[i][20] << 8 | kept[i][21]) << i;
      EXPECT_EQ(got[i].second, std::vector<uint8_t>(kept[i].begin() + 28, kept[i].end())) << i;
    }
    EXPECT_EQ(rx_packets() - rx_before, refuse ? long(kept.size()) : 4L);
    EXPECT_EQ(count_of(tun_log, "takes no joined UDP datagrams"), refuse ? 1u : 0u) << tun_log;
    korvane_tunnel_iface_close();
  }
  kor::tun_test::set_refuse_udp_joins(false);
}

// Datagrams sent in one pass may be held and leave together; every one
// arrives as sent, in order, also across a change of endpoint, more than a
// send can carry, and a route too narrow for sending them together.
TEST_P(TunAdapterOutput, SendsHeldDatagramsInOrder) {
  ASSERT_EQ(kor_test::sh("ip addr add 10.99.0.1/32 dev lo && ip addr add 10.99.0.2/32 dev lo"), 0);
  kor::unique_socket tx{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  kor::unique_socket r1{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  kor::unique_socket r2{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  const sockaddr_in a1 = sin_of("10.99.0.1", 41001), a2 = sin_of("10.99.0.2", 41002);
  ASSERT_EQ(bind(int(r1.get()), reinterpret_cast<const sockaddr *>(&a1), sizeof a1), 0);
  ASSERT_EQ(bind(int(r2.get()), reinterpret_cast<const sockaddr *>(&a2), sizeof a2), 0);
  const int big = 4 << 20;
  setsockopt(int(r1.get()), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  auto dgram = [](int i, size_t len) {
    std::string d(len, char('a' + i % 26));
    d[0] = char(i);
    return d;
  };
  // What a socket has, datagram by datagram, waiting until `want` arrived.
  auto drain = [](odr_socket_t s, size_t want) {
    std::vector<std::string> got;
    char b[70000];
    kor_test::wait_until(2s, [&] {
      long n;
      while ((n = recv(int(s), b, sizeof b, MSG_DONTWAIT)) >= 0) got.emplace_back(b, size_t(n));
      return got.size() >= want;
    });
    return got;
  };
  struct Step {
    const char *what;
    std::vector<std::pair<int, size_t>> to_r1;  // (tag, length) in send order
    size_t r2_count;                            // then this many to r2
  };
  static const Step kSteps[] = {
      {"equal, then a shorter last", {{1, 1000}, {2, 1000}, {3, 1000}, {4, 300}}, 2},
      {"a longer one after a shorter", {{5, 300}, {6, 1000}}, 0},
      {"more than one send carries", {}, 0},
  };
  for (const Step &st : kSteps) {
    SCOPED_TRACE(st.what);
    std::vector<std::pair<int, size_t>> sends = st.to_r1;
    if (sends.empty())
      for (int i = 0; i < 70; i++) sends.push_back({i, 900});
    std::deque<std::string> kept;  // alive until the flush
    for (auto [tag, len] : sends) {
      const std::string &d = kept.emplace_back(dgram(tag, len));
      EXPECT_EQ(korvane_tunnel_iface_send_kept(tx.get(), d.data(), d.size(), &a1), long(len));
    }
    for (size_t i = 0; i < st.r2_count; i++) {
      const std::string &d = kept.emplace_back(dgram(90 + int(i), 500));
      korvane_tunnel_iface_send_kept(tx.get(), d.data(), d.size(), &a2);
    }
    korvane_tunnel_iface_flush();
    const auto got1 = drain(r1.get(), sends.size());
    ASSERT_EQ(got1.size(), sends.size());
    for (size_t i = 0; i < sends.size(); i++)
      EXPECT_EQ(got1[i], dgram(sends[i].first, sends[i].second)) << i;
    const auto got2 = drain(r2.get(), st.r2_count);
    EXPECT_EQ(got2.size(), st.r2_count);
  }

  // Held until the flush; a plain send leaves at once, after what is held.
  const std::string d = dgram(7, 800);
  korvane_tunnel_iface_send_kept(tx.get(), d.data(), d.size(), &a1);
  korvane_tunnel_iface_send_kept(tx.get(), d.data(), d.size(), &a1);
  char b[2048];
  EXPECT_EQ(recv(int(r1.get()), b, sizeof b, MSG_DONTWAIT), -1);
  korvane_tunnel_iface_flush();
  EXPECT_EQ(drain(r1.get(), 2).size(), 2u);
  const std::string d8 = dgram(8, 800), d9 = dgram(9, 300);
  korvane_tunnel_iface_send_kept(tx.get(), d.data(), d.size(), &a1);
  korvane_tunnel_iface_send_kept(tx.get(), d8.data(), d8.size(), &a1);
  korvane_tunnel_iface_send(tx.get(), d9.data(), d9.size(), &a1);
  EXPECT_EQ(drain(r1.get(), 3), (std::vector<std::string>{d, d8, d9}));

  // A route narrower than the datagrams refuses sending them together: they
  // go one by one (as fragments) to that destination only, and a segmented
  // send is tried there again 30 s later. The other destination keeps its
  // segmented sends throughout.
  static uint64_t now_ms = 1000000;
  now_ms = 1000000;
  kor::tun_test::set_clock([] { return now_ms; });
  ASSERT_EQ(kor_test::sh("ip route replace local 10.99.0.1 dev lo mtu 576 table local"), 0);
  tun_log.clear();
  struct Round {
    const char *what;
    uint64_t at_ms;              // the clock for this round
    const char *route;           // a route change first, or null
    const sockaddr_in *to;       // three datagrams of 1000 bytes to here
    odr_socket_t rx;             // where they arrive
    uint64_t segmented;          // segmented sends of the round
    size_t warnings;             // refusal warnings so far
  };
  const Round kRounds[] = {
      {"refused", 1000000, nullptr, &a1, r1.get(), 0, 1},
      {"the other destination batches", 1000001, nullptr, &a2, r2.get(), 1, 1},
      {"one by one, no new try", 1029999, nullptr, &a1, r1.get(), 0, 1},
      {"tried again, refused again", 1030000, nullptr, &a1, r1.get(), 0, 1},
      {"the other still batches", 1030001, nullptr, &a2, r2.get(), 1, 1},
      {"wider route, tried again", 1060000, "ip route replace local 10.99.0.1 dev lo table local",
       &a1, r1.get(), 1, 1},
      {"and batching from then on", 1060001, nullptr, &a1, r1.get(), 1, 1},
  };
  for (const Round &rd : kRounds) {
    SCOPED_TRACE(rd.what);
    now_ms = rd.at_ms;
    if (rd.route != nullptr) {
      ASSERT_EQ(kor_test::sh(rd.route), 0);
    }
    const uint64_t before = kor::tun_test::segmented_sends();
    std::deque<std::string> kept;
    for (int i = 0; i < 3; i++) {
      const std::string &x = kept.emplace_back(dgram(i, 1000));
      korvane_tunnel_iface_send_kept(tx.get(), x.data(), x.size(), rd.to);
    }
    korvane_tunnel_iface_flush();
    const auto got = drain(rd.rx, 3);
    ASSERT_EQ(got.size(), 3u);
    for (int i = 0; i < 3; i++) EXPECT_EQ(got[size_t(i)], dgram(i, 1000));
    EXPECT_EQ(kor::tun_test::segmented_sends() - before, rd.segmented);
    EXPECT_EQ(count_of(tun_log, "BANDEC_XXXXX: Segmented UDP sends to 10.99.0.1:41001 refused"),
              rd.warnings)
        << tun_log;
  }
  kor::tun_test::set_clock(nullptr);
}

// Left to choose, the adapter runs the output thread only where the tunnel
// may use at least 4 CPUs.
TEST_F(TunAdapter, ChoosesItsThreadsByTheCpus) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  const int have = CPU_COUNT(&all);
  for (int cpus : {1, 2, 3, 4}) {
    if (cpus > have) break;
    SCOPED_TRACE(cpus);
    cpu_set_t some;
    CPU_ZERO(&some);
    for (int c = 0, n = 0; n < cpus && c < CPU_SETSIZE; c++)
      if (CPU_ISSET(c, &all)) {
        CPU_SET(c, &some);
        n++;
      }
    ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
    EXPECT_EQ(korvane_tunnel_iface_set_threads(0), cpus >= 4 ? 2 : 1);
    korvane_tunnel_iface_set_threads(1);
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
}

// A socket that takes coalesced datagrams hands each datagram of a run
// whole, in a record of its own: in place once the run's size is known,
// apart by copying otherwise, the rest of a run longer than the records at
// the next call (the wait says the socket is readable meanwhile), and a
// datagram over a record's cap as cut, never a part of one as a datagram.
TEST_F(TunAdapter, TakesCoalescedRunsWhole) {
  kor::unique_socket tx{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  kor::unique_socket rx{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  const sockaddr_in at = sin_of("127.0.0.1", 41010);
  ASSERT_EQ(bind(int(rx.get()), reinterpret_cast<const sockaddr *>(&at), sizeof at), 0);
  EXPECT_EQ(korvane_tunnel_iface_recv_run(rx.get()), 1);
  kor::tun_test::set_coalescing(false);  // as where the system refuses them
  korvane_tunnel_iface_tune_udp(rx.get());
  EXPECT_EQ(korvane_tunnel_iface_recv_run(rx.get()), 1);
  kor::tun_test::set_coalescing(true);
  korvane_tunnel_iface_tune_udp(rx.get());
  ASSERT_GT(korvane_tunnel_iface_recv_run(rx.get()), 1) << tun_log;
  constexpr size_t kCap = 2080;  // the loop's records
  // `count` datagrams of `seg` bytes, the last `last` bytes (0: seg too),
  // in one segmented send; each datagram's bytes tell its index.
  auto send_run = [&](int count, size_t seg, size_t last) {
    std::string all;
    std::vector<std::string> want;
    for (int i = 0; i < count; i++) {
      std::string d(i == count - 1 && last != 0 ? last : seg, char('a' + i % 26));
      d[0] = char(i);
      all += d;
      want.push_back(d);
    }
    char ctl[CMSG_SPACE(sizeof(uint16_t))] = {};
    struct iovec iov = {all.data(), all.size()};
    struct msghdr m{};
    m.msg_name = const_cast<sockaddr_in *>(&at);
    m.msg_namelen = sizeof at;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    if (count > 1) {
      m.msg_control = ctl;
      m.msg_controllen = sizeof ctl;
      struct cmsghdr *c = CMSG_FIRSTHDR(&m);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      const uint16_t s16 = uint16_t(seg);
      memcpy(CMSG_DATA(c), &s16, sizeof s16);
    }
    EXPECT_EQ(sendmsg(int(tx.get()), &m, 0), long(all.size())) << strerror(errno);
    return want;
  };
  std::vector<std::vector<uint8_t>> bufs(64, std::vector<uint8_t>(kCap));
  // Receives with `n` records until `want` datagrams came: each one's bytes
  // ("" for one refused as cut), and the call sizes.
  auto take = [&](size_t want, int n, std::vector<long> *calls) {
    std::vector<std::string> got;
    kor_test::wait_until(2s, [&] {
      korvane_udp_rx r[64];
      for (int i = 0; i < n; i++) r[i] = {bufs[size_t(i)].data(), kCap, 0, false, {}, false};
      const long k = korvane_tunnel_iface_recv(rx.get(), r, n);
      if (k > 0) calls->push_back(k);
      for (long i = 0; i < k; i++) {
        EXPECT_TRUE(r[i].from_ipv4);
        got.push_back(r[i].truncated ? std::string()
                                     : std::string(static_cast<char *>(r[i].buf), r[i].len));
      }
      return got.size() >= want;
    });
    return got;
  };
  struct Case {
    const char *what;
    int count;
    size_t seg, last;
    int records;
    std::vector<long> calls;  // datagrams per call
    uint64_t copies;          // of them taken apart by copying
    bool cut;                 // each is over the cap
  };
  const Case kCases[] = {
      {"a first run: its size unknown", 10, 1000, 0, 64, {10}, 10, false},
      {"the same size lands in place", 10, 1000, 400, 64, {10}, 0, false},
      {"more than the records", 20, 1000, 0, 8, {8, 8, 4}, 12, false},
      {"one longer than the run's size", 1, 2000, 0, 64, {1}, 1, false},
      {"one shorter", 1, 300, 0, 64, {1}, 0, false},
      {"a run of another size", 5, 1400, 0, 64, {5}, 5, false},
      {"and in place after it", 5, 1400, 0, 64, {5}, 0, false},
      {"the largest datagrams, whole", 3, kCap, 0, 64, {3}, 3, false},
      {"one byte more: refused, not cut", 3, kCap + 1, 0, 64, {3}, 0, true},
      {"a single one byte too long", 1, kCap + 1, 0, 64, {1}, 0, true},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::string> sent = send_run(c.count, c.seg, c.last);
    ASSERT_EQ(korvane_tunnel_iface_wait(-1, rx.get(), 2000), KORVANE_TUNNEL_WAIT_UDP);
    const uint64_t copies = kor::tun_test::coalesced_copies();
    std::vector<long> calls;
    const std::vector<std::string> got = take(sent.size(), c.records, &calls);
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); i++)
      EXPECT_EQ(got[i], c.cut ? std::string() : sent[i]) << i;
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(kor::tun_test::coalesced_copies() - copies, c.copies);
    EXPECT_EQ(korvane_tunnel_iface_wait(-1, rx.get(), 0), 0);  // nothing left
  }
}

// Held datagrams the socket refuses (here: no route in the test's
// namespace) count as sent when they are handed in and as lost once they
// were tried, with the output thread as without it.
TEST_P(TunAdapterOutput, CountsHeldDatagramsTheSocketRefuses) {
  kor::unique_socket tx{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  const sockaddr_in nowhere = sin_of("198.51.100.1", 9);  // no route here
  const std::string d(500, 'x');
  const uint64_t lost = korvane_tunnel_iface_send_lost();
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(korvane_tunnel_iface_send_kept(tx.get(), d.data(), d.size(), &nowhere),
              long(d.size()));
  korvane_tunnel_iface_flush();
  EXPECT_EQ(korvane_tunnel_iface_send_lost() - lost, 3u);
}

// A device deleted by someone else wakes the wait and reads as gone, once
// and with one error line, so the loop can end instead of spinning.
TEST_F(TunAdapter, ReportsADeletedDevice) {
  const odr_socket_t fd = korvane_tunnel_iface_init("10.77.0.1", "255.255.255.0", 1420);
  ASSERT_GE(fd, 0) << tun_log;
  ASSERT_EQ(kor_test::sh("ip link del dev " + name_), 0);
  kor::unique_socket udp{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  EXPECT_EQ(korvane_tunnel_iface_wait(fd, udp.get(), 2000), KORVANE_TUNNEL_WAIT_BRIDGE);
  tun_log.clear();
  uint8_t buf[2048];
  EXPECT_EQ(korvane_tunnel_iface_read(fd, buf, sizeof buf), KORVANE_TUNNEL_READ_GONE);
  EXPECT_NE(tun_log.find("BANDEC_XXXXX: The TUN device " + name_ + " is gone"), std::string::npos)
      << tun_log;
  korvane_tunnel_iface_close();
}

// Every refusal is one clear error line, -1, and no device left behind; an
// existing interface of the name is never taken over.
TEST_F(TunAdapter, RefusesWithAClearError) {
  struct Case {
    const char *what;
    const char *setup;     // shell line run first (in the namespace)
    const char *name;      // adapter name; null: the test's own
    const char *dev_path;  // null: the real device
    int mtu;
    const char *want;   // in the log
    bool name_remains;  // the interface of that name is still there
  };
  static const Case kCases[] = {
      {"no device node", "", nullptr, "/nonexistent/net/tun", 1420,
       "Cannot open /nonexistent/net/tun: 2 ", false},
      {"name taken by another kind", "ip link add NAME type veth peer name NAMEp", nullptr, nullptr,
       1420, "A network interface named NAME already exists", true},
      {"name taken by a TUN device", "ip tuntap add dev NAME mode tun", nullptr, nullptr, 1420,
       "A network interface named NAME already exists", true},
      {"name too long", "", "kvt0123456789abc", nullptr, 1420, "cannot name a network interface",
       false},
      {"name as a pattern", "", "kvt%d", nullptr, 1420, "cannot name a network interface", false},
      {"MTU refused", "", nullptr, nullptr, 10, "Failed to set the MTU of the TUN device NAME",
       false},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string name = c.name != nullptr ? c.name : name_;
    auto subst = [&](std::string s) {
      for (size_t at; (at = s.find("NAME")) != std::string::npos;) s.replace(at, 4, name);
      return s;
    };
    set_adapter_name(name);
    if (*c.setup != '\0') {
      ASSERT_EQ(kor_test::sh(subst(c.setup)), 0);
    }
    kor::tun_test::set_device_path(c.dev_path);
    tun_log.clear();
    EXPECT_EQ(korvane_tunnel_iface_init("10.77.0.1", "255.255.255.0", c.mtu), -1);
    EXPECT_NE(tun_log.find(subst(c.want)), std::string::npos) << tun_log;
    EXPECT_EQ(tun_log.find("[ERROR]"), std::string::npos);  // the hook sees bare texts
    EXPECT_EQ(std::count(tun_log.begin(), tun_log.end(), '\n'), 1) << tun_log;
    EXPECT_EQ(link_exists(name), c.name_remains);
    if (c.name_remains) {
      EXPECT_EQ(sh("ip -o -4 addr show dev " + name), "");  // untouched
      kor_test::sh("ip link del dev " + name);
    }
    kor::tun_test::set_device_path(nullptr);
  }
}

// init_without_net_admin drops CAP_NET_ADMIN from this process and tries
// the adapter: exit status 3 when it was refused, with the log on stderr.
[[noreturn]] void init_without_net_admin() {
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &hdr, data) != 0) _exit(10);
  data[CAP_NET_ADMIN / 32].effective &= ~(1u << (CAP_NET_ADMIN % 32));
  if (syscall(SYS_capset, &hdr, data) != 0) _exit(11);
  const odr_socket_t fd = korvane_tunnel_iface_init("10.77.0.1", "255.255.255.0", 1420);
  fprintf(stderr, "%s", tun_log.c_str());
  _exit(fd == -1 ? 3 : 4);
}

// Root without CAP_NET_ADMIN may open the device node but not create a
// device: the error says what the tunnel needs.
TEST_F(TunAdapter, RefusesWithoutNetAdmin) {
  EXPECT_EXIT(init_without_net_admin(), ::testing::ExitedWithCode(3),
              "Not permitted to create the TUN device kvt[0-9]+\\. The tunnel needs root or "
              "CAP_NET_ADMIN\\.");
  EXPECT_FALSE(link_exists(name_));
}

}  // namespace
