// korvane_logfile.h: the service's log file.
//
// The service has no console: its log lines, as the console shows them,
// go to "korvane.log" in a folder of the machine's data folder ("log"). When
// a line would take that file past its size bound it becomes
// "korvane.1.log", each older one moves up by one, and the oldest,
// "korvane.<files-1>.log", is dropped; the folder never holds more than
// `files` files of at most `max_bytes` each. Every line is handed to the
// system as it is written, so none is lost when the process ends, however
// it ends; lines at WARN and above are flushed to disk at once, so they
// outlast a crash of the machine too. In the machine's folder the file is
// made with the machine's files' access list (SYSTEM and the
// administrators), given explicitly.
//
// One file per process, written under its own lock from any thread (the log
// sink, under the log mutex, and a fatal assertion's report, without it).
// Nothing here logs through the log: problems go to the `problem` callback.
#pragma once

#include <cstdint>
#include <string>

inline constexpr uint64_t KORVANE_LOG_MAX_BYTES = uint64_t(4) << 20;  // 4 MiB per file
inline constexpr int KORVANE_LOG_FILES = 5;                          // korvane.log and 4 older
// After a failure, how long the file is left alone before it is tried again.
inline constexpr uint64_t KORVANE_LOG_RETRY_MS = 60000;
inline constexpr const char *KORVANE_LOG_NAME = "korvane.log";

struct korvane_logfile_limits {
  uint64_t max_bytes = KORVANE_LOG_MAX_BYTES;
  int files = KORVANE_LOG_FILES;          // >= 1
  uint64_t retry_ms = KORVANE_LOG_RETRY_MS;
};

// korvane_logfile_open makes the folder `dir` (ODR_mkdir_p) and opens
// "korvane.log" in it for appending; `problem` (may be null) is told, in a
// sentence naming the file and the system's reason, when the file cannot be
// written: at this open and later once per run of failures (a write that
// fails closes the file; it is tried again after `retry_ms`, at the next
// line). It returns 0, or -1 after telling `problem`; lines written while
// the file cannot be are dropped.
int korvane_logfile_open(const char *dir, void (*problem)(const char *text),
                         const korvane_logfile_limits &limits = {});
// korvane_logfile_write appends one line: `head` (may be empty) then `text`,
// which ends in a line feed. `lvl` is the log level (VTC_WARN and below
// are flushed to disk).
void korvane_logfile_write(int lvl, const char *head, const char *text);
// korvane_logfile_path returns the file's path (UTF-8), empty before open.
std::string korvane_logfile_path(void);
// korvane_logfile_close closes the file; later writes are dropped.
void korvane_logfile_close(void);
