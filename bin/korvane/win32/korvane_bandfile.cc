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

// Writes a JSON tree as indented text through the text writer, which has kor_win32_replace_file
// swap the whole file; removal goes to DeleteFileW. Each failure is logged here before -1 is
// returned. `root` stays the caller's: only the dumped text is freed.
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
                        bool durable) {
  int err = 0;
  bool opening = false;
  const int r = kor_win32_replace_file(path, text, len, durable, &err, &opening);
  if (r == KOR_REPLACE_BUSY) return KOR_BAND_WRITE_BUSY;  // the caller's next write tries again
  if (r != 0) {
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
  // Reported when odr_wide cannot convert the path, as no system call then sets a code.
  DWORD e = ERROR_NO_UNICODE_TRANSLATION;
  if (odr_wide(path, &w)) {
    if (DeleteFileW(w.c_str())) return 0;
    e = GetLastError();
    // Already gone counts as removed, so a repeated call also returns 0.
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

int kor_band_read_text(const char *path, std::string *out, int *err) {
  out->clear();
  *err = 0;
  HANDLE h = kor_win32_open_shared(path, err);
  if (h == INVALID_HANDLE_VALUE)
    return *err == ERROR_FILE_NOT_FOUND || *err == ERROR_PATH_NOT_FOUND ? KOR_BAND_READ_NO_FILE
                                                                         : -1;
  char buf[64 * 1024];
  DWORD n = 0;
  bool ok;
  while ((ok = ReadFile(h, buf, sizeof buf, &n, nullptr)) && n > 0) out->append(buf, n);
  if (!ok) *err = static_cast<int>(GetLastError());
  CloseHandle(h);
  if (ok) return 0;
  out->clear();
  return -1;
}

const char *kor_band_read_error(int err) {
  return odr_win32_strerror(static_cast<unsigned long>(err));
}
