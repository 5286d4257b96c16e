// korvane_bandfile.h: writing the JSON files of the enrollment directory.
//
// The band file holds the device's private key and the configuration cache
// is all a tunnel start has when the service is down, so neither may ever be
// left truncated: each is written to a temporary file in the same directory,
// flushed to disk and renamed over the old one. Files are readable by their
// owner only.
#pragma once

#include <jansson.h>

struct vtc_handle;

// kor_band_write_json replaces `path` with `root` dumped with two-space
// indentation. It returns 0, or -1 after "BANDEC_XXXXX: Failed to open file
// %s: %s" or "BANDEC_XXXXX: Failed to write JSON to file %s: %s" on `vl`; the
// old file is then left as it was.
int kor_band_write_json(struct vtc_handle *vl, const char *path, json_t *root);

// kor_band_remove deletes `path`: 0 when it is gone (also when it never
// existed), -1 after an error on `vl`.
int kor_band_remove(struct vtc_handle *vl, const char *path);
