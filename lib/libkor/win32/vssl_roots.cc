// The system's trusted CAs on Windows: every certificate of the system ROOT
// store (the user's view of it: the machine's roots and the user's own),
// added to OpenSSL's verification store. OpenSSL's default paths are not
// used here: they name folders under its build-time prefix, which no
// Windows installation has and which an unprivileged user could make.
#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "vssl.h"

int VSSL_load_system_roots(SSL_CTX *ctx) {
  X509_STORE *store = SSL_CTX_get_cert_store(ctx);
  if (store == nullptr) return -1;
  HCERTSTORE sys = CertOpenSystemStoreW(0, L"ROOT");
  if (sys == nullptr) return -1;
  int added = 0;
  const CERT_CONTEXT *c = nullptr;
  while ((c = CertEnumCertificatesInStore(sys, c)) != nullptr) {
    if (c->dwCertEncodingType != X509_ASN_ENCODING || c->cbCertEncoded == 0 ||
        c->cbCertEncoded > 0x7fffffff)
      continue;
    const unsigned char *der = c->pbCertEncoded;
    X509 *x = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded));
    if (x == nullptr) {
      ERR_clear_error();  // one the library cannot read is left out
      continue;
    }
    // A certificate that is in the store already (the same root twice) is
    // no failure.
    if (X509_STORE_add_cert(store, x) == 1) added++;
    ERR_clear_error();
    X509_free(x);
  }
  CertCloseStore(sys, 0);
  return added > 0 ? added : -1;
}
