// vsock.cc: outgoing TCP connections and socket settings.
#include "vsock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "odr.h"
#include "vtc_log.h"

namespace {

// Writes code and system error as a pair, so a later failure's code never stands beside the errno
// of an earlier attempt.
void vsock_set_err(int *err, int *sys_errno, int code, int sys) {
  if (err != nullptr) *err = code;
  if (sys_errno != nullptr) *sys_errno = sys;
}

}  // namespace

odr_socket_t VSOCK_connect(const char *addr, double tmo, int *err, int *sys_errno) {
  vsock_set_err(err, sys_errno, VSS_NO_ERROR, 0);
  KOR_ASSERT(tmo == 0 || tmo >= 1.0);

  struct vss_entry **va = nullptr;
  int code = VSS_NO_ERROR;
  const int n = VSS_resolve(addr, nullptr, &va, &code);
  if (n == 0) {
    vsock_set_err(err, sys_errno, code, 0);
    return -1;
  }

  const int whole_s = int(ODR_trunc(tmo));
  odr_socket_t sd = ODR_BAD_SOCKET;
  for (int i = 0; i < n && sd == ODR_BAD_SOCKET; i++) {
    const struct vss_entry *e = va[i];
    kor::unique_socket s{odr_socket(e->va_family, e->va_socktype, e->va_protocol)};
    if (s.get() == ODR_BAD_SOCKET) {
      const int se = ODR_sockerrno();
      // Protocol families that this host lacks are not worth a line on
      // stderr: the next record (usually the other family) will do.
      if (!odr_family_unsupported(se)) fprintf(stderr, "socket(): %s\n", ODR_strerror(se));
      vsock_set_err(err, sys_errno, VSS_SOCKET_ERROR, se);
      continue;
    }
    if (tmo != 0 && VSOCK_nonblocking(s.get()) != 0) {
      vsock_set_err(err, sys_errno, VSS_IOCTL_ERROR, ODR_sockerrno());
      continue;
    }
    int r = connect(s.get(), reinterpret_cast<const struct sockaddr *>(e->va_addr),
                    odr_socklen_t(e->va_addrlen));
    if (r != 0) {
      const int se = ODR_sockerrno();
      if (tmo == 0 || !odr_in_progress(se)) {
        vsock_set_err(err, sys_errno, VSS_CONNECT_ERROR, se);
        continue;
      }
    }
    VSOCK_blocking(s.get());
    if (tmo != 0 && r != 0) {
      if (vsock_wait_writable(s.get(), whole_s * 1000) != VSOCK_WAIT_READY) {
        vsock_set_err(err, sys_errno, VSS_SELECT_TIMEOUT, 0);
        continue;
      }
      // Writable also means "failed": a refused or unreachable peer shows
      // only in the pending error, and such a socket is no connection.
      const int pe = vsock_pending_error(s.get());
      if (pe != 0) {
        vsock_set_err(err, sys_errno, VSS_CONNECT_ERROR, pe);
        continue;
      }
    }
    sd = s.release();
  }
  VSS_free(va, n);

  if (sd == ODR_BAD_SOCKET) return -1;
  vsock_set_err(err, sys_errno, VSS_NO_ERROR, 0);
  if (tmo > 0) VSOCK_setTimeout(sd, whole_s);
  return sd;
}

int VSOCK_blocking(odr_socket_t sock) {
  const int r = odr_set_nonblock(sock, false) == 0 ? VSS_NO_ERROR : VSS_IOCTL_ERROR;
  KOR_ASSERT(r == VSS_NO_ERROR);
  return 0;
}

int VSOCK_nonblocking(odr_socket_t sock) {
  return odr_set_nonblock(sock, true) == 0 ? 0 : -1;
}

void VSOCK_setTimeout(odr_socket_t sock, int sec) {
  KOR_ASSERT(sec > 0);
  const int ret = odr_set_timeouts(sock, sec * 1000, sec * 1000);
  KOR_ASSERT(ret == 0);
}

void VSOCK_myname(odr_socket_t sock, char *abuf, size_t alen, char *pbuf, size_t plen) {
  struct sockaddr_storage ss;
  odr_socklen_t len = sizeof ss;
  KOR_ZERO(getsockname(sock, reinterpret_cast<struct sockaddr *>(&ss), &len));
  vsock_name(reinterpret_cast<const struct sockaddr *>(&ss), len, abuf, alen, pbuf, plen);
}

void vsock_name(const struct sockaddr *sa, odr_socklen_t salen, char *abuf, size_t alen, char *pbuf,
                size_t plen) {
  // The numeric flags avoid a name lookup, which could block, and give port 443 as "443" rather
  // than a service name.
  const int r = getnameinfo(sa, salen, abuf, odr_socklen_t(alen), pbuf, odr_socklen_t(plen),
                            NI_NUMERICHOST | NI_NUMERICSERV);
  if (r != 0) {
#if defined(_WIN32)
    // The narrow text: under UNICODE gai_strerror is the UTF-16 one.
    printf("getnameinfo = %d %s\n", r, gai_strerrorA(r));
#else
    printf("getnameinfo = %d %s\n", r, gai_strerror(r));
#endif
    ODR_snprintf(abuf, alen, "%s", "Conversion");
    ODR_snprintf(pbuf, plen, "%s", "Failed");
    return;
  }
  if (strncmp(abuf, "::ffff:", 7) == 0) memmove(abuf, abuf + 7, strlen(abuf + 7) + 1);
}
