// vhttps.cc: one POST per connection, the response read whole into memory.
//
// The header block is read one byte at a time so that nothing of the body is
// consumed with it; bodies then come by Content-Length, by chunks, or (for
// status 200 only) up to the server's close.
//
// Besides the 30-second wait for each receive, the whole request, from the
// connect to the last byte, has a deadline: a server that trickles a byte
// now and then cannot hold the calling thread (the task thread, and with it
// the event channel and the NAT test) for longer than that.
//
// The request text holds the Authorization value and the enroll token, the
// receive buffer the access token: both are wiped before they are released,
// and traces never copy them.
#include "vhttps.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "odr.h"
#include "vsb.h"
#include "vsock.h"
#include "vssl.h"
#include "vtc_log.h"

// Impossible states of the HTTPS client end with the plain assertion.
#define VHTTPS_REQUIRE(cond) KOR_PLAIN_ASSERT(cond)

namespace {

constexpr double VHTTPS_CONNECT_TMO = 10.0;  // seconds
constexpr unsigned VHTTPS_RX_TMO = 30;       // seconds
constexpr unsigned VHTTPS_READER_TMO = 3;    // seconds, until the request sets its own
// The whole request. Longer than one receive wait plus the connect, so that
// a server that goes silent is still reported as the receive time-out.
constexpr unsigned VHTTPS_DEADLINE_MS = 45000;
constexpr const char *VHTTPS_AUTH_MASK = "********";
// The receive buffer starts this small and doubles up to its cap, so that a
// short answer costs little and a long one is not cut.
constexpr size_t VHTTPS_RXBUF_START = 0x4000;  // bytes
// Room for the header block and chunk size lines beside a body of the
// largest length a caller accepts.
constexpr size_t VHTTPS_HDR_ROOM = 0x10000;  // bytes

// Test seams; set by tests before requests, never by the program.
std::atomic<unsigned> vhttps_timeout_override{0};
std::atomic<unsigned> vhttps_deadline_override{0};
std::function<void(std::string_view, std::string_view)> vhttps_trace_sink;

unsigned vhttps_timeout_s() {
  const unsigned o = vhttps_timeout_override.load();
  return o != 0 ? o : VHTTPS_RX_TMO;
}

unsigned vhttps_deadline_ms() {
  const unsigned o = vhttps_deadline_override.load();
  return o != 0 ? o : VHTTPS_DEADLINE_MS;
}

bool vct_islws(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
bool vct_iscrlf(char c) {
  return c == '\r' || c == '\n';
}
bool vct_isblank(char c) {
  return c == ' ' || c == '\t';
}

// The response reader of one request.
struct vhttps {
  uint32_t magic = VHTTPS_MAGIC;
  odr_socket_t fd = ODR_BAD_SOCKET;  // borrowed from the request
  struct vssl *vs = nullptr;         // borrowed from the request
  struct vtc_handle *vl = nullptr;
  std::unique_ptr<char[]> rxbuf;
  size_t nrxbuf = 0;               // bytes allocated at rxbuf
  size_t cap_rxbuf = VHTTPS_NRXBUF;  // bytes rxbuf may grow to, NUL included
  size_t prxbuf = 0;  // bytes in rxbuf; rxbuf[prxbuf] is NUL
  size_t body = 0;    // offset of the body in rxbuf
  uint32_t bodylen = 0;
  unsigned timeout = VHTTPS_READER_TMO;  // seconds
  int64_t deadline_ms = 0;               // VSSL_now_ms time the request ends; 0: none
  unsigned deadline_len = 0;             // ms, for the warning
  bool full = false;                     // a receive found no room in rxbuf
  // The longest body the caller takes; a longer announced one is refused
  // before it is read.
  size_t body_max = SIZE_MAX;
  size_t touched = 0;                    // rxbuf bytes written so far, wiped at the end
  char *hdr[VHTTPS_MAX_HDR] = {};
  // Tests feed the reader from memory instead of a connection; the bytes
  // then end as if the server had closed.
  bool from_mem = false;
  std::string_view mem;

  ~vhttps() { VSSL_wipe(rxbuf.get(), touched); }
};

// vhttps_alloc gives the reader its first buffer, at most `cap` bytes.
void vhttps_alloc(struct vhttps *h, size_t cap) {
  h->cap_rxbuf = cap;
  h->nrxbuf = std::min(cap, VHTTPS_RXBUF_START);
  h->rxbuf.reset(new char[h->nrxbuf]);
  h->rxbuf[0] = '\0';
  h->touched = 1;
}

// vhttps_room makes room for `n` more bytes and the terminator, growing the
// buffer up to its cap: false when the cap does not allow them. The old
// buffer is wiped, and the header table follows the bytes it points into.
bool vhttps_room(struct vhttps *h, size_t n) {
  if (n < h->nrxbuf - h->prxbuf) return true;
  if (n >= h->cap_rxbuf - h->prxbuf) return false;
  // prxbuf + n + 1 <= cap_rxbuf here.
  const size_t want = std::min(h->cap_rxbuf, std::max(h->nrxbuf * 2, h->prxbuf + n + 1));
  std::unique_ptr<char[]> grown(new char[want]);
  memcpy(grown.get(), h->rxbuf.get(), h->prxbuf + 1);
  for (char *&e : h->hdr)
    if (e != nullptr) e = grown.get() + (e - h->rxbuf.get());
  VSSL_wipe(h->rxbuf.get(), h->touched);
  h->rxbuf = std::move(grown);
  h->nrxbuf = want;
  h->touched = h->prxbuf + 1;
  return true;
}

void vhttps_deadline_warn(struct vhttps *h) {
  vtc_log(h->vl, VTC_WARN,
          "BANDEC_XXXXX: HTTPS request not done within its deadline of %u ms; given up (fd:%d)",
          h->deadline_len, int(h->fd));
}

// The milliseconds left before the deadline (at least 0), or `tmo_ms` when
// that comes first or the reader has no deadline.
int vhttps_wait_ms(const struct vhttps *h, int tmo_ms) {
  if (h->deadline_ms == 0) return tmo_ms;
  const int64_t left = h->deadline_ms - VSSL_now_ms();
  return int(std::clamp<int64_t>(left, 0, tmo_ms));
}

bool vhttps_deadline_passed(const struct vhttps *h) {
  return h->deadline_ms != 0 && (VSSL_now_ms() >= h->deadline_ms || VSSL_deadline_hit(h->vs));
}

int vhttps_read(struct vhttps *h, char *buf, size_t n) {
  if (!h->from_mem) return VSSL_read(h->vs, buf, int(n));
  n = std::min(n, h->mem.size());
  memcpy(buf, h->mem.data(), n);
  h->mem.remove_prefix(n);
  return int(n);
}

void vhttps_trace(struct vtc_handle *vl, const char *name, const char *data, size_t len) {
  vtc_dump(vl, VTC_TRACE, name, data, int(len));
  if (vhttps_trace_sink) vhttps_trace_sink(name, std::string_view(data, len));
}

// Bodies can carry the band's access token: only their length is traced.
void vhttps_trace_len(struct vtc_handle *vl, const char *name, size_t len) {
  vtc_log(vl, VTC_TRACE, "%s %zu bytes", name, len);
  if (vhttps_trace_sink) vhttps_trace_sink(name, std::to_string(len) + " bytes");
}

// vhttps_rx receives exactly `n` more bytes at the fill position: 1 when
// all arrived, 0 on a time-out or end of stream, negative on an error or
// when the buffer lacks room (then h->full is set).
int vhttps_rx(struct vhttps *h, size_t n, bool eof_ok) {
  while (n > 0) {
    // Bytes that the TLS layer already decrypted never show on the socket.
    if (!h->from_mem && VSSL_pending(h->vs) == 0) {
      const int w = vsock_wait_readable(h->fd, vhttps_wait_ms(h, int(h->timeout * 1000)));
      if (w == VSOCK_WAIT_TIMEOUT && vhttps_deadline_passed(h)) {
        vhttps_deadline_warn(h);
        return 0;
      }
      if (w == VSOCK_WAIT_TIMEOUT) {
        vtc_log(h->vl, VTC_WARN, "BANDEC_XXXXX: HTTP rx timeout (fd:%d %u secs)", int(h->fd),
                h->timeout);
        return 0;
      }
      if (w == VSOCK_WAIT_FAILED) {
        vtc_log(h->vl, VTC_WARN, "BANDEC_XXXXX: HTTP rx failed (fd:%d poll: %s)", int(h->fd),
                ODR_strerror(ODR_sockerrno()));
        return -1;
      }
    }
    if (!vhttps_room(h, n)) {
      // A response that fills the buffer exactly is whole if the stream
      // ends here; look at one more byte before calling it too large.
      char extra = 0;
      if (eof_ok && n == 1) {
        const int r = vhttps_read(h, &extra, 1);
        VSSL_wipe(&extra, 1);
        if (r <= 0) return r;
      }
      vtc_log(h->vl, VTC_WARN, "BANDEC_XXXXX: HTTP response exceeds %zu bytes (fd:%d)",
              h->cap_rxbuf - 1, int(h->fd));
      h->full = true;
      return -1;
    }
    h->touched = std::max(h->touched, h->prxbuf + n + 1);
    const int r = vhttps_read(h, h->rxbuf.get() + h->prxbuf, n);
    if (r <= 0 && !h->from_mem && vhttps_deadline_passed(h)) {
      vhttps_deadline_warn(h);
      return 0;
    }
    if (r == 0) {
      if (!eof_ok)
        vtc_log(h->vl, VTC_WARN, "BANDEC_XXXXX: HTTP rx EOF (r:%d fd:%d read: %s)", r, int(h->fd),
                ODR_strerror(ODR_sockerrno()));
      return 0;
    }
    if (r < 0 && !h->from_mem && VSSL_timed_out(h->vs, r)) {
      // The socket turned readable, but what came was no data (a session
      // ticket) or a record that did not complete in time: still silence.
      vtc_log(h->vl, VTC_WARN, "BANDEC_XXXXX: HTTP rx timeout (fd:%d %u secs)", int(h->fd),
              h->timeout);
      return 0;
    }
    if (r < 0) {
      vtc_log(h->vl, VTC_WARN, "BANDEC_XXXXX: HTTP rx failed (fd:%d read: %s)", int(h->fd),
              ODR_strerror(ODR_sockerrno()));
      return r;
    }
    h->prxbuf += size_t(r);
    h->rxbuf[h->prxbuf] = '\0';
    n -= size_t(r);
  }
  return 1;
}

// Counts the line ends (LF, or CR LF) that close the buffer, up to two.
int vhttps_trailing_line_ends(const char *buf, size_t len) {
  int count = 0;
  while (count < 2 && len > 0 && buf[len - 1] == '\n') {
    len--;
    if (len > 0 && buf[len - 1] == '\r') len--;
    count++;
  }
  return count;
}

// vhttps_rxhdr receives the header block up to and including the empty line
// that ends it: 0, or -1 when it did not arrive whole.
int vhttps_rxhdr(struct vhttps *h) {
  VHTTPS_REQUIRE(h->magic == VHTTPS_MAGIC);
  h->prxbuf = 0;
  h->rxbuf[0] = '\0';
  h->body = 0;
  h->bodylen = 0;
  do {
    if (vhttps_rx(h, 1, false) != 1) return -1;
  } while (vhttps_trailing_line_ends(h->rxbuf.get(), h->prxbuf) < 2);
  vhttps_trace(h->vl, "rxhdr", h->rxbuf.get(), h->prxbuf);
  return 0;
}

// Steps over the line end at `p` (CR LF as one) and puts a NUL where it began.
char *vhttps_end_line(char *p) {
  char *le = p;
  p += (p[0] == '\r' && p[1] == '\n') ? 2 : 1;
  *le = '\0';
  return p;
}

// vhttps_dissect splits the header block in place into h->hdr: 0, or -1
// when the block cannot be a response header (a status line of fewer than
// two tokens, more header lines than the table holds, anything after the
// empty line).
int vhttps_dissect(struct vhttps *h) {
  VHTTPS_REQUIRE(h->magic == VHTTPS_MAGIC);
  for (char *&e : h->hdr) e = nullptr;
  char *p = h->rxbuf.get();
  char *const end = p + h->prxbuf;

  while (vct_islws(*p)) p++;
  h->hdr[0] = p;
  while (*p != '\0' && !vct_islws(*p)) p++;
  if (*p == '\0' || vct_iscrlf(*p)) return -1;
  *p++ = '\0';
  while (vct_isblank(*p)) p++;

  h->hdr[1] = p;
  while (*p != '\0' && !vct_islws(*p)) p++;
  if (p == h->hdr[1] || *p == '\0') return -1;
  if (!vct_iscrlf(*p)) {
    *p++ = '\0';
    while (vct_isblank(*p)) p++;
    h->hdr[2] = p;
    while (*p != '\0' && !vct_iscrlf(*p)) p++;
    if (*p == '\0') return -1;
  }
  p = vhttps_end_line(p);

  int n = 3;
  while (*p != '\0' && !vct_iscrlf(*p)) {
    if (n == VHTTPS_MAX_HDR) {
      vtc_log(h->vl, VTC_WARN, "BANDEC_XXXXX: HTTP response has more than %d header lines",
              VHTTPS_MAX_HDR - 3);
      return -1;
    }
    h->hdr[n++] = p;
    while (*p != '\0' && !vct_iscrlf(*p)) p++;
    if (*p == '\0') return -1;
    p = vhttps_end_line(p);
  }
  if (*p == '\0') return -1;
  p = vhttps_end_line(p);
  if (p != end) return -1;

  char name[16];
  for (int i = 0; i < VHTTPS_MAX_HDR; i++) {
    if (i > 2 && h->hdr[i] == nullptr) break;
    ODR_snprintf(name, sizeof name, "http[%2d] ", i);
    if (h->hdr[i] == nullptr)
      vtc_dump(h->vl, VTC_TRACE, name, nullptr, 0);
    else
      vhttps_trace(h->vl, name, h->hdr[i], strlen(h->hdr[i]));
  }
  return 0;
}

// vhttps_get_header returns the value of the first header line named `name`
// (any letter case), after the colon and its blanks; null when there is none.
const char *vhttps_get_header(const struct vhttps *h, const char *name) {
  VHTTPS_REQUIRE(h->magic == VHTTPS_MAGIC);
  const size_t len = strlen(name);
  for (int i = 3; i < VHTTPS_MAX_HDR && h->hdr[i] != nullptr; i++) {
    const char *line = h->hdr[i];
    if (ODR_strncasecmp(line, name, len) != 0 || line[len] != ':') continue;
    const char *v = line + len + 1;
    while (vct_isblank(*v)) v++;
    return v;
  }
  return nullptr;
}

inline constexpr int VHTTPS_CHUNK_FAIL = -1;

// vhttps_read_chunk receives one chunk and joins its data to the previous
// ones: its size (> 0), 0 for the last chunk, VHTTPS_CHUNK_FAIL when the
// chunk did not arrive whole or its size line is not a plain hex number.
int vhttps_read_chunk(struct vhttps *h) {
  const size_t start = h->prxbuf;
  do {
    if (vhttps_rx(h, 1, false) != 1) return VHTTPS_CHUNK_FAIL;
  } while (h->rxbuf[h->prxbuf - 1] != '\n');
  const char *line = h->rxbuf.get() + start;
  vhttps_trace(h->vl, "len", line, h->prxbuf - start);

  // Sizes beyond the buffer are all the same failure: stop counting there.
  size_t size = 0;
  const char *p = line;
  while (isxdigit(static_cast<unsigned char>(*p))) {
    if (size <= h->cap_rxbuf)
      size = size * 16 +
             size_t(isdigit(static_cast<unsigned char>(*p)) ? *p - '0' : (tolower(*p) - 'a' + 10));
    p++;
  }
  if (p == line || (*p != '\0' && !vct_islws(*p))) {
    vtc_log(h->vl, VTC_WARN, "BANDEC_XXXXX: chunked fail %02x @ %d", static_cast<unsigned char>(*p),
            int(p - line));
    return VHTTPS_CHUNK_FAIL;
  }
  h->prxbuf = start;
  h->rxbuf[h->prxbuf] = '\0';

  if (size > 0) {
    if (vhttps_rx(h, size, false) != 1) return VHTTPS_CHUNK_FAIL;
    vhttps_trace_len(h->vl, "chunk", size);
  }
  if (vhttps_rx(h, 2, false) != 1) return VHTTPS_CHUNK_FAIL;
  const char t0 = h->rxbuf[h->prxbuf - 2];
  const char t1 = h->rxbuf[h->prxbuf - 1];
  if (!vct_iscrlf(t0))
    vtc_log(h->vl, VTC_WARN, "BANDEC_XXXXX: Wrong chunk tail[0] = %02x",
            static_cast<unsigned char>(t0));
  if (!vct_iscrlf(t1))
    vtc_log(h->vl, VTC_WARN, "BANDEC_XXXXX: Wrong chunk tail[1] = %02x",
            static_cast<unsigned char>(t1));
  h->prxbuf -= 2;
  h->rxbuf[h->prxbuf] = '\0';
  return int(size);  // size <= cap_rxbuf here
}

// vhttps_rxbody receives the header and the whole body: 0, or -1 after a
// warning when either did not arrive whole or does not fit.
int vhttps_rxbody(struct vhttps *h) {
  if (vhttps_rxhdr(h) != 0) {
    vtc_log(h->vl, VTC_WARN, "BANDEC_XXXXX: vhttps_rxhdr error.");
    return -1;
  }
  if (vhttps_dissect(h) != 0) {
    vtc_log(h->vl, VTC_WARN, "BANDEC_XXXXX: Malformed HTTP response header.");
    return -1;
  }
  h->body = h->prxbuf;

  const char *cl = vhttps_get_header(h, "content-length");
  const char *te = cl == nullptr ? vhttps_get_header(h, "transfer-encoding") : nullptr;
  if (cl != nullptr) {
    // Base by prefix: 0x hexadecimal, a leading 0 octal, else decimal.
    const unsigned long long n = strtoull(cl, nullptr, 0);
    if (n > h->body_max) {
      vtc_log(h->vl, VTC_WARN, "BANDEC_XXXXX: Not enough buffer space. %llu/%zu", n, h->body_max);
      return -1;
    }
    if (n >= h->cap_rxbuf) {
      vtc_log(h->vl, VTC_WARN, "BANDEC_XXXXX: HTTP body of %llu bytes does not fit", n);
      return -1;
    }
    // A body cut short is no body: handing back the announced length would
    // pass off stale buffer bytes as data.
    if (n > 0 && vhttps_rx(h, size_t(n), false) != 1) {
      vtc_log(h->vl, VTC_WARN, "BANDEC_XXXXX: HTTP body ended early (%zu of %llu bytes)",
              h->prxbuf - h->body, n);
      return -1;
    }
    h->bodylen = uint32_t(n);
    vhttps_trace_len(h->vl, "body", h->bodylen);
  } else if (te != nullptr && strcmp(te, "chunked") == 0) {
    int r;
    while ((r = vhttps_read_chunk(h)) > 0) {
    }
    if (r < 0) {
      vtc_log(h->vl, VTC_WARN, "BANDEC_XXXXX: HTTP chunked body incomplete (%zu bytes)",
              h->prxbuf - h->body);
      return -1;
    }
    h->bodylen = uint32_t(h->prxbuf - h->body);
  } else if (strcmp(h->hdr[1], "200") == 0) {
    while (vhttps_rx(h, 1, true) == 1) {
    }
    if (h->full) return -1;
    h->bodylen = uint32_t(h->prxbuf - h->body);
    vhttps_trace_len(h->vl, "rxeof", h->bodylen);
  } else {
    h->bodylen = 0;
  }
  return 0;
}

// Tells whether a request header line is an Authorization line: the name
// before the colon, in any letter case, blanks before the colon allowed.
bool vhttps_is_auth_line(std::string_view line) {
  static constexpr char kAuth[] = "authorization";
  constexpr size_t n = sizeof kAuth - 1;
  if (line.size() < n || ODR_strncasecmp(line.data(), kAuth, n) != 0) return false;
  size_t i = n;
  while (i < line.size() && vct_isblank(line[i])) i++;
  return i < line.size() && line[i] == ':';
}

// Traces the request head line by line, the Authorization value masked;
// the body only by its length (the enroll request carries the token).
// Lines split at every LF, so that extra headers ending in a bare LF cannot
// hide an Authorization line inside the one before it; continuation lines
// (led by a blank) of a masked line are masked too.
// The lines are looked at in place: no copy of a credential is made.
void vhttps_trace_request(struct vtc_handle *vl, std::string_view head, int bodylen) {
  size_t pos = 0;
  bool masking = false;
  while (pos < head.size()) {
    size_t eol = head.find('\n', pos);
    if (eol == std::string_view::npos) eol = head.size();
    std::string_view line = head.substr(pos, eol - pos);
    pos = eol + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    std::string masked;
    if (vct_isblank(line[0])) {
      if (masking) masked = std::string(" ") + VHTTPS_AUTH_MASK;
    } else if ((masking = vhttps_is_auth_line(line))) {
      masked = std::string(line.substr(0, line.find(':') + 1)) + " " + VHTTPS_AUTH_MASK;
    }
    if (masking)
      vhttps_trace(vl, "tx", masked.data(), masked.size());
    else
      vhttps_trace(vl, "tx", line.data(), line.size());
  }
  vhttps_trace_len(vl, "txbody", size_t(bodylen < 0 ? 0 : bodylen));
}

// Bytes of the request line and fixed header lines besides the URL, the
// extra headers and the body: "POST ", " HTTP/1.1\r\n", "Connection:
// close\r\n", "Content-Length: " with up to 11 characters and "\r\n", the
// empty line, the terminator; rounded up.
constexpr size_t VHTTPS_REQ_FIXED = 96;

// A heap buffer that is wiped before it is released.
struct vhttps_secret_buf {
  std::unique_ptr<char[]> p;
  size_t n;
  explicit vhttps_secret_buf(size_t len) : p(new char[len]), n(len) {}
  ~vhttps_secret_buf() { VSSL_wipe(p.get(), n); }
};

struct vssl_closer {
  void operator()(struct vssl *vs) const noexcept { VSSL_free(vs); }
};

// vhttps_connect_failed adds to the connect's own line one that a user can
// act on: what failed, on which host.
void vhttps_connect_failed(const struct vhttps_req *req, int err, int sys_errno, int tmo_s) {
  std::string host = req->server;
  const size_t colon = host.rfind(':');
  if (colon != std::string::npos) host.resize(colon);
  if (!host.empty() && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  std::string why;
  switch (err) {
    case VSS_GETADDRINFO_ERROR:
    case VSS_EMPTYADDRINFO:
      why = "the name " + host + " cannot be looked up";
      break;
    case VSS_INVALID_FORMAT:
      why = "it is not a host name and port";
      break;
    case VSS_SELECT_TIMEOUT:
      why = "no answer to the connect within " + std::to_string(tmo_s) +
            " s (the host is down, or a firewall drops the traffic)";
      break;
    case VSS_CONNECT_ERROR:
      why = odr_refused(sys_errno)
                ? "the connection was refused (nothing listens on that port)"
                : std::string("the connect failed: ") + ODR_strerror(sys_errno);
      break;
    default:
      why = std::string("no socket could be made: ") + ODR_strerror(sys_errno);
  }
  vtc_log(req->vl, VTC_WARN, "BANDEC_XXXXX: Cannot reach %s: %s", req->server, why.c_str());
}

// vhttps_exchange sends `req` and reads the response into a reader whose
// buffer may grow to `cap` bytes and which refuses announced bodies over
// `body_max`: 0 with the reader in *out, or -1 after a warning.
int vhttps_exchange(struct vhttps_req *req, size_t cap, size_t body_max,
                    std::unique_ptr<struct vhttps> *out) {
  struct vtc_handle *vl = req->vl;
  const unsigned tmo = vhttps_timeout_s();

  const unsigned deadline_len = vhttps_deadline_ms();
  const int64_t deadline = VSSL_now_ms() + deadline_len;

  int err = 0;
  int sys_errno = 0;
  // The connect takes whole seconds, at least one.
  const double connect_tmo = std::clamp(deadline_len / 1000.0, 1.0, VHTTPS_CONNECT_TMO);
  kor::unique_socket sock{VSOCK_connect(req->server, connect_tmo, &err, &sys_errno)};
  if (sock.get() == ODR_BAD_SOCKET) {
    vtc_log(vl, VTC_WARN, "BANDEC_XXXXX: Failed to communicate with server (%s): %d %d",
            req->server, err, sys_errno);
    vhttps_connect_failed(req, err, sys_errno, int(connect_tmo));
    return -1;
  }
  VSOCK_blocking(sock.get());
  VSOCK_setTimeout(sock.get(), int(tmo));

  // Declared after the socket, so the TLS object goes first on every path.
  std::unique_ptr<struct vssl, vssl_closer> vs{VSSL_new(vl, sock.get(), req->server_name)};
  if (!vs) {
    vtc_log(vl, VTC_WARN, "BANDEC_XXXXX: VSSL_new failed for %s.", req->server);
    return -1;
  }
  VSSL_set_deadline(vs.get(), deadline, int(tmo * 1000));
  if (VSSL_connect(vs.get()) == -1) {
    if (VSSL_deadline_hit(vs.get()))
      vtc_log(vl, VTC_WARN,
              "BANDEC_XXXXX: HTTPS request not done within its deadline of %u ms; given up "
              "(fd:%d)",
              deadline_len, int(sock.get()));
    vtc_log(vl, VTC_WARN, "BANDEC_XXXXX: VSSL_connect(3) failed.");
    const std::string why = VSSL_verify_failure(vs.get());
    if (VSSL_deadline_hit(vs.get()))
      vtc_log(vl, VTC_WARN, "BANDEC_XXXXX: Cannot reach %s: no TLS handshake within %u ms",
              req->server, deadline_len);
    else
      vtc_log(vl, VTC_WARN, "BANDEC_XXXXX: Cannot reach %s: TLS failed: %s", req->server,
              why.empty() ? "the handshake was refused or broken off" : why.c_str());
    return -1;
  }

  // The request goes into one buffer of its final size, which never moves
  // (a growing buffer would leave copies of the credentials behind), and is
  // wiped once sent or given up.
  const size_t room = strlen(req->url) + (req->hdrs != nullptr ? strlen(req->hdrs) : 0) +
                      (req->body != nullptr ? strlen(req->body) : 0) + VHTTPS_REQ_FIXED;
  if (room > size_t(INT_MAX)) {
    vtc_log(vl, VTC_WARN, "BANDEC_XXXXX: The request is too large.");
    return -1;
  }
  const vhttps_secret_buf reqbuf(room);
  kor::vsb_ptr vsb{vsb_new(nullptr, reqbuf.p.get(), int(room), 0)};
  if (!vsb) {
    vtc_log(vl, VTC_WARN, "BANDEC_XXXXX: Out of memory for the request.");
    return -1;
  }
  vsb_printf(vsb.get(), "POST %s HTTP/1.1\r\n", req->url);
  vsb_printf(vsb.get(), "Connection: close\r\n");
  vsb_printf(vsb.get(), "Content-Length: %d\r\n", req->bodylen);
  if (req->hdrs != nullptr) vsb_printf(vsb.get(), "%s", req->hdrs);
  vsb_printf(vsb.get(), "\r\n");
  const int64_t head_len = vsb_len(vsb.get());
  if (req->body != nullptr) vsb_printf(vsb.get(), "%s", req->body);
  vsb_finish(vsb.get());
  const int64_t len = vsb_len(vsb.get());
  if (len < 0 || head_len < 0 || len > INT_MAX) {
    vtc_log(vl, VTC_WARN, "BANDEC_XXXXX: Out of memory for the request.");
    return -1;
  }
  vhttps_trace_request(vl, std::string_view(vsb_data(vsb.get()), size_t(head_len)), req->bodylen);

  const int w = VSSL_write(vs.get(), vsb_data(vsb.get()), int(len));
  if (w != int(len)) {
    const int e = ODR_sockerrno();
    if (VSSL_deadline_hit(vs.get()))
      vtc_log(vl, VTC_WARN,
              "BANDEC_XXXXX: HTTPS request not done within its deadline of %u ms; given up "
              "(fd:%d)",
              deadline_len, int(sock.get()));
    vtc_log(vl, VTC_WARN, "BANDEC_XXXXX: Failed to send the request: %d of %d bytes (error %d)", w,
            int(len), e);
    return -1;
  }
  vsb.reset();

  auto h = std::make_unique<struct vhttps>();
  h->fd = sock.get();
  h->vs = vs.get();
  h->vl = vl;
  vhttps_alloc(h.get(), cap);
  h->body_max = body_max;
  h->timeout = tmo;
  h->deadline_ms = deadline;
  h->deadline_len = deadline_len;
  if (vhttps_rxbody(h.get()) != 0) {
    vtc_log(vl, VTC_WARN, "BANDEC_XXXXX: vhttps_rxbody error");
    return -1;
  }
  // The reader keeps only its buffer: the connection closes here.
  h->fd = ODR_BAD_SOCKET;
  h->vs = nullptr;
  *out = std::move(h);
  return 0;
}

void vhttps_answer_meta(struct vhttps_req *req, const struct vhttps *h) {
  if (req->flags & VHTTPS_F_STATUS) req->status = int32_t(strtol(h->hdr[1], nullptr, 10));
  if (req->flags & VHTTPS_F_ETAG) {
    const char *etag = vhttps_get_header(h, "etag");
    if (etag != nullptr) ODR_snprintf(req->etag, sizeof req->etag, "%s", etag);
  }
}

}  // namespace

int VHTTPS_post(struct vhttps_req *req, char *resp, int *resplen) {
  VHTTPS_REQUIRE((req) != 0);
  VHTTPS_REQUIRE((resplen) != 0);
  struct vtc_handle *vl = req->vl;
  std::unique_ptr<struct vhttps> h;
  if (vhttps_exchange(req, VHTTPS_NRXBUF, SIZE_MAX, &h) != 0) return -1;
  if (int64_t(h->bodylen) > int64_t(*resplen)) {
    vtc_log(vl, VTC_WARN, "BANDEC_XXXXX: Not enough buffer space. %d/%d", int(h->bodylen),
            *resplen);
    return -1;
  }
  if (h->bodylen > 0) memcpy(resp, h->rxbuf.get() + h->body, h->bodylen);
  *resplen = int(h->bodylen);
  vhttps_answer_meta(req, h.get());
  return 0;
}

int VHTTPS_post_grow(struct vhttps_req *req, size_t max_len, kor::vhttps_body *out) {
  VHTTPS_REQUIRE((req) != 0);
  VHTTPS_REQUIRE((out) != 0);
  VHTTPS_REQUIRE(max_len <= VHTTPS_MAX_GROW);
  out->reset();
  struct vtc_handle *vl = req->vl;
  std::unique_ptr<struct vhttps> h;
  if (vhttps_exchange(req, max_len + VHTTPS_HDR_ROOM, max_len, &h) != 0) return -1;
  if (h->bodylen > max_len) {
    vtc_log(vl, VTC_WARN, "BANDEC_XXXXX: Not enough buffer space. %zu/%zu", size_t(h->bodylen),
            max_len);
    return -1;
  }
  vhttps_answer_meta(req, h.get());
  // The body ends at the fill position, where the reader keeps a NUL.
  out->buf_ = std::move(h->rxbuf);
  out->touched_ = h->touched;
  out->off_ = h->body;
  out->len_ = h->bodylen;
  h->touched = 0;
  return 0;
}

namespace kor {
void vhttps_body::reset() {
  if (buf_) VSSL_wipe(buf_.get(), touched_);
  buf_.reset();
  touched_ = off_ = len_ = 0;
}
}  // namespace kor

namespace kor::vhttps_test {

void set_timeout_s(unsigned sec) {
  vhttps_timeout_override.store(sec);
}

void set_deadline_ms(unsigned ms) {
  vhttps_deadline_override.store(ms);
}

void set_trace_sink(std::function<void(std::string_view, std::string_view)> sink) {
  vhttps_trace_sink = std::move(sink);
}

int parse(struct vtc_handle *vl, std::string_view bytes, std::string *body, int *status) {
  auto h = std::make_unique<struct vhttps>();
  h->vl = vl;
  vhttps_alloc(h.get(), VHTTPS_NRXBUF);
  h->from_mem = true;
  h->mem = bytes;
  if (vhttps_rxbody(h.get()) != 0) return -1;
  body->assign(h->rxbuf.get() + h->body, h->bodylen);
  *status = int(strtol(h->hdr[1], nullptr, 10));
  return 0;
}

}  // namespace kor::vhttps_test
