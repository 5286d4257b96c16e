// Stop requests on Windows: the console control events and the end of the
// session. Each calls the stop request once and returns TRUE, so the C
// runtime's default (ending the process at once) never runs, also not for a
// second Ctrl-C while the end runs. The events after which the system ends
// the process anyway wait for the orderly end first.
#include "korvane_stop.h"

#include <windows.h>

#include <atomic>

#include "korvane_stop_win32.h"
#include "vtc_log.h"

DWORD korvane_stop_end_wait_ms = 4500;

namespace {

std::atomic<void (*)(void)> stop_request{nullptr};
std::atomic<bool> stop_requested{false};
// A request from the service before the tunnel installed its own: kept for
// the install.
std::atomic<bool> stop_early{false};
HANDLE stop_done_event;          // manual reset; set by korvane_stop_done
std::atomic<HWND> stop_hwnd{nullptr};
HANDLE stop_window_tried;        // manual reset; set once the window thread has tried

void stop_request_once(void) {
  void (*fn)(void) = stop_request.load();
  if (fn != nullptr && !stop_requested.exchange(true)) {
    fn();
    SetEvent(korvane_stop_event());  // after the flag: the woken loop sees it
  }
}

// stop_hold_for_end requests the stop and waits for its end, bounded.
void stop_hold_for_end(void) {
  stop_request_once();
  WaitForSingleObject(stop_done_event, korvane_stop_end_wait_ms);
}

// The window's thread: a top-level window that is never shown (a
// message-only window would not get the session's broadcasts) and its
// message loop, for the life of the process. It runs beside the start-up:
// making a window can take seconds where no desktop answers.
DWORD WINAPI stop_window_thread(void *) {
  // Under wine without a desktop the first window blocks for many seconds
  // and is never made, and no session ends there: no window is tried.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr) {
    SetEvent(stop_window_tried);
    return 0;
  }
  WNDCLASSW wc{};
  wc.lpfnWndProc = korvane_stop_window_proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"KorvaneStop";
  HWND hwnd = nullptr;
  if (RegisterClassW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS)
    hwnd = CreateWindowExW(0, L"KorvaneStop", L"Korvane", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                           nullptr, wc.hInstance, nullptr);
  stop_hwnd.store(hwnd);
  SetEvent(stop_window_tried);
  if (hwnd == nullptr) return 0;
  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  return 0;
}

}  // namespace

BOOL WINAPI korvane_stop_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      // The process goes on and ends by itself once the loop sees the flag.
      stop_request_once();
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The system ends the process when this returns.
      stop_hold_for_end();
      return TRUE;
    default:
      return FALSE;
  }
}

LRESULT CALLBACK korvane_stop_window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_QUERYENDSESSION:
      return TRUE;  // the session may end; we end with it
    case WM_ENDSESSION:
      if (wp) stop_hold_for_end();
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

HWND korvane_stop_window(DWORD wait_ms) {
  if (stop_window_tried == nullptr) return nullptr;
  WaitForSingleObject(stop_window_tried, wait_ms);
  return stop_hwnd.load();
}

void korvane_stop_request(void) {
  if (stop_request.load() != nullptr) {
    stop_request_once();
    return;
  }
  // Kept for the install; taken by whichever side sees it last, once.
  stop_early.store(true);
  if (stop_request.load() != nullptr && stop_early.exchange(false)) stop_request_once();
}

HANDLE korvane_stop_event(void) {
  static const HANDLE ev = [] {
    HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    KOR_NONNULL(h);
    return h;
  }();
  return ev;
}

void korvane_stop_install(void (*request)(void)) {
  stop_request.store(request);
  stop_requested.store(false);
  ResetEvent(korvane_stop_event());
  // (A request racing this one may call it twice: it only sets a flag.)
  if (stop_early.exchange(false)) stop_request_once();
  if (stop_done_event == nullptr) {
    // Made once and kept for the process, like the handler and the window.
    stop_done_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    KOR_NONNULL(stop_done_event);
    KOR_ASSERT(SetConsoleCtrlHandler(korvane_stop_console_event, TRUE) != 0);
    // Without the window only logoff and shutdown lose their orderly end.
    stop_window_tried = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    KOR_NONNULL(stop_window_tried);
    HANDLE t = CreateThread(nullptr, 0, stop_window_thread, nullptr, 0, nullptr);
    if (t != nullptr) CloseHandle(t);
  } else {
    ResetEvent(stop_done_event);
  }
}

void korvane_stop_done(void) {
  if (stop_done_event != nullptr) SetEvent(stop_done_event);
}
