// korvane_replace_file.h: replacing a file whole on Windows, for the band
// file writer. Kept apart from the JSON so that it can be tested on its own.
#pragma once

#include <cstddef>

// kor_win32_replace_file writes `len` bytes of `data` to a new file beside
// `path` (UTF-8) and moves it over `path` in one step, so that `path` holds
// either the old or the new content, never a part. With `durable` the new
// file is flushed to disk first and the move written through; while
// another program holds `path` open (a sharing or lock violation, or access
// denied) the move is then tried KOR_REPLACE_TRIES times,
// KOR_REPLACE_PAUSE_MS apart. Without `durable` (a view rewritten every few
// seconds, written on the main loop) nothing is flushed and a holder is
// never waited for: the call returns KOR_REPLACE_BUSY at once, and the
// caller's next write tries again. It returns 0, KOR_REPLACE_BUSY, or -1
// with `*err` set to the system's error code and `*opening` telling
// whether the temporary file could not even be made; on any failure the
// temporary file is gone again and the old file as it was.
inline constexpr int KOR_REPLACE_BUSY = -2;
inline constexpr int KOR_REPLACE_TRIES = 10;
inline constexpr unsigned KOR_REPLACE_PAUSE_MS = 100;
int kor_win32_replace_file(const char *path, const void *data, size_t len, bool durable,
                           int *err, bool *opening);

// kor_win32_open_shared opens `path` (UTF-8) for reading, sharing reading,
// writing and deleting, so that a reader never holds off a replacement
// (it keeps reading what it opened). The handle (a HANDLE, for
// CloseHandle), or INVALID_HANDLE_VALUE with `*err` set.
void *kor_win32_open_shared(const char *path, int *err);
