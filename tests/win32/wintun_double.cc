// The test double of wintun.dll: the fourteen entry points over in-memory
// rings, and the kortest_ control functions. Exports come from a .def file
// made by the build, so variants that lack one entry point link from the
// same object.
//
// The read-wait event is held to the strictest reading of its contract: it
// tells only of packets that arrive after WintunReceivePacket found the
// ring empty. It is an auto-reset event, set by such a packet (and by the
// adapter's removal), so that a caller who waits on it with packets still
// queued sleeps through them. Several received packets may be held at
// once, each until its release.
//
// Joined to a network: when KORTEST_WINTUN_NET names a UDP address
// ("127.0.0.1:port") as a session starts, each packet the program sends is
// one datagram to that address instead of a tx entry, and each datagram from
// there is a packet towards the program. The session's socket is connected
// to the address and opens with an empty datagram, from which the other side
// (tests/win32/tun_bridge.py, over a TUN device) learns where to send.
// (Both settings may also come from wintun-double.env beside the DLL, for a
// service, which gets no environment from the test.)
// KORTEST_WINTUN_NET_IF may name that TUN device: the adapter's LUID is then
// the system's interface of that name, so that the program's own IP Helper
// calls find a real interface. The datagram KORTEST_NET_GONE from there
// removes the adapter: every later WintunReceivePacket fails with
// ERROR_HANDLE_EOF, as when someone else deletes a real one.
#include "wintun_double.h"

#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

CRITICAL_SECTION mtx;
struct wintun_double_state st;
std::deque<std::vector<BYTE>> rx;         // towards the program
std::vector<std::vector<BYTE> *> rx_out;  // handed out, not yet released
bool rx_armed;  // a receive found the ring empty: the next packet sets the event
std::deque<std::vector<BYTE>> tx;         // sent by the program
std::vector<std::vector<BYTE> *> tx_open; // allocated, not yet sent
HANDLE rx_event;
bool session_live;
int fail_what;
DWORD fail_error;
int receive_fail_rounds;  // WintunReceivePacket fails this many more times
DWORD receive_fail_error;
DWORD version = 0x5A0E7F00;  // 14.0 with noise in the ignored bits
void(WINAPI *logger)(int, DWORD64, const WCHAR *);

int adapter_tag, session_tag;  // their addresses are the handles

SOCKET net_sock = INVALID_SOCKET;  // joined to a network: the session's socket
HANDLE net_thread;
bool net_gone;  // the network side removed the adapter
constexpr char KORTEST_NET_GONE[] = "\0kortest: adapter gone";  // no IP packet starts with 0

struct lock {
  lock() { EnterCriticalSection(&mtx); }
  ~lock() { LeaveCriticalSection(&mtx); }
};

bool fail_now(int what) {
  if (fail_what != what) return false;
  fail_what = 0;
  SetLastError(fail_error);
  return true;
}

void session_call() {
  if (!session_live) st.calls_after_end++;
}

// queue_rx puts a packet into the receive ring.
void queue_rx(const BYTE *pkt, size_t len) {
  rx.emplace_back(pkt, pkt + len);
  if (rx_armed) {
    rx_armed = false;
    SetEvent(rx_event);
  }
}

// The network's side of the receive ring: datagrams become packets until
// the socket is closed at the session's end.
DWORD WINAPI net_reader(void *arg) {
  const SOCKET s = SOCKET(reinterpret_cast<uintptr_t>(arg));
  std::vector<char> buf(65536);
  for (;;) {
    const int n = recv(s, buf.data(), int(buf.size()), 0);
    if (n == SOCKET_ERROR) {
      if (WSAGetLastError() == WSAECONNRESET) continue;  // the helper not there yet
      return 0;
    }
    if (n == 0) continue;
    lock l;
    if (size_t(n) == sizeof KORTEST_NET_GONE - 1 &&
        memcmp(buf.data(), KORTEST_NET_GONE, size_t(n)) == 0) {
      net_gone = true;
      SetEvent(rx_event);  // a waiting reader looks again
      continue;
    }
    queue_rx(reinterpret_cast<const BYTE *>(buf.data()), size_t(n));
  }
}

// kortest_setting returns the setting `name` from the environment, or else
// from "wintun-double.env" beside the DLL (NAME=VALUE lines): a service
// gets no environment from the test that starts it. Empty when unset.
std::string kortest_setting(const char *name) {
  const char *v = getenv(name);
  if (v != nullptr) return v;
  HMODULE self = nullptr;
  wchar_t path[MAX_PATH];
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                              GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&kortest_setting), &self))
    return "";
  const DWORD n = GetModuleFileNameW(self, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return "";
  std::wstring file(path, n);
  file = file.substr(0, file.find_last_of(L'\\') + 1) + L"wintun-double.env";
  FILE *f = _wfopen(file.c_str(), L"r");
  if (f == nullptr) return "";
  char line[512];
  std::string found;
  const size_t len = strlen(name);
  while (fgets(line, sizeof line, f) != nullptr) {
    if (strncmp(line, name, len) != 0 || line[len] != '=') continue;
    found = line + len + 1;
    while (!found.empty() && (found.back() == '\n' || found.back() == '\r')) found.pop_back();
  }
  fclose(f);
  return found;
}

// net_open joins the session to the address in KORTEST_WINTUN_NET, if set.
void net_open() {
  const std::string text = kortest_setting("KORTEST_WINTUN_NET");
  if (text.empty()) return;
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return;
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(u_short(atoi(text.c_str() + colon + 1)));
  if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &to.sin_addr) != 1) return;
  const SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s == INVALID_SOCKET) return;
  const int bytes = 4 << 20;
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char *>(&bytes), sizeof bytes);
  setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char *>(&bytes), sizeof bytes);
  if (connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
    closesocket(s);
    return;
  }
  send(s, "", 0, 0);
  net_gone = false;
  net_sock = s;
  net_thread = CreateThread(nullptr, 0, net_reader, reinterpret_cast<void *>(uintptr_t(s)), 0,
                            nullptr);
}

void net_close() {
  if (net_sock == INVALID_SOCKET) return;
  closesocket(net_sock);
  net_sock = INVALID_SOCKET;
  WaitForSingleObject(net_thread, 5000);
  CloseHandle(net_thread);
  net_thread = nullptr;
}

}  // namespace

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    InitializeCriticalSection(&mtx);
    rx_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  }
  return TRUE;
}

extern "C" {

void *WINAPI WintunCreateAdapter(const WCHAR *name, const WCHAR *type, const GUID *guid) {
  lock l;
  if (fail_now(KORTEST_FAIL_CREATE)) return nullptr;
  wcsncpy(st.adapter_name, name, 63);
  wcsncpy(st.tunnel_type, type, 63);
  st.guid = guid != nullptr ? *guid : GUID{};
  st.adapters_created++;
  return &adapter_tag;
}

void WINAPI WintunCloseAdapter(void *) {
  lock l;
  st.adapters_closed++;
}

void *WINAPI WintunOpenAdapter(const WCHAR *) { return nullptr; }

void WINAPI WintunGetAdapterLUID(void *, NET_LUID *luid) {
  luid->Value = 0x0006008000000000ULL;
  const std::string if_name = kortest_setting("KORTEST_WINTUN_NET_IF");
  const char *name = if_name.c_str();
  if (*name == '\0') return;
  ULONG len = 64 * 1024;
  std::vector<BYTE> buf(len);
  auto *list = reinterpret_cast<IP_ADAPTER_ADDRESSES *>(buf.data());
  if (GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, list, &len) != NO_ERROR) return;
  wchar_t wname[64];
  if (MultiByteToWideChar(CP_UTF8, 0, name, -1, wname, 64) == 0) return;
  for (IP_ADAPTER_ADDRESSES *a = list; a != nullptr; a = a->Next) {
    if (wcscmp(a->FriendlyName, wname) == 0 || strcmp(a->AdapterName, name) == 0) {
      *luid = a->Luid;
      return;
    }
  }
}

DWORD WINAPI WintunGetRunningDriverVersion(void) { return version; }

BOOL WINAPI WintunDeleteDriver(void) { return FALSE; }

void WINAPI WintunSetLogger(void(WINAPI *fn)(int, DWORD64, const WCHAR *)) {
  lock l;
  logger = fn;
  st.logger_set++;
}

void *WINAPI WintunStartSession(void *, DWORD capacity) {
  lock l;
  if (fail_now(KORTEST_FAIL_SESSION)) return nullptr;
  st.capacity = capacity;
  st.sessions_started++;
  session_live = true;
  net_gone = false;
  rx_armed = false;
  ResetEvent(rx_event);
  net_open();
  return &session_tag;
}

void WINAPI WintunEndSession(void *) {
  {
    lock l;
    st.sessions_ended++;
    session_live = false;
  }
  net_close();  // its reader takes the lock
}

HANDLE WINAPI WintunGetReadWaitEvent(void *) {
  lock l;
  session_call();
  return rx_event;
}

BYTE *WINAPI WintunReceivePacket(void *, DWORD *size) {
  lock l;
  session_call();
  st.receive_calls++;
  st.reader_tid = GetCurrentThreadId();
  if (fail_now(KORTEST_FAIL_RECEIVE)) return nullptr;
  if (net_gone) {
    SetLastError(ERROR_HANDLE_EOF);
    return nullptr;
  }
  if (receive_fail_rounds > 0) {
    receive_fail_rounds--;
    SetLastError(receive_fail_error);
    return nullptr;
  }
  if (rx.empty()) {
    rx_armed = true;
    SetLastError(ERROR_NO_MORE_ITEMS);
    return nullptr;
  }
  auto *p = new std::vector<BYTE>(std::move(rx.front()));
  rx.pop_front();
  rx_out.push_back(p);
  *size = DWORD(p->size());
  return p->data();
}

void WINAPI WintunReleaseReceivePacket(void *, const BYTE *pkt) {
  lock l;
  session_call();
  for (size_t i = 0; i < rx_out.size(); i++) {
    if (rx_out[i]->data() != pkt) continue;
    delete rx_out[i];
    rx_out.erase(rx_out.begin() + long(i));
    return;
  }
}

BYTE *WINAPI WintunAllocateSendPacket(void *, DWORD size) {
  lock l;
  session_call();
  if (fail_now(KORTEST_FAIL_ALLOC_SEND)) return nullptr;
  auto *p = new std::vector<BYTE>(size, 0xEE);
  tx_open.push_back(p);
  return p->data();
}

void WINAPI WintunSendPacket(void *, const BYTE *pkt) {
  lock l;
  session_call();
  for (size_t i = 0; i < tx_open.size(); i++) {
    if (tx_open[i]->data() != pkt) continue;
    if (net_sock != INVALID_SOCKET)
      send(net_sock, reinterpret_cast<const char *>(pkt), int(tx_open[i]->size()), 0);
    else
      tx.push_back(std::move(*tx_open[i]));
    delete tx_open[i];
    tx_open.erase(tx_open.begin() + long(i));
    return;
  }
}

void WINAPI kortest_state(struct wintun_double_state *out) {
  lock l;
  *out = st;
}

void WINAPI kortest_push_rx(const BYTE *pkt, DWORD len) {
  lock l;
  queue_rx(pkt, len);
}

// What the network side's KORTEST_NET_GONE does, for tests without one.
void WINAPI kortest_gone(void) {
  lock l;
  net_gone = true;
  SetEvent(rx_event);
}

LONG WINAPI kortest_pop_tx(BYTE *buf, DWORD cap) {
  lock l;
  if (tx.empty()) return -1;
  std::vector<BYTE> p = std::move(tx.front());
  tx.pop_front();
  const DWORD n = DWORD(p.size()) < cap ? DWORD(p.size()) : cap;
  memcpy(buf, p.data(), n);
  return LONG(p.size());
}

void WINAPI kortest_log(int level, const WCHAR *msg) {
  void(WINAPI * fn)(int, DWORD64, const WCHAR *);
  {
    lock l;
    fn = logger;
  }
  if (fn != nullptr) fn(level, 133000000000000000ULL, msg);
}

void WINAPI kortest_fail(int what, DWORD error) {
  lock l;
  fail_what = what;
  fail_error = error;
}

void WINAPI kortest_fail_receive(int rounds, DWORD error) {
  lock l;
  receive_fail_rounds = rounds;
  receive_fail_error = error;
}

void WINAPI kortest_set_version(DWORD v) {
  lock l;
  version = v;
}

void WINAPI kortest_reset(void) {
  lock l;
  st = wintun_double_state{};
  rx.clear();
  tx.clear();
  fail_what = 0;
  receive_fail_rounds = 0;
  session_live = false;
  net_gone = false;
  rx_armed = false;
  for (std::vector<BYTE> *p : rx_out) delete p;
  rx_out.clear();
  ResetEvent(rx_event);
}

}  // extern "C"
