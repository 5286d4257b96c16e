// wsa_double.h: the adapter's Winsock calls (wintun_wsa) recorded for the
// tests, each passed on to the system.
//
// While a wsa_double lives, every call of the table is counted by name;
// the counts are what a burst of packets costs in calls. One at a time; the
// calls may come from any thread.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "korvane_winsock.h"

namespace kor_wintest {

class wsa_double {
 public:
  wsa_double();
  ~wsa_double();
  wsa_double(const wsa_double &) = delete;
  wsa_double &operator=(const wsa_double &) = delete;

  // The calls since the start or the last reset, by name ("sendto", ...).
  std::map<std::string, int> calls();
  void reset();
  // The counts as one line: "recvfrom 33 sendto 32".
  static std::string text(const std::map<std::string, int> &calls);

  // For the recording functions.
  static wsa_double *current;
  void note(const char *name);

 private:
  std::mutex mtx_;
  std::map<std::string, int> calls_;
  wintun_wsa_ops saved_;
};

}  // namespace kor_wintest
