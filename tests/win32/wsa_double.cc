#include "wsa_double.h"

#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "odr.h"

namespace kor_wintest {

wsa_double *wsa_double::current;

namespace {

wintun_wsa_ops real;  // the system's calls, as the table held them

int WSAAPI rec_sendto(SOCKET s, const char *buf, int len, int flags, const struct sockaddr *to,
                      int tolen) {
  wsa_double::current->note("sendto");
  return real.sendto(s, buf, len, flags, to, tolen);
}
int WSAAPI rec_recvfrom(SOCKET s, char *buf, int len, int flags, struct sockaddr *from,
                        int *fromlen) {
  wsa_double::current->note("recvfrom");
  return real.recvfrom(s, buf, len, flags, from, fromlen);
}
// What the offload's name is in the counts.
std::string opt_name(const char *call, int level, int name) {
  if (level == IPPROTO_UDP && name == UDP_SEND_MSG_SIZE)
    return std::string(call) + "(UDP_SEND_MSG_SIZE)";
  if (level == IPPROTO_UDP && name == UDP_RECV_MAX_COALESCED_SIZE)
    return std::string(call) + "(UDP_RECV_MAX_COALESCED_SIZE)";
  return call;
}

int WSAAPI rec_getsockopt(SOCKET s, int level, int name, char *val, int *len) {
  wsa_double *d = wsa_double::current;
  d->note(opt_name("getsockopt", level, name).c_str());
  if (level == IPPROTO_UDP && name == UDP_SEND_MSG_SIZE && d->segmentation) {
    if (*len < int(sizeof(DWORD))) {
      WSASetLastError(WSAEFAULT);
      return SOCKET_ERROR;
    }
    const DWORD none = 0;
    memcpy(val, &none, sizeof none);
    *len = sizeof none;
    return 0;
  }
  return real.getsockopt(s, level, name, val, len);
}
int WSAAPI rec_setsockopt(SOCKET s, int level, int name, const char *val, int len) {
  wsa_double *d = wsa_double::current;
  d->note(opt_name("setsockopt", level, name).c_str());
  if (level == IPPROTO_UDP && name == UDP_RECV_MAX_COALESCED_SIZE && d->coalescing) {
    if (len != int(sizeof(DWORD))) {
      WSASetLastError(WSAEFAULT);
      return SOCKET_ERROR;
    }
    memcpy(&d->coalesce_max, val, sizeof d->coalesce_max);
    return 0;
  }
  return real.setsockopt(s, level, name, val, len);
}

// The buffers a receive was offered: "8x1400 65536".
std::string offered_text(const WSAMSG *m) {
  std::string out;
  for (DWORD i = 0; i < m->dwBufferCount;) {
    DWORD k = i;
    while (k < m->dwBufferCount && m->lpBuffers[k].len == m->lpBuffers[i].len) k++;
    if (!out.empty()) out += ' ';
    if (k - i > 1) out += std::to_string(k - i) + "x";
    out += std::to_string(m->lpBuffers[i].len);
    i = k;
  }
  return out;
}

int WSAAPI rec_recv_msg(SOCKET s, WSAMSG *m, DWORD *got, WSAOVERLAPPED *, LPWSAOVERLAPPED_COMPLETION_ROUTINE) {
  wsa_double *d = wsa_double::current;
  d->note("WSARecvMsg");
  if (d->receive_err != 0) {
    WSASetLastError(d->receive_err);
    return SOCKET_ERROR;
  }
  static char buf[65536];
  sockaddr_in from{}, next{};
  int flen = sizeof from;
  const int first = real.recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from),
                                  &flen);
  if (first == SOCKET_ERROR) return SOCKET_ERROR;
  std::vector<char> all(buf, buf + first);
  int count = 1;
  // The run: what waits next joins while it is from the same source, no
  // longer than the first, and fits.
  while (d->coalesce_max != 0 && first > 0 && (d->coalesce_limit == 0 || count < d->coalesce_limit)) {
    int nlen = sizeof next;
    const int n = real.recvfrom(s, buf, sizeof buf, MSG_PEEK, reinterpret_cast<sockaddr *>(&next),
                                &nlen);
    if (n == SOCKET_ERROR || n > first || next.sin_addr.s_addr != from.sin_addr.s_addr ||
        next.sin_port != from.sin_port || all.size() + size_t(n) > d->coalesce_max)
      break;
    (void)real.recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&next), &nlen);
    all.insert(all.end(), buf, buf + n);
    count++;
    if (n < first) break;  // a shorter one ends the run
  }
  size_t total = all.size();
  bool cut = false;
  if (d->cut_at != 0 && total > d->cut_at) {
    total = d->cut_at;
    cut = true;
  }
  d->cut_at = 0;
  size_t at = 0;
  for (DWORD i = 0; i < m->dwBufferCount && at < total; i++) {
    const size_t n = total - at < m->lpBuffers[i].len ? total - at : m->lpBuffers[i].len;
    memcpy(m->lpBuffers[i].buf, all.data() + at, n);
    at += n;
  }
  cut = cut || at < total;
  if (m->name != nullptr && m->namelen >= int(sizeof from)) {
    memcpy(m->name, &from, sizeof from);
    m->namelen = sizeof from;
  }
  if (count > 1 && m->Control.len >= WSA_CMSG_SPACE(sizeof(DWORD))) {
    WSACMSGHDR *c = reinterpret_cast<WSACMSGHDR *>(m->Control.buf);
    c->cmsg_level = IPPROTO_UDP;
    c->cmsg_type = UDP_COALESCED_INFO;
    c->cmsg_len = WSA_CMSG_LEN(sizeof(DWORD));
    const DWORD seg = DWORD(first);
    memcpy(WSA_CMSG_DATA(c), &seg, sizeof seg);
    m->Control.len = WSA_CMSG_SPACE(sizeof(DWORD));
  } else {
    m->Control.len = 0;
  }
  d->note_receive((count > 1 ? "UDP_COALESCED_INFO " + std::to_string(first) : std::string("none")) +
                  ", " + std::to_string(count) + " datagrams, " + std::to_string(at) +
                  " bytes; offered " + offered_text(m));
  m->dwFlags = cut ? MSG_TRUNC : 0;
  *got = DWORD(at);
  if (cut) {
    WSASetLastError(WSAEMSGSIZE);
    return SOCKET_ERROR;
  }
  return 0;
}

int WSAAPI rec_ioctl(SOCKET s, DWORD code, void *in, DWORD in_len, void *out, DWORD out_len,
                     DWORD *ret, WSAOVERLAPPED *ov, LPWSAOVERLAPPED_COMPLETION_ROUTINE done) {
  wsa_double *d = wsa_double::current;
  d->note("WSAIoctl");
  const GUID recv_msg_id = WSAID_WSARECVMSG;
  if (d->coalescing && code == SIO_GET_EXTENSION_FUNCTION_POINTER && in_len == sizeof(GUID) &&
      memcmp(in, &recv_msg_id, sizeof(GUID)) == 0 && out_len == sizeof(LPFN_WSARECVMSG)) {
    const LPFN_WSARECVMSG fn = rec_recv_msg;
    memcpy(out, &fn, sizeof fn);
    *ret = sizeof fn;
    return 0;
  }
  return real.ioctl(s, code, in, in_len, out, out_len, ret, ov, done);
}

// The segment size a send's control data asks for, or 0.
DWORD send_segment(const WSAMSG *m) {
  if (m->Control.buf == nullptr || m->Control.len < sizeof(WSACMSGHDR)) return 0;
  const WSACMSGHDR *c = reinterpret_cast<const WSACMSGHDR *>(m->Control.buf);
  if (c->cmsg_level != IPPROTO_UDP || c->cmsg_type != UDP_SEND_MSG_SIZE ||
      c->cmsg_len != WSA_CMSG_LEN(sizeof(DWORD)))
    return 0;
  DWORD seg;
  memcpy(&seg, WSA_CMSG_DATA(const_cast<WSACMSGHDR *>(c)), sizeof seg);
  return seg;
}

int WSAAPI rec_send_msg(SOCKET s, WSAMSG *m, DWORD flags, DWORD *sent, WSAOVERLAPPED *ov,
                        LPWSAOVERLAPPED_COMPLETION_ROUTINE done) {
  wsa_double *d = wsa_double::current;
  d->note("WSASendMsg");
  const DWORD seg = send_segment(m);
  size_t total = 0;
  for (DWORD i = 0; i < m->dwBufferCount; i++) total += m->lpBuffers[i].len;
  d->note_control((seg != 0 ? "UDP_SEND_MSG_SIZE " + std::to_string(seg) : std::string("none")) +
                  ", " + std::to_string(m->dwBufferCount) + " buffers, " +
                  std::to_string(total) + " bytes");
  if (!d->segmentation || seg == 0) return real.send_msg(s, m, flags, sent, ov, done);
  const auto *to = reinterpret_cast<const sockaddr_in *>(m->name);
  if (d->refused_port != 0 && ntohs(to->sin_port) == d->refused_port) {
    WSASetLastError(d->refused_err);
    return SOCKET_ERROR;
  }
  // The system's cut: the bytes in order, a datagram per `seg`.
  std::vector<char> all;
  for (DWORD i = 0; i < m->dwBufferCount; i++)
    all.insert(all.end(), m->lpBuffers[i].buf, m->lpBuffers[i].buf + m->lpBuffers[i].len);
  for (size_t at = 0; at < all.size(); at += seg) {
    const size_t n = all.size() - at < seg ? all.size() - at : seg;
    (void)real.sendto(s, all.data() + at, int(n), 0, m->name, m->namelen);
  }
  *sent = DWORD(all.size());
  return 0;
}

DWORD WINAPI rec_wait(DWORD n, const HANDLE *handles, BOOL all, DWORD ms) {
  wsa_double *d = wsa_double::current;
  d->note("WaitForMultipleObjects");
  if (d->on_wait) d->on_wait();
  const DWORD r = real.wait(n, handles, all, ms);
  d->note_wait(ms, r);
  return r;
}
int WSAAPI rec_event_select(SOCKET s, WSAEVENT ev, long events) {
  wsa_double::current->note("WSAEventSelect");
  return real.event_select(s, ev, events);
}
int WSAAPI rec_enum_events(SOCKET s, WSAEVENT ev, WSANETWORKEVENTS *out) {
  wsa_double::current->note("WSAEnumNetworkEvents");
  return real.enum_events(s, ev, out);
}

}  // namespace

kor::unique_socket loopback_udp(struct sockaddr_in *addr) {
  kor::unique_socket s{odr_socket(AF_INET, SOCK_DGRAM, 0)};
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(SOCKET(s.get()), reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
  int len = sizeof *addr;
  EXPECT_EQ(getsockname(SOCKET(s.get()), reinterpret_cast<sockaddr *>(addr), &len), 0);
  return s;
}

wsa_double::wsa_double() : saved_(wintun_wsa) {
  real = wintun_wsa;
  current = this;
  wintun_wsa = {rec_sendto,     rec_recvfrom, rec_send_msg, rec_getsockopt,   rec_setsockopt,
                rec_ioctl,      rec_wait,     rec_event_select, rec_enum_events};
}

wsa_double::~wsa_double() {
  wintun_wsa = saved_;
  current = nullptr;
}

void wsa_double::note(const char *name) {
  std::lock_guard<std::mutex> l(mtx_);
  calls_[name]++;
}

void wsa_double::note_wait(DWORD ms, DWORD result) {
  std::lock_guard<std::mutex> l(mtx_);
  waits_.push_back({ms, result});
}

void wsa_double::note_control(const std::string &text) {
  std::lock_guard<std::mutex> l(mtx_);
  controls_.push_back(text);
}

std::vector<std::string> wsa_double::controls() {
  std::lock_guard<std::mutex> l(mtx_);
  return controls_;
}

void wsa_double::note_receive(const std::string &text) {
  std::lock_guard<std::mutex> l(mtx_);
  receives_.push_back(text);
}

std::vector<std::string> wsa_double::receives() {
  std::lock_guard<std::mutex> l(mtx_);
  return receives_;
}

void wsa_double::offer_coalescing(bool on) {
  coalescing = on;
}

void wsa_double::coalesce_at_most(int datagrams) {
  coalesce_limit = datagrams;
}

void wsa_double::cut_next_receive(size_t bytes) {
  cut_at = bytes;
}

void wsa_double::refuse_receives(int err) {
  receive_err = err;
}

void wsa_double::offer_segmentation(bool on) {
  segmentation = on;
}

void wsa_double::refuse_segments_to(unsigned short port, int err) {
  refused_port = port;
  refused_err = err;
}

std::map<std::string, int> wsa_double::calls() {
  std::lock_guard<std::mutex> l(mtx_);
  return calls_;
}

std::vector<wsa_double::wait_call> wsa_double::waits() {
  std::lock_guard<std::mutex> l(mtx_);
  return waits_;
}

void wsa_double::reset() {
  std::lock_guard<std::mutex> l(mtx_);
  calls_.clear();
  waits_.clear();
  controls_.clear();
  receives_.clear();
}

std::string wsa_double::text(const std::map<std::string, int> &calls) {
  std::string out;
  for (const auto &[name, n] : calls) {
    if (!out.empty()) out += ' ';
    out += name + ' ' + std::to_string(n);
  }
  return out;
}

}  // namespace kor_wintest
