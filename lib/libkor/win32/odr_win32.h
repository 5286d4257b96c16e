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
