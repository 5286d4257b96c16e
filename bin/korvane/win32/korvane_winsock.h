// korvane_winsock.h: the Winsock calls of the tunnel's data path on
// Windows, behind one table, and what the adapter's two files share.
//
// Every call that moves a datagram or waits for a packet
// (korvane_tun.cc, korvane_udp_batch.cc) goes through wintun_wsa, so that a
// test can count them per burst and answer for what the system under test
// lacks. The table holds the system's calls; it is replaced only by tests,
// before the adapter starts. Everything here runs on the main loop thread.
#pragma once

#include <winsock2.h>
#include <windows.h>

struct wintun_wsa_ops {
  int(WSAAPI *sendto)(SOCKET s, const char *buf, int len, int flags, const struct sockaddr *to,
                      int tolen);
  int(WSAAPI *recvfrom)(SOCKET s, char *buf, int len, int flags, struct sockaddr *from,
                        int *fromlen);
  DWORD(WINAPI *wait)(DWORD n, const HANDLE *handles, BOOL all, DWORD ms);
  int(WSAAPI *event_select)(SOCKET s, WSAEVENT ev, long events);
  int(WSAAPI *enum_events)(SOCKET s, WSAEVENT ev, WSANETWORKEVENTS *out);
};
extern struct wintun_wsa_ops wintun_wsa;

// wintun_udp_waiting tells whether the last receive on `s` may have left
// datagrams behind (it filled every record it was given): the wait then
// looks at the socket again at once instead of sleeping on its event, which
// is to tell of what arrives, not of what is already queued.
bool wintun_udp_waiting(SOCKET s);
// wintun_udp_forget forgets what the last receive left behind (at the
// adapter's close: the socket goes next).
void wintun_udp_forget(void);
