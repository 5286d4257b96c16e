// vhttps.h: a small HTTP/1.1 client for the control service's API.
//
// VHTTPS_post makes one POST on a fresh TCP connection wrapped in TLS, asks
// the server to close the connection afterwards, reads the whole response
// into memory and hands back its body (framed by Content-Length, by chunked
// coding, or, for status 200, by the close), and on request the status code
// and the ETag. It follows no redirects and adds no credentials or Host
// header of its own: callers put those into the extra headers.
// Calls on different threads are independent; each allocates its own
// receive buffer. Request traces mask the Authorization value and never
// show a body.
#pragma once

#include <cstdint>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

struct vtc_handle;

inline constexpr uint32_t VHTTPS_F_ETAG = 1;    // return the ETag value
inline constexpr uint32_t VHTTPS_F_STATUS = 2;  // return the status code

inline constexpr int VHTTPS_ETAG_LEN = 64;  // bytes of the ETag buffer
inline constexpr int VHTTPS_MAX_HDR = 50;   // header table entries
inline constexpr uint32_t VHTTPS_MAGIC = 0x2f02169c;
inline constexpr unsigned VHTTPS_NRXBUF = 0x80000;  // bytes: VHTTPS_post's whole response must fit

// A request; zero it, then fill it in.
struct vhttps_req {
  struct vtc_handle *vl;       // every message of the request
  uint32_t flags;              // VHTTPS_F_ETAG | VHTTPS_F_STATUS
  const char *server;          // "host:port" to connect to
  const char *server_name;     // TLS name: server name indication and certificate check
  const char *url;             // request target, "/api/band/conf"
  const char *hdrs;            // extra header lines, each ending in "\r\n"; may be null
  const char *body;            // sent up to its NUL
  int32_t bodylen;             // the number written into Content-Length
  int32_t status;              // out, with VHTTPS_F_STATUS
  char etag[VHTTPS_ETAG_LEN];  // out, with VHTTPS_F_ETAG and an ETag header (cut to 63)
};

// VHTTPS_post sends `req` and reads the response. `resplen` (required) gives
// the capacity of `resp` on entry. It returns 0 when a complete response was
// read, whatever its status, with the body copied into `resp` (no
// terminator) and its length in `*resplen`; the caller examines the status.
// It returns -1 after a warning on req->vl when the server cannot be reached,
// the handshake fails, the request is not sent whole, the response is
// incomplete or malformed, or the body exceeds the capacity; `*resplen`,
// `req->status` and `req->etag` are then left as they were.
int VHTTPS_post(struct vhttps_req *req, char *resp, int *resplen);
// VHTTPS_post_grow is VHTTPS_post for answers of unknown size: the receive
// buffer starts small and grows with the answer, and the body (of at most
// `max_len` bytes, at most VHTTPS_MAX_GROW) is handed over in *out, which is
// reset first. A longer body fails with "Not enough buffer space"; an
// announced one before it is read. Results and out-parameters as for
// VHTTPS_post.
namespace kor {
class vhttps_body;
}
int VHTTPS_post_grow(struct vhttps_req *req, size_t max_len, kor::vhttps_body *out);

// The longest body VHTTPS_post_grow can be asked to take.
inline constexpr size_t VHTTPS_MAX_GROW = size_t(1) << 30;  // bytes

namespace kor {
// A response body handed over by VHTTPS_post_grow. It may hold the band's
// access token, so its storage is wiped when it is released. Move-only.
class vhttps_body {
 public:
  vhttps_body() = default;
  vhttps_body(const vhttps_body &) = delete;
  vhttps_body &operator=(const vhttps_body &) = delete;
  ~vhttps_body() { reset(); }
  // The body, followed by a NUL; null before a successful request.
  char *data() { return buf_ ? buf_.get() + off_ : nullptr; }
  size_t size() const { return len_; }
  void reset();

 private:
  friend int ::VHTTPS_post_grow(struct vhttps_req *, size_t, vhttps_body *);
  std::unique_ptr<char[]> buf_;
  size_t touched_ = 0;  // bytes of buf_ that were written
  size_t off_ = 0;      // where the body starts in buf_
  size_t len_ = 0;
};
}  // namespace kor

// Test seams.
namespace kor::vhttps_test {
// set_timeout_s replaces the 30-second receive and socket time-outs of the
// following requests (0 restores them).
void set_timeout_s(unsigned sec);
// set_deadline_ms replaces the 45-second deadline of a whole request (from
// the connect to the last byte) of the following requests (0 restores it).
void set_deadline_ms(unsigned ms);
// set_trace_sink receives, besides the log, every trace of the requests as
// (name, text); an empty function removes it.
void set_trace_sink(std::function<void(std::string_view name, std::string_view text)> sink);
// parse runs the response reader over `bytes` as if a server had sent them
// and then closed: 0 with the body and the status code, or -1 after the
// reader's warnings on `vl`, exactly as VHTTPS_post would see it.
int parse(struct vtc_handle *vl, std::string_view bytes, std::string *body, int *status);
}  // namespace kor::vhttps_test
