// The system's trusted CAs on Linux: OpenSSL's default verification paths
// (the distribution's certificate folder and bundle).
#include <openssl/ssl.h>

#include "vssl.h"

int VSSL_load_system_roots(SSL_CTX *ctx) {
  return SSL_CTX_set_default_verify_paths(ctx) == 1 ? 0 : -1;
}
