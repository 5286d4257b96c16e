// wsa_double.h: the adapter's Winsock calls (wintun_wsa) recorded for the
// tests, each passed on to the system.
//
// While a wsa_double lives, every call of the table is counted by name
// (the system's name of the call); the counts are what a burst of packets
// costs. The waits are kept with their time-out and result, and a test may
// act inside one (on_wait runs as the wait begins, before it sleeps). One
// at a time; the calls may come from any thread.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "korvane_winsock.h"

namespace kor_wintest {

class wsa_double {
 public:
  wsa_double();
  ~wsa_double();
  wsa_double(const wsa_double &) = delete;
  wsa_double &operator=(const wsa_double &) = delete;

  // The calls since the start or the last reset, by name.
  std::map<std::string, int> calls();
  // One wait: the time-out it was given and what it returned.
  struct wait_call {
    DWORD ms;
    DWORD result;
  };
  std::vector<wait_call> waits();
  void reset();
  // The counts as one line: "WSAEnumNetworkEvents 1 sendto 32".
  static std::string text(const std::map<std::string, int> &calls);

  std::function<void()> on_wait;

  // For the recording functions.
  static wsa_double *current;
  void note(const char *name);
  void note_wait(DWORD ms, DWORD result);

 private:
  std::mutex mtx_;
  std::map<std::string, int> calls_;
  std::vector<wait_call> waits_;
  wintun_wsa_ops saved_;
};

}  // namespace kor_wintest
