// vss.cc: address strings and their resolution.
#include "vss.h"

#include <cstdlib>
#include <cstring>

#include "vtc_log.h"

namespace {

char *vss_strndup(const char *s, size_t n) {
  char *p = static_cast<char *>(malloc(n + 1));
  KOR_NONNULL(p);
  memcpy(p, s, n);
  p[n] = '\0';
  return p;
}

void vss_set_err(int *err, int code) {
  if (err != nullptr) *err = code;
}

}  // namespace

int VSS_parse(const char *str, char **addr, char **port, int *err) {
  KOR_NONNULL(str);
  KOR_NONNULL(addr);
  KOR_NONNULL(port);
  *addr = nullptr;
  *port = nullptr;

  if (*str == '[') {
    const char *close = strchr(str, ']');
    if (close == nullptr || close == str + 1 || (close[1] != '\0' && close[1] != ':')) {
      vss_set_err(err, INVALID_FORMAT);
      return -1;
    }
    *addr = vss_strndup(str + 1, size_t(close - str - 1));
    if (close[1] == ':') *port = vss_strndup(close + 2, strlen(close + 2));
    return 0;
  }

  const char *sep = strchr(str, ' ');
  if (sep == nullptr) sep = strchr(str, ':');
  if (sep == nullptr) {
    *addr = vss_strndup(str, strlen(str));
    return 0;
  }
  if (sep != str) *addr = vss_strndup(str, size_t(sep - str));
  *port = vss_strndup(sep + 1, strlen(sep + 1));
  return 0;
}

int VSS_resolve(const char *str, const char *def_port, struct vss_entry ***vap, int *err) {
  KOR_NONNULL(vap);
  char *addr = nullptr;
  char *port = nullptr;
  if (VSS_parse(str, &addr, &port, err) != 0) return 0;

  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;

  struct addrinfo *res = nullptr;
  int r;
  if (port != nullptr)
    r = getaddrinfo(addr, port, &hints, &res);
  else
    r = getaddrinfo(str, def_port, &hints, &res);
  free(addr);
  free(port);
  if (r != 0) {
    vss_set_err(err, GETADDRINFO_ERROR);
    return 0;
  }
  int n = 0;
  for (struct addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) n++;
  if (n == 0) {
    freeaddrinfo(res);
    vss_set_err(err, EMPTYADDRINFO);
    return 0;
  }

  auto va = static_cast<struct vss_entry **>(calloc(size_t(n), sizeof(struct vss_entry *)));
  KOR_NONNULL(va);
  int i = 0;
  for (struct addrinfo *ai = res; ai != nullptr; ai = ai->ai_next, i++) {
    KOR_ASSERT(ai->ai_addrlen <= VSS_ADDR_MAX);
    auto e = static_cast<struct vss_entry *>(calloc(1, sizeof(struct vss_entry)));
    KOR_NONNULL(e);
    e->va_family = ai->ai_family;
    e->va_socktype = ai->ai_socktype;
    e->va_protocol = ai->ai_protocol;
    e->va_addrlen = uint32_t(ai->ai_addrlen);
    memcpy(e->va_addr, ai->ai_addr, ai->ai_addrlen);
    va[i] = e;
  }
  freeaddrinfo(res);
  *vap = va;
  return n;
}

void VSS_free(struct vss_entry **va, int n) {
  if (va == nullptr) return;
  for (int i = 0; i < n; i++) free(va[i]);
  free(va);
}
