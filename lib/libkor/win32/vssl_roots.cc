// The system's trusted CAs on Windows: every certificate of the system ROOT
// store (the user's view of it: the machine's roots and the user's own),
// added to OpenSSL's verification store. OpenSSL's default paths are not
// used here: they name folders under its build-time prefix, which no
// Windows installation has and which an unprivileged user could make.
#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>

#include <memory>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "vssl.h"

namespace {

struct vssl_store_close {
  void operator()(void *s) const noexcept { CertCloseStore(s, 0); }
};
struct vssl_x509_free {
  void operator()(X509 *x) const noexcept { X509_free(x); }
};

}  // namespace

int VSSL_load_system_roots(SSL_CTX *ctx) {
  X509_STORE *store = SSL_CTX_get_cert_store(ctx);
  if (store == nullptr) return -1;
  std::unique_ptr<void, vssl_store_close> sys{CertOpenSystemStoreW(0, L"ROOT")};
  if (!sys) return -1;
  int added = 0;
  const CERT_CONTEXT *c = nullptr;  // the enumeration frees each one it passes
  while ((c = CertEnumCertificatesInStore(sys.get(), c)) != nullptr) {
    if (c->dwCertEncodingType != X509_ASN_ENCODING || c->cbCertEncoded == 0 ||
        c->cbCertEncoded > 0x7fffffff)
      continue;
    const unsigned char *der = c->pbCertEncoded;
    std::unique_ptr<X509, vssl_x509_free> x{
        d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded))};
    // One the library cannot read is left out; one that is in the store
    // already (the same root twice) is no failure. The store takes its own
    // reference.
    if (x && X509_STORE_add_cert(store, x.get()) == 1) added++;
    ERR_clear_error();
  }
  return added > 0 ? added : -1;
}
