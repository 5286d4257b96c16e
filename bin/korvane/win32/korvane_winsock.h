// korvane_winsock.h: the Winsock calls of the tunnel's data path on
// Windows, behind one table, and what the adapter's two files share.
//
// Every call that moves a datagram or waits for a packet
// (korvane_tun.cc, korvane_udp_batch.cc) goes through wintun_wsa, so that a
// test can count them per burst and answer for what the system under test
// lacks (the UDP offloads, which wine refuses). The table holds the
// system's calls; it is replaced only by tests, before the adapter starts.
// Everything here runs on the main loop thread.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <mswsock.h>

#include <cstdint>

// The UDP offload options (level IPPROTO_UDP), as Windows numbers them;
// mingw-w64's headers lack them. Segmentation: a send whose control data
// carries UDP_SEND_MSG_SIZE (a DWORD, the segment size) leaves as datagrams
// of that size, the last one shorter or equal. Coalescing: with
// UDP_RECV_MAX_COALESCED_SIZE set (a DWORD, the most bytes one receive may
// join), one receive may bring a run of datagrams of one source, all of the
// size its control data gives as UDP_COALESCED_INFO (a DWORD) but the last,
// which may be shorter.
#ifndef UDP_SEND_MSG_SIZE
#define UDP_SEND_MSG_SIZE 2
#endif
#ifndef UDP_RECV_MAX_COALESCED_SIZE
#define UDP_RECV_MAX_COALESCED_SIZE 3
#endif
#ifndef UDP_COALESCED_INFO
#define UDP_COALESCED_INFO 3
#endif

struct wintun_wsa_ops {
  int(WSAAPI *sendto)(SOCKET s, const char *buf, int len, int flags, const struct sockaddr *to,
                      int tolen);
  int(WSAAPI *recvfrom)(SOCKET s, char *buf, int len, int flags, struct sockaddr *from,
                        int *fromlen);
  int(WSAAPI *send_msg)(SOCKET s, WSAMSG *msg, DWORD flags, DWORD *sent, WSAOVERLAPPED *ov,
                        LPWSAOVERLAPPED_COMPLETION_ROUTINE done);
  int(WSAAPI *getsockopt)(SOCKET s, int level, int name, char *val, int *len);
  int(WSAAPI *setsockopt)(SOCKET s, int level, int name, const char *val, int len);
  // WSAIoctl: the probe finds WSARecvMsg through it (an extension of the
  // provider's, not an export).
  int(WSAAPI *ioctl)(SOCKET s, DWORD code, void *in, DWORD in_len, void *out, DWORD out_len,
                     DWORD *ret, WSAOVERLAPPED *ov, LPWSAOVERLAPPED_COMPLETION_ROUTINE done);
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
// wintun_udp_forget forgets the socket (at the adapter's close: it goes
// next): what the last receive left, and what its probe found.
void wintun_udp_forget(void);
// wintun_udp_unwatch ends the wait's watch of its socket (korvane_tun.cc):
// the next wait watches the socket it is given afresh, also one that has
// the handle of a closed one.
void wintun_udp_unwatch(void);

namespace kor::wintun_test {

// set_clock replaces the milliseconds clock of the refusals' retry (null:
// the system's).
void set_clock(uint64_t (*now_ms)(void));

}  // namespace kor::wintun_test
