// floor_relay: the least a userspace tunnel does, as an anchor for the
// tunnel benchmark (scripts/bench_tunnel.py), not part of the product. It
// opens a TUN device and a UDP socket and waits in one poll over both; a
// packet read from the device is sent to the peer as one datagram, a
// datagram received is written to the device. No crypto, no header, no
// batching. Its added round trip and throughput are the floor any
// event-driven userspace tunnel on this host stands on.
//
//   floor_relay DEVICE LOCAL_IP:PORT PEER_IP:PORT
//
// The device is created here (layer 3, no packet information); its address
// and link state are the caller's (ip addr, ip link). Runs until SIGINT or
// SIGTERM.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

volatile sig_atomic_t stop_requested = 0;

void on_signal(int) { stop_requested = 1; }

bool parse_addr(const char *text, sockaddr_in *out) {
  const std::string s(text);
  const size_t colon = s.rfind(':');
  if (colon == std::string::npos) return false;
  memset(out, 0, sizeof *out);
  out->sin_family = AF_INET;
  const long port = strtol(s.c_str() + colon + 1, nullptr, 10);
  if (port <= 0 || port > 65535) return false;
  out->sin_port = htons(uint16_t(port));
  return inet_pton(AF_INET, s.substr(0, colon).c_str(), &out->sin_addr) == 1;
}

int open_tun(const char *name) {
  const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char **argv) {
  sockaddr_in local, peer;
  if (argc != 4 || !parse_addr(argv[2], &local) || !parse_addr(argv[3], &peer)) {
    fprintf(stderr, "usage: floor_relay DEVICE LOCAL_IP:PORT PEER_IP:PORT\n");
    return 2;
  }
  const int tun = open_tun(argv[1]);
  if (tun < 0) {
    fprintf(stderr, "floor_relay: cannot create the TUN device %s: %s\n", argv[1],
            strerror(errno));
    return 1;
  }
  const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (udp < 0 || bind(udp, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
    fprintf(stderr, "floor_relay: cannot bind %s: %s\n", argv[2], strerror(errno));
    return 1;
  }
  const int bytes = 4 << 20;
  (void)setsockopt(udp, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes);
  (void)setsockopt(udp, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes);
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  printf("floor_relay: %s up, %s <-> %s\n", argv[1], argv[2], argv[3]);
  fflush(stdout);
  static unsigned char buf[65536];
  while (!stop_requested) {
    struct pollfd p[2] = {{tun, POLLIN, 0}, {udp, POLLIN, 0}};
    if (poll(p, 2, 500) < 0) {
      if (errno == EINTR) continue;
      perror("floor_relay: poll");
      return 1;
    }
    // Each side drained, a bounded number at a time, in turn.
    for (int i = 0; i < 64; i++) {
      bool moved = false;
      if (p[0].revents) {
        const ssize_t n = read(tun, buf, sizeof buf);
        if (n > 0) {
          (void)sendto(udp, buf, size_t(n), 0, reinterpret_cast<sockaddr *>(&peer), sizeof peer);
          moved = true;
        }
      }
      if (p[1].revents) {
        const ssize_t n = recv(udp, buf, sizeof buf, 0);
        if (n > 0) {
          (void)write(tun, buf, size_t(n));
          moved = true;
        }
      }
      if (!moved) break;
    }
  }
  close(udp);
  close(tun);
  return 0;
}
