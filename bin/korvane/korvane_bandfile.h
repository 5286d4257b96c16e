// korvane_bandfile.h: the files of the enrollment directory, and the pieces
// that the enrollment and the configuration fetch share.
//
// The band file holds the device's private key and the configuration cache
// is all a tunnel start has when the service is down, so neither may ever be
// left truncated: each is written to a temporary file in the same directory,
// flushed to disk and renamed over the old one. Files are readable by their
// owner only. The folder check, the writer, the remover and the reader are
// platform code (posix/, win32/); the rest is plain text work.
//
// On POSIX the enrollment folder is opened once at start (kor_band_dirs_hold)
// and held for the process: a file of it is made, renamed, removed and read
// relative to that descriptor, so that nobody who can change a folder above
// it can move what is written once the check has passed. A path in any other
// folder is used as given (tests, benchmarks).
#pragma once

#include <jansson.h>

#include <cstddef>
#include <cstdio>
#include <string>

struct vtc_handle;

inline constexpr const char *KOR_BAND_FILE_PREFIX = "band_";
inline constexpr const char *KOR_CONF_FILE_PREFIX = "conf_";
inline constexpr const char *KOR_BAND_FILE_SUFFIX = ".json";

// kor_band_dirs_hold result: a folder that must not be used.
inline constexpr int KOR_BAND_DIR_REFUSED = -1;

// kor_band_dirs_hold makes the data folder `data_dir` and its "enroll"
// folder where they are missing, checks them and holds the enrollment
// folder. It returns 0 with "<data_dir>/enroll" in *out_enroll_dir, or
// KOR_BAND_DIR_REFUSED with a message in *out_why that says what is wrong
// and what to do, having written nothing into a folder it refuses: on POSIX
// either folder when the effective user does not own it or when group or
// others may write to it (a folder another user controls could redirect what
// is written there, for example a user's HOME under sudo -E), the
// enrollment folder when it is a link or no folder, and either when it
// cannot be made or opened. On Windows the folders' access lists keep other
// users out; it only makes them. Called once at start, before anything is
// read from the folders (a later call replaces the held folder).
int kor_band_dirs_hold(const char *data_dir, std::string *out_enroll_dir, std::string *out_why);

// kor_band_fopen_read opens `path` for reading (a file of the held folder
// through its descriptor, never through a link): the stream, with no copy
// of what it reads beyond its buffer (the band file's reader turns that
// off), or null with errno set.
FILE *kor_band_fopen_read(const char *path);

// kor_band_path returns "<enroll dir>/<prefix><uuidstr>.json", where prefix
// is KOR_BAND_FILE_PREFIX or KOR_CONF_FILE_PREFIX. Never cut.
std::string kor_band_path(const char *prefix, const char *uuidstr);

// kor_band_host_header returns the Host header line (CR LF included) that
// names the control service's API host, with its port unless that is 443.
std::string kor_band_host_header(void);

// kor_band_json_error returns Jansson's error text for `jerr` without the
// part that quotes the input (" near '...'"), which may be a piece of a
// secret: what went wrong, never what was read.
std::string kor_band_json_error(const json_error_t &jerr);

// kor_band_parse_answer parses the NUL-terminated answer body of the control
// service. It returns a new reference, or null after "BANDEC_XXXXX: error
// while parsing JSON format: on line %d: %s" (kor_band_json_error's text) and
// "BANDEC_XXXXX: response body: %zu bytes, not shown" at WARN on `vl`. The
// body itself is never logged: the enrollment's answer carries the access
// token.
json_t *kor_band_parse_answer(struct vtc_handle *vl, const char *body);

// kor_band_write_json replaces `path` with `root` dumped with two-space
// indentation. It returns 0, or -1 after "BANDEC_XXXXX: Failed to open file
// %s: %s" or "BANDEC_XXXXX: Failed to write JSON to file %s: %s" on `vl`; the
// old file is then left as it was.
int kor_band_write_json(struct vtc_handle *vl, const char *path, json_t *root);

// kor_band_write_text replaces `path` with the `len` bytes of `text`, as
// kor_band_write_json does, with the same results and messages. With
// `durable` false the new file is renamed over the old one without being
// flushed to disk first (a reader still sees the old file or the new one,
// never a part, but a crash of the machine may leave either, or an empty
// file): for views that are rewritten every few seconds, such as the
// status file, where a flush on the main loop would cost more than the file
// is worth. Such a write never waits for another program that holds the
// file open (Windows refuses the rename then): it returns
// KOR_BAND_WRITE_BUSY at once without a message, leaves the old file, and
// the caller's next write tries again.
inline constexpr int KOR_BAND_WRITE_BUSY = -2;
int kor_band_write_text(struct vtc_handle *vl, const char *path, const char *text, size_t len,
                        bool durable);

// kor_band_read_text reads the whole file `path` into `*out` without
// holding off a writer's replacement of it (on Windows it shares reading,
// writing and deleting; on POSIX it reads as kor_band_fopen_read opens). It returns 0, KOR_BAND_READ_NO_FILE when there is
// no such file, or -1 with the system's code in `*err`
// (kor_band_read_error gives its text); `*out` is empty on failure.
inline constexpr int KOR_BAND_READ_NO_FILE = -3;
int kor_band_read_text(const char *path, std::string *out, int *err);
const char *kor_band_read_error(int err);

// kor_band_remove deletes `path`: 0 when it is gone (also when it never
// existed), -1 after an error on `vl`.
int kor_band_remove(struct vtc_handle *vl, const char *path);
