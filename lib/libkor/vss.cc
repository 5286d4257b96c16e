// vss.cc: address strings and their resolution.
#include "vss.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "odr.h"
#include "vtc_log.h"

namespace {

// Copies exactly `n` bytes, so `s` may be a slice out of a longer string. The copy is released
// with free.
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

// Where a lookup stands; it leaves VSS_RUNNING once, to whichever of the
// two the caller (giving up) or its thread (finishing) reaches first.
enum : int { VSS_RUNNING = 0, VSS_DONE = 1, VSS_GIVEN_UP = 2 };

// One lookup, shared by the caller and its resolver thread; whichever lets
// go last frees it (with the result, when the caller has not taken it).
struct vss_lookup {
  std::atomic<int> refs{2};
  std::atomic<int> state{VSS_RUNNING};
  bool has_host = false, has_service = false;
  std::string host, service;
  struct addrinfo hints;
  struct addrinfo *res = nullptr;  // the thread's until `done`
  int rc = EAI_AGAIN;
};

// Lookups given up by their caller whose thread still runs. Lookups in
// progress are not counted: each has a caller waiting on it.
std::atomic<int> vss_given_up{0};

void vss_lookup_release(vss_lookup *l) {
  // fetch_sub gives the value before the subtraction, so 1 marks the last holder.
  if (l->refs.fetch_sub(1) != 1) return;
  if (l->res != nullptr) freeaddrinfo(l->res);
  delete l;
}

void *vss_lookup_thread(void *arg) {
  auto *l = static_cast<vss_lookup *>(arg);
  l->rc = getaddrinfo(l->has_host ? l->host.c_str() : nullptr,
                      l->has_service ? l->service.c_str() : nullptr, &l->hints, &l->res);
  if (l->state.exchange(VSS_DONE) == VSS_GIVEN_UP) vss_given_up.fetch_sub(1);
  vss_lookup_release(l);
  return nullptr;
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
      vss_set_err(err, VSS_INVALID_FORMAT);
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

int VSS_getaddrinfo(const char *host, const char *service, const struct addrinfo *hints,
                    struct addrinfo **res, int timeout_ms) {
  KOR_NONNULL(res);
  KOR_NONNULL(hints);
  *res = nullptr;
  // No host, or an address: no resolver is asked, so no thread is needed.
  if (host == nullptr) return getaddrinfo(nullptr, service, hints, res);
  struct addrinfo numeric = *hints;
  numeric.ai_flags |= AI_NUMERICHOST;
  if (getaddrinfo(host, service, &numeric, res) == 0) return 0;
  *res = nullptr;

  if (vss_given_up.load() >= VSS_RESOLVERS_MAX) return EAI_AGAIN;
  auto *l = new vss_lookup;
  l->has_host = true;
  l->host = host;
  l->has_service = service != nullptr;
  if (service != nullptr) l->service = service;
  l->hints = *hints;
  odr_pthread_t tp;
  if (ODR_pthread_create(&tp, nullptr, vss_lookup_thread, l) != 0) {
    delete l;
    return EAI_AGAIN;
  }
  (void)ODR_pthread_detach(tp);

  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0);
  while (l->state.load() != VSS_DONE) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // Counted before the change, so that a thread that finishes right
      // after it never takes away what was not yet added.
      vss_given_up.fetch_add(1);
      int running = VSS_RUNNING;
      if (l->state.compare_exchange_strong(running, VSS_GIVEN_UP)) {
        vss_lookup_release(l);  // the thread frees what it finds later
        return EAI_AGAIN;
      }
      vss_given_up.fetch_sub(1);  // it has just finished: take its result
      break;
    }
    (void)ODR_msleep(5);
  }
  const int rc = l->rc;
  if (rc == 0) *res = l->res;
  l->res = nullptr;
  vss_lookup_release(l);
  return rc;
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
    r = VSS_getaddrinfo(addr, port, &hints, &res);
  else
    r = VSS_getaddrinfo(str, def_port, &hints, &res);
  free(addr);
  free(port);
  if (r != 0) {
    vss_set_err(err, VSS_GETADDRINFO_ERROR);
    return 0;
  }
  int n = 0;
  for (struct addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) n++;
  if (n == 0) {
    freeaddrinfo(res);
    vss_set_err(err, VSS_EMPTYADDRINFO);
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

// `n` must be the count VSS_resolve returned, since each entry is an allocation of its own, freed
// before the array.
void VSS_free(struct vss_entry **va, int n) {
  if (va == nullptr) return;
  for (int i = 0; i < n; i++) free(va[i]);
  free(va);
}
