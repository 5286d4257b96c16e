#include "wsa_double.h"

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

wsa_double::wsa_double() : saved_(wintun_wsa) {
  real = wintun_wsa;
  current = this;
  wintun_wsa = {rec_sendto, rec_recvfrom, rec_wait, rec_event_select, rec_enum_events};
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
