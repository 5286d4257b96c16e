// The machine-wide data folder's choice, and the status file written there
// so that interactive users may read it.
#include "korvane_machine.h"

#include <winsock2.h>
#include <windows.h>

#include <string>

#include "korvane_bandfile.h"
#include "korvane_replace_file.h"
#include "odr.h"
#include "odr_win32.h"
#include "vtc_log.h"

int korvane_machine_select(korvane_machine_use use, std::string *err) {
  err->clear();
  if (use == korvane_machine_use::admin && !odr_is_admin()) {
    *err = "-m needs an administrator console: the machine's enrollment is for the "
           "administrators and the service alone. Open the console with \"Run as "
           "administrator\" and try again.";
    return -1;
  }
  return ODR_use_machine_dir(use == korvane_machine_use::admin);
}

int korvane_machine_write_status(struct vtc_handle *vl, const char *path, const char *text,
                                 size_t len) {
  if (!odr_machine_scope()) return kor_band_write_text(vl, path, text, len, false);
  // The new text goes to a staging file first, which gets the shared access
  // list before it is moved over the status file: a reader never finds the
  // file without it. (A leading dot keeps it out of the enrollment walk.)
  const std::string p(path);
  const size_t sep = p.find_last_of("\\/");
  const std::string dir = sep == std::string::npos ? "." : p.substr(0, sep);
  const std::string stage =
      dir + "\\.share-" + (sep == std::string::npos ? p : p.substr(sep + 1));
  if (kor_band_write_text(vl, stage.c_str(), text, len, false) != 0) return -1;
  DWORD e = odr_share_file_read(stage.c_str());
  std::wstring from, to;
  if (e == 0 && !(odr_wide(stage.c_str(), &from) && odr_wide(path, &to)))
    e = ERROR_NO_UNICODE_TRANSLATION;
  // A reader (korvane -s) holds the file open for a moment; the move waits
  // for it as the band-file writer's does.
  for (int tries = 0; e == 0; tries++) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) break;
    e = GetLastError();
    if (tries + 1 < KOR_REPLACE_TRIES &&
        (e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION || e == ERROR_ACCESS_DENIED)) {
      e = 0;
      Sleep(KOR_REPLACE_PAUSE_MS);
    }
  }
  if (e != 0) {
    if (!from.empty()) DeleteFileW(from.c_str());
    vtc_log(vl, VTC_ERROR, "BANDEC_XXXXX: Failed to write JSON to file %s: %s", path,
            odr_win32_error_text(e).c_str());
    return -1;
  }
  return 0;
}
