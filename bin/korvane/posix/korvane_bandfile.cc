#include "korvane_bandfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "odr.h"
#include "vtc_log.h"

namespace {

// Makes the rename itself durable; a directory that cannot be synced costs
// only that, so errors are ignored.
void kor_band_sync_dir(const std::string &dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)fsync(fd);
  close(fd);
}

// kor_band_write puts what `put` writes to `fp` into a temporary file and
// renames it over `path`; `durable` flushes the file and the directory.
template <typename Put>
int kor_band_write(struct vtc_handle *vl, const char *path, bool durable, const Put &put) {
  const std::string p(path);
  const size_t slash = p.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : p.substr(0, slash);
  const std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
  // A leading dot keeps the temporary file out of the enrollment walk.
  std::string tmp = dir + "/.tmp-" + base + ".XXXXXX";

  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    vtc_log(vl, VTC_ERROR, "BANDEC_XXXXX: Failed to open file %s: %s", path, ODR_strerror(e));
    return -1;
  }
  if (fchmod(fd, 0600) != 0) {
    int e = errno;
    close(fd);
    unlink(tmp.c_str());
    vtc_log(vl, VTC_ERROR, "BANDEC_XXXXX: Failed to open file %s: %s", path, ODR_strerror(e));
    return -1;
  }
  FILE *fp = fdopen(fd, "w");
  if (fp == nullptr) {
    int e = errno;
    close(fd);
    unlink(tmp.c_str());
    vtc_log(vl, VTC_ERROR, "BANDEC_XXXXX: Failed to open file %s: %s", path, ODR_strerror(e));
    return -1;
  }
  errno = 0;
  bool ok = put(fp);
  ok = ok && fflush(fp) == 0;
  ok = ok && (!durable || fsync(fileno(fp)) == 0);
  int e = errno != 0 ? errno : EIO;
  if (fclose(fp) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (ok && rename(tmp.c_str(), path) != 0) {
    ok = false;
    e = errno;
  }
  if (!ok) {
    unlink(tmp.c_str());
    vtc_log(vl, VTC_ERROR, "BANDEC_XXXXX: Failed to write JSON to file %s: %s", path,
            ODR_strerror(e));
    return -1;
  }
  if (durable) kor_band_sync_dir(dir);
  return 0;
}

}  // namespace

int kor_band_write_json(struct vtc_handle *vl, const char *path, json_t *root) {
  return kor_band_write(vl, path, true,
                        [root](FILE *fp) { return json_dumpf(root, fp, JSON_INDENT(2)) == 0; });
}

int kor_band_write_text(struct vtc_handle *vl, const char *path, const char *text, size_t len,
                        bool durable) {
  return kor_band_write(vl, path, durable,
                        [text, len](FILE *fp) { return fwrite(text, 1, len, fp) == len; });
}

int kor_band_remove(struct vtc_handle *vl, const char *path) {
  if (ODR_remove(path) == 0 || errno == ENOENT) return 0;
  int e = errno;
  vtc_log(vl, VTC_ERROR, "BANDEC_XXXXX: Failed to remove file %s: %s", path, ODR_strerror(e));
  return -1;
}

int kor_band_read_text(const char *path, std::string *out, int *err) {
  out->clear();
  *err = 0;
  FILE *fp = fopen(path, "rb");
  if (fp == nullptr) {
    *err = errno;
    return *err == ENOENT ? KOR_BAND_READ_NO_FILE : -1;
  }
  char buf[64 * 1024];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, fp)) > 0) out->append(buf, n);
  const bool failed = ferror(fp) != 0;
  if (failed) *err = errno != 0 ? errno : EIO;
  fclose(fp);
  if (!failed) return 0;
  out->clear();
  return -1;
}

const char *kor_band_read_error(int err) { return ODR_strerror(err); }
