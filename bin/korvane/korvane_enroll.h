// korvane_enroll.h: enrollment and the band file.
//
// A device joins a band once: KVE_enroll makes a WireGuard key pair,
// registers the public key with the control service and stores the service's
// band record, with the private key added, in "<enroll dir>/band_<uuid>.json"
// (mode 0600, replaced atomically). Every tunnel run then selects one stored
// enrollment with KVE_check_and_read; the selection supplies the band UUID,
// the access token ("jwt") for configuration fetches and the device's private
// key, and stays fixed until KVE_fini.
//
// Everything here runs on the main thread during start-up; afterwards the
// selection is only read, from any thread. Messages go to the handle
// "enroll".
#pragma once

#include <jansson.h>

#include "vuuid.h"

struct vtc_handle;

inline constexpr int KVE_UUIDSTR_LEN = 64;        // bytes of the UUID text buffer
inline constexpr int KVE_ENROLL_BODY_LEN = 1024;  // bytes: request body, NUL included
inline constexpr int KVE_ENROLL_RESP_LEN = 1024;  // bytes: response body, NUL included

// The "enroll" log handle, open from KVE_init to KVE_fini.
extern struct vtc_handle *kve_vl;
// The selected band file's JSON object (one reference, owned here), or null
// before a successful KVE_check_and_read. The configuration fetch reads its
// "jwt" member.
extern json_t *kve_jroot;

// KVE_init opens the log handle (failure is fatal) and returns 0.
int KVE_init(void);
// KVE_fini releases the selected record and closes the log handle.
void KVE_fini(void);

// KVE_enroll registers this device with the control service under `token`
// and `name` and writes the band file. It returns the exit status: 0 when
// enrolled, 1 after an error on the log (a refused token, an unreachable or
// malformed service, a request that would be too large, a file that cannot
// be written). Enrolling again into the same band replaces its band file and
// deletes its cached configuration.
int KVE_enroll(const char *token, const char *name);

// KVE_check_and_read picks the enrollment to use from the band files of the
// enrollment directory: the only one, or the one whose UUID contains the -b
// text (band_uuid_opt) in any letter case (the last in directory order when
// several do). It loads it into kve_jroot and returns 0, or returns -1 after
// an error or warning on the log.
int KVE_check_and_read(void);

// After a successful KVE_check_and_read:
// the device's private key, base64 text (valid while kve_jroot lives);
const char *KVE_get_private_key(void);
// the band UUID text (at most 63 characters);
const char *KVE_get_band_uuidstr(void);
// the band UUID record.
const vuuid_t *KVE_get_band_uuid(void);
