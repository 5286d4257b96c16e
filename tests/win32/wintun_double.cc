// The test double of wintun.dll: the fourteen entry points over in-memory
// rings, and the kortest_ control functions. Exports come from a .def file
// made by the build, so variants that lack one entry point link from the
// same object.
#include "wintun_double.h"

#include <cstring>
#include <deque>
#include <vector>

namespace {

CRITICAL_SECTION mtx;
struct wintun_double_state st;
std::deque<std::vector<BYTE>> rx;         // towards the program
std::vector<BYTE> *rx_out;                // handed out, not yet released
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

void update_event() {
  if (rx.empty())
    ResetEvent(rx_event);
  else
    SetEvent(rx_event);
}

}  // namespace

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    InitializeCriticalSection(&mtx);
    rx_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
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

void WINAPI WintunGetAdapterLUID(void *, NET_LUID *luid) { luid->Value = 0x0006008000000000ULL; }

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
  update_event();
  return &session_tag;
}

void WINAPI WintunEndSession(void *) {
  lock l;
  st.sessions_ended++;
  session_live = false;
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
  if (receive_fail_rounds > 0) {
    receive_fail_rounds--;
    SetLastError(receive_fail_error);
    return nullptr;
  }
  if (rx.empty() || rx_out != nullptr) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return nullptr;
  }
  rx_out = new std::vector<BYTE>(std::move(rx.front()));
  rx.pop_front();
  update_event();
  *size = DWORD(rx_out->size());
  return rx_out->data();
}

void WINAPI WintunReleaseReceivePacket(void *, const BYTE *pkt) {
  lock l;
  session_call();
  if (rx_out != nullptr && rx_out->data() == pkt) {
    delete rx_out;
    rx_out = nullptr;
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
  rx.emplace_back(pkt, pkt + len);
  update_event();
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
  update_event();
}

}  // extern "C"
