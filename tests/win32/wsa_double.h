// wsa_double.h: the adapter's Winsock calls (wintun_wsa) recorded for the
// tests, each passed on to the system, and, where a test asks, answered for
// the UDP offloads that the system under test (wine) lacks.
//
// While a wsa_double lives, every call of the table is counted by name
// (the system's name of the call; getsockopt and setsockopt with the
// option's); the counts are what a burst of packets costs. The control data
// of each WSASendMsg is kept as text. The waits are kept with their
// time-out and result, and a test may act inside one (on_wait runs as the
// wait begins, before it sleeps). One at a time; the calls may come from
// any thread.
//
// offer_segmentation(true) makes the socket take segmented sends as
// Windows does: getsockopt(UDP_SEND_MSG_SIZE) succeeds, and a WSASendMsg
// with that control data is cut into datagrams of its size, which leave
// through the system's sendto (the wire's view, not counted as calls).
// refuse_segments_to(port, err) has such sends to that port fail with
// `err`, as a route that cannot segment would.
//
// offer_coalescing(true) makes the socket take coalesced receives:
// setsockopt(UDP_RECV_MAX_COALESCED_SIZE) succeeds, WSAIoctl hands out the
// double's WSARecvMsg, and that joins what waits on the real socket as
// Windows would: datagrams of one source, each as long as the first (a
// shorter one ends the run), up to the size set (and coalesce_at_most
// datagrams), laid end to end over the buffers offered, their size in the
// control data (UDP_COALESCED_INFO) when there are several. cut_next_receive
// has the next such receive stop after that many bytes, as a truncated one
// (WSAEMSGSIZE, MSG_TRUNC); refuse_receives has them fail with `err`.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "korvane_winsock.h"
#include "odr_sock.h"

namespace kor_wintest {

// loopback_udp opens a UDP socket on 127.0.0.1 with a port of the system's
// choice, its address in `*addr` (a gtest failure when that cannot be).
kor::unique_socket loopback_udp(struct sockaddr_in *addr);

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

  // The control data of each WSASendMsg: "UDP_SEND_MSG_SIZE 1400, 32
  // buffers, 44800 bytes".
  std::vector<std::string> controls();

  void offer_segmentation(bool on);
  void refuse_segments_to(unsigned short port, int err);
  void offer_coalescing(bool on);
  void coalesce_at_most(int datagrams);
  void cut_next_receive(size_t bytes);
  void refuse_receives(int err);
  // The control data of each coalesced WSARecvMsg and the buffers it was
  // offered: "UDP_COALESCED_INFO 1400, 8 datagrams, 11200 bytes; offered
  // 8x1400 65536".
  std::vector<std::string> receives();

  std::function<void()> on_wait;

  // For the recording functions.
  static wsa_double *current;
  void note(const char *name);
  void note_wait(DWORD ms, DWORD result);
  void note_control(const std::string &text);
  void note_receive(const std::string &text);
  bool segmentation = false;
  bool coalescing = false;
  DWORD coalesce_max = 0;  // as set on the socket; 0: off
  int coalesce_limit = 0;  // datagrams per receive; 0: no limit
  size_t cut_at = 0;
  int receive_err = 0;
  unsigned short refused_port = 0;
  int refused_err = 0;

 private:
  std::mutex mtx_;
  std::map<std::string, int> calls_;
  std::vector<wait_call> waits_;
  std::vector<std::string> controls_;
  std::vector<std::string> receives_;
  wintun_wsa_ops saved_;
};

}  // namespace kor_wintest
