// Network changes from a netlink socket (links and IPv4 addresses), and the
// time asleep from CLOCK_BOOTTIME against CLOCK_MONOTONIC.
#include "korvane_netwatch.h"

#include <errno.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "korvane_confmgr.h"
#include "korvane_netwatch_netlink.h"
#include "odr.h"
#include "vset.h"
#include "vtc_log.h"

struct vtc_handle *knw_vl;

namespace {

// Asked for; the kernel caps it at its rmem_max. A burst larger than this
// is an overflow, reported as KNW_LOST.
inline constexpr int KNW_RCVBUF_BYTES = 1 << 20;
inline constexpr size_t KNW_RECV_LEN = 16384;
// Datagrams read per drain: a flood is taken in slices between the waits'
// looks at the clock.
inline constexpr int KNW_DRAIN_MAX = 256;
// The link state that counts: administratively up, and carrier.
inline constexpr unsigned KNW_LINK_FLAGS = IFF_UP | IFF_RUNNING;

// Set by KNW_resumed on any thread; taken by KNW_wait.
std::atomic<unsigned> knw_pending{0};

// The rest belongs to the task thread.
int knw_fd = -1;
bool knw_wanted;           // KNW_open succeeded once: reopen after a failure
bool knw_logged_open;      // "not watched" is out
bool knw_logged_lost;      // "lost notifications" is out
bool knw_logged_failed;    // "the watch failed" is out
std::set<uint32_t> knw_addrs;            // network order
std::map<int, unsigned> knw_link_state;  // ifindex -> KNW_LINK_FLAGS bits

void knw_log_open(void) {
  if (knw_vl == nullptr) knw_vl = vtc_logopen("netwatch", nullptr);
  KOR_NONNULL(knw_vl);
}

bool knw_own_adapter(const char *name, size_t len) {
  const std::string &own = VSET().adapter_name;
  return len == own.size() && memcmp(name, own.data(), len) == 0;
}

// knw_seed reads the state that notifications are compared with: the
// addresses and link states there are now.
void knw_seed(void) {
  knw_addrs.clear();
  knw_link_state.clear();
  struct ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return;  // every first notification then counts
  for (struct ifaddrs *i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_name == nullptr) continue;
    if (knw_own_adapter(i->ifa_name, strlen(i->ifa_name))) continue;
    if (i->ifa_addr->sa_family == AF_PACKET) {
      const auto *ll = reinterpret_cast<const struct sockaddr_ll *>(i->ifa_addr);
      knw_link_state[ll->sll_ifindex] = i->ifa_flags & KNW_LINK_FLAGS;
    } else if (i->ifa_addr->sa_family == AF_INET) {
      const uint32_t a = reinterpret_cast<const struct sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr;
      if (cnf_ifaddr_wanted(a)) knw_addrs.insert(a);
    }
  }
  freeifaddrs(list);
}

// knw_attr finds attribute `type` among the route attributes at `rta`
// (`len` bytes): its payload and length, or null.
const void *knw_attr(const struct rtattr *rta, int len, unsigned short type, size_t *out_len) {
  for (; RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) {
    if (rta->rta_type == type) {
      *out_len = RTA_PAYLOAD(rta);
      return RTA_DATA(rta);
    }
  }
  *out_len = 0;
  return nullptr;
}

// A name attribute carries its terminator; a name without one is taken as
// far as it goes.
size_t knw_name_len(const void *name, size_t len) {
  const void *nul = memchr(name, '\0', len);
  return nul != nullptr ? size_t(static_cast<const char *>(nul) - static_cast<const char *>(name))
                        : len;
}

unsigned knw_link_msg(const struct nlmsghdr *h) {
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof(struct ifinfomsg))) return 0;
  const auto *ifi = static_cast<const struct ifinfomsg *>(NLMSG_DATA(h));
  size_t name_len = 0;
  const void *name =
      knw_attr(IFLA_RTA(ifi), int(IFLA_PAYLOAD(h)), IFLA_IFNAME, &name_len);
  if (name != nullptr &&
      knw_own_adapter(static_cast<const char *>(name), knw_name_len(name, name_len)))
    return 0;
  if (h->nlmsg_type == RTM_DELLINK) {
    // Its addresses are reported gone on their own.
    knw_link_state.erase(ifi->ifi_index);
    return 0;
  }
  // Other news of a link (statistics, wireless events) changes nothing
  // that a peer sees.
  const unsigned state = ifi->ifi_flags & KNW_LINK_FLAGS;
  const auto it = knw_link_state.find(ifi->ifi_index);
  if (it == knw_link_state.end()) {
    knw_link_state[ifi->ifi_index] = state;
    return 0;  // a new interface: its addresses will tell
  }
  if (it->second == state) return 0;
  it->second = state;
  return KNW_LINK;
}

unsigned knw_addr_msg(const struct nlmsghdr *h) {
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof(struct ifaddrmsg))) return 0;
  const auto *ifa = static_cast<const struct ifaddrmsg *>(NLMSG_DATA(h));
  if (ifa->ifa_family != AF_INET) return 0;
  const int len = int(IFA_PAYLOAD(h));
  size_t label_len = 0;
  const void *label = knw_attr(IFA_RTA(ifa), len, IFA_LABEL, &label_len);
  if (label != nullptr &&
      knw_own_adapter(static_cast<const char *>(label), knw_name_len(label, label_len)))
    return 0;
  size_t a_len = 0;
  const void *a = knw_attr(IFA_RTA(ifa), len, IFA_LOCAL, &a_len);
  if (a == nullptr) a = knw_attr(IFA_RTA(ifa), len, IFA_ADDRESS, &a_len);
  if (a == nullptr || a_len != 4) return 0;
  uint32_t addr;
  memcpy(&addr, a, 4);
  if (!cnf_ifaddr_wanted(addr)) return 0;
  if (h->nlmsg_type == RTM_NEWADDR) return knw_addrs.insert(addr).second ? unsigned(KNW_ADDR) : 0u;
  return knw_addrs.erase(addr) != 0 ? unsigned(KNW_ADDR) : 0u;
}

// knw_parse takes in one datagram of notifications.
unsigned knw_parse(const uint8_t *buf, size_t n) {
  unsigned bits = 0;
  size_t off = 0;
  while (n - off >= sizeof(struct nlmsghdr)) {
    const auto *h = reinterpret_cast<const struct nlmsghdr *>(buf + off);
    if (h->nlmsg_len < sizeof(struct nlmsghdr) || h->nlmsg_len > n - off) break;
    // The message is whole here: nlmsg_len <= n - off.
    switch (h->nlmsg_type) {
      case RTM_NEWLINK:
      case RTM_DELLINK:
        bits |= knw_link_msg(h);
        break;
      case RTM_NEWADDR:
      case RTM_DELADDR:
        bits |= knw_addr_msg(h);
        break;
      default:
        break;
    }
    const size_t step = NLMSG_ALIGN(h->nlmsg_len);
    if (step >= n - off) break;
    off += step;
  }
  return bits;
}

void knw_close_fd(void) {
  if (knw_fd >= 0) close(knw_fd);
  knw_fd = -1;
}

int knw_open_fd(void) {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return -errno;
  const int rcvbuf = KNW_RCVBUF_BYTES;
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);  // a smaller one works too
  struct sockaddr_nl sa;
  memset(&sa, 0, sizeof sa);
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
  if (bind(fd, reinterpret_cast<const struct sockaddr *>(&sa), sizeof sa) != 0) {
    const int err = errno;
    close(fd);
    return -err;
  }
  knw_fd = fd;
  knw_seed();
  return 0;
}

// knw_drain reads what is waiting: the bits it told. An error other than an
// overflow closes the socket.
unsigned knw_drain(void) {
  alignas(struct nlmsghdr) static uint8_t buf[KNW_RECV_LEN];  // task thread only
  unsigned bits = 0;
  for (int k = 0; k < KNW_DRAIN_MAX; k++) {
    struct sockaddr_nl from;
    socklen_t from_len = sizeof from;
    const ssize_t n = recvfrom(knw_fd, buf, sizeof buf, MSG_DONTWAIT,
                               reinterpret_cast<struct sockaddr *>(&from), &from_len);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return bits;
      if (errno == EINTR) continue;
      if (errno == ENOBUFS) {
        // The kernel dropped what did not fit: what is known is stale.
        if (!knw_logged_lost) {
          vtc_log(knw_vl, VTC_INFO,
                  "Network change notifications were lost (the socket overflowed); taken as a "
                  "change.");
          knw_logged_lost = true;
        }
        knw_seed();
        bits |= KNW_LOST;
        continue;
      }
      if (!knw_logged_failed) {
        vtc_log(knw_vl, VTC_WARN,
                "BANDEC_XXXXX: Reading network change notifications failed: %s; opening the "
                "socket again.",
                ODR_strerror(errno));
        knw_logged_failed = true;
      }
      knw_close_fd();
      return bits | KNW_LOST;
    }
    // Only the kernel speaks here.
    if (from_len != sizeof from || from.nl_pid != 0) continue;
    bits |= knw_parse(buf, size_t(n));
  }
  return bits;
}

}  // namespace

int KNW_open(void) {
  knw_log_open();
  if (knw_fd >= 0) return 0;
  const int r = knw_open_fd();
  if (r != 0) {
    if (!knw_logged_open) {
      vtc_log(knw_vl, VTC_WARN,
              "BANDEC_XXXXX: Network changes are not watched (netlink: %s); the periodic NAT "
              "tests and fetches notice them.",
              ODR_strerror(-r));
      knw_logged_open = true;
    }
    return -1;
  }
  knw_wanted = true;
  return 0;
}

unsigned KNW_wait(int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  unsigned bits = 0;
  if (knw_fd < 0 && knw_wanted && knw_open_fd() == 0) bits |= KNW_LOST;  // reopened
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (knw_fd < 0) {
      (void)ODR_msleep(int(left.count()));
      break;
    }
    struct pollfd p = {knw_fd, POLLIN, 0};
    const int r = poll(&p, 1, int(left.count()));
    if (r > 0) bits |= knw_drain();
    if (r < 0 && errno != EINTR) (void)ODR_msleep(int(left.count()));
  }
  return bits | knw_pending.exchange(0);
}

void KNW_close(void) {
  knw_close_fd();
  knw_wanted = false;
}

int64_t KNW_slept_ms(void) {
  struct timespec boot, mono;
  if (clock_gettime(CLOCK_BOOTTIME, &boot) != 0 || clock_gettime(CLOCK_MONOTONIC, &mono) != 0)
    return -1;
  const int64_t d_ns = (int64_t(boot.tv_sec) - int64_t(mono.tv_sec)) * 1000000000 +
                       (int64_t(boot.tv_nsec) - int64_t(mono.tv_nsec));
  return d_ns > 0 ? d_ns / 1000000 : 0;
}

void KNW_resumed(void) { knw_pending.fetch_or(KNW_RESUMED); }

unsigned kor::knw_netlink::parse(const uint8_t *buf, size_t len) { return knw_parse(buf, len); }
