#include "korvane_eventlog.h"

#include <atomic>
#include <string>

#include "odr_win32.h"

namespace {

// Opened once, at the first entry, and kept for the process.
std::atomic<HANDLE> ev_source{nullptr};

void ev_report(WORD type, DWORD id, const wchar_t *text) {
  HANDLE h = ev_source.load();
  if (h == nullptr) {
    h = RegisterEventSourceW(nullptr, KORVANE_EVENT_SOURCE);
    if (h == nullptr) return;
    HANDLE expected = nullptr;
    if (!ev_source.compare_exchange_strong(expected, h)) {
      DeregisterEventSource(h);
      h = expected;
    }
  }
  const wchar_t *strings[1] = {text};
  (void)ReportEventW(h, type, 0, id, nullptr, 1, 0, strings, nullptr);
}

}  // namespace

korvane_event_write_fn korvane_event_write = ev_report;

void korvane_event(DWORD id, const char *text) {
  std::wstring w;
  if (!odr_wide(text, &w)) w = L"(a message that is not valid text)";
  // The two top bits of a message's ID are its severity.
  WORD type = EVENTLOG_INFORMATION_TYPE;
  switch (id >> 30) {
    case 2: type = EVENTLOG_WARNING_TYPE; break;
    case 3: type = EVENTLOG_ERROR_TYPE; break;
    default: break;
  }
  korvane_event_write(type, id, w.c_str());
}
