// The system's trust on Windows: the server's chain is verified by the
// system's chain engine (CertGetCertificateChain, then
// CertVerifyCertificateChainPolicy with the SSL policy and the server name)
// in place of OpenSSL's own verification. Copying the ROOT store into
// OpenSSL would see only the roots Windows has fetched already (it adds the
// others on demand while it builds a chain) and would ignore the
// Disallowed store; the engine does both as for every other program.
// OpenSSL's default paths are not used: they name folders under its
// build-time prefix, which no Windows installation has and which an
// unprivileged user could make.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <wincrypt.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "vssl.h"

namespace {

struct vssl_store_close {
  void operator()(void *s) const noexcept { CertCloseStore(s, 0); }
};
struct vssl_cert_free {
  void operator()(const CERT_CONTEXT *c) const noexcept { CertFreeCertificateContext(c); }
};
struct vssl_chain_free {
  void operator()(const CERT_CHAIN_CONTEXT *c) const noexcept { CertFreeCertificateChain(c); }
};

// The DER form of `x`, or empty.
std::vector<unsigned char> vssl_der(X509 *x) {
  const int n = i2d_X509(x, nullptr);
  if (n <= 0) return {};
  std::vector<unsigned char> der(static_cast<size_t>(n));
  unsigned char *p = der.data();
  if (i2d_X509(x, &p) != n) return {};
  return der;
}

// The OpenSSL code that says what the policy check found, so that the
// handshake's failure and VSSL_verify_failure read as they do elsewhere.
long vssl_x509_error(DWORD policy_error) {
  switch (policy_error) {
    case static_cast<DWORD>(CERT_E_EXPIRED):
      return X509_V_ERR_CERT_HAS_EXPIRED;
    case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT):
    case static_cast<DWORD>(CERT_E_CHAINING):
      return X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
    case static_cast<DWORD>(CERT_E_CN_NO_MATCH):
      return X509_V_ERR_HOSTNAME_MISMATCH;
    case static_cast<DWORD>(CERT_E_REVOKED):
      return X509_V_ERR_CERT_REVOKED;
    case static_cast<DWORD>(CERT_E_WRONG_USAGE):
      return X509_V_ERR_INVALID_PURPOSE;
    case static_cast<DWORD>(TRUST_E_CERT_SIGNATURE):
      return X509_V_ERR_CERT_SIGNATURE_FAILURE;
    case static_cast<DWORD>(TRUST_E_EXPLICIT_DISTRUST):
      return X509_V_ERR_CERT_REJECTED;  // in the Disallowed store
    default:
      return X509_V_ERR_CERT_UNTRUSTED;
  }
}

// The SSL policy's flag that leaves the name to our own check (wininet's
// value; this machine's headers have it only there).
constexpr DWORD VSSL_IGNORE_CERT_CN_INVALID = 0x00001000;

bool vssl_is_ip_literal(const char *name) {
  unsigned char buf[16];
  return inet_pton(AF_INET, name, buf) == 1 || inet_pton(AF_INET6, name, buf) == 1;
}

// Whether the system store `name` (the user's view: the machine's and the
// user's certificates) holds `c`.
bool vssl_in_store(const wchar_t *name, const CERT_CONTEXT *c) {
  std::unique_ptr<void, vssl_store_close> st{CertOpenSystemStoreW(0, name)};
  if (!st) return false;
  const CERT_CONTEXT *found = CertFindCertificateInStore(
      st.get(), X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CERT_FIND_EXISTING, c, nullptr);
  if (found == nullptr) return false;
  CertFreeCertificateContext(found);
  return true;
}

// OpenSSL's verification step, done by the chain engine: the leaf and the
// intermediates the server sent, the SSL policy for the name announced.
// The name is also checked by OpenSSL's rules, as with a CA bundle (IP
// addresses included, which the policy check does not match everywhere).
int vssl_chain_engine_verify(X509_STORE_CTX *xs, void *) {
  X509 *leaf = X509_STORE_CTX_get0_cert(xs);
  auto *ssl = static_cast<SSL *>(
      X509_STORE_CTX_get_ex_data(xs, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const char *name = ssl != nullptr ? SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name) : nullptr;
  auto fail = [&](long code) {
    X509_STORE_CTX_set_current_cert(xs, leaf);
    X509_STORE_CTX_set_error(xs, static_cast<int>(code));
    return 0;
  };
  if (leaf == nullptr || name == nullptr) return fail(X509_V_ERR_UNSPECIFIED);
  const std::vector<unsigned char> der = vssl_der(leaf);
  if (der.empty()) return fail(X509_V_ERR_UNSPECIFIED);
  std::unique_ptr<const CERT_CONTEXT, vssl_cert_free> cert{CertCreateCertificateContext(
      X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()))};
  if (!cert) return fail(X509_V_ERR_UNSPECIFIED);
  std::unique_ptr<void, vssl_store_close> extra{
      CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr)};
  if (!extra) return fail(X509_V_ERR_OUT_OF_MEM);
  STACK_OF(X509) *sent = X509_STORE_CTX_get0_untrusted(xs);
  for (int i = 0; sent != nullptr && i < sk_X509_num(sent); i++) {
    const std::vector<unsigned char> d = vssl_der(sk_X509_value(sent, i));
    if (!d.empty())
      CertAddEncodedCertificateToStore(extra.get(), X509_ASN_ENCODING, d.data(),
                                       static_cast<DWORD>(d.size()), CERT_STORE_ADD_ALWAYS,
                                       nullptr);
  }
  char server_auth[] = szOID_PKIX_KP_SERVER_AUTH;
  char *usages[] = {server_auth};
  CERT_CHAIN_PARA para;
  memset(&para, 0, sizeof para);
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  const CERT_CHAIN_CONTEXT *raw = nullptr;
  if (!CertGetCertificateChain(nullptr, cert.get(), nullptr, extra.get(), &para, 0, nullptr,
                               &raw))
    return fail(X509_V_ERR_UNSPECIFIED);
  std::unique_ptr<const CERT_CHAIN_CONTEXT, vssl_chain_free> chain{raw};
  // What the engine found about the chain itself; the policy below judges
  // the same, but not every engine's policy looks at all of it.
  const DWORD trust = chain->TrustStatus.dwErrorStatus;
  if (trust & CERT_TRUST_IS_EXPLICIT_DISTRUST) return fail(X509_V_ERR_CERT_REJECTED);
  if (trust & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN))
    return fail(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  if (trust & CERT_TRUST_IS_NOT_TIME_VALID) return fail(X509_V_ERR_CERT_HAS_EXPIRED);
  if (trust & CERT_TRUST_IS_NOT_SIGNATURE_VALID) return fail(X509_V_ERR_CERT_SIGNATURE_FAILURE);
  if (trust & CERT_TRUST_IS_REVOKED) return fail(X509_V_ERR_CERT_REVOKED);
  if (chain->cChain == 0 || chain->rgpChain[0]->cElement == 0)
    return fail(X509_V_ERR_UNSPECIFIED);
  // The chain's root must be one the system trusts (a root fetched on
  // demand lands in the ROOT view too), and no certificate of the chain
  // one that the Disallowed store names: checked here as well, since not
  // every engine that runs Windows programs judges both.
  const CERT_SIMPLE_CHAIN *simple = chain->rgpChain[0];
  if (!vssl_in_store(L"ROOT", simple->rgpElement[simple->cElement - 1]->pCertContext))
    return fail(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  for (DWORD i = 0; i < simple->cElement; i++)
    if (vssl_in_store(L"Disallowed", simple->rgpElement[i]->pCertContext))
      return fail(X509_V_ERR_CERT_REJECTED);

  std::wstring wname;
  const int wn = MultiByteToWideChar(CP_UTF8, 0, name, -1, nullptr, 0);
  if (wn <= 1) return fail(X509_V_ERR_HOSTNAME_MISMATCH);
  wname.resize(size_t(wn));
  MultiByteToWideChar(CP_UTF8, 0, name, -1, wname.data(), wn);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl_para;
  memset(&ssl_para, 0, sizeof ssl_para);
  ssl_para.cbSize = sizeof ssl_para;
  ssl_para.dwAuthType = AUTHTYPE_SERVER;
  ssl_para.fdwChecks = vssl_is_ip_literal(name) ? VSSL_IGNORE_CERT_CN_INVALID : 0;
  ssl_para.pwszServerName = wname.data();
  CERT_CHAIN_POLICY_PARA policy;
  memset(&policy, 0, sizeof policy);
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl_para;
  CERT_CHAIN_POLICY_STATUS status;
  memset(&status, 0, sizeof status);
  status.cbSize = sizeof status;
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status))
    return fail(X509_V_ERR_UNSPECIFIED);
  if (status.dwError != 0) return fail(vssl_x509_error(status.dwError));
  const int host = vssl_is_ip_literal(name)
                       ? X509_check_ip_asc(leaf, name, 0)
                       : X509_check_host(leaf, name, 0, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS,
                                         nullptr);
  if (host != 1) return fail(X509_V_ERR_HOSTNAME_MISMATCH);
  X509_STORE_CTX_set_error(xs, X509_V_OK);
  return 1;
}

}  // namespace

int VSSL_load_system_roots(SSL_CTX *ctx) {
  SSL_CTX_set_cert_verify_callback(ctx, vssl_chain_engine_verify, nullptr);
  return 0;
}
