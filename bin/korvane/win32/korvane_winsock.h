// korvane_winsock.h: the Winsock calls of the tunnel's data path on
// Windows, behind one table.
//
// Every call that moves a packet or waits for one (korvane_tun.cc,
// korvane_udp_batch.cc) goes through wintun_wsa, so that a test can count
// them per burst and answer for what the system under test lacks. The
// table holds the system's calls; it is replaced only by tests, before the
// adapter starts, and read by the main loop thread and the adapter's own.
#pragma once

#include <winsock2.h>
#include <windows.h>

struct wintun_wsa_ops {
  int(WSAAPI *send)(SOCKET s, const char *buf, int len, int flags);
  int(WSAAPI *sendto)(SOCKET s, const char *buf, int len, int flags, const struct sockaddr *to,
                      int tolen);
  int(WSAAPI *recvfrom)(SOCKET s, char *buf, int len, int flags, struct sockaddr *from,
                        int *fromlen);
  int(WSAAPI *select)(int nfds, fd_set *rd, fd_set *wr, fd_set *ex, struct timeval *tv);
};
extern struct wintun_wsa_ops wintun_wsa;
