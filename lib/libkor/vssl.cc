// vssl.cc: TLS client connections on the library's general-purpose client
// method; versions and cipher suites are the library's defaults.
#include "vssl.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "odr.h"
#include "vset.h"
#include "vsock.h"
#include "vtc_log.h"

// Impossible states of the TLS layer end with the plain assertion.
#define VSSL_REQUIRE(cond) KOR_PLAIN_ASSERT(cond)

// Written once by VSSL_init on the start-up thread before other threads
// exist; read-only afterwards.
SSL_CTX *vssl_ctx = nullptr;

namespace {

bool vssl_inited = false;
constexpr int VSSL_LOG_ERRORS_MAX = 11;

// The error queue, raw on standard output beside the log records; an end
// that has sealed the log keeps another thread's queue out (and drops it).
void vssl_print_errors(void) {
  std::string queue;
  ERR_print_errors_cb(
      [](const char *str, size_t len, void *u) {
        static_cast<std::string *>(u)->append(str, len);
        return 1;
      },
      &queue);
  if (!queue.empty()) vtc_log_raw(queue.c_str());
  ERR_clear_error();
}

constexpr size_t VSSL_HOST_NAME_MAX = 255;

// The library's socket BIO writes with a plain write, which raises SIGPIPE
// when the server has gone; ours sends through odr_send, so a vanished
// server is a failed write. Both directions first wait for the socket
// within the connection's deadline, if it has one. Controls are the
// library's own.
BIO_METHOD *vssl_bio_method = nullptr;
int (*vssl_sock_read)(BIO *, char *, int) = nullptr;
int vssl_bio_index = -1;  // BIO ex-data slot of the owning vssl

void vssl_set_sockerrno(bool deadline) {
#ifdef _WIN32
  WSASetLastError(deadline ? WSAETIMEDOUT : WSAEWOULDBLOCK);
#else
  errno = deadline ? ETIMEDOUT : EAGAIN;
#endif
}

enum vssl_wait_result { VSSL_GO, VSSL_WAIT_RAN_OUT, VSSL_DEADLINE };

// Waits until the socket is ready in the direction asked, for at most the
// connection's wait and never past its deadline. Without a deadline the
// socket's own (blocking) time-outs apply.
vssl_wait_result vssl_bio_wait(BIO *b, bool for_read) {
  auto *vs = static_cast<struct vssl *>(BIO_get_ex_data(b, vssl_bio_index));
  if (vs == nullptr || vs->deadline_ms == 0) return VSSL_GO;
  const odr_socket_t fd = odr_socket_t(BIO_get_fd(b, nullptr));
  const int64_t left = vs->deadline_ms - VSSL_now_ms();
  if (left > 0) {
    const int ms = int(std::min<int64_t>(left, vs->wait_ms));
    const int w = for_read ? vsock_wait_readable(fd, ms) : vsock_wait_writable(fd, ms);
    // A failed wait lets the call go ahead and report the socket's state.
    if (w != VSOCK_WAIT_TIMEOUT) return VSSL_GO;
    if (VSSL_now_ms() < vs->deadline_ms) {
      vssl_set_sockerrno(false);
      return VSSL_WAIT_RAN_OUT;
    }
  }
  vs->deadline_hit = true;
  vssl_set_sockerrno(true);
  return VSSL_DEADLINE;
}

// A wait that ran out reads to the library like a blocking socket's
// time-out (try again); the deadline like a failed system call.
int vssl_bio_read(BIO *b, char *buf, int len) {
  BIO_clear_retry_flags(b);
  const vssl_wait_result w = vssl_bio_wait(b, true);
  if (w == VSSL_WAIT_RAN_OUT) BIO_set_retry_read(b);
  if (w != VSSL_GO) return -1;
  return vssl_sock_read(b, buf, len);
}

int vssl_bio_write(BIO *b, const char *buf, int len) {
  BIO_clear_retry_flags(b);
  const vssl_wait_result w = vssl_bio_wait(b, false);
  if (w == VSSL_WAIT_RAN_OUT) BIO_set_retry_write(b);
  if (w != VSSL_GO) return -1;
  const int fd = int(BIO_get_fd(b, nullptr));
  const long n = odr_send(fd, buf, size_t(len), 0);
  if (n < 0 && odr_would_block(ODR_sockerrno())) BIO_set_retry_write(b);
  return int(n);
}

int vssl_bio_puts(BIO *b, const char *s) {
  return vssl_bio_write(b, s, int(strlen(s)));
}

BIO_METHOD *vssl_make_bio_method() {
  const BIO_METHOD *sock = BIO_s_socket();
  BIO_METHOD *m = BIO_meth_new(BIO_TYPE_SOCKET, "korvane socket");
  VSSL_REQUIRE((m) != 0);
  VSSL_REQUIRE(BIO_meth_set_write(m, vssl_bio_write) == 1);
  VSSL_REQUIRE(BIO_meth_set_puts(m, vssl_bio_puts) == 1);
  vssl_sock_read = BIO_meth_get_read(sock);
  VSSL_REQUIRE((vssl_sock_read) != 0);
  VSSL_REQUIRE(BIO_meth_set_read(m, vssl_bio_read) == 1);
  VSSL_REQUIRE(BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(sock)) == 1);
  VSSL_REQUIRE(BIO_meth_set_create(m, BIO_meth_get_create(sock)) == 1);
  VSSL_REQUIRE(BIO_meth_set_destroy(m, BIO_meth_get_destroy(sock)) == 1);
  return m;
}

// Binds the connection of `vs` to `sock` without taking ownership of the
// socket: 1, or 0.
int vssl_bind(struct vssl *vs, odr_socket_t sock) {
  BIO *b = BIO_new(vssl_bio_method);
  if (b == nullptr) return 0;
  BIO_set_fd(b, int(sock), BIO_NOCLOSE);
  if (BIO_set_ex_data(b, vssl_bio_index, vs) != 1) {
    BIO_free(b);
    return 0;
  }
  SSL_set_bio(vs->ssl, b, b);
  return 1;
}

// The error kind of a failed call. Callers clear this thread's error queue
// before each call, since a stale entry would change the kind. A peer that
// closes the TCP connection without the closing alert is a system-call
// failure without an error number in the 1.1 series; the 3.x series calls it
// a protocol error ("unexpected eof while reading"). It is reported as the
// former, so that a close in the handshake reads as a socket-level failure.
int vssl_error_kind(SSL *ssl, int r) {
  const int kind = SSL_get_error(ssl, r);
#ifdef SSL_R_UNEXPECTED_EOF_WHILE_READING
  if (kind == SSL_ERROR_SSL) {
    const unsigned long e = ERR_peek_error();
    if (ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
      return SSL_ERROR_SYSCALL;
  }
#endif
  return kind;
}

}  // namespace

void VSSL_init(void) {
  if (vssl_inited) return;
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);

  vssl_bio_method = vssl_make_bio_method();
  vssl_bio_index = BIO_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  VSSL_REQUIRE(vssl_bio_index >= 0);
  vssl_ctx = SSL_CTX_new(TLS_client_method());
  VSSL_REQUIRE((vssl_ctx) != 0);
  // Responses carry the band's access token: the library clears the
  // plaintext of received records once they are consumed, rather than
  // leaving it in buffers it frees or reuses.
  SSL_CTX_set_options(vssl_ctx, SSL_OP_CLEANSE_PLAINTEXT);

  // Verification is never optional: a chain that does not lead to a trusted
  // CA, or a certificate for another name, fails the handshake.
  SSL_CTX_set_verify(vssl_ctx, SSL_VERIFY_PEER, nullptr);
  X509_VERIFY_PARAM_set_hostflags(SSL_CTX_get0_param(vssl_ctx),
                                  X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const std::string &bundle = VSET().ca_bundle;
  if (!bundle.empty()) {
    if (SSL_CTX_load_verify_locations(vssl_ctx, bundle.c_str(), nullptr) != 1) {
      fprintf(stderr, "BANDEC_XXXXX: Cannot load the CA bundle \"%s\"; no server will verify.\n",
              bundle.c_str());
      ERR_print_errors_fp(stderr);
    }
  } else if (VSSL_load_system_roots(vssl_ctx) < 0) {
    fprintf(stderr, "BANDEC_XXXXX: Cannot load the system's trusted CAs.\n");
    ERR_print_errors_fp(stderr);
  }
  vssl_inited = true;
}

struct vssl *VSSL_new(struct vtc_handle *vl, odr_socket_t sock, const char *server_name) {
  if (vssl_ctx == nullptr) {
    vtc_log(vl, VTC_ERROR, "BANDEC_XXXXX: SSL context is null.");
    return nullptr;
  }
  auto vs = static_cast<struct vssl *>(calloc(1, sizeof(struct vssl)));
  VSSL_REQUIRE((vs) != 0);
  vs->vl = vl;
  vs->ssl = SSL_new(vssl_ctx);
  if (vs->ssl == nullptr) {
    VSSL_log_errors(vl);
    vtc_log(vl, VTC_ERROR, "BANDEC_XXXXX: SSL_new() failed.");
    free(vs);
    return nullptr;
  }
  // The name comes from the settings: one that cannot be announced is an
  // error of this connection, not of the program.
  const size_t name_len = server_name == nullptr ? 0 : strlen(server_name);
  if (name_len == 0 || name_len > VSSL_HOST_NAME_MAX || vssl_bind(vs, sock) != 1 ||
      SSL_set_tlsext_host_name(vs->ssl, server_name) != 1 ||
      SSL_set1_host(vs->ssl, server_name) != 1) {
    VSSL_log_errors(vl);
    vtc_log(vl, VTC_ERROR, "BANDEC_XXXXX: Cannot set the TLS server name \"%.64s\".",
            server_name == nullptr ? "" : server_name);
    VSSL_free(vs);
    return nullptr;
  }
  return vs;
}

int VSSL_connect(struct vssl *vs) {
  VSSL_REQUIRE((vs) != 0);
  ERR_clear_error();
  const int r = SSL_connect(vs->ssl);
  if (r == 1) return 0;
  if (vs->deadline_hit) return -1;
  const int kind = vssl_error_kind(vs->ssl, r);
  if (kind == SSL_ERROR_SYSCALL)
    vtc_log(vs->vl, VTC_WARN, "BANDEC_XXXXX: SSL_connect(3) failed: SSL_ERROR_SYSCALL (error %d)",
            ODR_sockerrno());
  else
    vtc_log(vs->vl, VTC_WARN, "BANDEC_XXXXX: SSL_connect(3) failed: %d %d  ", r, kind);
  vssl_print_errors();
  return -1;
}

std::string VSSL_verify_failure(struct vssl *vs) {
  VSSL_REQUIRE((vs) != 0);
  const long v = SSL_get_verify_result(vs->ssl);
  if (v == X509_V_OK) return "";
  switch (v) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "the server's certificate has expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "the server's certificate is not valid yet (is this machine's clock right?)";
    case X509_V_ERR_HOSTNAME_MISMATCH: {
      const char *name = SSL_get_servername(vs->ssl, TLSEXT_NAMETYPE_host_name);
      return std::string("the server's certificate is not for the name ") +
             (name != nullptr ? name : "asked for");
    }
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      // The usual cause: a service with a CA of its own, not the system's.
      return std::string("the server's certificate is not trusted (") +
             X509_verify_cert_error_string(v) +
             "); if its CA is your own, name the CA's PEM file in the ca_bundle setting";
    default:
      return std::string("the server's certificate is not accepted (") +
             X509_verify_cert_error_string(v) + ")";
  }
}

int VSSL_read(struct vssl *vs, void *buf, int len) {
  VSSL_REQUIRE((vs) != 0);
  ERR_clear_error();
  const int r = SSL_read(vs->ssl, buf, len);
  if (r > 0 || vs->deadline_hit) return r;
  const int kind = vssl_error_kind(vs->ssl, r);
  if (kind == SSL_ERROR_SYSCALL)
    vtc_log(vs->vl, VTC_WARN, "BANDEC_XXXXX: SSL_read() failed: SSL_ERROR_SYSCALL (error %d)",
            ODR_sockerrno());
  vtc_log(vs->vl, VTC_WARN, "BANDEC_XXXXX: SSL_read() failed. (r %d error %d)", r, kind);
  vssl_print_errors();
  return r;
}

int VSSL_write(struct vssl *vs, const void *buf, int len) {
  VSSL_REQUIRE((vs) != 0);
  ERR_clear_error();
  const int r = SSL_write(vs->ssl, buf, len);
  if (r > 0 || vs->deadline_hit) return r;
  const int kind = vssl_error_kind(vs->ssl, r);
  if (kind == SSL_ERROR_SYSCALL)
    vtc_log(vs->vl, VTC_WARN, "BANDEC_XXXXX: SSL_write() failed: SSL_ERROR_SYSCALL (error %d)",
            ODR_sockerrno());
  vtc_log(vs->vl, VTC_WARN, "BANDEC_XXXXX: SSL_write() failed. (r %d error %d)", r, kind);
  return r;
}

bool VSSL_timed_out(struct vssl *vs, int r) {
  VSSL_REQUIRE((vs) != 0);
  if (r > 0) return false;
  const int kind = SSL_get_error(vs->ssl, r);
  return kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE;
}

int VSSL_pending(struct vssl *vs) {
  VSSL_REQUIRE((vs) != 0);
  return SSL_pending(vs->ssl);
}

void VSSL_wipe(void *p, size_t len) {
  if (p != nullptr && len > 0) OPENSSL_cleanse(p, len);
}

int64_t VSSL_now_ms(void) {
  struct odr_timespec ts;
  ODR_clock_gettime(ODR_CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void VSSL_set_deadline(struct vssl *vs, int64_t deadline_ms, int wait_ms) {
  VSSL_REQUIRE((vs) != 0);
  VSSL_REQUIRE(wait_ms > 0);
  vs->deadline_ms = deadline_ms;
  vs->wait_ms = wait_ms;
  vs->deadline_hit = false;
}

bool VSSL_deadline_hit(const struct vssl *vs) {
  VSSL_REQUIRE((vs) != 0);
  return vs->deadline_hit;
}

void VSSL_free(struct vssl *vs) {
  if (vs == nullptr) return;
  SSL_free(vs->ssl);
  free(vs);
}

void VSSL_log_errors(struct vtc_handle *vl) {
  char text[1024];
  for (int i = 0; i < VSSL_LOG_ERRORS_MAX; i++) {
    const unsigned long e = ERR_get_error();
    if (e == 0) break;
    ERR_error_string_n(e, text, sizeof text);
    vtc_log(vl, VTC_WARN, "BANDEC_XXXXX: ssl_error %lu %s", e, text);
  }
}
