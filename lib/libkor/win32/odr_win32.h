// win32/odr_win32.h: what the Windows parts of the program share beyond
// odr.h. The program's text is UTF-8 throughout; the system's is UTF-16.
// These convert at the border, refusing what is not valid in the other form
// rather than passing on replacement characters.
#pragma once

#include <cstdint>
#include <string>

// As odr_sock.h has it; that header's socket headers must come before
// <windows.h>, which some includers of this one have already read.
using odr_socket_t = intptr_t;

// odr_wide converts UTF-8 text to UTF-16. It returns false (and leaves `out`
// empty) when `s` is not valid UTF-8.
bool odr_wide(const char *s, std::wstring *out);
// odr_utf8 converts UTF-16 text to UTF-8. It returns false (and leaves `out`
// empty) when `w` holds an unpaired surrogate.
bool odr_utf8(const wchar_t *w, std::string *out);

// odr_plain_path turns a path in the \\?\ form into its plain form when it
// has one: \\?\C:\x becomes C:\x and \\?\UNC\server\share\x becomes
// \\server\share\x; any other path (a volume's, a device's, a plain one)
// is left as it is.
void odr_plain_path(std::string *path);

// odr_win32_strerror returns the system's text for a Win32 error code (from
// GetLastError), in the same per-thread buffer as ODR_strerror. Windows code
// formats its own system codes with it: ODR_strerror reads codes in the C
// runtime's errno range as errno values.
const char *odr_win32_strerror(unsigned long code);
// odr_win32_error_text returns the same text for a message line: without
// its line end, the code after it ("Access is denied. (5)").
std::string odr_win32_error_text(unsigned long code);

// The lookup of the roaming application data folder that ODR_libinit makes:
// an HRESULT, and on success a path for CoTaskMemFree in `*path`. Tests put
// a failing one in place.
using odr_appdata_lookup_fn = long (*)(wchar_t **path);
extern odr_appdata_lookup_fn odr_appdata_lookup;

// odr_udp_no_resets turns off the reports of ICMP errors for earlier
// datagrams on UDP socket `fd` (SIO_UDP_CONNRESET; SIO_UDP_NETRESET too
// where the system has it): 0, or -1 with the socket error set when the
// first cannot be turned off. odr_socket does it for every SOCK_DGRAM
// socket it makes; a socket where it fails is still given out.
int odr_udp_no_resets(odr_socket_t fd);
// odr_udp_reset tells whether socket error `err` from a receive on `fd` is
// such a report (a reset on a UDP socket): the receive may simply be tried
// again.
bool odr_udp_reset(odr_socket_t fd, int err);

// The receive ODR_recvfrom makes (recvfrom), replaceable by tests: no
// system here reports resets on UDP sockets the way Windows does.
using odr_recvfrom_fn = int(__stdcall *)(uintptr_t s, char *buf, int len, int flags,
                                         struct sockaddr *from, int *fromlen);
extern odr_recvfrom_fn odr_recvfrom_call;

// ---------------------------------------------------------------------------
// The machine-wide data folder (odr_machine.cc): "<%ProgramData%>\Pelgrin
// Networks\Korvane", for the service and the -m switch. Its access lists,
// as SDDL:
//   folders: owned by the administrators; SYSTEM and the administrators have
//     full control, passed on to what is made inside; nobody else has any
//     right, and nothing is inherited from ProgramData (where users may
//     create files);
//   the enrollment directory: the same, and interactive users may list its
//     names (not read its files), so that "korvane -m -s" finds the band;
//   a file: SYSTEM and the administrators, nobody else (given explicitly,
//     not left to the folder's inheritance);
//   a shared file (the status file): SYSTEM and the administrators, and
//     interactive users may read it.
extern const wchar_t ODR_MACHINE_DIR_SDDL[];
extern const wchar_t ODR_MACHINE_ENROLL_SDDL[];
extern const wchar_t ODR_MACHINE_FILE_SDDL[];
extern const wchar_t ODR_MACHINE_SHARED_FILE_SDDL[];

// odr_machine_scope tells whether ODR_use_machine_dir was called;
// odr_machine_prepare_at_init whether it asked for the folder's preparation.
bool odr_machine_scope(void);
bool odr_machine_prepare_at_init(void);
// odr_machine_dir_attributes returns the security attributes for a
// directory that ODR_mkdir_p makes: null (inherited) in the user's scope,
// the folders' list in the machine's. The pointer lives for the process.
struct _SECURITY_ATTRIBUTES *odr_machine_dir_attributes(void);
// odr_machine_file_attributes: the same for a file the program makes there
// (a band, configuration or status file, the log).
struct _SECURITY_ATTRIBUTES *odr_machine_file_attributes(void);

// The lookup of the common application data folder, replaceable like
// odr_appdata_lookup.
extern odr_appdata_lookup_fn odr_machine_lookup;

// odr_machine_prepare makes the machine-wide data folder and its enrollment
// directory where they are missing, with their access lists, and checks
// the existing ones and their parent ("Pelgrin Networks") and the log folder
// when it is a folder: each must be owned by SYSTEM, the administrators or
// this process's own account, must not be a link elsewhere, and nobody else
// may change it (of the parent: nobody else may remove, rename or
// re-permission what is in it). It returns 0 with the folder's path (UTF-8)
// in *out_dir, or -1 with the reason, a sentence for the user, in *err.
int odr_machine_prepare(std::string *out_dir, std::string *err);

// odr_sd_writers returns who besides SYSTEM, the administrators and `self`
// (a SID, or null) may change the object of security descriptor `sd`
// (a folder): its owner when the owner is someone else, and every account
// that an ACE applying to the object itself gives the right to add, change
// or remove files in it or to change its access list or owner; with
// `replace_only` only the rights to remove or rename what is in it or to
// change the folder's access list or owner count. Names are "DOMAIN\name"
// where the account is known, the SID text otherwise, joined by ", ";
// "everyone" for a missing access list. Empty when nobody else may.
std::string odr_sd_writers(void *sd, void *self, bool replace_only);

// odr_share_file_read gives the file at `path` the shared file's access
// list (ODR_MACHINE_SHARED_FILE_SDDL): 0, or the system's error code.
unsigned long odr_share_file_read(const char *path);

// odr_is_admin tells whether this process runs with the administrators'
// rights (an elevated token, or SYSTEM).
bool odr_is_admin(void);
