// tls_fixture.cc
#include "tls_fixture.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "vset.h"
#include "vssl.h"
#include "vtc_log.h"

namespace kor_net_test {

using namespace std::chrono_literals;

namespace {

std::mutex log_mtx;
// Null while no capture lives, and guarded by log_mtx together with the vector it points to. There
// is one slot, so only one log_capture may exist at a time.
std::vector<std::string> *log_lines = nullptr;  // of the capture in force

// Keeps a record as its level, a space and the formatted text: level 3 with "up" becomes "3 up".
// Text beyond 8191 bytes is cut by vsnprintf.
int log_hook(int lvl, double, const char *fmt, ...) {
  char buf[8192];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  std::lock_guard<std::mutex> lk(log_mtx);
  if (log_lines != nullptr) log_lines->push_back(std::to_string(lvl) + " " + buf);
  return 0;
}

std::unique_ptr<pki> make_pki() {
  auto p = std::make_unique<pki>();
  const std::string script = kor_test::source_dir() + "/tests/net/make_certs.sh";
  if (kor_test::sh("sh '" + script + "' '" + p->dir.path() + "'") != 0)
    throw std::runtime_error("make_certs.sh failed");
  p->ca_a = p->dir / "ca_a.pem";
  p->ca_b = p->dir / "ca_b.pem";
  p->a_localhost_pem = p->dir / "a_localhost.pem";
  p->a_localhost_key = p->dir / "a_localhost.key";
  p->b_localhost_pem = p->dir / "b_localhost.pem";
  p->b_localhost_key = p->dir / "b_localhost.key";
  p->a_other_pem = p->dir / "a_other.pem";
  p->a_other_key = p->dir / "a_other.key";
  return p;
}

}  // namespace

const pki &test_pki() {
  // Built on the first call. If make_pki throws, the static stays uninitialized and the next call
  // tries again.
  static std::unique_ptr<pki> p = make_pki();
  return *p;
}

void trust_ca_a() {
  // The variable stays set for the rest of the process, so later loads in the same test binary see
  // it too.
  setenv("KORVANE_CA_BUNDLE", test_pki().ca_a.c_str(), 1);
  kor_test::temp_dir empty;
  std::string err;
  if (VSET_load(empty.path().c_str(), &err) != 0) throw std::runtime_error("VSET_load: " + err);
  VSSL_init();
}

void tls_server::start(mode m, const std::string &response, const std::string &cert,
                       const std::string &key) {
  const std::string resp_file = dir_ / "response.bin";
  set_response(response);
  const std::string port_file = dir_ / "port";
  // Indexed by the value of mode, so the order must match the enum: mode::reset is 3 and picks
  // "reset".
  const char *names[] = {"respond", "silent", "silent_tickets", "reset",
                         "close",   "abrupt", "trickle",        "trickle_handshake"};
  std::vector<std::string> argv = {kor_test::python3(),
                                   kor_test::source_dir() + "/tests/net/scripted_tls_server.py",
                                   "--port-file",
                                   port_file,
                                   "--capture-dir",
                                   dir_.path(),
                                   "--response",
                                   resp_file,
                                   "--mode",
                                   names[int(m)],
                                   "--trickle-ms",
                                   std::to_string(trickle_ms)};
  // These three modes never finish a handshake, so they need no certificate and do not cause the
  // PKI to be made.
  if (m != mode::reset && m != mode::close && m != mode::trickle_handshake) {
    const pki &p = test_pki();
    // Each falls back on its own, so a caller that passes a certificate must pass its key as well.
    argv.insert(argv.end(), {"--cert", cert.empty() ? p.a_localhost_pem : cert, "--key",
                             key.empty() ? p.a_localhost_key : key});
  }
  proc_ = kor_test::spawn(argv, dir_ / "server.out", dir_ / "server.err");
  // The port file doubles as the ready signal. On a timeout the server's stderr goes into the
  // exception.
  if (!kor_test::wait_until(10s, [&] { return kor_test::file_exists(port_file); }))
    throw std::runtime_error("TLS test server did not start: " +
                             kor_test::read_file(dir_ / "server.err"));
  port_ = uint16_t(std::stoi(kor_test::read_file(port_file)));
}

void tls_server::set_response(const std::string &response) {
  // The rename swaps the file in one step, so a reader opening response.bin finds the old response
  // or the new one, never a half-written one.
  kor_test::write_file(dir_ / "response.tmp", response);
  if (rename((dir_ / "response.tmp").c_str(), (dir_ / "response.bin").c_str()) != 0)
    throw std::runtime_error("rename response");
}

bool tls_server::received() const {
  return kor_test::file_exists(dir_ / "request-0.bin");
}

std::string tls_server::request(int n) const {
  const std::string path = dir_ / ("request-" + std::to_string(n) + ".bin");
  // Numbering starts at 0, so request(1) waits up to 5 seconds for the second request.
  if (!kor_test::wait_until(5s, [&] { return kor_test::file_exists(path); })) return "";
  return kor_test::read_file(path);
}

log_capture::log_capture() {
  {
    // The lock ends with this block, before vtc_logopen: log_hook takes the same non-recursive
    // mutex, so a record logged during the open would deadlock.
    std::lock_guard<std::mutex> lk(log_mtx);
    log_lines = new std::vector<std::string>;
  }
  vl_ = vtc_logopen("test", log_hook);
}

log_capture::~log_capture() {
  // Closed before the lock is taken, for the same reason, and while log_lines still exists.
  vtc_logclose(vl_);
  std::lock_guard<std::mutex> lk(log_mtx);
  delete log_lines;
  log_lines = nullptr;
}

std::vector<std::string> log_capture::lines() const {
  std::lock_guard<std::mutex> lk(log_mtx);
  // Returns a copy made under the lock, so callers can walk it while other threads log.
  return *log_lines;
}

bool log_capture::contains(const std::string &text) const {
  return count(text) > 0;
}

int log_capture::count(const std::string &text) const {
  int n = 0;
  // Counts matching lines, not occurrences, and the level prefix is searched too.
  for (const std::string &l : lines())
    if (l.find(text) != std::string::npos) n++;
  return n;
}

std::string log_capture::all() const {
  std::string s;
  for (const std::string &l : lines()) s += l + "\n";
  return s;
}

void log_capture::clear() {
  std::lock_guard<std::mutex> lk(log_mtx);
  log_lines->clear();
}

}  // namespace kor_net_test
