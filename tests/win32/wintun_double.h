// wintun_double.h: the test double of wintun.dll, built for the tests only.
//
// It exports the fourteen entry points the program resolves, over in-memory
// rings, plus control functions (kortest_...) that the tests look up in the
// loaded DLL. The receive ring's read-wait event is set only by a packet
// that arrives after a receive found the ring empty (wintun_double.cc says
// why). Every call records what it was given;
// calls that use the session after it has ended are counted.
// KORTEST_WINTUN_NET joins the rings to a network over UDP instead (see
// wintun_double.cc and tun_bridge.py).
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <ifdef.h>

struct wintun_double_state {
  wchar_t adapter_name[64];
  wchar_t tunnel_type[64];
  GUID guid;
  DWORD capacity;             // of the started session
  LONG adapters_created;
  LONG adapters_closed;
  LONG sessions_started;
  LONG sessions_ended;
  LONG calls_after_end;       // session calls after WintunEndSession
  LONG receive_calls;
  DWORD reader_tid;           // the thread that called WintunReceivePacket
  LONG logger_set;
};

// Control functions, found with GetProcAddress in the loaded double.
using kortest_state_fn = void(WINAPI *)(struct wintun_double_state *out);
using kortest_push_rx_fn = void(WINAPI *)(const BYTE *pkt, DWORD len);
using kortest_pop_tx_fn = LONG(WINAPI *)(BYTE *buf, DWORD cap);  // -1: none
using kortest_log_fn = void(WINAPI *)(int level, const WCHAR *msg);  // through the logger
using kortest_fail_fn = void(WINAPI *)(int what, DWORD error);        // next call of `what`
using kortest_fail_receive_fn = void(WINAPI *)(int rounds, DWORD error);  // that many times
using kortest_set_version_fn = void(WINAPI *)(DWORD v);
using kortest_reset_fn = void(WINAPI *)(void);
using kortest_gone_fn = void(WINAPI *)(void);  // the adapter removed: receives fail from now on

enum : int {
  KORTEST_FAIL_CREATE = 1,
  KORTEST_FAIL_SESSION = 2,
  KORTEST_FAIL_ALLOC_SEND = 3,
  KORTEST_FAIL_RECEIVE = 4,  // WintunReceivePacket fails once with the error
};
