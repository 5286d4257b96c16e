// Adds a CA certificate (a PEM file) to the system ROOT store, as an
// administrator does with the certificate manager, for the tests of the
// program's trust in that store.
//
//   cert_store_tool.exe add <file.pem>      # prints "added", status 0
//   cert_store_tool.exe disallow <file.pem> # to the Disallowed store: "disallowed"
//   cert_store_tool.exe has <file.pem>      # status 0 when a ROOT view holds it
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

bool read_pem(const wchar_t *path, std::vector<BYTE> *der) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string pem = ss.str();
  DWORD n = 0;
  if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                            nullptr, &n, nullptr, nullptr))
    return false;
  der->resize(n);
  return CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()),
                              CRYPT_STRING_BASE64HEADER, der->data(), &n, nullptr, nullptr) != 0;
}

}  // namespace

int wmain(int argc, wchar_t **argv) {
  std::vector<BYTE> der;
  if (argc != 3 || !read_pem(argv[2], &der)) {
    fprintf(stderr, "usage: cert_store_tool add|disallow|has <file.pem>\n");
    return 2;
  }
  const std::wstring op = argv[1];
  if (op == L"add" || op == L"disallow") {
    // The machine's ROOT store: what every user's ROOT view holds; or its
    // Disallowed store, whose certificates no chain may use.
    HCERTSTORE st = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE,
                                  op == L"add" ? L"ROOT" : L"Disallowed");
    if (st == nullptr) {
      fprintf(stderr, "CertOpenStore: %lu\n", GetLastError());
      return 1;
    }
    if (!CertAddEncodedCertificateToStore(st, X509_ASN_ENCODING, der.data(),
                                          static_cast<DWORD>(der.size()),
                                          CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
      fprintf(stderr, "CertAddEncodedCertificateToStore: %lu\n", GetLastError());
      CertCloseStore(st, 0);
      return 1;
    }
    CertCloseStore(st, 0);
    printf(op == L"add" ? "added\n" : "disallowed\n");
    return 0;
  }
  if (op == L"has") {
    HCERTSTORE st = CertOpenSystemStoreW(0, L"ROOT");
    if (st == nullptr) return 1;
    const CERT_CONTEXT *c = nullptr;
    bool found = false;
    while (!found && (c = CertEnumCertificatesInStore(st, c)) != nullptr)
      found =
          c->cbCertEncoded == der.size() && memcmp(c->pbCertEncoded, der.data(), der.size()) == 0;
    if (c != nullptr) CertFreeCertificateContext(c);
    CertCloseStore(st, 0);
    printf("%s\n", found ? "found" : "absent");
    return found ? 0 : 1;
  }
  fprintf(stderr, "usage: cert_store_tool add|disallow|has <file.pem>\n");
  return 2;
}
