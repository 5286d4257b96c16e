// vssl.h: TLS client connections over connected TCP sockets.
//
// One process-wide client context, made by VSSL_init on the start-up thread
// before other threads exist, and kept for the process. It always verifies
// the server: the chain must lead to a trusted CA (the CA bundle file of the
// settings when one is named, else the system's trusted CAs: OpenSSL's
// default verification paths on Linux; on Windows the system's chain engine
// verifies the chain, with the roots it fetches on demand and its
// Disallowed store) and the certificate must match the server name given to
// VSSL_new.
// A `vssl` object is used by one thread from VSSL_new to VSSL_free. It does
// not own its socket: the caller connects it first and closes it after
// VSSL_free. Every message of a connection goes to the caller's log handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "odr_sock.h"

struct vtc_handle;
typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

struct vssl {
  SSL *ssl;               // the library's connection, bound to the socket
  struct vtc_handle *vl;  // borrowed; outlives the object
  int64_t deadline_ms;    // VSSL_now_ms value after which no byte moves; 0: none
  int wait_ms;            // with a deadline: the longest wait for one read or write
  bool deadline_hit;      // a read or write found the deadline passed
};

// The process-wide context: null until VSSL_init has run.
extern SSL_CTX *vssl_ctx;

// VSSL_init initialises the library and creates vssl_ctx; later calls do
// nothing. A context that cannot be made is fatal. A named CA bundle that
// cannot be loaded is reported on standard error and leaves the context
// trusting no CA, so every handshake fails its certificate check.
void VSSL_init(void);

// VSSL_load_system_roots makes `ctx` trust the system's CAs (the platform
// file posix/ or win32/vssl_roots.cc): 0 or the number of CAs added, or -1
// when none could be. On Windows it hands the chain's verification to the
// system's chain engine (the SSL policy, for the server name) and returns 0.
int VSSL_load_system_roots(SSL_CTX *ctx);

// VSSL_new returns a new object bound to `sock` that announces `server_name`
// (server name indication, and the name the certificate must match), or null
// after an error on `vl`: "SSL context is null." before VSSL_init, the
// library's errors and "SSL_new() failed.", or a name that cannot be
// announced (empty, or longer than a host name can be).
struct vssl *VSSL_new(struct vtc_handle *vl, odr_socket_t sock, const char *server_name);

// VSSL_connect runs the client handshake: 0 when it completed, -1 after a
// warning (a system-call failure with the socket error number, else the
// handshake result and the error kind; a failed certificate check is the
// latter) and the library's error queue on standard output.
int VSSL_connect(struct vssl *vs);

// VSSL_verify_failure says, for a user, why the last VSSL_connect on `vs`
// refused the server's certificate ("the server's certificate has
// expired", "... is not for the name N", "... is not trusted (reason)"
// with a hint at the ca_bundle setting for an unknown issuer), or returns
// "" when the handshake did not fail on the certificate.
std::string VSSL_verify_failure(struct vssl *vs);

// VSSL_read reads up to `len` bytes: the count (> 0), or the library's
// result (0 or negative) after a warning; an orderly close by the server is
// reported the same way.
int VSSL_read(struct vssl *vs, void *buf, int len);
// VSSL_write writes `len` bytes: the count (> 0), or the library's result
// (0 or negative) after a warning.
int VSSL_write(struct vssl *vs, const void *buf, int len);
// VSSL_timed_out tells whether `r`, a failed result of the last VSSL_read or
// VSSL_write on `vs`, means that the socket's time-out ran out before the
// library had what it needed (a record begun but not complete, or only
// records that carry no data, such as session tickets).
bool VSSL_timed_out(struct vssl *vs, int r);
// VSSL_pending returns the number of received bytes that the library holds
// already decrypted; a reader must not wait on the socket while it is > 0.
int VSSL_pending(struct vssl *vs);

// VSSL_wipe overwrites `len` bytes at `p` with zeros in a way the compiler
// cannot drop (a buffer about to be released that held a credential).
void VSSL_wipe(void *p, size_t len);

// VSSL_now_ms returns the monotonic clock in milliseconds, the time base of
// deadlines.
int64_t VSSL_now_ms(void);
// VSSL_set_deadline bounds every later socket read and write of `vs`,
// whatever the socket's own time-outs: each waits for the socket at most
// `wait_ms` (then it fails as a blocking socket's time-out does: see
// VSSL_timed_out) and never past `deadline_ms` (VSSL_now_ms time; 0 removes
// both bounds); once that has passed the read or write fails as a
// system-call failure with ETIMEDOUT.
// A server that trickles bytes can then hold the handshake, VSSL_read or
// VSSL_write no longer than the deadline. Such failures are not logged here:
// the caller, who set the deadline, reports it (see VSSL_deadline_hit).
void VSSL_set_deadline(struct vssl *vs, int64_t deadline_ms, int wait_ms);
// VSSL_deadline_hit tells whether a read or write of `vs` has failed
// because the deadline had passed.
bool VSSL_deadline_hit(const struct vssl *vs);

// VSSL_free frees the object and its connection; the socket stays open.
void VSSL_free(struct vssl *vs);

// VSSL_log_errors logs the oldest entries of this thread's library error
// queue at WARN on `vl`, at most 11 in one call; the rest stay queued.
void VSSL_log_errors(struct vtc_handle *vl);
