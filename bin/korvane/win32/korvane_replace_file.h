// korvane_replace_file.h: replacing a file whole on Windows, for the band
// file writer. Kept apart from the JSON so that it can be tested on its own.
#pragma once

#include <cstddef>

// kor_win32_replace_file writes `len` bytes of `data` to a new file beside
// `path` (UTF-8), flushes it to disk and moves it over `path` in one step,
// so that `path` holds either the old or the new content, never a part. It
// returns 0, or -1 with `*err` set to the system's error code and
// `*opening` telling whether the temporary file could not even be made; the
// temporary file is then gone again. While another program holds `path`
// open (a sharing or lock violation, or access denied), the move is tried
// KOR_REPLACE_TRIES times, KOR_REPLACE_PAUSE_MS apart, before it fails.
inline constexpr int KOR_REPLACE_TRIES = 10;
inline constexpr unsigned KOR_REPLACE_PAUSE_MS = 100;
int kor_win32_replace_file(const char *path, const void *data, size_t len, int *err,
                           bool *opening);
