// posix/korvane_tun.cc: the tunnel adapter on Linux, a TUN device.
//
// The device is a layer-3 TUN device without packet information (every read
// and write is one IP packet behind the header below), named by the
// adapter-name setting. It is
// never persistent: closing its descriptor removes it, so an orderly end and
// a crash alike leave nothing behind. Its descriptor is the bridge the main
// loop waits on; writes go straight to it from the main loop.
//
// The device speaks with a virtio-net header in front of every packet, and
// is told that we take unchecksummed packets and TCP segmentation: the
// system's TCP then hands over up to 64 KiB in one read instead of one read
// per segment, and skips checksumming what we checksum anyway. The adapter
// cuts such a packet into the segments the wire would have carried (headers,
// sequence numbers, IP identifiers and checksums as the system would have
// made them) and returns them one per korvane_tunnel_iface_read; packets
// with a checksum left to do get it before they are returned. So the rest of
// the program only ever sees ordinary, complete IPv4 packets of at most the
// MTU. Packets written to the device are marked as checked: they come out of
// an authenticated tunnel.
//
// On the way in, consecutive TCP segments of one stream, and consecutive
// UDP datagrams of one flow, are joined into one large packet that the
// system cuts back into the same packets: one device write, and one pass
// through the system's receive, instead of one per packet. The system takes
// joined datagrams without being told that we send them; telling it
// (TUN_F_USO4) would make it hand us joined datagrams to cut as well, so we
// do not. A system that refuses them gets datagrams one by one from then on.

#include "korvane_tun.h"
#include "korvane_tun_int.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <string>

#include "korvane.h"
#include "korvane_tunnel_iface.h"
#include "odr.h"
#include "vset.h"
#include "vtc_log.h"

namespace {

constexpr const char *TUN_DEVICE_PATH = "/dev/net/tun";
const char *tun_device_path = TUN_DEVICE_PATH;
bool tun_offload_wanted = true;

// The virtio-net header of the device (linux/virtio_net.h, which C++ cannot
// include), in host byte order.
struct virtio_net_hdr {
  uint8_t flags;
  uint8_t gso_type;
  uint16_t hdr_len;      // headers in front of the segmented payload
  uint16_t gso_size;     // payload bytes per segment
  uint16_t csum_start;   // where the checksummed part begins
  uint16_t csum_offset;  // where the checksum goes, from csum_start
};
static_assert(sizeof(virtio_net_hdr) == 10);
constexpr uint8_t VIRTIO_NET_HDR_F_NEEDS_CSUM = 1;
constexpr uint8_t VIRTIO_NET_HDR_F_DATA_VALID = 2;
constexpr uint8_t VIRTIO_NET_HDR_GSO_NONE = 0;
constexpr uint8_t VIRTIO_NET_HDR_GSO_TCPV4 = 1;
constexpr uint8_t VIRTIO_NET_HDR_GSO_UDP_L4 = 5;
constexpr uint8_t VIRTIO_NET_HDR_GSO_ECN = 0x80;

constexpr size_t TUN_VNET_HDR_LEN = sizeof(struct virtio_net_hdr);
constexpr size_t TUN_SUPER_MAX = 65535;  // the largest IPv4 packet
constexpr uint8_t TUN_IPPROTO_TCP = 6;
constexpr uint8_t TUN_IPPROTO_UDP = 17;
constexpr uint8_t TUN_TCP_FIN = 0x01, TUN_TCP_PSH = 0x08, TUN_TCP_CWR = 0x80;

// The last read from the device while it is being handed out: a large TCP
// packet cut into segments, one per korvane_tunnel_iface_read. A read goes
// first into the caller's buffer and only what does not fit comes here, so
// an ordinary packet stays where it was read; a large one is made whole
// here before it is cut.
struct tun_super {
  uint8_t buf[TUN_SUPER_MAX + 1];  // the IPv4 packet; one more: a longer read is refused
  size_t hdr_len;  // IPv4 + TCP headers, copied into every segment
  size_t ip_hdr_len;
  size_t payload_len;  // TCP payload behind the headers
  size_t mss;          // payload bytes per segment (the last may be shorter)
  size_t next_off;     // payload offset of the next segment
  uint16_t seg;        // index of the next segment
  bool pending;        // segments are left to hand out
};
tun_super *tun_rx;  // allocated with the device; main loop thread only

// Consecutive segments of one TCP stream, or datagrams of one UDP flow,
// written in one pass, held and joined into one large packet for the device
// (the reverse of the cutting above): the system's TCP then takes one
// packet, and acknowledges once, where it would take and acknowledge each
// segment; its UDP cuts the packet into the datagrams and queues them in
// one pass. The segments stay where the caller keeps them until the flush;
// only the headers of the joined packet are made here, from the first
// segment's. Each segment's payload is one piece of the write, right behind
// that segment's own headers in the caller's buffer (tun_write_apart relies
// on it).
constexpr size_t TUN_JOIN_HDR_MAX = 20 + 60;  // no IP options, the longest TCP header
// Iovecs per write, one per segment; also at most the datagrams the system
// cuts one packet into.
constexpr uint16_t TUN_JOIN_SEGS_MAX = 64;
struct tun_joint {
  uint8_t hdr[TUN_VNET_HDR_LEN + TUN_JOIN_HDR_MAX];  // written at the flush
  struct iovec iov[1 + TUN_JOIN_SEGS_MAX];           // the headers, then each payload
  const uint8_t *first;  // the first segment, in the caller's buffer
  size_t len;            // bytes of the joined packet; 0: nothing held
  size_t ip_hdr_len;     // always 20: packets with IP options are not joined
  size_t hdr_len;        // IPv4 + TCP or UDP headers
  size_t mss;            // payload of the first segment; later ones are no longer
  uint32_t next_seq;     // TCP: what the next segment must carry to follow
  uint16_t next_id;
  uint16_t segs;
  uint8_t proto;  // TUN_IPPROTO_TCP or TUN_IPPROTO_UDP
  uint8_t push;   // TCP: the PSH flag of any segment, for the joined header
  bool closed;    // a short or pushed segment ends the packet
};
tun_joint *tun_tx;  // allocated with the device; main loop thread only

bool tun_offload_on = false;  // the device took the offloads

// Set by whichever thread carries the output once the device refused a
// joined UDP packet, read by the main loop, which then joins no more
// datagrams; cleared with a new device.
std::atomic<bool> tun_udp_join_refused{false};
// Tests only: the device refuses joined UDP packets as a system without UDP
// segmentation does. Read by the carrying thread.
std::atomic<bool> tun_udp_join_refuse_test{false};

uint64_t tun_large_reads;     // large packets cut, for the tests

// The device's descriptor and name while it exists; main loop thread only.
int tun_fd = -1;
char tun_name[IFNAMSIZ];
// Set after a failed read and cleared by the next good one: one warning per
// run of failures.
bool tun_read_failing = false;

// One's-complement sum of `len` bytes, in the byte order of memory (the
// checksum is stored back in that order, so no swap is needed).
uint64_t tun_csum_add(uint64_t acc, const uint8_t *p, size_t len) {
  while (len >= 4) {
    uint32_t w;
    memcpy(&w, p, 4);
    acc += w;
    p += 4;
    len -= 4;
  }
  if (len >= 2) {
    uint16_t w;
    memcpy(&w, p, 2);
    acc += w;
    p += 2;
    len -= 2;
  }
  if (len != 0) {
    const uint8_t last[2] = {p[0], 0};
    uint16_t w;
    memcpy(&w, last, 2);
    acc += w;
  }
  return acc;
}

uint16_t tun_csum_fold(uint64_t acc) {
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return uint16_t(~acc);
}

void tun_put16(uint8_t *p, uint16_t v_host) {
  const uint16_t be = htons(v_host);
  memcpy(p, &be, 2);
}

uint16_t tun_get16(const uint8_t *p) {
  uint16_t be;
  memcpy(&be, p, 2);
  return ntohs(be);
}

// tun_ip_csum fills in the IPv4 header checksum.
void tun_ip_csum(uint8_t *ip, size_t ihl) {
  ip[10] = ip[11] = 0;
  const uint16_t c = tun_csum_fold(tun_csum_add(0, ip, ihl));
  memcpy(ip + 10, &c, 2);
}

// tun_complete_csum finishes a checksum the system left to the device: the
// field at csum_start + csum_offset holds the pseudo-header sum; the sum
// from csum_start to the end of the packet completes it. False when the
// offsets do not fit the packet.
bool tun_complete_csum(uint8_t *pkt, size_t len, const struct virtio_net_hdr &h) {
  const size_t start = h.csum_start, at = size_t(h.csum_start) + h.csum_offset;
  if (start >= len || at + 2 > len) return false;
  uint16_t c = tun_csum_fold(tun_csum_add(0, pkt + start, len - start));
  // UDP sends an all-zero checksum as all ones: zero means "none".
  if (c == 0 && len >= 20 && pkt[9] == TUN_IPPROTO_UDP) c = 0xffff;
  memcpy(pkt + at, &c, 2);
  return true;
}

// tun_super_start checks the large TCP packet in sp->buf (`len` bytes) and
// readies it for cutting; false when it is not one we can cut into packets
// of at most `room` bytes.
bool tun_super_start(tun_super *sp, size_t len, const struct virtio_net_hdr &h, size_t room) {
  const uint8_t *ip = sp->buf;
  if (len < 40 || (ip[0] >> 4) != 4 || ip[9] != TUN_IPPROTO_TCP) return false;
  const size_t ihl = size_t(ip[0] & 0x0f) * 4;
  if (ihl < 20 || ihl + 20 > len) return false;
  const size_t hl = ihl + size_t(ip[ihl + 12] >> 4) * 4;
  if (hl < ihl + 20 || hl > len || tun_get16(ip + 2) != len) return false;
  const size_t mss = h.gso_size;
  if (mss == 0 || hl + mss > room) return false;
  sp->ip_hdr_len = ihl;
  sp->hdr_len = hl;
  sp->payload_len = len - hl;
  sp->mss = mss;
  sp->next_off = 0;
  sp->seg = 0;
  sp->pending = true;
  return true;
}

// tun_super_next writes the next segment into `out` and returns its length.
long tun_super_next(tun_super *sp, uint8_t *out) {
  const size_t ihl = sp->ip_hdr_len, hl = sp->hdr_len;
  const size_t left = sp->payload_len - sp->next_off;
  const size_t take = left < sp->mss ? left : sp->mss;
  const bool last = take == left;
  memcpy(out, sp->buf, hl);
  memcpy(out + hl, sp->buf + hl + sp->next_off, take);
  const size_t tot = hl + take;  // <= room, checked at the start
  tun_put16(out + 2, uint16_t(tot));
  tun_put16(out + 4, uint16_t(tun_get16(sp->buf + 4) + sp->seg));
  tun_ip_csum(out, ihl);
  uint8_t *tcp = out + ihl;
  uint32_t seq;
  memcpy(&seq, tcp + 4, 4);
  seq = htonl(ntohl(seq) + uint32_t(sp->next_off));
  memcpy(tcp + 4, &seq, 4);
  if (!last) tcp[13] = uint8_t(tcp[13] & ~(TUN_TCP_FIN | TUN_TCP_PSH));
  if (sp->seg != 0) tcp[13] = uint8_t(tcp[13] & ~TUN_TCP_CWR);
  tcp[16] = tcp[17] = 0;
  const size_t tcp_len = tot - ihl;
  uint64_t acc = tun_csum_add(0, out + 12, 8);  // source and destination addresses
  const uint16_t pseudo[2] = {htons(TUN_IPPROTO_TCP), htons(uint16_t(tcp_len))};
  acc = tun_csum_add(acc, reinterpret_cast<const uint8_t *>(pseudo), 4);
  const uint16_t c = tun_csum_fold(tun_csum_add(acc, tcp, tcp_len));
  memcpy(tcp + 16, &c, 2);
  sp->next_off += take;
  sp->seg++;
  if (last) sp->pending = false;
  return long(tot);
}

// tun_writev writes one packet to the device from `n` pieces, or hands it
// to the output thread; the first `copy_n` pieces are the caller's to reuse
// at once, the others are kept until the flush. A packet the device does
// not take is lost, alone. Kept out of line: inlined, GCC's object-size
// tracking misreads the held segments' vector at some optimisation levels
// and warns of an overread.
[[gnu::noinline]] void tun_writev(const struct iovec *iov, int n, int copy_n) {
  if (tun_out_on()) {
    size_t len = 0;
    for (int i = 0; i < n; i++) len += iov[i].iov_len;
    if (copy_n < n || (tun_out_busy() && len <= TUN_OUT_COPY_MAX)) {
      tun_out_write(tun_fd, iov, n, copy_n);
      if (copy_n == n) tun_out_hand_now();  // a plain write goes at once
      return;
    }
    tun_out_drain();  // keep the order
  }
  tun_write_packet(tun_fd, iov, n);
}

// tun_write_raw writes one packet behind `h`; `kept` as for the _kept calls.
void tun_write_raw(const struct virtio_net_hdr &h, const void *pkt, size_t len, bool kept) {
  struct iovec iov[2];
  iov[0].iov_base = const_cast<virtio_net_hdr *>(&h);
  iov[0].iov_len = sizeof h;
  iov[1].iov_base = const_cast<void *>(pkt);
  iov[1].iov_len = len;
  tun_writev(iov, 2, kept ? 1 : 2);
}

// The packets we write are checked already: they were authenticated on
// their way in.
struct virtio_net_hdr tun_checked_hdr() {
  struct virtio_net_hdr h;
  memset(&h, 0, sizeof h);
  h.flags = VIRTIO_NET_HDR_F_DATA_VALID;
  return h;
}

// tun_write_apart writes the datagrams of the joined UDP packet in `iov`
// (`n` pieces) one by one, each whole from the caller's buffer: its own
// headers, `hdr_len` bytes, lie right before its payload there.
void tun_write_apart(int fd, const struct iovec *iov, int n, size_t hdr_len) {
  struct virtio_net_hdr h = tun_checked_hdr();
  for (int i = 1; i < n; i++) {
    const struct iovec v[2] = {
        {&h, sizeof h},
        {static_cast<uint8_t *>(iov[i].iov_base) - hdr_len, hdr_len + iov[i].iov_len}};
    ssize_t r;  // a datagram the device does not take is lost, alone
    do {
      r = writev(fd, v, 2);
    } while (r < 0 && errno == EINTR);
  }
}

// tun_joint_flush writes what is held: one segment as it came, several as
// one large packet whose checksum the system completes or, delivering
// locally, does not need. The system cuts a UDP one by the length in its
// UDP header, which therefore spans the whole packet.
void tun_joint_flush(tun_joint *j) {
  if (j->len == 0) return;
  if (j->segs == 1) {
    tun_write_raw(tun_checked_hdr(), j->first, j->len, true);
    j->len = 0;
    return;
  }
  const bool udp = j->proto == TUN_IPPROTO_UDP;
  uint8_t *ip = j->hdr + TUN_VNET_HDR_LEN;
  memcpy(ip, j->first, j->hdr_len);
  tun_put16(ip + 2, uint16_t(j->len));
  tun_ip_csum(ip, j->ip_hdr_len);
  uint8_t *l4 = ip + j->ip_hdr_len;
  const size_t l4_len = j->len - j->ip_hdr_len;
  if (udp)
    tun_put16(l4 + 4, uint16_t(l4_len));
  else
    l4[13] = uint8_t(l4[13] | j->push);
  const size_t csum_offset = udp ? 6 : 16;
  // A partial checksum carries the pseudo-header sum, not complemented.
  uint64_t acc = tun_csum_add(0, ip + 12, 8);
  const uint16_t pseudo[2] = {htons(j->proto), htons(uint16_t(l4_len))};
  acc = tun_csum_add(acc, reinterpret_cast<const uint8_t *>(pseudo), 4);
  const uint16_t c = uint16_t(~tun_csum_fold(acc));
  memcpy(l4 + csum_offset, &c, 2);
  struct virtio_net_hdr h;
  memset(&h, 0, sizeof h);
  h.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
  h.gso_type = udp ? VIRTIO_NET_HDR_GSO_UDP_L4 : VIRTIO_NET_HDR_GSO_TCPV4;
  h.hdr_len = uint16_t(j->hdr_len);
  h.gso_size = uint16_t(j->mss);
  h.csum_start = uint16_t(j->ip_hdr_len);
  h.csum_offset = uint16_t(csum_offset);
  memcpy(j->hdr, &h, sizeof h);
  j->iov[0].iov_base = j->hdr;
  j->iov[0].iov_len = TUN_VNET_HDR_LEN + j->hdr_len;
  tun_writev(j->iov, 1 + int(j->segs), 1);
  j->len = 0;
}

// tun_tcp_joinable tells whether the TCP segment `ip` of `tot` bytes (by
// its IP header) is a plain data segment: only ACK and PSH set, some
// payload. Its IPv4 + TCP header length goes to *hl.
bool tun_tcp_joinable(const uint8_t *ip, size_t tot, size_t *hl) {
  if (tot < 40) return false;
  const size_t h = 20 + size_t(ip[32] >> 4) * 4;
  if (h < 40 || h >= tot) return false;
  if ((ip[33] & ~(0x10 | TUN_TCP_PSH)) != 0 || (ip[33] & 0x10) == 0) return false;
  *hl = h;
  return true;
}

// tun_udp_joinable tells whether the UDP datagram `ip` of `tot` bytes (by
// its IP header) may be joined: a UDP length that agrees, some payload, and
// a checksum. The system gives each datagram it cuts a checksum, so one
// sent without (0) would not come out as it went in. *hl gets 28.
bool tun_udp_joinable(const uint8_t *ip, size_t tot, size_t *hl) {
  if (tot <= 28 || tun_get16(ip + 24) != tot - 20 || (ip[26] | ip[27]) == 0) return false;
  if (tun_udp_join_refused.load(std::memory_order_relaxed)) return false;
  *hl = 28;
  return true;
}

// tun_joinable tells whether the IPv4 packet `ip` of `len` bytes (the
// tunnel's padding included) may be joined: no IP options or fragments, and
// a TCP segment or UDP datagram as above. Its IPv4 + TCP or UDP header
// length goes to *hl.
bool tun_joinable(const uint8_t *ip, size_t len, size_t *hl) {
  if (len < 28 || ip[0] != 0x45) return false;
  if ((tun_get16(ip + 6) & 0x3fff) != 0) return false;  // MF or an offset
  const size_t tot = tun_get16(ip + 2);
  if (tot > len) return false;
  if (ip[9] == TUN_IPPROTO_TCP) return tun_tcp_joinable(ip, tot, hl);
  if (ip[9] == TUN_IPPROTO_UDP) return tun_udp_joinable(ip, tot, hl);
  return false;
}

// tun_joint_follows tells whether segment `ip` (headers `hl`, payload
// `payload`) continues what `j` holds: same addresses, ports, header
// values and options, the next IP identifier (the system numbers what it
// cuts one by one), for TCP the next sequence number, and room.
bool tun_joint_follows(const tun_joint *j, const uint8_t *ip, size_t hl, size_t payload) {
  if (j->len == 0 || j->closed || hl != j->hdr_len || payload > j->mss) return false;
  if (j->len + payload > TUN_SUPER_MAX || j->segs == TUN_JOIN_SEGS_MAX) return false;
  if (tun_get16(ip + 4) != j->next_id) return false;
  const uint8_t *held = j->first;
  // Version, header length and TOS (0-1), fragment field, TTL and protocol
  // (6-9), the addresses and ports (12-23).
  if (memcmp(held, ip, 2) != 0 || memcmp(held + 6, ip + 6, 4) != 0 ||
      memcmp(held + 12, ip + 12, 12) != 0)
    return false;
  if (ip[9] == TUN_IPPROTO_UDP) return true;  // its UDP length agrees with `payload`
  uint32_t seq;
  memcpy(&seq, ip + 24, 4);
  if (ntohl(seq) != j->next_seq) return false;
  // Acknowledgment, offset, window (28-35 but the flags byte, compared
  // elsewhere), urgent pointer and options (38-hl).
  return memcmp(held + 28, ip + 28, 5) == 0 && memcmp(held + 34, ip + 34, 2) == 0 &&
         memcmp(held + 38, ip + 38, hl - 38) == 0;
}

// tun_joint_add holds `ip` (headers `hl`, payload `payload`): behind what
// `j` holds when it follows, else in a new packet after a flush.
void tun_joint_add(tun_joint *j, const uint8_t *ip, size_t hl, size_t payload) {
  if (tun_joint_follows(j, ip, hl, payload)) {
    j->len += payload;
    j->segs++;
    if (payload < j->mss) j->closed = true;
  } else {
    tun_joint_flush(j);
    j->first = ip;
    j->len = hl + payload;
    j->ip_hdr_len = 20;
    j->hdr_len = hl;
    j->mss = payload;
    j->segs = 1;
    j->proto = ip[9];
    j->push = 0;
    j->closed = false;
  }
  j->iov[j->segs].iov_base = const_cast<uint8_t *>(ip + hl);
  j->iov[j->segs].iov_len = payload;
  j->next_id = uint16_t(tun_get16(ip + 4) + 1);
  if (j->proto != TUN_IPPROTO_TCP) return;
  uint32_t seq;
  memcpy(&seq, ip + 24, 4);
  j->next_seq = ntohl(seq) + uint32_t(payload);
  j->push = uint8_t(j->push | (ip[33] & TUN_TCP_PSH));
  if (ip[33] & TUN_TCP_PSH) j->closed = true;
}

// tun_name_ok tells whether the kernel will create a device by exactly this
// name. A name with '%' would be taken as a pattern and give another name.
bool tun_name_ok(const std::string &name) {
  if (name.empty() || name.size() >= IFNAMSIZ || name == "." || name == "..") return false;
  for (char c : name)
    if (c == '/' || c == ':' || c == '%' || c == ' ' || c == '\t' || c == '\n') return false;
  return true;
}

// tun_ioctl_addr stores an IPv4 address into the request for `req`.
int tun_ioctl_addr(int sock, unsigned long req, const char *name, uint32_t addr_be) {
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  memcpy(ifr.ifr_name, name, IFNAMSIZ);
  struct sockaddr_in sin;
  memset(&sin, 0, sizeof sin);
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = addr_be;
  memcpy(&ifr.ifr_addr, &sin, sizeof sin);
  return ioctl(sock, req, &ifr);
}

// tun_disable_ipv6 turns IPv6 off on the device before it goes up, so the
// system neither sends router solicitations through the tunnel nor routes
// IPv6 into it. A kernel without IPv6 has no such file and nothing to do.
int tun_disable_ipv6(const char *name) {
  const std::string path = std::string("/proc/sys/net/ipv6/conf/") + name + "/disable_ipv6";
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : -1;
  const ssize_t w = write(fd, "1\n", 2);
  const int err = errno;
  close(fd);
  if (w != 2) {
    errno = err;
    return -1;
  }
  return 0;
}

// tun_configure gives the device its address, prefix and MTU and brings it
// up, on the ioctl interface of an ordinary IPv4 socket. 0, or -1 after an
// error on the band log.
int tun_configure(const char *name, const char *private_ip, const char *private_mask, int mtu) {
  char ebuf[128];
  struct in_addr ip, mask;
  if (inet_pton(AF_INET, private_ip, &ip) != 1) {
    vtc_log(band_vl, VTC_ERROR, "BANDEC_XXXXX: The private IP \"%s\" is not an IPv4 address.",
            private_ip);
    return -1;
  }
  // Like the Windows adapter, the prefix is the count of one bits, so a mask
  // with holes still gives a usable (contiguous) netmask.
  const uint32_t mask_bits = inet_addr(private_mask);
  const int prefix = std::popcount(mask_bits);
  mask.s_addr = prefix == 0 ? 0 : htonl(~uint32_t(0) << (32 - prefix));

  const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    vtc_log(band_vl, VTC_ERROR, "BANDEC_XXXXX: socket(2) failed: %d %s", errno,
            tun_strerror(errno, ebuf, sizeof ebuf));
    return -1;
  }
  const char *step = nullptr;
  struct ifreq ifr;
  if (tun_ioctl_addr(sock, SIOCSIFADDR, name, ip.s_addr) != 0) {
    step = "address";
  } else if (tun_ioctl_addr(sock, SIOCSIFNETMASK, name, mask.s_addr) != 0) {
    step = "netmask";
  } else {
    memset(&ifr, 0, sizeof ifr);
    memcpy(ifr.ifr_name, name, IFNAMSIZ);
    ifr.ifr_mtu = mtu;
    if (ioctl(sock, SIOCSIFMTU, &ifr) != 0) {
      step = "MTU";
    } else if (tun_disable_ipv6(name) != 0) {
      step = "IPv6 switch";
    } else {
      memset(&ifr, 0, sizeof ifr);
      memcpy(ifr.ifr_name, name, IFNAMSIZ);
      if (ioctl(sock, SIOCGIFFLAGS, &ifr) != 0) {
        step = "flags";
      } else {
        ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
        if (ioctl(sock, SIOCSIFFLAGS, &ifr) != 0) step = "link state";
      }
    }
  }
  const int err = errno;
  close(sock);
  if (step != nullptr) {
    vtc_log(band_vl, VTC_ERROR, "BANDEC_XXXXX: Failed to set the %s of the TUN device %s: %d %s",
            step, name, err, tun_strerror(err, ebuf, sizeof ebuf));
    return -1;
  }
  vtc_log(band_vl, VTC_INFO, "TUN device %s is up: %s/%d mtu %d", name, private_ip, prefix, mtu);
  return 0;
}

// tun_open creates the device `name`: its descriptor, non-blocking, or -1
// after an error on the band log.
int tun_open(const char *name) {
  char ebuf[128];
  const int fd = open(tun_device_path, O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    if (err == EACCES || err == EPERM)
      vtc_log(band_vl, VTC_ERROR,
              "BANDEC_XXXXX: Cannot open %s: %s. The tunnel needs root or CAP_NET_ADMIN.",
              tun_device_path, tun_strerror(err, ebuf, sizeof ebuf));
    else
      vtc_log(band_vl, VTC_ERROR,
              "BANDEC_XXXXX: Cannot open %s: %d %s. The kernel needs TUN device support "
              "(module tun).",
              tun_device_path, err, tun_strerror(err, ebuf, sizeof ebuf));
    return -1;
  }
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  // Exclusive: a device of this name that already exists is refused, never
  // joined; joining it would share another program's packets.
  ifr.ifr_flags = short(IFF_TUN | IFF_NO_PI | IFF_TUN_EXCL | IFF_VNET_HDR);
  memcpy(ifr.ifr_name, name, strlen(name));
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    const int err = errno;
    close(fd);
    if (err == EPERM || err == EACCES)
      vtc_log(band_vl, VTC_ERROR,
              "BANDEC_XXXXX: Not permitted to create the TUN device %s. The tunnel needs root or "
              "CAP_NET_ADMIN.",
              name);
    else if (err == EBUSY || err == EEXIST)
      vtc_log(band_vl, VTC_ERROR,
              "BANDEC_XXXXX: A network interface named %s already exists. Remove it or choose "
              "another adapter_name.",
              name);
    else
      vtc_log(band_vl, VTC_ERROR, "BANDEC_XXXXX: Failed to create the TUN device %s: %d %s", name,
              err, tun_strerror(err, ebuf, sizeof ebuf));
    return -1;
  }
  // Without the offloads the system does the work itself: slower, the same
  // packets.
  const unsigned offload = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO_ECN;
  tun_offload_on = false;
  if (tun_offload_wanted) {
    if (ioctl(fd, TUNSETOFFLOAD, offload) == 0)
      tun_offload_on = true;
    else
      vtc_log(band_vl, VTC_WARN, "BANDEC_XXXXX: The TUN device %s takes no offloads: %d %s", name,
              errno, tun_strerror(errno, ebuf, sizeof ebuf));
  }
  return fd;
}

// tun_udp_join_refuse makes the datagrams go one by one from now on, after
// the device refused a joined packet with `err`; the first refusal logs.
void tun_udp_join_refuse(int err) {
  if (tun_udp_join_refused.exchange(true)) return;
  char ebuf[128];
  vtc_log(band_vl, VTC_WARN,
          "BANDEC_XXXXX: The TUN device %s takes no joined UDP datagrams: %d %s. Writing them "
          "one by one.",
          tun_name, err, tun_strerror(err, ebuf, sizeof ebuf));
}

}  // namespace

void tun_write_packet(int fd, const struct iovec *iov, int n) {
  struct virtio_net_hdr h;
  memcpy(&h, iov[0].iov_base, sizeof h);  // every write starts with it, in one piece
  const bool udp_joint = h.gso_type == VIRTIO_NET_HDR_GSO_UDP_L4;
  ssize_t r = -1;
  if (udp_joint && tun_udp_join_refuse_test.load(std::memory_order_relaxed)) {
    errno = EINVAL;
  } else {
    do {
      r = writev(fd, iov, n);
    } while (r < 0 && errno == EINTR);
  }
  // A system without UDP segmentation refuses such a packet as malformed.
  if (r >= 0 || !udp_joint || errno != EINVAL) return;
  tun_udp_join_refuse(errno);
  tun_write_apart(fd, iov, n, h.hdr_len);
}

namespace kor::tun_test {

void set_device_path(const char *path) {
  tun_device_path = path != nullptr ? path : TUN_DEVICE_PATH;
}
void set_offload(bool on) {
  tun_offload_wanted = on;
}
void set_refuse_udp_joins(bool on) {
  tun_udp_join_refuse_test.store(on, std::memory_order_relaxed);
}
uint64_t large_reads(void) {
  return tun_large_reads;
}
void attach(int fd, bool offload) {
  if (tun_rx == nullptr) tun_rx = new tun_super;
  if (tun_tx == nullptr) tun_tx = new tun_joint;
  tun_rx->pending = false;
  tun_tx->len = 0;
  tun_offload_on = offload;
  tun_udp_join_refused.store(false, std::memory_order_relaxed);
  tun_read_failing = false;
  tun_fd = fd;
  memset(tun_name, 0, sizeof tun_name);
  memcpy(tun_name, "attached", 8);
}
void detach(void) {
  if (tun_tx != nullptr) tun_tx->len = 0;
  if (tun_rx != nullptr) tun_rx->pending = false;
  tun_fd = -1;
  memset(tun_name, 0, sizeof tun_name);
}

}  // namespace kor::tun_test

odr_socket_t korvane_tunnel_iface_init(const char *private_ip, const char *private_mask, int mtu) {
  const std::string &name = VSET().adapter_name;
  if (tun_fd >= 0) {
    vtc_log(band_vl, VTC_ERROR, "BANDEC_XXXXX: The TUN device %s is already open.", tun_name);
    return -1;
  }
  if (!tun_name_ok(name)) {
    vtc_log(band_vl, VTC_ERROR,
            "BANDEC_XXXXX: The adapter name \"%s\" cannot name a network interface here: at "
            "most %d characters, none of '/', ':', '%%' or blanks.",
            name.c_str(), IFNAMSIZ - 1);
    return -1;
  }
  const int fd = tun_open(name.c_str());
  if (fd < 0) return -1;
  if (tun_configure(name.c_str(), private_ip, private_mask, mtu) != 0) {
    close(fd);  // the device goes with its last descriptor
    return -1;
  }
  if (tun_rx == nullptr) tun_rx = new tun_super;
  if (tun_tx == nullptr) tun_tx = new tun_joint;
  tun_rx->pending = false;
  tun_tx->len = 0;
  tun_fd = fd;
  memset(tun_name, 0, sizeof tun_name);
  memcpy(tun_name, name.c_str(), name.size());
  tun_udp_join_refused.store(false, std::memory_order_relaxed);
  tun_read_failing = false;
  return fd;
}

long korvane_tunnel_iface_read(odr_socket_t bridge, void *buf, size_t len) {
  tun_super *sp = tun_rx;
  if (sp == nullptr) return 0;
  if (sp->pending) return tun_super_next(sp, static_cast<uint8_t *>(buf));
  // Packets we cannot use are dropped and the next one read, until the
  // device has nothing more.
  uint8_t *out = static_cast<uint8_t *>(buf);
  const size_t room = len < sizeof sp->buf ? len : sizeof sp->buf;
  for (;;) {
    struct virtio_net_hdr h;
    struct iovec iov[3] = {{&h, TUN_VNET_HDR_LEN},
                           {out, room},
                           {sp->buf + room, sizeof sp->buf - room}};
    ssize_t n;
    do {
      n = readv(int(bridge), iov, 3);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    if (n == 0) return 0;
    if (n < 0) {
      // The device was deleted under us: the descriptor stays, the device
      // does not come back.
      if (errno == EBADFD) {
        char ebuf[128];
        vtc_log(band_vl, VTC_ERROR, "BANDEC_XXXXX: The TUN device %s is gone: %s", tun_name,
                tun_strerror(errno, ebuf, sizeof ebuf));
        return KORVANE_TUNNEL_READ_GONE;
      }
      if (!tun_read_failing) {
        char ebuf[128];
        vtc_log(band_vl, VTC_WARN, "BANDEC_XXXXX: read(2) from the TUN device failed: %d %s", errno,
                tun_strerror(errno, ebuf, sizeof ebuf));
        tun_read_failing = true;
      }
      return -1;
    }
    tun_read_failing = false;
    if (size_t(n) <= TUN_VNET_HDR_LEN || size_t(n) > TUN_VNET_HDR_LEN + TUN_SUPER_MAX) continue;
    const size_t plen = size_t(n) - TUN_VNET_HDR_LEN;
    if (h.gso_type == VIRTIO_NET_HDR_GSO_NONE) {
      if (plen > room) continue;  // over the caller's buffer: never on a sane MTU
      if ((h.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) && !tun_complete_csum(out, plen, h)) continue;
      return long(plen);
    }
    // Cut: every segment carries the whole checksum, so the partial one the
    // system prepared does not matter. The packet's head, in the caller's
    // buffer, joins its rest.
    memcpy(sp->buf, out, plen < room ? plen : room);
    if ((h.gso_type & ~VIRTIO_NET_HDR_GSO_ECN) != VIRTIO_NET_HDR_GSO_TCPV4 ||
        !tun_super_start(sp, plen, h, len))
      continue;
    tun_large_reads++;
    return tun_super_next(sp, out);
  }
}

void korvane_tunnel_iface_write(const void *pkt, size_t len) {
  if (tun_fd < 0) return;
  tun_joint_flush(tun_tx);  // keep the order
  tun_write_raw(tun_checked_hdr(), pkt, len, false);
}

void korvane_tunnel_iface_write_kept(const void *pkt, size_t len) {
  if (tun_fd < 0) return;
  tun_joint *j = tun_tx;
  const uint8_t *ip = static_cast<const uint8_t *>(pkt);
  size_t hl;
  if (!tun_offload_on || !tun_joinable(ip, len, &hl)) {
    tun_joint_flush(j);  // keep the order
    tun_write_raw(tun_checked_hdr(), pkt, len, true);
    return;
  }
  const size_t tot = tun_get16(ip + 2);  // without the tunnel's padding
  tun_joint_add(j, ip, hl, tot - hl);
}

void korvane_tunnel_iface_flush(void) {
  if (tun_fd >= 0 && tun_tx != nullptr) tun_joint_flush(tun_tx);
  tun_udp_flush();
  tun_out_flush();
}

void korvane_tunnel_iface_flush_release(void *const *bufs, int n, void (*release)(void *buf)) {
  if (tun_fd >= 0 && tun_tx != nullptr) tun_joint_flush(tun_tx);
  tun_udp_flush();
  tun_out_flush_release(bufs, n, release);
}

// With fewer CPUs the output thread costs more than it takes over: in the
// tunnel benchmark on 2 CPUs (both ends and the traffic on one machine) one
// thread per tunnel carried more, on 4 two did.
constexpr int TUN_OUT_MIN_CPUS = 4;

int korvane_tunnel_iface_set_threads(int n) {
  if (n == 0) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    const int count = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    n = count >= TUN_OUT_MIN_CPUS ? 2 : 1;
  }
  if (n < 2) {
    tun_out_stop();
    return 1;
  }
  if (tun_out_start() != 0) {
    vtc_log(band_vl, VTC_WARN,
            "BANDEC_XXXXX: Cannot start the output thread; the main loop sends itself.");
    return 1;
  }
  return 2;
}

void korvane_tunnel_iface_close(void) {
  // What is held leaves, and the output thread ends, before the device and
  // then the socket close.
  if (tun_fd >= 0 && tun_tx != nullptr) tun_joint_flush(tun_tx);
  tun_udp_close();
  tun_out_stop();
  if (tun_fd < 0) return;
  close(tun_fd);
  tun_fd = -1;
  if (tun_rx != nullptr) tun_rx->pending = false;
  memset(tun_name, 0, sizeof tun_name);
}

int korvane_tunnel_iface_wait(odr_socket_t bridge, odr_socket_t udp, int timeout_ms) {
  struct pollfd pfd[2];
  pfd[0].fd = int(bridge);
  pfd[0].events = POLLIN;
  pfd[0].revents = 0;
  pfd[1].fd = int(udp);
  pfd[1].events = POLLIN;
  pfd[1].revents = 0;
  // Segments of a large packet are still to be handed out: look at the
  // socket, do not wait.
  const bool pending = tun_rx != nullptr && tun_rx->pending && int(bridge) == tun_fd;
  // Likewise datagrams of a coalesced receive.
  const bool udp_pending = tun_udp_rx_pending(udp);
  tun_out_reclaim();  // buffers the output thread is done with, before sleeping
  const int r = poll(pfd, 2, pending || udp_pending ? 0 : timeout_ms);
  if (r < 0) {
    if (errno != EINTR) return KORVANE_TUNNEL_WAIT_FAILED;
    return (pending ? KORVANE_TUNNEL_WAIT_BRIDGE : 0) | (udp_pending ? KORVANE_TUNNEL_WAIT_UDP : 0);
  }
  if ((pfd[0].revents | pfd[1].revents) & POLLNVAL) {
    errno = EBADF;
    return KORVANE_TUNNEL_WAIT_FAILED;
  }
  int ready = 0;
  if (pfd[0].revents != 0 || pending) ready |= KORVANE_TUNNEL_WAIT_BRIDGE;
  if (pfd[1].revents != 0 || udp_pending) ready |= KORVANE_TUNNEL_WAIT_UDP;
  return ready;
}

// The device's own errors at its creation say what is missing (the module,
// /dev/net/tun, the capability): nothing to check before.
int korvane_tunnel_iface_check(void) { return 0; }

// Packets go straight between the device and the loop: no bridge drops any.
uint64_t korvane_tunnel_iface_dropped(void) { return 0; }
