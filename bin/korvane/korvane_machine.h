// korvane_machine.h: the machine-wide data folder, for the Windows service
// and the -m switch.
//
// On Windows it is "%ProgramData%\Pelgrin Networks\Korvane", with the same
// layout as the user's folder, made with an access list of its own (SYSTEM
// and the administrators, nobody else; nothing inherited). The service and
// an administrator's "korvane -m" share it; "korvane -m -s" reads its status
// file, which interactive users may read, without rights. Other platforms
// have no such folder: there the service is its own user (README).
//
// Everything here runs on the main thread before korvane_init, except the
// status writer, which the tunnel main loop calls.
#pragma once

#include <cstddef>
#include <string>

struct vtc_handle;

enum class korvane_machine_use {
  view,   // read what the service shows: no rights needed, nothing made or checked
  admin,  // enroll or run the tunnel: administrators only; the folder is made or checked
};

// korvane_machine_select makes the start-up (korvane_init) use the machine's
// folder. For `admin` this process must have the administrators' rights,
// and korvane_init then makes the folder where it is missing and refuses,
// ending the process with status 1, one that others may change. It returns
// 0, or -1 with the reason for the user in *err (not an administrator; no
// such folder on this platform).
int korvane_machine_select(korvane_machine_use use, std::string *err);

// korvane_machine_write_status replaces the status file `path` with the
// `len` bytes of `text` as the band-file writer does without its flush to
// disk (kor_band_write_text, `durable` false), with its results and
// messages on `vl`. In the machine's folder the new file is readable by
// interactive users from its first byte on; elsewhere it has the folder's
// access (its owner only).
int korvane_machine_write_status(struct vtc_handle *vl, const char *path, const char *text,
                                 size_t len);
