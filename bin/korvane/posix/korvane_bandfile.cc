// The files of the enrollment folder on POSIX systems: the check of the data
// and enrollment folders at start, and the writer, remover and reader, which
// work relative to the enrollment folder's descriptor.
#include "korvane_bandfile.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "odr.h"
#include "vtc_log.h"

namespace {

// The enrollment folder held by kor_band_dirs_hold, and the path it was
// opened by. Set on the main thread during start-up, before any other thread
// runs (a test may set it again between its cases), and only read after.
int kor_band_held_fd = -1;
std::string kor_band_held_path;

constexpr const char *KOR_BAND_ENROLL_NAME = "enroll";
// A temporary name that is taken already is drawn again, this many times.
constexpr int KOR_BAND_TMP_TRIES = 16;

// Owns one descriptor and closes it unless released. Move-only.
class kor_band_fd {
 public:
  kor_band_fd() = default;
  explicit kor_band_fd(int fd) noexcept : fd_(fd) {}
  kor_band_fd(kor_band_fd &&o) noexcept : fd_(o.release()) {}
  kor_band_fd &operator=(kor_band_fd &&o) noexcept {
    reset(o.release());
    return *this;
  }
  ~kor_band_fd() { reset(); }
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// The folder that a file path names, and the file's name in it: the held
// enrollment folder when the path lies in it, else the folder opened for
// this call (without following a link at its end).
struct kor_band_place {
  int dirfd = -1;       // the held descriptor, or own's
  kor_band_fd own;      // a folder opened for this call
  std::string dir;      // the folder's path
  std::string name;     // the file's name in it
};

// kor_band_place_of fills `out` for `path`: true, or false with errno set
// when its folder cannot be opened.
bool kor_band_place_of(const char *path, kor_band_place *out) {
  const std::string p(path);
  const size_t slash = p.rfind('/');
  out->dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
  out->name = slash == std::string::npos ? p : p.substr(slash + 1);
  if (kor_band_held_fd >= 0 && out->dir == kor_band_held_path) {
    out->dirfd = kor_band_held_fd;
    return true;
  }
  out->own.reset(open(out->dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  out->dirfd = out->own.get();
  return out->dirfd >= 0;
}

// Makes the rename itself durable; a folder that cannot be synced costs only
// that, so errors are ignored.
void kor_band_sync_dir(int dirfd) { (void)fsync(dirfd); }

// kor_band_tmp_create makes a new file for writing in `dirfd`, named after
// `name` with a leading dot (which keeps it out of the enrollment walk) and
// a random part, mode 0600: the descriptor with its name in *out_tmp, or -1
// with errno set.
int kor_band_tmp_create(int dirfd, const std::string &name, std::string *out_tmp) {
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  for (int i = 0; i < KOR_BAND_TMP_TRIES; i++) {
    uint8_t r[8];
    ODR_random(r, sizeof r);
    std::string tmp = ".tmp-" + name + ".";
    for (uint8_t b : r) tmp += kDigits[b % 36];
    const int fd =
        openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      *out_tmp = std::move(tmp);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

// kor_band_write puts what `put` writes to `fp` into a temporary file in the
// folder of `path` and renames it over the file; `durable` flushes the file
// and the folder.
template <typename Put>
int kor_band_write(struct vtc_handle *vl, const char *path, bool durable, const Put &put) {
  kor_band_place at;
  std::string tmp;
  kor_band_fd fd;
  if (kor_band_place_of(path, &at)) fd.reset(kor_band_tmp_create(at.dirfd, at.name, &tmp));
  if (fd.get() < 0 || fchmod(fd.get(), 0600) != 0) {
    const int e = errno;
    if (fd.get() >= 0) unlinkat(at.dirfd, tmp.c_str(), 0);
    vtc_log(vl, VTC_ERROR, "BANDEC_XXXXX: Failed to open file %s: %s", path, ODR_strerror(e));
    return -1;
  }
  FILE *fp = fdopen(fd.get(), "w");
  if (fp == nullptr) {
    const int e = errno;
    unlinkat(at.dirfd, tmp.c_str(), 0);
    vtc_log(vl, VTC_ERROR, "BANDEC_XXXXX: Failed to open file %s: %s", path, ODR_strerror(e));
    return -1;
  }
  (void)fd.release();  // the stream owns it now
  errno = 0;
  bool ok = put(fp);
  ok = ok && fflush(fp) == 0;
  ok = ok && (!durable || fsync(fileno(fp)) == 0);
  int e = errno != 0 ? errno : EIO;
  if (fclose(fp) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (ok && renameat(at.dirfd, tmp.c_str(), at.dirfd, at.name.c_str()) != 0) {
    ok = false;
    e = errno;
  }
  if (!ok) {
    unlinkat(at.dirfd, tmp.c_str(), 0);
    vtc_log(vl, VTC_ERROR, "BANDEC_XXXXX: Failed to write JSON to file %s: %s", path,
            ODR_strerror(e));
    return -1;
  }
  if (durable) kor_band_sync_dir(at.dirfd);
  return 0;
}

// The user's name, or "uid N" for a user without one.
std::string kor_band_user_name(uid_t uid) {
  struct passwd pw, *found = nullptr;
  char buf[1024];
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) != 0 || found == nullptr)
    return "uid " + std::to_string(uid);
  return pw.pw_name;
}
// "alice (uid 1000)", or "uid 1000" for a user without a name.
std::string kor_band_user(uid_t uid) {
  const std::string name = kor_band_user_name(uid), num = "uid " + std::to_string(uid);
  return name == num ? num : name + " (" + num + ")";
}

// kor_band_private tells whether the folder open as `fd` (the `what` at
// `path`) is the effective user's own and closed to others' writes; if not,
// *out_why says so, and what to do.
bool kor_band_private(int fd, const char *what, const std::string &path, std::string *out_why) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *out_why = std::string("Cannot read the ") + what + " " + path + ": " + ODR_strerror(errno);
    return false;
  }
  const uid_t me = geteuid();
  if (st.st_uid != me) {
    const std::string owner = kor_band_user_name(st.st_uid), self = kor_band_user_name(me);
    *out_why = std::string("The ") + what + " " + path + " belongs to " +
               kor_band_user(st.st_uid) + ", not to " + kor_band_user(me) +
               ", which korvane runs as: another user's folder could redirect what korvane "
               "writes. Run korvane as " + owner + ", or give " + self +
               " a data folder of its own";
    if (me == 0)
      *out_why += ": sudo -E keeps " + owner +
                  "'s HOME, so run sudo without -E, or set XDG_DATA_HOME to a folder that root "
                  "owns.";
    else
      *out_why += ": set XDG_DATA_HOME to a folder that " + self + " owns.";
    return false;
  }
  if ((st.st_mode & 022) != 0) {
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
    *out_why = std::string("The ") + what + " " + path + " can be written by other users (mode " +
               mode + "), who could redirect what korvane writes there. Make it private: chmod "
               "700 '" + path + "'";
    return false;
  }
  return true;
}

}  // namespace

int kor_band_dirs_hold(const char *data_dir, std::string *out_enroll_dir, std::string *out_why) {
  out_enroll_dir->clear();
  out_why->clear();
  // Missing folders are made first (mode 0700); one made here is ours, and
  // one that is refused below stays as it was.
  if (ODR_mkdir_p(data_dir) != 0) {
    *out_why = std::string("Cannot make the data folder ") + data_dir + ": " + ODR_strerror(errno);
    return KOR_BAND_DIR_REFUSED;
  }
  kor_band_fd data{open(data_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (data.get() < 0) {
    *out_why = std::string("Cannot open the data folder ") + data_dir + ": " + ODR_strerror(errno);
    return KOR_BAND_DIR_REFUSED;
  }
  if (!kor_band_private(data.get(), "data folder", data_dir, out_why)) return KOR_BAND_DIR_REFUSED;
  const std::string enroll = std::string(data_dir) + "/" + KOR_BAND_ENROLL_NAME;
  if (mkdirat(data.get(), KOR_BAND_ENROLL_NAME, 0700) != 0 && errno != EEXIST) {
    *out_why = "Cannot make the enrollment folder " + enroll + ": " + ODR_strerror(errno);
    return KOR_BAND_DIR_REFUSED;
  }
  // Opened once, and never through a link: every file of it is reached
  // through this descriptor from now on, whatever happens to the path.
  kor_band_fd fd{
      openat(data.get(), KOR_BAND_ENROLL_NAME, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (fd.get() < 0) {
    const int e = errno;
    // A link fails as ELOOP or, asked for a folder, as ENOTDIR.
    struct stat st;
    if (e == ELOOP || (e == ENOTDIR && fstatat(data.get(), KOR_BAND_ENROLL_NAME, &st,
                                               AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)))
      *out_why = "The enrollment folder " + enroll +
                 " is a symbolic link: korvane keeps its keys only in a folder of its own. "
                 "Replace the link with a folder (mode 0700).";
    else if (e == ENOTDIR)
      *out_why = "The enrollment folder " + enroll + " is not a folder. Move it away.";
    else
      *out_why = "Cannot open the enrollment folder " + enroll + ": " + ODR_strerror(e);
    return KOR_BAND_DIR_REFUSED;
  }
  if (!kor_band_private(fd.get(), "enrollment folder", enroll, out_why))
    return KOR_BAND_DIR_REFUSED;
  if (kor_band_held_fd >= 0) close(kor_band_held_fd);
  kor_band_held_fd = fd.release();  // held for the process, on purpose
  kor_band_held_path = enroll;
  *out_enroll_dir = enroll;
  return 0;
}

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
  kor_band_place at;
  int e = 0;
  if (!kor_band_place_of(path, &at))
    e = errno;
  else if (unlinkat(at.dirfd, at.name.c_str(), 0) != 0)
    e = errno;
  if (e == 0 || e == ENOENT) return 0;  // without its folder the file is gone too
  vtc_log(vl, VTC_ERROR, "BANDEC_XXXXX: Failed to remove file %s: %s", path, ODR_strerror(e));
  return -1;
}

FILE *kor_band_fopen_read(const char *path) {
  kor_band_place at;
  if (!kor_band_place_of(path, &at)) return nullptr;
  kor_band_fd fd{openat(at.dirfd, at.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (fd.get() < 0) return nullptr;
  FILE *fp = fdopen(fd.get(), "rb");
  if (fp != nullptr) (void)fd.release();
  return fp;
}

int kor_band_read_text(const char *path, std::string *out, int *err) {
  out->clear();
  *err = 0;
  FILE *fp = kor_band_fopen_read(path);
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
