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
  VSS_INVALID_FORMAT = 1,     // the address string breaks the bracket rules
  VSS_SELECT_TIMEOUT = 2,     // not connected within the time-out, or the wait failed
  VSS_SOCKET_ERROR = 3,       // creating the socket failed (errno)
  VSS_CONNECT_ERROR = 4,      // the connect call failed (errno)
  VSS_GETADDRINFO_ERROR = 5,  // name resolution failed
  VSS_EMPTYADDRINFO = 6,      // name resolution returned no address
  VSS_IOCTL_ERROR = 7,        // non-blocking mode could not be set (errno)
};

inline constexpr unsigned VSS_ADDR_MAX = 128;  // bytes of socket address storage

// How long a name may take to resolve. The system resolver has no deadline
// of its own that callers choose (a silent name server holds it for its own
// time-outs and tries, tens of seconds): each lookup runs on a detached
// thread of its own and is given up at this deadline. The thread finishes
// and frees its result by itself later.
inline constexpr int VSS_RESOLVE_TIMEOUT_MS = 4000;
// At most this many given-up lookups may still be running; past that a
// lookup fails at once instead of piling up threads behind a dead resolver.
// Lookups in progress do not count: each has its caller waiting.
inline constexpr int VSS_RESOLVERS_MAX = 4;

// VSS_getaddrinfo is getaddrinfo bounded by `timeout_ms`: 0 with `*res` set
// (free it with freeaddrinfo), else a non-zero code with `*res` null. A
// numeric host is converted at once on the calling thread. A lookup that
// does not finish in time, or cannot get a thread, fails with EAI_AGAIN.
int VSS_getaddrinfo(const char *host, const char *service, const struct addrinfo *hints,
                    struct addrinfo **res, int timeout_ms = VSS_RESOLVE_TIMEOUT_MS);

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
// are null and `*err` (when given) is VSS_INVALID_FORMAT. Without brackets the
// string splits at its first space, else at its first colon, so an
// unbracketed "::1" is no address with the port ":1".
int VSS_parse(const char *str, char **addr, char **port, int *err);

// VSS_resolve resolves `str` (any family, stream sockets) within
// VSS_RESOLVE_TIMEOUT_MS through VSS_getaddrinfo and returns the
// number of addresses found, with `*vap` set to a new array of that many
// new records in the resolver's order. When `str` carries no port,
// `def_port` (may be null) serves as the port. On any failure it returns 0,
// leaves `*vap` untouched and sets `*err` (when given) to VSS_INVALID_FORMAT,
// VSS_GETADDRINFO_ERROR or VSS_EMPTYADDRINFO. Free the result with VSS_free.
int VSS_resolve(const char *str, const char *def_port, struct vss_entry ***vap, int *err);

// VSS_free frees the `n` records of a VSS_resolve result and the array.
void VSS_free(struct vss_entry **va, int n);
