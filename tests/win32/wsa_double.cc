#include "wsa_double.h"

namespace kor_wintest {

wsa_double *wsa_double::current;

namespace {

wintun_wsa_ops real;  // the system's calls, as the table held them

int WSAAPI rec_send(SOCKET s, const char *buf, int len, int flags) {
  wsa_double::current->note("send");
  return real.send(s, buf, len, flags);
}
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
int WSAAPI rec_select(int nfds, fd_set *rd, fd_set *wr, fd_set *ex, struct timeval *tv) {
  wsa_double::current->note("select");
  return real.select(nfds, rd, wr, ex, tv);
}

}  // namespace

wsa_double::wsa_double() : saved_(wintun_wsa) {
  real = wintun_wsa;
  current = this;
  wintun_wsa = {rec_send, rec_sendto, rec_recvfrom, rec_select};
}

wsa_double::~wsa_double() {
  wintun_wsa = saved_;
  current = nullptr;
}

void wsa_double::note(const char *name) {
  std::lock_guard<std::mutex> l(mtx_);
  calls_[name]++;
}

std::map<std::string, int> wsa_double::calls() {
  std::lock_guard<std::mutex> l(mtx_);
  return calls_;
}

void wsa_double::reset() {
  std::lock_guard<std::mutex> l(mtx_);
  calls_.clear();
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
