// vss.h: address strings ("host:port", "[v6]:port", "host port") and their
// resolution into socket addresses.
//
// Nothing here keeps state; every call may run on any thread. Results are
// newly allocated and belong to the caller.
#pragma once

#include <cstdint>

#include "odr_sock.h"

// Error codes of the connect path, set through the optional `err` out-
// parameters of VSS_parse, VSS_resolve and VSOCK_connect. The codes marked
// "errno" come with the system's error number of the failed call.
enum : int {
  VSS_NO_ERROR = 0,
  INVALID_FORMAT = 1,     // the address string breaks the bracket rules
  SELECT_TIMEOUT = 2,     // not connected within the time-out, or the wait failed
  VSS_SOCKET_ERROR = 3,      // creating the socket failed (errno)
  CONNECT_ERROR = 4,      // the connect call failed (errno)
  GETADDRINFO_ERROR = 5,  // name resolution failed
  EMPTYADDRINFO = 6,      // name resolution returned no address
  IOCTL_ERROR = 7,        // non-blocking mode could not be set (errno)
};

inline constexpr unsigned VSS_ADDR_MAX = 128;  // bytes of socket address storage

// One resolver result. Allocated one by one, listed in an array of pointers.
struct vss_entry {
  int32_t va_family;
  int32_t va_socktype;
  int32_t va_protocol;
  uint32_t va_addrlen;  // bytes used in va_addr, <= VSS_ADDR_MAX
  alignas(8) unsigned char va_addr[VSS_ADDR_MAX];
};

// VSS_parse splits `str` into an address and a port. It returns 0 with
// `*addr` and `*port` set to new strings (either may be null: ":443" has no
// address, "host" no port) that the caller frees with free(). A string that
// starts with '[' must close the bracket, hold something inside it and
// continue with nothing or with ':'; otherwise the result is -1, both outputs
// are null and `*err` (when given) is INVALID_FORMAT. Without brackets the
// string splits at its first space, else at its first colon, so an
// unbracketed "::1" is no address with the port ":1".
int VSS_parse(const char *str, char **addr, char **port, int *err);

// VSS_resolve resolves `str` (any family, stream sockets) and returns the
// number of addresses found, with `*vap` set to a new array of that many
// new records in the resolver's order. When `str` carries no port,
// `def_port` (may be null) serves as the port. On any failure it returns 0,
// leaves `*vap` untouched and sets `*err` (when given) to INVALID_FORMAT,
// GETADDRINFO_ERROR or EMPTYADDRINFO. Free the result with VSS_free.
int VSS_resolve(const char *str, const char *def_port, struct vss_entry ***vap, int *err);

// VSS_free frees the `n` records of a VSS_resolve result and the array.
void VSS_free(struct vss_entry **va, int n);
