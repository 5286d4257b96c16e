// vsock.h: outgoing TCP connections with a connect time-out, blocking mode,
// socket time-outs and the numeric text of a socket's local address.
//
// Nothing here keeps state; every call may run on any thread. A socket that
// VSOCK_connect returns belongs to the caller, who closes it with
// ODR_closesocket. States that cannot arise on a valid socket (an option
// that cannot be set, a local name that cannot be read) are fatal.
#pragma once

#include <cstddef>

#include "odr_sock.h"
#include "vss.h"

// VSOCK_connect resolves `addr` ("host:port") and connects to the first
// address that accepts, trying them in the resolver's order. `tmo` is in
// seconds: 0 makes a plain blocking connect; any other value must be at least
// 1, bounds each attempt by its whole seconds and, on success, becomes the
// socket's send and receive time-outs. It returns the connected socket in
// blocking mode, or -1 with `*err` set to the code of the last failure (see
// vss.h) and, for VSS_SOCKET_ERROR, VSS_CONNECT_ERROR and VSS_IOCTL_ERROR, `*sys_errno`
// to the system's error number. Both out-parameters are optional and set to
// 0 on entry. Every socket of a failed attempt is closed.
odr_socket_t VSOCK_connect(const char *addr, double tmo, int *err, int *sys_errno);

// VSOCK_blocking clears non-blocking mode and returns 0; failure is fatal.
int VSOCK_blocking(odr_socket_t sock);
// VSOCK_nonblocking sets non-blocking mode: 0, or -1 when it cannot be set.
int VSOCK_nonblocking(odr_socket_t sock);
// VSOCK_setTimeout sets the receive and the send time-outs to `sec` seconds
// (`sec` > 0, else fatal). Failing to set the receive time-out is fatal.
void VSOCK_setTimeout(odr_socket_t sock, int sec);

// VSOCK_myname writes the numeric text of the socket's local address and
// port into the buffers (see vsock_name); an unreadable local name is fatal.
void VSOCK_myname(odr_socket_t sock, char *abuf, size_t alen, char *pbuf, size_t plen);
// vsock_name writes the numeric host and port texts of `sa` into the
// buffers, with an IPv4-mapped IPv6 host ("::ffff:192.0.2.1") shown as plain
// IPv4. When the conversion fails it prints "getnameinfo = <code> <text>" on
// standard output and writes "Conversion" and "Failed" instead.
void vsock_name(const struct sockaddr *sa, odr_socklen_t salen, char *abuf, size_t alen, char *pbuf,
                size_t plen);

// Waiting on one socket, for the HTTPS client and the connect path.
enum : int {
  VSOCK_WAIT_READY = 1,
  VSOCK_WAIT_TIMEOUT = 0,
  VSOCK_WAIT_FAILED = -1,  // the wait itself failed; ODR_sockerrno() tells why
};
// vsock_wait_readable / vsock_wait_writable wait up to `timeout_ms` for the
// socket (any descriptor value, no set-size limit) and return one of the
// VSOCK_WAIT_ values. An error or hang-up on the socket counts as ready, so
// the caller's next call reports it.
int vsock_wait_readable(odr_socket_t sock, int timeout_ms);
int vsock_wait_writable(odr_socket_t sock, int timeout_ms);
// vsock_pending_error returns the socket's pending error (SO_ERROR), 0 when
// none; after a non-blocking connect it tells whether the connection came up.
int vsock_pending_error(odr_socket_t sock);
