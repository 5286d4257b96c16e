// The band file writer and remover on Windows.
#include "korvane_bandfile.h"

#include <winsock2.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "korvane_replace_file.h"
#include "odr.h"
#include "odr_win32.h"
#include "vtc_log.h"

int kor_band_write_json(struct vtc_handle *vl, const char *path, json_t *root) {
  char *text = json_dumps(root, JSON_INDENT(2));
  if (text == nullptr) {
    vtc_log(vl, VTC_ERROR, "BANDEC_XXXXX: Failed to write JSON to file %s: %s", path,
            odr_win32_strerror(ERROR_NOT_ENOUGH_MEMORY));
    return -1;
  }
  // Every replacement is flushed on Windows: the durable flag changes nothing.
  const int r = kor_band_write_text(vl, path, text, strlen(text), true);
  free(text);
  return r;
}

int kor_band_write_text(struct vtc_handle *vl, const char *path, const char *text, size_t len,
                        bool) {
  int err = 0;
  bool opening = false;
  if (kor_win32_replace_file(path, text, len, &err, &opening) != 0) {
    if (opening)
      vtc_log(vl, VTC_ERROR, "BANDEC_XXXXX: Failed to open file %s: %s", path,
              odr_win32_strerror(static_cast<unsigned long>(err)));
    else
      vtc_log(vl, VTC_ERROR, "BANDEC_XXXXX: Failed to write JSON to file %s: %s", path,
              odr_win32_strerror(static_cast<unsigned long>(err)));
    return -1;
  }
  return 0;
}

int kor_band_remove(struct vtc_handle *vl, const char *path) {
  std::wstring w;
  DWORD e = ERROR_NO_UNICODE_TRANSLATION;
  if (odr_wide(path, &w)) {
    if (DeleteFileW(w.c_str())) return 0;
    e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return 0;
  }
  vtc_log(vl, VTC_ERROR, "BANDEC_XXXXX: Failed to remove file %s: %s", path,
          odr_win32_strerror(e));
  return -1;
}

int kor_band_dirs_hold(const char *data_dir, std::string *out_enroll_dir, std::string *out_why) {
  out_enroll_dir->clear();
  out_why->clear();
  // The folders' access lists keep other users out (the user profile's, or
  // the one given where the folder is made); files are named by path.
  const std::string enroll = std::string(data_dir) + "/enroll";
  const std::pair<const char *, std::string> dirs[] = {{"data folder", data_dir},
                                                       {"enrollment folder", enroll}};
  for (const auto &[what, dir] : dirs) {
    if (ODR_mkdir_p(dir.c_str()) != 0) {
      *out_why = std::string("Cannot make the ") + what + " " + dir + ": " + ODR_strerror(errno);
      return KOR_BAND_DIR_REFUSED;
    }
  }
  *out_enroll_dir = enroll;
  return 0;
}

FILE *kor_band_fopen_read(const char *path) {
  std::wstring w;
  if (!odr_wide(path, &w)) {
    errno = EINVAL;
    return nullptr;
  }
  return _wfopen(w.c_str(), L"rb");
}
