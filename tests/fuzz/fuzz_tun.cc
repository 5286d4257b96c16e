// The Linux adapter's packet paths, on one end of a socket pair of
// datagrams that stands in for the TUN device (kor::tun_test::attach), so
// that the real code reads and writes it, virtio-net header and all.
//
// Byte 0 chooses: bit 0 the offloads (cutting and joining) on; bit 1 the
// read half built as one large TCP packet from the input (else the input's
// records as they are); bit 2 the write half built as one TCP stream of
// segments from the input, with mutations (else the input's records), and
// bit 3 that stream made of UDP datagrams of one flow instead.
// Byte 1 shares the rest between the halves.
//
// What is checked besides memory safety: every packet read fits the
// caller's buffer; every segment cut from a large packet is a whole IPv4
// packet with a valid header checksum, and the segments carry the large
// packet's payload, in order; everything written reaches the device in
// order, each packet either as it was given or joined with the ones after
// it behind the first one's headers (TCP segments, or UDP datagrams with the
// UDP length spanning them all).
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "korvane.h"
#include "korvane_tun.h"
#include "korvane_tunnel_iface.h"
#include "vtc_log.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr size_t READ_BUF = 2048;   // what the main loop gives a read
constexpr int READS_MAX = 256;      // reads per input, however small the segments
constexpr size_t VNET_LEN = 10;

#define FUZZ_CHECK(c)                                                 \
  do {                                                                \
    if (!(c)) {                                                       \
      fprintf(stderr, "fuzz_tun: %s:%d: %s\n", __FILE__, __LINE__, #c); \
      abort();                                                        \
    }                                                                 \
  } while (0)

// The input, taken from the front; zeros once it is used up.
struct reader {
  const uint8_t *p;
  size_t n;
  uint8_t u8() {
    if (n == 0) return 0;
    n--;
    return *p++;
  }
  uint16_t u16() { return uint16_t(u8() | u8() << 8); }
  uint32_t u32() { return uint32_t(u16()) | uint32_t(u16()) << 16; }
  bytes take(size_t len) {
    if (len > n) len = n;
    bytes b(p, p + len);
    p += len;
    n -= len;
    return b;
  }
};

struct fuzz_env {
  int dev = -1, peer = -1;  // the adapter's end and ours
  fuzz_env() {
    vtc_loginit();
    band_vl = vtc_logopen("band", nullptr);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) abort();
    dev = sv[0];
    peer = sv[1];
    const int big = 4 << 20;
    for (int fd : sv) {
      (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
      (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
      if (fcntl(fd, F_SETFL, O_NONBLOCK) != 0) abort();
    }
  }
};

uint16_t get16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
void put16(uint8_t *p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

uint16_t csum(const uint8_t *p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) s += get16(p + i);
  if (n & 1) s += uint32_t(p[n - 1]) << 8;
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return uint16_t(~s);
}

// Everything the peer end has, message by message.
std::vector<bytes> drain(int fd) {
  std::vector<bytes> got;
  static uint8_t buf[70000];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) break;
    got.emplace_back(buf, buf + n);
  }
  return got;
}

// A large TCP packet behind a virtio-net header asking for segmentation,
// fields and sizes from the input; its payload goes to *payload.
bytes build_large(reader &r, bytes *payload) {
  const uint8_t sel = r.u8();
  const size_t ip_opts = (sel & 1) ? size_t(r.u8() % 11) * 4 : 0;
  const size_t tcp_opts = (sel & 2) ? size_t(r.u8() % 11) * 4 : 0;
  const size_t ihl = 20 + ip_opts, hl = ihl + 20 + tcp_opts;
  size_t plen = r.u16() % 9000;
  bytes pkt(VNET_LEN + hl + plen);
  uint8_t *v = pkt.data(), *ip = v + VNET_LEN, *tcp = ip + ihl;
  v[0] = (sel & 4) ? 1 : 0;  // needs checksum
  v[1] = (sel & 8) ? r.u8() : uint8_t((sel & 16) ? 0x81 : 1);  // TCPv4, with ECN or not
  const uint16_t mss = uint16_t(1 + r.u16() % 2100);
  // The header's fields are in host order.
  const uint16_t hdr_len = uint16_t(hl), csum_start = uint16_t(ihl), csum_off = 16;
  memcpy(v + 2, &hdr_len, 2);
  memcpy(v + 4, &mss, 2);
  memcpy(v + 6, &csum_start, 2);
  memcpy(v + 8, &csum_off, 2);
  ip[0] = uint8_t(0x40 | (ihl / 4));
  ip[1] = r.u8();
  put16(ip + 2, (sel & 32) ? r.u16() : uint16_t(hl + plen));
  put16(ip + 4, r.u16());
  ip[6] = 0x40;
  ip[8] = 64;
  ip[9] = (sel & 64) ? r.u8() : 6;
  for (size_t i = 12; i < 20; i++) ip[i] = r.u8();
  for (size_t i = 20; i < ihl; i++) ip[i] = r.u8();
  for (size_t i = 0; i < 12; i++) tcp[i] = r.u8();
  tcp[12] = uint8_t(((20 + tcp_opts) / 4) << 4);
  tcp[13] = r.u8();
  for (size_t i = 14; i < 20 + tcp_opts; i++) tcp[i] = r.u8();
  const bytes fill = r.take(64);
  for (size_t i = 0; i < plen; i++)
    ip[hl + i] = fill.empty() ? uint8_t(i) : uint8_t(fill[i % fill.size()] + i / fill.size());
  payload->assign(ip + hl, ip + hl + plen);
  return pkt;
}

void read_half(const fuzz_env &env, reader r, bool structured) {
  std::vector<bytes> msgs;
  bytes payload;
  if (structured) {
    msgs.push_back(build_large(r, &payload));
  } else {
    while (r.n > 0 && msgs.size() < 16) msgs.push_back(r.take(r.u16() % 4096));
  }
  for (const bytes &m : msgs)
    if (send(env.peer, m.data(), m.size(), 0) < 0) break;
  const uint64_t cut0 = kor::tun_test::large_reads();
  static uint8_t buf[READ_BUF];
  bytes carried;
  bool cutting = false;
  for (int i = 0; i < READS_MAX; i++) {
    const long n = korvane_tunnel_iface_read(env.dev, buf, sizeof buf);
    FUZZ_CHECK(n >= -1 && n <= long(sizeof buf));
    if (n <= 0) break;
    if (kor::tun_test::large_reads() != cut0) cutting = true;
    if (!cutting || !structured) continue;
    // A segment of the large packet: whole, its header checksum right.
    const size_t ihl = size_t(buf[0] & 0x0f) * 4;
    FUZZ_CHECK((buf[0] >> 4) == 4 && ihl >= 20 && size_t(n) >= ihl + 20);
    FUZZ_CHECK(get16(buf + 2) == size_t(n));
    FUZZ_CHECK(csum(buf, ihl) == 0);
    const size_t hl = ihl + size_t(buf[ihl + 12] >> 4) * 4;
    FUZZ_CHECK(hl <= size_t(n));
    carried.insert(carried.end(), buf + hl, buf + n);
  }
  if (cutting && structured && !carried.empty()) {
    FUZZ_CHECK(carried.size() <= payload.size());
    FUZZ_CHECK(memcmp(carried.data(), payload.data(), carried.size()) == 0);
  }
  kor::tun_test::detach();  // what is left to cut is forgotten
  (void)drain(env.dev);
}

// One packet handed to the adapter, as given.
struct written {
  bytes pkt;
  size_t tot;  // its IPv4 total length (the rest is the tunnel's padding)
  size_t hl;   // IPv4 + TCP or UDP headers
};

// A TCP stream of segments, or a flow of UDP datagrams, from the input:
// consecutive sequence numbers and identifiers, payloads of at most the
// first one's, with mutations that should stop a join now and then.
std::vector<written> build_stream(reader &r, bool udp) {
  std::vector<written> segs;
  const size_t tcp_opts = size_t(r.u8() % 11) * 4, hl = udp ? 28 : 40 + tcp_opts;
  uint8_t hdr[100] = {0};
  hdr[0] = 0x45;
  hdr[6] = 0x40;
  hdr[8] = 64;
  hdr[9] = udp ? 17 : 6;
  for (size_t i = 12; i < 24; i++) hdr[i] = r.u8();  // addresses, ports
  for (size_t i = 28; i < 32; i++) hdr[i] = r.u8();  // acknowledgment
  hdr[32] = uint8_t(((20 + tcp_opts) / 4) << 4);
  hdr[33] = 0x10;  // ACK
  hdr[34] = r.u8();
  hdr[35] = r.u8();
  for (size_t i = 40; i < hl; i++) hdr[i] = r.u8();
  uint32_t seq = r.u32();
  uint16_t id = r.u16();
  const size_t mss = 1 + r.u16() % 1400;
  const int count = 1 + r.u8() % 80;
  for (int k = 0; k < count && r.n > 0; k++) {
    const uint8_t mut = r.u8();
    size_t plen = (mut & 0x80) ? 1 + r.u8() % mss : mss;
    written w;
    w.hl = hl;
    w.tot = hl + plen;
    w.pkt.assign(hdr, hdr + hl);
    put16(w.pkt.data() + 2, uint16_t(w.tot));
    put16(w.pkt.data() + 4, id);
    const uint32_t be = __builtin_bswap32(seq);
    memcpy(w.pkt.data() + 24, &be, 4);
    if (udp) put16(w.pkt.data() + 24, uint16_t(8 + plen));  // and a checksum from `seq`
    for (size_t i = 0; i < plen; i++) w.pkt.push_back(uint8_t(k * 31 + i));
    switch (mut & 0x0f) {
      case 1: w.pkt[33] |= 0x08; break;               // PSH
      case 2: w.pkt[24 + (mut >> 4) % 4] ^= 1; break;  // another sequence number
      case 3: w.pkt[5] ^= 1; break;                    // another identifier
      case 4: w.pkt[(mut >> 4) % hl] ^= 0x20; break;   // a header byte
      case 5: w.pkt[33] |= 0x01; break;                // FIN
      default: break;
    }
    w.pkt.resize(w.pkt.size() + (mut >> 5) % 4, 0);     // the tunnel's padding
    // What the adapter will read in it, mutated or not.
    w.tot = get16(w.pkt.data() + 2);
    w.hl = udp ? 28 : 20 + size_t(w.pkt[32] >> 4) * 4;
    segs.push_back(std::move(w));
    seq += uint32_t(plen);
    id++;
  }
  return segs;
}

void write_half(const fuzz_env &env, reader r, bool structured, bool udp) {
  std::vector<written> segs;
  if (structured) {
    segs = build_stream(r, udp);
  } else {
    while (r.n > 0 && segs.size() < 64) {
      written w;
      w.pkt = r.take(r.u16() % 3000);
      w.tot = w.pkt.size() >= 4 ? get16(w.pkt.data() + 2) : 0;
      w.hl = 0;
      segs.push_back(std::move(w));
    }
  }
  for (size_t i = 0; i < segs.size(); i++) {
    const bytes &p = segs[i].pkt;
    // A plain write now and then: what is held goes first.
    if (structured && (p.size() % 7) == 3)
      korvane_tunnel_iface_write(p.data(), p.size());
    else
      korvane_tunnel_iface_write_kept(p.data(), p.size());
  }
  korvane_tunnel_iface_flush();
  const std::vector<bytes> got = drain(env.peer);
  for (const bytes &m : got) FUZZ_CHECK(m.size() >= VNET_LEN);
  if (!structured) return;
  // Each message is the next packet as given (or up to its total length),
  // or the next few joined behind the first one's headers.
  size_t next = 0;
  for (const bytes &m : got) {
    FUZZ_CHECK(next < segs.size());
    const uint8_t *pkt = m.data() + VNET_LEN;
    const size_t len = m.size() - VNET_LEN;
    if (m[1] == 0) {
      const written &w = segs[next++];
      FUZZ_CHECK(len == w.pkt.size() || len == w.tot);
      FUZZ_CHECK(memcmp(pkt, w.pkt.data(), len) == 0);
      continue;
    }
    const written &first = segs[next];
    uint16_t hdr_len, gso_size;
    memcpy(&hdr_len, m.data() + 2, 2);
    memcpy(&gso_size, m.data() + 4, 2);
    FUZZ_CHECK(m[1] == (udp ? 5 : 1) && hdr_len == first.hl && gso_size == first.tot - first.hl);
    FUZZ_CHECK(get16(pkt + 2) == len && csum(pkt, 20) == 0);
    FUZZ_CHECK(!udp || get16(pkt + 24) == len - 20);
    FUZZ_CHECK(memcmp(pkt + 12, first.pkt.data() + 12, 12) == 0);
    size_t off = hdr_len;
    int joined = 0;
    while (off < len) {
      FUZZ_CHECK(next < segs.size());
      const written &w = segs[next++];
      const size_t plen = w.tot - w.hl;
      FUZZ_CHECK(off + plen <= len);
      FUZZ_CHECK(memcmp(pkt + off, w.pkt.data() + w.hl, plen) == 0);
      off += plen;
      joined++;
    }
    FUZZ_CHECK(joined >= 2);
  }
  FUZZ_CHECK(next == segs.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static fuzz_env env;
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  const size_t rest = size - 2, split = rest * data[1] / 255;
  kor::tun_test::attach(env.dev, (mode & 1) != 0);
  read_half(env, reader{data + 2, split}, (mode & 2) != 0);
  kor::tun_test::attach(env.dev, (mode & 1) != 0);
  write_half(env, reader{data + 2 + split, rest - split}, (mode & 4) != 0, (mode & 8) != 0);
  kor::tun_test::detach();
  (void)drain(env.peer);
  (void)drain(env.dev);
  return 0;
}
