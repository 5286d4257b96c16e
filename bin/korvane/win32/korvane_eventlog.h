// korvane_eventlog.h: the service's entries in the Application event log,
// under the source "Korvane".
//
// The source is registered by the installer and by --install-service
// (HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\Korvane, its
// EventMessageFile korvane.exe, whose message table korvane_events.mc
// makes). Each entry is one of the KORVANE_EVENT_ messages with the text as
// its one insertion; its type follows from the message's severity. Any
// thread.
#pragma once

#include <windows.h>

#include "korvane_events.h"

inline constexpr wchar_t KORVANE_EVENT_SOURCE[] = L"Korvane";
inline constexpr wchar_t KORVANE_EVENT_SOURCE_KEY[] =
    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Korvane";

// korvane_event reports `text` (UTF-8) as message `id`. A source that
// cannot be opened, or a report that fails, is passed over: the log file
// holds the same.
void korvane_event(DWORD id, const char *text);

// The writer of the entries: ReportEventW on the source, opened at the first
// entry. Tests put a recorder in its place.
using korvane_event_write_fn = void (*)(WORD type, DWORD id, const wchar_t *text);
extern korvane_event_write_fn korvane_event_write;
